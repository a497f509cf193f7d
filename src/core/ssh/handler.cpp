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
  if (config_->remote_os != "auto") remote_os_ = config_->remote_os;
}

SSHHandler::~SSHHandler() {
  try {
    disconnect();
  } catch (...) {
  }
}

void SSHHandler::_emit(LogLevel level, const std::string& message) const {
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

bool SSHHandler::is_connected() const {
  return conn_ && conn_->transport && conn_->transport->alive();
}

void* SSHHandler::client() const {
  return conn_ && conn_->transport ? conn_->transport->session() : nullptr;
}

detail::Transport* SSHHandler::transport() const {
  return conn_ ? conn_->transport.get() : nullptr;
}

std::shared_ptr<detail::Transport> SSHHandler::shared_transport() const {
  return conn_ ? conn_->transport : nullptr;
}

void SSHHandler::_ensure_connected() {
  if (is_connected()) return;
  if (config_->auto_reconnect) {
    _emit(LogLevel::Warning, "Session not active; reconnecting\u2026");
    _connect_with_retries();
    return;
  }
  throw SSHNotConnectedError("Not connected (auto_reconnect disabled).");
}

OperationResult<SSHHandler*> SSHHandler::connect(ConnectOptions options) {
  return _guard("connect", options.safe, [this] { return _connect_with_retries(); });
}

void SSHHandler::_post_connect() {
  if (conn_ && conn_->transport && config_->keepalive_interval > 0)
    conn_->transport->set_keepalive(config_->keepalive_interval);
  // The SFTP client of an earlier connection is gone with it.
  std::lock_guard g(sftp_mu_);
  sftp_.reset();
}

void SSHHandler::disconnect() {
  std::shared_ptr<detail::SftpClient> sftp;
  {
    std::lock_guard g(sftp_mu_);
    sftp = std::move(sftp_);
  }
  if (sftp) {
    try {
      sftp->close();
    } catch (...) {
    }
  }
  if (conn_) {
    try {
      conn_.reset();
    } catch (...) {
    }
    _emit(LogLevel::Info, "Disconnected from " + config_->host + ".");
  }
  if (jump_) {
    try {
      jump_->disconnect();
    } catch (...) {
    }
    jump_.reset();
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
  if (remote_os_) return *remote_os_;
  _ensure_connected();
  auto probe = _run("uname -s || ver", 10.0, false, false, std::nullopt, "utf-8");
  std::string seen = probe.stdout_text + probe.stderr_text;
  for (auto& c : seen) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string answer = (seen.find("windows") != std::string::npos ||
                        seen.find("microsoft") != std::string::npos)
                           ? "windows"
                           : "linux";
  remote_os_ = answer;
  _emit(LogLevel::Debug, "Detected remote OS: " + answer);
  return answer;
}

std::string SSHHandler::_ps_encode(std::string_view script) {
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

Diagnosis SSHHandler::diagnose() {
  const auto& c = *config_;
  Diagnosis d{.host = c.host, .port = c.port};
  d.ssh_open = _port_open(c.host, c.port, std::min(c.connect_timeout, 3.0));
  d.rdp_open = _port_open(c.host, 3389, 2.0);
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
