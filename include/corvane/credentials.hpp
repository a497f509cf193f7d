#pragma once
// Passwords kept in the operating system's credential vault (Secret Service
// on Linux, the Credential Manager on Windows), and the hidden password prompt.

#include <optional>
#include <string>

#include "corvane/errors.hpp"
#include "corvane/secret.hpp"

namespace corvane {

class CredentialStore {
 public:
  // Throws CredentialError when this build or this session has no vault.
  explicit CredentialStore(std::string service = "corvane");

  // Whether the vault can be used at all; learnt once per process.
  static bool available();

  const std::string& service() const noexcept { return service_; }

  // Stores or replaces the password of `username` under this service.
  void set(const std::string& username, const Secret& password);
  void set(const std::string& username, const std::string& password) { set(username, Secret(password)); }
  void set(const std::string& username, const char* password) { set(username, Secret(password)); }
  // Absent when no entry exists; a stored empty password comes back empty.
  std::optional<Secret> get(const std::string& username) const;
  // True when an entry was deleted, false when there was none.
  bool delete_(const std::string& username);

 private:
  std::string service_;
};

// Writes `prompt` to the controlling terminal and reads one line with echo
// off. Without a terminal it raises CredentialError instead of waiting.
Secret prompt_password(const std::string& prompt = "Password: ");

}  // namespace corvane
