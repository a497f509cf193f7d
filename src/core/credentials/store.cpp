/*
 * Exposes the platform vault backend as a credential store scoped to one service name. Every vault
 * call goes through vault_call, which turns any std::exception into a CredentialError prefixed
 * with the failed action and carrying the original exception.
 */
#include <stdexcept>

#include "corvane/credentials.hpp"
#include "credentials/vault.hpp"

namespace corvane {

namespace {

template <class F>
auto vault_call(const char* what, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    throw CredentialError(std::string(what) + e.what(), std::current_exception());
  }
}

}  // namespace

// Construction fails at once when no vault is present, and the error includes the backend's
// reason.
CredentialStore::CredentialStore(std::string service) : service_(std::move(service)) {
  if (!available())
    throw CredentialError("CredentialStore needs the OS credential vault, which is not available: " +
                          vault::missing_reason());
}

bool CredentialStore::available() { return vault::present(); }

void CredentialStore::set(const std::string& username, const Secret& password) {
  // A Secret with no revealed value is stored as an empty password.
  vault_call("Could not store credential: ",
             [&] { vault::store(service_, username, password.reveal().value_or("")); });
}

std::optional<Secret> CredentialStore::get(const std::string& username) const {
  auto value = vault_call("Could not read credential: ", [&] { return vault::read(service_, username); });
  // A missing entry gives nullopt, which is distinct from a stored empty password.
  if (!value) return std::nullopt;
  return Secret(std::move(*value));
}

bool CredentialStore::delete_(const std::string& username) {
  return vault_call("Could not delete credential: ", [&] { return vault::erase(service_, username); });
}

}  // namespace corvane
