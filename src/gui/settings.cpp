/*
 * Reads and writes settings.json as one JSON object laid over DEFAULTS, so every read sees each
 * default key. The getters reload the file on every call and fall back to the default whenever the
 * stored value has the wrong type. The default jump password is kept apart from the file, in the
 * credential vault.
 */
#include "gui/settings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "corvane/credentials.hpp"

namespace corvane::gui::settings {
namespace {

// A file holding null is accepted as valid; load then ignores it and returns the defaults.
QString object_or_null(const Json& value) {
  if (value.is_object() || value.is_null()) return {};
  return QStringLiteral("not a JSON object");
}

}  // namespace

const Json& DEFAULTS() {
  // The defaults are built once, on the first call.
  static const Json defaults = [] {
    Json d = Json::object();
    d["theme"] = "dark";
    d["term_font_size"] = 10;
    d["term_font"] = "Consolas";
    d["term_scrollback"] = 10000;
    d["default_baud"] = 115200;
    d["open_docs_first_run"] = true;
    d["make_shortcut_first_run"] = true;
    d["jump_host"] = "";
    d["jump_user"] = "";
    d["jump_domain"] = "";
    return d;
  }();
  return defaults;
}

QString path() { return user_file(QString::fromLatin1(FILE_NAME)); }

Json load() {
  Json result = DEFAULTS();
  auto read = read_json_file(path(), object_or_null);
  // Stored keys override the defaults one top-level key at a time; keys unknown to DEFAULTS are
  // kept.
  if (read.value && read.value->is_object())
    for (const auto& [key, value] : read.value->items()) result[key] = value;
  return result;
}

SaveResult save(const Json& map) {
  // A key missing from map is written with its default, not with its earlier stored value.
  Json merged = DEFAULTS();
  if (map.is_object())
    for (const auto& [key, value] : map.items()) merged[key] = value;
  QString error = write_json_file(path(), merged, object_or_null);
  return {error.isEmpty(), error};
}

QString saved_line(const SaveResult& result, const QString& theme) {
  if (result) return QStringLiteral("[OK] Settings saved — theme: %1").arg(theme);
  return QStringLiteral("[ERROR] Settings not saved: %1").arg(result.error);
}

std::optional<Json> get(const std::string& key) {
  Json all = load();
  auto it = all.find(key);
  if (it == all.end()) return std::nullopt;
  return *it;
}

// Example: " 12.6 " gives 13, 1e12 is clamped to INT_MAX, and NaN, infinity, booleans, null and
// text that is not a number give the fallback.
int to_int(const Json& value, int fallback) {
  constexpr double lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
  double number;
  if (value.is_number_integer() || value.is_number_float()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    bool ok = false;
    number = QString::fromStdString(value.get<std::string>()).trimmed().toDouble(&ok);
    if (!ok) return fallback;
  } else {
    return fallback;
  }
  // The clamp to int's range comes before rounding, so the cast cannot overflow.
  if (!std::isfinite(number)) return fallback;
  return static_cast<int>(std::llround(std::clamp(number, lo, hi)));
}

QString get_string(const std::string& key) {
  auto value = get(key);
  if (value && value->is_string()) return QString::fromStdString(value->get<std::string>());
  const auto& d = DEFAULTS();
  if (auto it = d.find(key); it != d.end() && it->is_string()) return QString::fromStdString(it->get<std::string>());
  return {};
}

int get_int(const std::string& key) {
  const auto& d = DEFAULTS();
  // The fallback is the default's integer, or 0 for a key without one: a stored "term_font_size":
  // "big" gives 10.
  const int fallback = d.contains(key) ? to_int(d.at(key), 0) : 0;
  auto value = get(key);
  return value ? to_int(*value, fallback) : fallback;
}

bool get_bool(const std::string& key) {
  auto value = get(key);
  // A stored non-boolean, such as "true" as a string, gives the default.
  if (value && value->is_boolean()) return value->get<bool>();
  const auto& d = DEFAULTS();
  if (auto it = d.find(key); it != d.end() && it->is_boolean()) return it->get<bool>();
  return false;
}

// Empty when no entry is stored or the vault fails.
QString jump_password() {
  try {
    CredentialStore vault(VAULT_SERVICE);
    auto secret = vault.get(JUMP_DEFAULT_ACCOUNT);
    if (secret && secret->reveal()) return QString::fromStdString(*secret->reveal());
  } catch (const std::exception&) {
  }
  return {};
}

// Empty text removes the entry; vault failures are silent.
void set_jump_password(const QString& text) {
  try {
    CredentialStore vault(VAULT_SERVICE);
    if (text.isEmpty()) vault.delete_(JUMP_DEFAULT_ACCOUNT);
    else vault.set(JUMP_DEFAULT_ACCOUNT, text.toStdString());
  } catch (const std::exception&) {
  }
}

}  // namespace corvane::gui::settings
