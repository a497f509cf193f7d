#pragma once
// Settings records. Built once by a front end with designated initialisers,
// then only read:
//   SSHConfig cfg{.host = "10.0.0.5", .username = "root", .password = "pw"};

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "corvane/secret.hpp"

namespace corvane {

// Key files to offer: one path or a list. The empty text means none.
class KeyFiles {
 public:
  KeyFiles() = default;
  KeyFiles(std::nullopt_t) {}
  KeyFiles(const char* path) {
    if (path && *path) paths_.emplace_back(path);
  }
  KeyFiles(const std::string& path) {
    if (!path.empty()) paths_.push_back(path);
  }
  KeyFiles(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  KeyFiles(std::initializer_list<std::string> paths) : paths_(paths) {}

  const std::vector<std::string>& paths() const noexcept { return paths_; }
  bool empty() const noexcept { return paths_.empty(); }

 private:
  std::vector<std::string> paths_;
};

struct SSHConfig {
  std::string host;
  int port = 22;
  std::optional<std::string> username;
  std::optional<std::string> domain;
  // Present but empty means a login with a blank password.
  std::optional<Secret> password;
  KeyFiles key_filename;
  std::optional<Secret> key_passphrase;
  bool allow_agent = true;
  bool look_for_keys = true;
  bool allow_empty_password = true;
  bool passwordless = false;
  double connect_timeout = 15.0;
  double auth_timeout = 20.0;
  double banner_timeout = 20.0;
  std::optional<double> command_timeout;
  int keepalive_interval = 30;
  bool compress = false;
  bool fast_auth = true;
  bool enable_legacy_algorithms = false;
  // Category ("kex", "keys", "ciphers", "macs", "pubkeys") -> names never to negotiate.
  std::map<std::string, std::vector<std::string>> disabled_algorithms;
  int max_retries = 3;
  double retry_backoff = 2.0;
  bool auto_reconnect = true;
  bool diagnose_on_failure = true;
  bool auto_bootstrap_via_winrm = false;
  int winrm_port = 5985;
  bool winrm_use_ssl = false;
  std::string winrm_transport = "ntlm";
  // CA file for the WinRM HTTPS certificate (the system's CAs when absent).
  std::optional<std::string> winrm_ca_file;
  std::string host_key_policy = "auto";
  std::optional<std::string> known_hosts;
  std::shared_ptr<const SSHConfig> jump_host;
  std::string remote_os = "auto";

  // The login string: "CORP\alice" when a domain and a user are both given.
  std::optional<std::string> auth_username() const;
  // Key files with "~" expanded.
  std::vector<std::string> normalized_key_files() const;

  // "SSHConfig(host='h', port=22, user='u', password=Secret('********'), jump_host=no)"
  std::string str() const;
  std::string repr() const { return str(); }
};

struct FTPConfig {
  std::string host;
  int port = 21;
  std::string username = "anonymous";
  std::optional<Secret> password = Secret(std::string());
  bool use_tls = false;
  bool passive = true;
  double timeout = 30.0;
  std::string encoding = "utf-8";
  // FTPS only: check the server's certificate chain and that it names `host`.
  // Turn off only for a lab server with a self-signed certificate; trusting
  // that certificate through `ca_file` is the better way.
  bool verify_tls = true;
  // PEM file of certificates to trust instead of the system's store.
  std::optional<std::string> ca_file;

  // The debug form over the eight connection fields (no TLS trust settings).
  std::string str() const;
  std::string repr() const { return str(); }
};

std::ostream& operator<<(std::ostream& os, const SSHConfig& c);
std::ostream& operator<<(std::ostream& os, const FTPConfig& c);

}  // namespace corvane
