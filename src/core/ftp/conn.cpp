/*
 * Implements the connection layer: dialing with a connect bounded by poll, plain or TLS reads and
 * writes, and a one-shot listener for active mode. After connecting, the socket is switched back
 * to blocking, so every later wait is bounded only by the SO_RCVTIMEO and SO_SNDTIMEO limits set
 * in the FtpConn constructor. An expired limit comes back as EAGAIN, or as WANT_READ/WANT_WRITE
 * under TLS, and each such case is raised as FTPError("timed out"). FtpConn owns both the socket
 * and the SSL object, and a move leaves the source with fd -1 so that only one object closes the
 * socket.
 */
#include "ftp/conn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "corvane/errors.hpp"

namespace corvane::detail {

namespace {

// A zero, negative or NaN value gives -1, which poll takes as "wait forever"; the 2e9 cap keeps
// the result inside int. For example, 30.0 seconds gives 30000.
int timeout_ms(double seconds) {
  if (!(seconds > 0)) return -1;
  return static_cast<int>(std::min(seconds * 1000.0, 2.0e9));
}

// With a non-positive timeout, tv stays zero, which these socket options read as no limit. For
// example, 2.5 seconds gives tv_sec 2 and tv_usec 500000.
void set_io_timeouts(int fd, double seconds) {
  timeval tv{};
  if (seconds > 0) {
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1e6);
  }
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

[[noreturn]] void throw_timeout() { throw FTPError("timed out"); }

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// The oldest OpenSSL error on this thread's queue, as text; the queue is cleared.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return {};
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// ---- a socket BIO that never raises SIGPIPE --------------------------------
// OpenSSL's own socket BIO writes with write(2), which kills a process that
// has not ignored SIGPIPE when the server has gone; this one sends with
// MSG_NOSIGNAL and reports the end of the stream to OpenSSL (BIO_eof).

struct BioState {
  // Borrowed, not owned: bio_destroy frees this state but never closes the socket, which
  // FtpConn::close does.
  int fd;
  bool eof = false;
};

// Returns send's result unchanged. On EAGAIN the retry flag makes OpenSSL report WANT_WRITE, which
// the callers turn into a timeout.
int bio_write(BIO* b, const char* data, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n;
  do n = ::send(st->fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0 && would_block(errno)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bio_read(BIO* b, char* data, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n;
  do n = ::recv(st->fd, data, static_cast<std::size_t>(len), 0);
  while (n < 0 && errno == EINTR);
  // A zero-byte recv is the peer's FIN; remembering it lets BIO_CTRL_EOF report the end of the
  // stream.
  if (n == 0) st->eof = true;
  if (n < 0 && would_block(errno)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

// Only FLUSH and EOF are answered. FLUSH succeeds at once because bio_write hands every byte to
// send with no buffering of its own, and every other control returns 0 (unsupported).
long bio_ctrl(BIO* b, int cmd, long, void*) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return st && st->eof ? 1 : 0;
    default: return 0;
  }
}

// The BIO counts as ready at once; start_tls attaches the BioState right after BIO_new.
int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int bio_destroy(BIO* b) {
  delete static_cast<BioState*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD* nosigpipe_method() {
  // Built once on first use by the static initialiser, shared by every connection and never freed.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane-ftp-socket");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    BIO_meth_set_destroy(m, bio_destroy);
    return m;
  }();
  return method;
}

// Decides whether SNI is sent (never for an address) and whether the certificate is checked for an
// IP or a host name.
bool is_ip_literal(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Waits for a non-blocking connect; returns the socket's error (0: connected).
int finish_connect(int fd, double timeout) {
  // POLLOUT fires when the connect has finished, whether it succeeded or failed; SO_ERROR then
  // tells which, with 0 meaning connected.
  pollfd p{fd, POLLOUT, 0};
  int r;
  do r = ::poll(&p, 1, timeout_ms(timeout));
  while (r < 0 && errno == EINTR);
  // Reported as ETIMEDOUT so that throw_system raises the common "timed out" error.
  if (r == 0) return ETIMEDOUT;
  if (r < 0) return errno;
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err;
}

// Returns the connected socket, or -1 with the reason in err; on failure the socket is already
// closed.
int connect_one(const sockaddr* addr, socklen_t len, double timeout, int& err) {
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // Non-blocking here, so connect returns EINPROGRESS at once instead of waiting for the kernel's
  // own limit.
  err = ::connect(fd, addr, len) == 0 ? 0 : errno;
  if (err == EINPROGRESS) err = finish_connect(fd, timeout);
  if (err != 0) {
    ::close(fd);
    return -1;
  }
  // Restores the original flags: from here on, reads and writes block, bounded by the socket
  // timeouts.
  fcntl(fd, F_SETFL, flags);
  return fd;
}

}  // namespace

void SslFree::operator()(SSL* s) const noexcept { SSL_free(s); }

// ETIMEDOUT and EAGAIN become "timed out"; any other errno gives its strerror text, prefixed by
// `what` plus ": " when `what` is not empty.
[[noreturn]] void throw_system(const std::string& what, int err) {
  if (err == ETIMEDOUT || would_block(err)) throw_timeout();
  std::string text = std::strerror(err);
  throw FTPError(what.empty() ? text : what + ": " + text);
}

// Gives an empty string for a family other than IPv4 or IPv6, because buf starts empty.
std::string address_text(const sockaddr_storage& addr) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, buf, sizeof buf);
  else if (addr.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, buf, sizeof buf);
  return buf;
}

// Any family other than AF_INET is read as IPv6.
int address_port(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
}

void set_address_port(sockaddr_storage& addr, int port) {
  if (addr.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in&>(addr).sin_port = htons(static_cast<uint16_t>(port));
  else
    reinterpret_cast<sockaddr_in6&>(addr).sin6_port = htons(static_cast<uint16_t>(port));
}

socklen_t address_length(const sockaddr_storage& addr) {
  return addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// ---- FtpConn ---------------------------------------------------------------

FtpConn::FtpConn(int fd, double timeout) : fd_(fd), timeout_(timeout) { set_io_timeouts(fd_, timeout_); }

FtpConn::~FtpConn() { close(); }

FtpConn::FtpConn(FtpConn&& other) noexcept
    : fd_(other.fd_), timeout_(other.timeout_), ssl_(std::move(other.ssl_)) {
  other.fd_ = -1;
}

// close runs first so that this object's own socket and TLS state are released before the other's
// are taken over.
FtpConn& FtpConn::operator=(FtpConn&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    timeout_ = other.timeout_;
    ssl_ = std::move(other.ssl_);
    other.fd_ = -1;
  }
  return *this;
}

FtpConn FtpConn::dial(const std::string& host, int port, double timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) throw FTPError(std::string(gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
  // Each resolved address is tried in getaddrinfo's order. If all of them fail, the error raised
  // is the last attempt's; for example, v6 refused then v4 timed out raises "timed out".
  int err = EHOSTUNREACH;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    int fd = connect_one(ai->ai_addr, ai->ai_addrlen, timeout, err);
    if (fd >= 0) return FtpConn(fd, timeout);
  }
  throw_system("", err);
}

FtpConn FtpConn::dial(const sockaddr_storage& addr, socklen_t len, double timeout) {
  int err = 0;
  int fd = connect_one(reinterpret_cast<const sockaddr*>(&addr), len, timeout, err);
  if (fd < 0) throw_system("", err);
  return FtpConn(fd, timeout);
}

void FtpConn::start_tls(SSL_CTX* ctx, const std::string& server_name, bool verify,
                        SSL_SESSION* resume) {
  ERR_clear_error();
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx));
  if (!ssl) throw FTPError("TLS setup failed: " + openssl_error_text());
  BIO* bio = BIO_new(nosigpipe_method());
  if (!bio) throw FTPError("TLS setup failed: " + openssl_error_text());
  // This state is not freed here: once SSL_set_bio hands the BIO to the SSL object, freeing the
  // SSL object runs bio_destroy, which deletes it.
  BIO_set_data(bio, new BioState{fd_});
  // One BIO serves both reading and writing, so both directions go through the MSG_NOSIGNAL send
  // and the EOF-tracking recv.
  SSL_set_bio(ssl.get(), bio, bio);
  if (!is_ip_literal(server_name)) SSL_set_tlsext_host_name(ssl.get(), server_name.c_str());
  if (verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    // The certificate's wildcards must cover a whole label: "*.example.org" can match,
    // "w*.example.org" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int set = is_ip_literal(server_name) ? X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str())
                                         : X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0);
    if (set != 1) throw FTPError("TLS setup failed: cannot check the name " + server_name);
  }
  // With a session set, the handshake offers that session for resumption.
  if (resume) SSL_set_session(ssl.get(), resume);
  int r = SSL_connect(ssl.get());
  if (r != 1) {
    int e = SSL_get_error(ssl.get(), r);
    // The socket blocks, so a WANT result here means a socket time limit ran out.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) throw_timeout();
    long verdict = SSL_get_verify_result(ssl.get());
    std::string text = openssl_error_text();
    // A failed certificate check is named over OpenSSL's generic text. When neither gives any
    // text, errno or a plain "connection closed" message is used.
    if (verify && verdict != X509_V_OK)
      text = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verdict);
    else if (text.empty())
      text = e == SSL_ERROR_SYSCALL && errno ? std::strerror(errno) : "connection closed during the handshake";
    throw FTPError("TLS handshake failed: " + text);
  }
  // Stored only after a successful handshake. On failure the unique_ptr frees the SSL object and
  // the connection stays plain.
  ssl_ = std::move(ssl);
}

