// Builds without any vault client: CredentialStore reports that it is missing.
#if !defined(CORVANE_HAVE_LIBSECRET) && !defined(_WIN32)

#include <stdexcept>

#include "credentials/vault.hpp"

namespace corvane::vault {

// Always false, so CredentialStore's constructor throws before any of the calls below can run.
bool present() { return false; }
std::string missing_reason() {
  return "this build has no vault client; rebuild with libsecret (libsecret-1-dev) for the Secret Service";
}
// Each operation throws the missing_reason text as a runtime_error, as the vault interface expects
// of every backend.
void store(const std::string&, const std::string&, const std::string&) { throw std::runtime_error(missing_reason()); }
std::optional<std::string> read(const std::string&, const std::string&) { throw std::runtime_error(missing_reason()); }
bool erase(const std::string&, const std::string&) { throw std::runtime_error(missing_reason()); }

}  // namespace corvane::vault

#endif
