// The Secret Service (GNOME Keyring, KWallet...) over libsecret.
#if defined(CORVANE_HAVE_LIBSECRET) && !defined(_WIN32)

#include <libsecret/secret.h>

#include <mutex>
#include <stdexcept>

#include "credentials/vault.hpp"

namespace corvane::vault {

namespace {

// Entries are keyed by the pair (service, username) and nothing else.
const SecretSchema* schema() {
  // The attribute list ends with a null name, as libsecret requires. The static schema lives for
  // the whole process, so the returned pointer stays valid.
  static const SecretSchema s = {"org.corvane.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// The message is copied into a std::string before the GError is freed, so the throw does not read
// freed memory.
[[noreturn]] void raise(GError* error) {
  std::string message = error && error->message ? error->message : "unknown Secret Service failure";
  if (error) g_error_free(error);
  throw std::runtime_error(message);
}

// Set only by the first present() call; missing_reason calls present() before reading it.
std::string probe_failure;

}  // namespace

bool present() {
  // The probe runs once in the static initializer, and later calls return the cached result even
  // if a keyring starts afterwards.
  static const bool ok = [] {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) {
      probe_failure = error && error->message ? error->message : "no Secret Service on the session bus";
      if (error) g_error_free(error);
      return false;
    }
    // Only reachability is checked, so the service reference is released at once.
    g_object_unref(service);
    return true;
  }();
  return ok;
}

std::string missing_reason() {
  present();
  return "no Secret Service answered (" + probe_failure +
         "); run a keyring such as gnome-keyring-daemon in a D-Bus session";
}

void store(const std::string& service, const std::string& user, const std::string& password) {
  GError* error = nullptr;
  std::string label = "corvane: " + user + " (" + service + ")";
  // Stores into the default collection. The attribute pairs end with nullptr and match the
  // schema's two attributes.
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(),
                                           nullptr, &error, "service", service.c_str(), "username",
                                           user.c_str(), nullptr);
  if (!ok || error) raise(error);
}

std::optional<std::string> read(const std::string& service, const std::string& user) {
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "username",
                                             user.c_str(), nullptr);
  // The error is checked before the value, so a failed lookup throws instead of reading as no
  // entry.
  if (error) raise(error);
  if (!value) return std::nullopt;
  std::string out(value);
  // The value is copied into a std::string and then freed with secret_password_free.
  secret_password_free(value);
  return out;
}

bool erase(const std::string& service, const std::string& user) {
  GError* error = nullptr;
  gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "username",
                                                user.c_str(), nullptr);
  if (error) raise(error);
  // removed is false when nothing matched, which callers read as no entry having existed.
  return removed;
}

}  // namespace corvane::vault

#endif