std::size_t FtpConn::read_some(char* buf, std::size_t n) {
  if (fd_ < 0) throw FTPError("connection closed");
  if (ssl_) {
    std::size_t got = 0;
    int r = SSL_read_ex(ssl_.get(), buf, n, &got);
    if (r == 1) return got;
    int e = SSL_get_error(ssl_.get(), 0);
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) throw_timeout();
    // When the error carries neither OpenSSL text nor an errno, it is taken as the end of the
    // stream and 0 is returned.
    if (e == SSL_ERROR_SYSCALL) {
      int err = errno;
      std::string text = openssl_error_text();
      if (!text.empty()) throw FTPError(text);
      if (err) throw_system("", err);
      return 0;
    }
    throw FTPError(openssl_error_text());
  }
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    // EINTR retries the recv; any other error is raised through throw_system.
    if (errno != EINTR) throw_system("", errno);
  }
}

void FtpConn::write_all(const char* data, std::size_t n) {
  if (fd_ < 0) throw FTPError("connection closed");
  // Loops until all n bytes are out, moving data forward by whatever each call reports as written.
  while (n > 0) {
    if (ssl_) {
      std::size_t put = 0;
      if (SSL_write_ex(ssl_.get(), data, n, &put) != 1) {
        int e = SSL_get_error(ssl_.get(), 0);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) throw_timeout();
        int err = errno;
        std::string text = openssl_error_text();
        if (text.empty() && e == SSL_ERROR_SYSCALL && err) throw_system("", err);
        throw FTPError(text.empty() ? "connection closed" : text);
      }
      data += put;
      n -= put;
    } else {
      ssize_t r = ::send(fd_, data, n, MSG_NOSIGNAL);
      if (r < 0) {
        // An interrupted send is retried with the same data and count.
        if (errno == EINTR) continue;
        throw_system("", errno);
      }
      data += r;
      n -= static_cast<std::size_t>(r);
    }
  }
}

