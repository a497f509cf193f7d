/*
 * Renders SSH and FTP connection settings as one-line debug text, and derives the SSH login name
 * and the expanded key file list. Passwords are shown only through Secret::repr, and absent
 * optional values print as ABSENT.
 */
#include "corvane/config.hpp"

#include "corvane/text.hpp"

namespace corvane {

namespace {

std::string optional_quoted(const std::optional<std::string>& value) {
  return value ? quoted(*value) : std::string(ABSENT);
}

std::string secret_repr(const std::optional<Secret>& secret) {
  return secret ? secret->repr() : std::string(ABSENT);
}

}  // namespace

std::optional<std::string> SSHConfig::auth_username() const {
  if (domain && !domain->empty() && username && !username->empty())
    return *domain + "\\" + *username;
  return username;
}

// Each key path goes through expand_user, and the order of key_filename.paths() is kept.
std::vector<std::string> SSHConfig::normalized_key_files() const {
  std::vector<std::string> files;
  files.reserve(key_filename.paths().size());
  for (const auto& path : key_filename.paths()) files.push_back(expand_user(path));
  return files;
}

// The user field shows the domain-joined name from auth_username, not the raw username.
std::string SSHConfig::str() const {
  return "SSHConfig(host=" + quoted(host) + ", port=" + std::to_string(port) +
         ", user=" + optional_quoted(auth_username()) + ", password=" + secret_repr(password) +
         ", jump_host=" + (jump_host ? "yes" : "no") + ")";
}

std::string FTPConfig::str() const {
  return "FTPConfig(host=" + quoted(host) + ", port=" + std::to_string(port) +
         ", username=" + quoted(username) + ", password=" + secret_repr(password) +
         ", use_tls=" + std::string(repr_bool(use_tls)) +
         ", passive=" + std::string(repr_bool(passive)) + ", timeout=" + repr_float(timeout) +
         ", encoding=" + quoted(encoding) + ")";
}

std::ostream& operator<<(std::ostream& os, const SSHConfig& c) { return os << c.str(); }
std::ostream& operator<<(std::ostream& os, const FTPConfig& c) { return os << c.str(); }

}  // namespace corvane
