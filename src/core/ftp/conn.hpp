#pragma once
// One TCP connection of the FTP client, plain or inside TLS, with the
// client's time limit on every wait. Errors are FTPError with the system's or
// OpenSSL's text.

#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <string>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;
using SSL_SESSION = struct ssl_session_st;

namespace corvane::detail {

struct SslFree {
  void operator()(SSL* s) const noexcept;
};

class FtpConn {
 public:
  FtpConn() = default;
  // Takes ownership of a connected socket; every later wait is limited to
  // `timeout` seconds.
  FtpConn(int fd, double timeout);
  ~FtpConn();
  FtpConn(FtpConn&& other) noexcept;
  FtpConn& operator=(FtpConn&& other) noexcept;

  // Connects to host:port, trying each address the name resolves to.
  static FtpConn dial(const std::string& host, int port, double timeout);
  // Connects to an address (the port already in it).
  static FtpConn dial(const sockaddr_storage& addr, socklen_t len, double timeout);

  // TLS client handshake on this connection. `server_name` is checked against
  // the certificate when the context verifies; `resume` (may be null) is the
  // session to resume.
  void start_tls(SSL_CTX* ctx, const std::string& server_name, bool verify, SSL_SESSION* resume);

  // Up to n bytes; 0 at the end of the stream.
  std::size_t read_some(char* buf, std::size_t n);
  void write_all(const char* data, std::size_t n);
  // Ends our sending side cleanly (TLS close_notify, then a TCP FIN).
  void finish_sending();
  void close() noexcept;

  bool is_open() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }
  SSL* ssl() const noexcept { return ssl_.get(); }
  double timeout() const noexcept { return timeout_; }

 private:
  int fd_ = -1;
  double timeout_ = 30.0;
  std::unique_ptr<SSL, SslFree> ssl_;
};

// A listening socket for an active-mode data connection.
class FtpListener {
 public:
  // Listens on the address of `local` (the control connection's own end),
  // on a port the system picks.
  explicit FtpListener(const sockaddr_storage& local);
  ~FtpListener();
  FtpListener(const FtpListener&) = delete;
  FtpListener& operator=(const FtpListener&) = delete;

  const sockaddr_storage& address() const noexcept { return addr_; }
  // Waits up to `timeout` seconds for the server; a connection from any other
  // host than `peer` is refused.
  FtpConn accept(const sockaddr_storage& peer, double timeout);

 private:
  int fd_ = -1;
  sockaddr_storage addr_{};
};

// "Connection refused" and the like, for errno values.
[[noreturn]] void throw_system(const std::string& what, int err);

// The numeric form of an address ("127.0.0.1", "::1").
std::string address_text(const sockaddr_storage& addr);
int address_port(const sockaddr_storage& addr);
void set_address_port(sockaddr_storage& addr, int port);
socklen_t address_length(const sockaddr_storage& addr);

}  // namespace corvane::detail
