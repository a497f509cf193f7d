#pragma once
// The FTP protocol on one control connection: replies, login, explicit TLS,
// and passive or active data connections. Error replies (4xx, 5xx) raise
// FTPReplyError with the reply text; network and TLS failures raise FTPError.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/config.hpp"
#include "encoding.hpp"
#include "ftp/conn.hpp"

namespace corvane::detail {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const noexcept;
};

struct FtpReply {
  int code = 0;
  std::string text;  // every line of the reply, joined by "\n"
};

class FtpClient {
 public:
  // Throws std::invalid_argument for an unknown encoding.
  explicit FtpClient(const FTPConfig& config);
  ~FtpClient();

  // TCP connection and the server's greeting.
  void connect();
  // AUTH TLS, then the TLS handshake on the control connection.
  void auth_tls();
  void login(const std::string& user, const std::string& password);
  // PBSZ 0, PROT P: data connections in TLS too.
  void protect_data();
  void set_passive(bool passive) noexcept { passive_ = passive; }

  // Sends one command and reads its reply; 4xx and 5xx raise.
  FtpReply sendcmd(const std::string& command);
  // Like sendcmd, but anything other than 2xx raises.
  std::string voidcmd(const std::string& command);

  std::vector<std::string> nlst(const std::string& path);
  std::string pwd();
  std::string mkd(const std::string& path);
  std::string rename(const std::string& from, const std::string& to);
  std::string dele(const std::string& path);
  std::optional<std::int64_t> size(const std::string& path);

  // Binary transfers. `sink` gets each received block; `source` fills the
  // buffer and returns how much it put there (0: done); `sent` sees each block
  // once it is on its way.
  using Sink = std::function<void(const char* data, std::size_t n)>;
  using Source = std::function<std::size_t(char* buf, std::size_t cap)>;
  using Sent = std::function<void(const char* data, std::size_t n)>;
  void retrieve_binary(const std::string& command, const Sink& sink);
  void store_binary(const std::string& command, const Source& source, const Sent& sent);

  // QUIT, then close.
  void quit();
  void close() noexcept;

 private:
  void send_line(const std::string& line);
  std::string read_line();
  FtpReply read_reply();       // any code
  FtpReply checked_reply();    // 4xx/5xx raise
  std::string void_reply();    // anything but 2xx raises
  FtpConn open_data(const std::string& command);
  void finish_data(FtpConn& data, bool aborted);
  SSL_CTX* tls_context();

  FTPConfig config_;
  Decoder decode_;
  FtpConn control_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  bool passive_ = true;
  bool protect_ = false;
  std::string rx_;  // control bytes read ahead of a line end
  std::unique_ptr<char[]> buffer_;
};

}  // namespace corvane::detail
