// The handler frame: construction, logging, safe mode, connection state,
// scoped use, remote OS detection.

#include <libssh/libssh.h>

#include "corvane/ssh_handler.hpp"
#include "encoding.hpp"
#include "logging.hpp"
#include "ssh/connection.hpp"
#include "ssh/sftp_client.hpp"
#include "ssh/net.hpp"

namespace corvane {

namespace {
// Gathers the non-empty password and key passphrase so _emit can mask them in every log line.
void collect_secrets(const SSHConfig& c, std::vector<std::string>& out) {
  for (const auto* s : {&c.password, &c.key_passphrase}) {
    if (*s && !(*s)->is_empty()) out.push_back(*(*s)->reveal());
  }
}
}  // namespace

SSHHandler::SSHHandler(SSHConfig config, HandlerOptions options)
    : SSHHandler(std::make_shared<const SSHConfig>(std::move(config)), std::move(options)) {}

SSHHandler::SSHHandler(std::shared_ptr<const SSHConfig> config, HandlerOptions options)
    : config_(std::move(config)),
      safe_(options.safe),
      log_callback_(std::move(options.log_callback)),
      log_(options.logger) {
  ssh_init();
  if (!log_) log_ = detail::named_logger("corvane." + config_->host, true, options.quiet);
  collect_secrets(*config_, secrets_);
  if (config_->jump_host) collect_secrets(*config_->jump_host, secrets_);
  // Any remote_os other than "auto" pins detect_os to that value without probing.
  if (config_->remote_os != "auto") remote_os_ = config_->remote_os;
}

SSHHandler::~SSHHandler() {
  try {
    disconnect();
  } catch (...) {
  }
}

void SSHHandler::_emit(LogLevel level, const std::string& message) const {
  // Masking runs on every message before either the logger or the callback sees it; the callback
  // line is prefixed with the level name.
  std::vector<MaskItem> items(secrets_.begin(), secrets_.end());
  std::string masked = mask(message, items);
  log_->log(detail::to_spdlog(level), "{}", masked);
  if (log_callback_) {
    try {
      log_callback_("[" + std::string(level_name(level)) + "] " + masked);
    } catch (...) {
      // A faulty callback never breaks an operation.
    }
  }
}

namespace detail {
Connection::Connection() = default;
Connection::~Connection() {
  try {
    if (transport) transport->shutdown();
    bridge.reset();
    if (jump) jump->disconnect();
  } catch (...) {
  }
}
}  // namespace detail

// Returns a copy, so the caller keeps the transport even if conn_ is replaced or cleared right
// after.
std::shared_ptr<detail::Transport> SSHHandler::_current_transport() const {
  std::lock_guard g(state_mu_);
  return conn_ ? conn_->transport : nullptr;
}

SSHHandler* SSHHandler::_jump_handler() const {
  std::lock_guard g(state_mu_);
  return conn_ ? conn_->jump.get() : nullptr;
}

bool SSHHandler::is_connected() const {
  auto t = _current_transport();
  return t && t->alive();
}

std::shared_ptr<detail::Transport> SSHHandler::_live_transport() {
  // A reconnect cancelled here can only be a disconnect() from another
  // thread: for this operation the connection is lost.
  auto lost = [this](std::exception_ptr error) {
    // Only a cancellation becomes a connection error; any other stored error is rethrown as it
    // was.
    try {
      std::rethrow_exception(error);
    } catch (const SSHCancelledError&) {
      throw SSHConnectionError("Connection to " + config_->host + " lost: disconnected.", error);
    }
  };
  std::unique_lock lk(state_mu_);
  bool reconnected = false;
  for (;;) {
    if (connecting_) {
      // Another thread (re)connects: use what it brings, or share its failure.
      auto round = connect_round_;
      state_cv_.wait(lk, [&] { return !connecting_; });
      // A round that ended without a connection passes its error to every waiter; a successful
      // round loops back and returns the new transport.
      if (connect_round_ != round && !conn_ && last_connect_error_) lost(last_connect_error_);
      continue;
    }
    if (conn_) {
      auto t = conn_->transport;
      if (t->alive()) return t;
    }
    if (!config_->auto_reconnect)
      throw SSHNotConnectedError("Not connected (auto_reconnect disabled).");
    // At most one reconnect is tried per call: if the transport it brought is already dead, the
    // call fails.
    if (reconnected) throw SSHConnectionError("Connection to " + config_->host + " lost.");
    // The lock is released while logging, since _emit may call the user's callback; state can
    // change meanwhile, so both checks below are repeated.
    lk.unlock();
    _emit(LogLevel::Warning, "Session not active; reconnecting\u2026");
    lk.lock();
    if (connecting_) continue;  // somebody else got there first
    if (conn_ && conn_->transport->alive()) continue;
    try {
      _connect_locked(lk, {});
    } catch (const SSHCancelledError&) {
      lost(std::current_exception());
    }
    reconnected = true;
  }
}

void SSHHandler::_connect_locked(std::unique_lock<std::mutex>& lk, const std::stop_token& stop) {
  // lk must be held on entry and is held again on return and when throwing; connecting_ makes
  // other threads wait on state_cv_ instead of starting their own attempt.
  connecting_ = true;
  // A new stop source per attempt lets disconnect() cancel just this one through connect_stop_.
  connect_stop_ = std::stop_source();
  std::stop_source mine = connect_stop_;
  auto old = std::move(conn_);
  lk.unlock();
  old.reset();  // shut down outside the lock: it wakes whoever still runs on it
  std::shared_ptr<detail::Connection> fresh;
  std::exception_ptr error;
  {
    // Forwards the caller's stop token into this attempt's own source while the connect runs.
    std::stop_callback forward(stop, [&mine] { mine.request_stop(); });
    try {
      fresh = _make_connection(mine.get_token());
    } catch (...) {
      error = std::current_exception();
    }
  }
  {
    std::lock_guard g(sftp_mu_);
    sftp_.reset();  // the SFTP client of an earlier connection is gone with it
  }
  lk.lock();
  // A connection completed after a stop was requested is discarded and reported as cancelled.
  if (fresh && mine.stop_requested()) {
    error = std::make_exception_ptr(SSHCancelledError(
        "Connect to " + config_->host + ":" + std::to_string(config_->port) + " cancelled."));
  }
  if (!error) conn_ = fresh;
  connecting_ = false;
  // The round counter lets waiters tell an attempt ended during their wait, and
  // last_connect_error_ tells them how it ended.
  ++connect_round_;
  last_connect_error_ = error;
  state_cv_.notify_all();
  if (error) {
    // The discarded connection is destroyed without the lock, since its teardown shuts the
    // transport down and may disconnect a jump handler.
    lk.unlock();
    fresh.reset();
    lk.lock();
    std::rethrow_exception(error);
  }
}

void SSHHandler::_connect_with_retries(const std::stop_token& stop) {
  std::unique_lock lk(state_mu_);
  if (connecting_) {
    // One connect at a time: wait for the running one and take its outcome.
    auto round = connect_round_;
    state_cv_.wait(lk, [&] { return !connecting_; });
    // Returns only if the awaited round ended connected; otherwise this thread runs an attempt of
    // its own.
    if (connect_round_ != round && conn_) return;
  }
  _connect_locked(lk, stop);
}

OperationResult<SSHHandler*> SSHHandler::connect(ConnectOptions options) {
  return _guard("connect", options.safe, [this, &options] {
    _connect_with_retries(options.stop);
    return this;
  });
}

void SSHHandler::disconnect() {
  std::shared_ptr<detail::Connection> conn;
  {
    std::unique_lock lk(state_mu_);
    // A connect in progress is cancelled and awaited, so it cannot install a connection after this
    // disconnect.
    if (connecting_) {
      connect_stop_.request_stop();
      state_cv_.wait(lk, [&] { return !connecting_; });
    }
    conn = std::move(conn_);
  }
  std::shared_ptr<detail::SftpClient> sftp;
  {
    std::lock_guard g(sftp_mu_);
    sftp = std::move(sftp_);
  }
  // The SFTP client is closed outside both locks, with its errors ignored.
  if (sftp) {
    try {
      sftp->close();
    } catch (...) {
    }
  }
  // Only an actual connection is logged, so repeated calls stay quiet.
  if (conn) {
    conn.reset();
    _emit(LogLevel::Info, "Disconnected from " + config_->host + ".");
  }
}

std::string SSHHandler::str() const {
  auto user = config_->auth_username();
  return "<SSHHandler " + (user ? *user : std::string(ABSENT)) + "@" + config_->host + ":" +
         std::to_string(config_->port) + " " + (is_connected() ? "connected" : "disconnected") +
         ">";
}

std::ostream& operator<<(std::ostream& os, const SSHHandler& h) { return os << h.str(); }

SSHHandler::Scope::Scope(SSHHandler& h) : h_(&h) {
  auto result = h.connect();
  // On failure h_ is cleared and the stored error rethrown, or a generic connection error when
  // none was kept.
  if (!result) {
    h_ = nullptr;
    if (result.error) std::rethrow_exception(result.error);
    throw SSHConnectionError("connect failed");
  }
}

SSHHandler::Scope::~Scope() {
  if (h_) h_->disconnect();
}

std::string SSHHandler::detect_os() {
  {
    std::lock_guard g(state_mu_);
    // A cached or configured answer skips the probe.
    if (remote_os_) return *remote_os_;
  }
  // uname -s answers on Unix hosts and ver is the fallback otherwise; stdout and stderr are both
  // searched.
  auto probe = _run("uname -s || ver", 10.0, false, false, std::nullopt, "utf-8");
  std::string seen = probe.stdout_text + probe.stderr_text;
  for (auto& c : seen) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Only "windows" or "microsoft" in the lowercased output selects windows; anything else,
  // including empty output or an error message, gives linux, and that answer is cached too.
  std::string answer = (seen.find("windows") != std::string::npos ||
                        seen.find("microsoft") != std::string::npos)
                           ? "windows"
                           : "linux";
  {
    std::lock_guard g(state_mu_);
    remote_os_ = answer;
  }
  _emit(LogLevel::Debug, "Detected remote OS: " + answer);
  return answer;
}

std::string SSHHandler::_ps_encode(std::string_view script) {
  // UTF-16LE then Base64, the form PowerShell's -EncodedCommand takes.
  return detail::base64_encode(detail::utf8_to_utf16le(script));
}

bool SSHHandler::_port_open(const std::string& host, int port, double timeout) {
  return detail::port_open(host, port, timeout);
}

Json Diagnosis::as_dict() const {
  Json j;
  j["host"] = host;
  j["port"] = port;
  j["ssh_open"] = ssh_open;
  j["rdp_open"] = rdp_open;
  j["reachable"] = reachable;
  j["verdict"] = verdict;
  return j;
}

Diagnosis SSHHandler::diagnose(std::stop_token stop) {
  const auto& c = *config_;
  Diagnosis d{.host = c.host, .port = c.port};
  // The SSH probe waits at most 3 s: connect_timeout 10 gives 3, while 1.5 gives 1.5.
  d.ssh_open = detail::port_open(c.host, c.port, std::min(c.connect_timeout, 3.0), stop);
  // The RDP probe on 3389 is skipped once a stop is requested; reachable is set only when the SSH
  // port answers.
  d.rdp_open = !stop.stop_requested() && detail::port_open(c.host, 3389, 2.0, stop);
  std::string port = std::to_string(c.port);
  if (d.ssh_open) {
    d.verdict = "SSH port " + port + " is reachable \u2014 connect() should proceed to auth.";
    d.reachable = true;
  } else if (d.rdp_open) {
    d.verdict = "SSH port " + port +
                " CLOSED but RDP (3389) OPEN - host is up with no SSH server. Enable OpenSSH "
                "Server on it, or run on it.";
  } else {
    d.verdict = "Neither " + port + " nor 3389 reachable - host unreachable (IP/firewall/VPN/route).";
  }
  _emit(LogLevel::Info, "diagnose: " + d.verdict);
  return d;
}

}  // namespace corvane
