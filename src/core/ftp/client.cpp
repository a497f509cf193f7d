#include "ftp/client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <charconv>
#include <cstring>

#include "corvane/ftp.hpp"

namespace corvane::detail {

namespace {

// Large blocks: one system call moves a lot, and loopback transfers are not
// held back by per-call overhead.
constexpr std::size_t kBlock = 512 * 1024;
// Uploads go out in smaller pieces: against vsftpd on loopback, 64 KiB
// sends measured 10-15% faster than 512 KiB ones.
constexpr std::size_t kSendBlock = 64 * 1024;
constexpr std::size_t kReadAhead = 256 * 1024;
// A control line longer than this is no FTP reply.
constexpr std::size_t kMaxLine = 64 * 1024;

int reply_class(int code) { return code / 100; }

// The path in a 257 reply: '257 "/a ""b"" c" created' gives '/a "b" c'.
std::string parse257(const std::string& text) {
  if (text.rfind("257 \"", 0) != 0) return {};
  std::string path;
  for (std::size_t i = 5; i < text.size(); ++i) {
    if (text[i] == '"') {
      if (i + 1 < text.size() && text[i + 1] == '"') {
        path += '"';
        ++i;
        continue;
      }
      break;
    }
    path += text[i];
  }
  return path;
}

sockaddr_storage peer_of(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) throw_system("", errno);
  return a;
}

sockaddr_storage local_of(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) throw_system("", errno);
  return a;
}

// The port of a PASV reply "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)."
// or of an EPSV reply "229 Entering Extended Passive Mode (|||port|)".
int passive_port(const FtpReply& r) {
  auto open = r.text.find('(', 4);
  auto close = r.text.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos)
    throw FTPReplyError(r.code, r.text);
  std::string inner = r.text.substr(open + 1, close - open - 1);
  if (r.code == 229) {
    // "|||port|" (the delimiter is the first character)
    if (inner.size() < 5) throw FTPReplyError(r.code, r.text);
    auto end = inner.find(inner[0], 3);
    int port = 0;
    auto [p, ec] = std::from_chars(inner.data() + 3, inner.data() + (end == std::string::npos ? inner.size() : end), port);
    if (ec != std::errc() || port <= 0 || port > 65535) throw FTPReplyError(r.code, r.text);
    return port;
  }
  int nums[6];
  const char* p = inner.data();
  const char* end = inner.data() + inner.size();
  for (int i = 0; i < 6; ++i) {
    auto [next, ec] = std::from_chars(p, end, nums[i]);
    if (ec != std::errc() || nums[i] < 0 || nums[i] > 255) throw FTPReplyError(r.code, r.text);
    p = next;
    if (i < 5) {
      if (p == end || *p != ',') throw FTPReplyError(r.code, r.text);
      ++p;
    }
  }
  int port = nums[4] * 256 + nums[5];
  if (port == 0) throw FTPReplyError(r.code, r.text);
  return port;
}

// "PORT h1,h2,h3,h4,p1,p2" or "EPRT |2|addr|port|".
std::string port_command(const sockaddr_storage& a) {
  std::string host = address_text(a);
  int port = address_port(a);
  if (a.ss_family == AF_INET) {
    for (auto& c : host)
      if (c == '.') c = ',';
    return "PORT " + host + "," + std::to_string(port / 256) + "," + std::to_string(port % 256);
  }
  return "EPRT |2|" + host + "|" + std::to_string(port) + "|";
}

int keep_session(SSL* ssl, SSL_SESSION* session);

}  // namespace

void SslCtxFree::operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }

struct SessionFree {
  void operator()(SSL_SESSION* s) const noexcept { SSL_SESSION_free(s); }
};

namespace {
// The newest TLS session per context, resumed by every data connection
// (servers such as vsftpd refuse a data connection that does not resume the
// control connection's session).
struct SessionSlot {
  std::unique_ptr<SSL_SESSION, SessionFree> latest;
};

int keep_session(SSL* ssl, SSL_SESSION* session) {
  auto* slot = static_cast<SessionSlot*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (!slot) return 0;
  slot->latest.reset(session);
  return 1;  // we hold the reference now
}
}  // namespace

FtpClient::FtpClient(const FTPConfig& config)
    : config_(config), decode_(config.encoding), buffer_(new char[kBlock]) {}

FtpClient::~FtpClient() {
  close();
  if (ctx_) delete static_cast<SessionSlot*>(SSL_CTX_get_app_data(ctx_.get()));
}