void FtpConn::finish_sending() {
  if (fd_ < 0) return;
  if (ssl_) {
    // A return of 0 only means the server's close_notify has not arrived yet; only a negative
    // return is an error.
    int r = SSL_shutdown(ssl_.get());
    if (r < 0) {
      int e = SSL_get_error(ssl_.get(), r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) throw_timeout();
      std::string text = openssl_error_text();
      throw FTPError(text.empty() ? "connection closed" : text);
    }
  }
  ::shutdown(fd_, SHUT_WR);
}

void FtpConn::close() noexcept {
  // Freed without a shutdown, OpenSSL marks the session as not resumable, and
  // the next data connection could not resume it. The session is sound (a
  // broken-off transfer is no TLS failure), so record the shutdown as done.
  if (ssl_) SSL_set_shutdown(ssl_.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  ssl_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Leaves no stale OpenSSL errors on the queue, which the next openssl_error_text would otherwise
  // report.
  ERR_clear_error();
}

// ---- FtpListener -----------------------------------------------------------

FtpListener::FtpListener(const sockaddr_storage& local) : addr_(local) {
  // Port 0 lets the system pick a free port on the control connection's local address.
  set_address_port(addr_, 0);
  fd_ = ::socket(addr_.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw_system("", errno);
  socklen_t len = address_length(addr_);
  // A backlog of 1 is enough because only one data connection is expected.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr_), len) != 0 || ::listen(fd_, 1) != 0) {
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    throw_system("", err);
  }
  // Reads back the port the system chose, for the PORT or EPRT command.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
}

FtpListener::~FtpListener() {
  if (fd_ >= 0) ::close(fd_);
}

FtpConn FtpListener::accept(const sockaddr_storage& peer, double timeout) {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // Each pass starts a fresh full-length wait, so refused or interrupted attempts make the total
    // wait longer.
    int r = ::poll(&p, 1, timeout_ms(timeout));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) throw_timeout();
    if (r < 0) throw_system("", errno);
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // An EINTR or a connection aborted before accept returned goes back to waiting instead of
      // failing.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      throw_system("", errno);
    }
    // Only the server may open the data connection (no third party).
    if (address_text(from) != address_text(peer)) {
      ::close(fd);
      continue;
    }
    return FtpConn(fd, timeout);
  }
}

}  // namespace corvane::detail
