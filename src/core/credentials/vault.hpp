#pragma once
// The platform's credential vault, reduced to what CredentialStore needs.
// Every backend raises std::runtime_error carrying the vault's own message.

#include <optional>
#include <string>

namespace corvane::vault {

// Whether vault support is present; decided once per process.
bool present();
// How to get vault support, for the error when it is missing.
std::string missing_reason();
void store(const std::string& service, const std::string& user, const std::string& password);
// nullopt when no entry exists (a stored empty password is "").
std::optional<std::string> read(const std::string& service, const std::string& user);
// false when no entry existed.
bool erase(const std::string& service, const std::string& user);

}  // namespace corvane::vault