SSL_CTX* FtpClient::tls_context() {
  if (ctx_) return ctx_.get();
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw FTPError("TLS setup failed");
  // TLS 1.2 only: every data connection must resume the control connection's
  // session, and a TLS 1.3 session ticket is good for one resumption (vsftpd
  // then refuses the second data connection: "522 ... session reuse
  // required"), while a TLS 1.2 session can be resumed again and again.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  // A data connection ends when the server closes it; whether the transfer
  // was complete is told by the (protected) reply on the control connection.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  // Read ahead into a buffer of several records, so a download takes one
  // recv per several records instead of two per record (header, then body).
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_default_read_buffer_len(ctx.get(), kReadAhead);
  if (config_.verify_tls) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (config_.ca_file) {
      if (SSL_CTX_load_verify_locations(ctx.get(), config_.ca_file->c_str(), nullptr) != 1) {
        ERR_clear_error();
        throw FTPError("Cannot read the CA file " + *config_.ca_file);
      }
    } else {
      SSL_CTX_set_default_verify_paths(ctx.get());
    }
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_set_app_data(ctx.get(), new SessionSlot);
  SSL_CTX_sess_set_new_cb(ctx.get(), keep_session);
  ctx_ = std::move(ctx);
  return ctx_.get();
}

// ---- control connection ----------------------------------------------------

void FtpClient::send_line(const std::string& line) {
  // A line break would end the command early and start another one.
  if (line.find_first_of("\r\n") != std::string::npos)
    throw FTPError("An FTP command cannot contain a line break");
  std::string bytes = encode(line, config_.encoding);
  bytes += "\r\n";
  control_.write_all(bytes.data(), bytes.size());
}

