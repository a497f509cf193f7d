#pragma once
// User preferences in ~/.corvane/settings.json and the shared default jump
// password in the credential vault. Every read goes to the file, so a saved
// change is what the next reader sees.

#include <QString>

#include <optional>
#include <string>

#include "gui/json_file.hpp"

namespace corvane::gui::settings {

inline constexpr const char* FILE_NAME = "settings.json";
// The vault service and account of the default jump password.
inline constexpr const char* VAULT_SERVICE = "corvane-sessions";
inline constexpr const char* JUMP_DEFAULT_ACCOUNT = "::jump-default";

// The ten settings and their defaults, in file order.
const Json& DEFAULTS();

QString path();

// The defaults with the file's object laid over it (further keys kept).
Json load();

struct SaveResult {
  bool ok = true;
  QString error;
  explicit operator bool() const { return ok; }
};
// Writes the defaults with `map` laid over them; keys neither known nor in
// `map` are dropped.
SaveResult save(const Json& map);
// The log line for the outcome of saving the dialog's settings.
QString saved_line(const SaveResult& result, const QString& theme);

// The current value of `key` (file, else default), or absent.
std::optional<Json> get(const std::string& key);
// Typed reads with the default's type; a stored value of another type gives
// the default.
QString get_string(const std::string& key);
int get_int(const std::string& key);
bool get_bool(const std::string& key);

// The default jump password, "" when missing or the vault fails.
QString jump_password();
// Stores it; an empty text removes the entry. Vault failures are ignored.
void set_jump_password(const QString& text);

// A JSON value as an integer: whole numbers, numbers with a fraction (rounded)
// and numeric text; `fallback` for anything else.
int to_int(const Json& value, int fallback);

}  // namespace corvane::gui::settings