std::string FtpClient::read_line() {
  std::size_t scanned = 0;
  for (;;) {
    auto lf = rx_.find('\n', scanned);
    if (lf != std::string::npos) {
      std::string line = rx_.substr(0, lf);
      rx_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (rx_.size() > kMaxLine) throw FTPError("reply line too long");
    scanned = rx_.size();
    char buf[4096];
    std::size_t n = control_.read_some(buf, sizeof buf);
    if (n == 0) throw FTPError("connection closed by the server");
    rx_.append(buf, n);
  }
}

FtpReply FtpClient::read_reply() {
  std::string line = read_line();
  auto code_of = [](const std::string& l) {
    if (l.size() < 3) return -1;
    int code = 0;
    auto [p, ec] = std::from_chars(l.data(), l.data() + 3, code);
    return ec == std::errc() && p == l.data() + 3 && code >= 100 && code < 600 ? code : -1;
  };
  int code = code_of(line);
  if (code < 0) throw FTPError("unexpected reply: " + decode_(line));
  std::string text = line;
  if (line.size() > 3 && line[3] == '-') {
    const std::string last = line.substr(0, 3) + " ";
    do {
      line = read_line();
      text += "\n" + line;
    } while (line.rfind(last, 0) != 0);
  }
  return {code, decode_(text)};
}

FtpReply FtpClient::checked_reply() {
  FtpReply r = read_reply();
  int c = reply_class(r.code);
  if (c == 4 || c == 5) throw FTPReplyError(r.code, r.text);
  return r;
}

std::string FtpClient::void_reply() {
  FtpReply r = checked_reply();
  if (reply_class(r.code) != 2) throw FTPReplyError(r.code, r.text);
  return r.text;
}

FtpReply FtpClient::sendcmd(const std::string& command) {
  send_line(command);
  return checked_reply();
}

std::string FtpClient::voidcmd(const std::string& command) {
  send_line(command);
  return void_reply();
}

void FtpClient::connect() {
  control_ = FtpConn::dial(config_.host, config_.port, config_.timeout);
  // Commands are small and each waits for its reply.
  int one = 1;
  setsockopt(control_.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  FtpReply r = checked_reply();
  while (reply_class(r.code) == 1) r = checked_reply();  // "120 ready in n minutes"
  if (reply_class(r.code) != 2) throw FTPReplyError(r.code, r.text);
}

void FtpClient::auth_tls() {
  voidcmd("AUTH TLS");
  control_.start_tls(tls_context(), config_.host, config_.verify_tls, nullptr);
}

void FtpClient::login(const std::string& user, const std::string& password) {
  FtpReply r = sendcmd("USER " + user);
  if (reply_class(r.code) == 3) r = sendcmd("PASS " + password);
  if (reply_class(r.code) != 2) throw FTPReplyError(r.code, r.text);
}

void FtpClient::protect_data() {
  voidcmd("PBSZ 0");
  voidcmd("PROT P");
  protect_ = true;
}

// ---- data connections ------------------------------------------------------

FtpConn FtpClient::open_data(const std::string& command) {
  const sockaddr_storage peer = peer_of(control_.fd());
  FtpConn data;
  auto expect_preliminary = [&] {
    FtpReply r = sendcmd(command);
    if (reply_class(r.code) == 2) r = checked_reply();
    if (reply_class(r.code) != 1) throw FTPReplyError(r.code, r.text);
  };
  if (passive_) {
    // The data connection goes to the control connection's server whatever
    // address the reply names: a reply cannot send us to a third host.
    FtpReply r = sendcmd(peer.ss_family == AF_INET ? "PASV" : "EPSV");
    if (r.code != 227 && r.code != 229) throw FTPReplyError(r.code, r.text);
    sockaddr_storage target = peer;
    set_address_port(target, passive_port(r));
    data = FtpConn::dial(target, address_length(target), config_.timeout);
    expect_preliminary();
  } else {
    FtpListener listener(local_of(control_.fd()));
    voidcmd(port_command(listener.address()));
    expect_preliminary();
    data = listener.accept(peer, config_.timeout);
  }
  if (protect_) {
    auto* slot = static_cast<SessionSlot*>(SSL_CTX_get_app_data(tls_context()));
    std::unique_ptr<SSL_SESSION, SessionFree> own;
    SSL_SESSION* resume = slot->latest.get();
    if (!resume) {
      own.reset(SSL_get1_session(control_.ssl()));
      resume = own.get();
    }
    try {
      data.start_tls(tls_context(), config_.host, config_.verify_tls, resume);
    } catch (...) {
      finish_data(data, true);
      throw;
    }
  }
  return data;
}

void FtpClient::finish_data(FtpConn& data, bool aborted) {
  data.close();
  if (!aborted) {
    void_reply();
    return;
  }
  // The transfer broke off: take the server's closing reply (426 and the
  // like) off the control connection so the next command reads its own.
  try {
    read_reply();
  } catch (...) {
  }
}

void FtpClient::retrieve_binary(const std::string& command, const Sink& sink) {
  voidcmd("TYPE I");
  FtpConn data = open_data(command);
  try {
    // Each read goes to the sink at once, even a single 16 KiB TLS record:
    // gathering large blocks first measured slower on loopback FTPS (the
    // server stalls while the client holds data back).
    for (;;) {
      std::size_t n = data.read_some(buffer_.get(), kBlock);
      if (n == 0) break;
      sink(buffer_.get(), n);
    }
  } catch (...) {
    finish_data(data, true);
    throw;
  }
  finish_data(data, false);
}

void FtpClient::store_binary(const std::string& command, const Source& source, const Sent& sent) {
  voidcmd("TYPE I");
  FtpConn data = open_data(command);
  try {
    for (;;) {
      std::size_t n = source(buffer_.get(), kSendBlock);
      if (n == 0) break;
      data.write_all(buffer_.get(), n);
      if (sent) sent(buffer_.get(), n);
    }
    data.finish_sending();
  } catch (...) {
    finish_data(data, true);
    throw;
  }
  finish_data(data, false);
}

// ---- commands --------------------------------------------------------------

std::vector<std::string> FtpClient::nlst(const std::string& path) {
  voidcmd("TYPE A");
  std::string raw;
  FtpConn data = open_data(path.empty() ? "NLST" : "NLST " + path);
  try {
    for (;;) {
      std::size_t n = data.read_some(buffer_.get(), kBlock);
      if (n == 0) break;
      raw.append(buffer_.get(), n);
    }
  } catch (...) {
    finish_data(data, true);
    throw;
  }
  finish_data(data, false);
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < raw.size()) {
    auto lf = raw.find('\n', start);
    std::size_t end = lf == std::string::npos ? raw.size() : lf;
    std::string_view line(raw.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    names.push_back(decode_(line));
    start = end + 1;
  }
  return names;
}

std::string FtpClient::pwd() {
  std::string text = voidcmd("PWD");
  return parse257(text);
}

std::string FtpClient::mkd(const std::string& path) {
  std::string text = voidcmd("MKD " + path);
  if (text.rfind("257", 0) != 0) throw FTPReplyError(std::stoi(text.substr(0, 3)), text);
  return parse257(text);
}

std::string FtpClient::rename(const std::string& from, const std::string& to) {
  FtpReply r = sendcmd("RNFR " + from);
  if (reply_class(r.code) != 3) throw FTPReplyError(r.code, r.text);
  return voidcmd("RNTO " + to);
}

std::string FtpClient::dele(const std::string& path) {
  FtpReply r = sendcmd("DELE " + path);
  if (r.code != 250 && r.code != 200) throw FTPReplyError(r.code, r.text);
  return r.text;
}

std::optional<std::int64_t> FtpClient::size(const std::string& path) {
  FtpReply r = sendcmd("SIZE " + path);
  if (r.code != 213) return std::nullopt;
  std::string_view rest(r.text);
  rest.remove_prefix(3);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '-')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\n')) rest.remove_suffix(1);
  std::int64_t value = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || p != rest.data() + rest.size()) return std::nullopt;
  return value;
}

void FtpClient::quit() {
  try {
    voidcmd("QUIT");
  } catch (...) {
    close();
    throw;
  }
  close();
}

void FtpClient::close() noexcept {
  control_.close();
  rx_.clear();
}

}  // namespace corvane::detail
