/*
 * Converts saved-session JSON objects to typed fields and back, and keeps an in-memory list that
 * mirrors sessions.json. Every change builds the new list, writes it through write_json_file, and
 * only then replaces sessions_ and touches the vault, where a session's secrets sit under its
 * name, name::jump and name::key. config_from_session reads a record through SessionFields to
 * build the SSHConfig, nesting a second config for the jump host.
 */
#include "gui/sessions.hpp"

#include <memory>

#include "corvane/credentials.hpp"
#include "gui/settings.hpp"

namespace corvane::gui {
namespace {

// Validator handed to read_json_file and write_json_file: an empty string means valid, any other
// text is the reason. An empty array passes.
QString list_of_objects(const Json& value) {
  if (!value.is_array()) return QStringLiteral("not a JSON array");
  for (const auto& entry : value)
    if (!entry.is_object()) return QStringLiteral("an entry is not a JSON object");
  return {};
}

// A key holding a non-string value, such as "name": 5, reads as absent, so the caller's default
// applies.
std::optional<QString> string_at(const SessionRecord& r, const char* key) {
  if (!r.is_object()) return std::nullopt;
  auto it = r.find(key);
  if (it == r.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

// Numbers count as flags when non-zero, so 1 gives true and 0.0 false; a string such as "true"
// gives false.
bool bool_at(const SessionRecord& r, const char* key) {
  if (!r.is_object()) return false;
  auto it = r.find(key);
  if (it == r.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  return false;
}

// A present value goes through settings::to_int, so "port": "2222" gives 2222 and an unusable
// value, such as an object, also gives the fallback.
int int_at(const SessionRecord& r, const char* key, int fallback) {
  if (!r.is_object()) return fallback;
  auto it = r.find(key);
  return it == r.end() ? fallback : settings::to_int(*it, fallback);
}

std::string utf8(const QString& s) { return s.toStdString(); }

// Empty text becomes nullopt, so SSHConfig gets no username or domain rather than an empty one.
std::optional<std::string> non_empty(const QString& s) {
  if (s.isEmpty()) return std::nullopt;
  return s.toStdString();
}

}  // namespace

SessionFields SessionFields::from(const SessionRecord& r) {
  SessionFields f;
  f.name = string_at(r, "name");
  f.type = string_at(r, "type").value_or(QStringLiteral("ssh"));
  f.host = string_at(r, "host").value_or(QString());
  f.port = int_at(r, "port", 22);
  f.user = string_at(r, "user").value_or(QString());
  f.domain = string_at(r, "domain").value_or(QString());
  f.ignore_hostkey = bool_at(r, "ignore_hostkey");
  f.legacy = bool_at(r, "legacy");
  f.use_jump = bool_at(r, "use_jump");
  f.jhost = string_at(r, "jhost").value_or(QString());
  f.juser = string_at(r, "juser").value_or(QString());
  f.jdomain = string_at(r, "jdomain").value_or(QString());
  f.device = string_at(r, "device");
  f.baud = int_at(r, "baud", 115200);
  f.via_ssh = bool_at(r, "via_ssh");
  f.key_file = string_at(r, "key_file").value_or(QString());
  return f;
}

SessionRecord SessionFields::to_record() const {
  // Absent name and device are written as "".
  SessionRecord r = SessionRecord::object();
  r["name"] = utf8(name.value_or(QString()));
  r["type"] = utf8(type);
  r["host"] = utf8(host);
  r["port"] = port;
  r["user"] = utf8(user);
  r["domain"] = utf8(domain);
  r["ignore_hostkey"] = ignore_hostkey;
  r["legacy"] = legacy;
  r["use_jump"] = use_jump;
  r["jhost"] = utf8(jhost);
  r["juser"] = utf8(juser);
  r["jdomain"] = utf8(jdomain);
  r["device"] = utf8(device.value_or(QString()));
  r["baud"] = baud;
  r["via_ssh"] = via_ssh;
  r["key_file"] = utf8(key_file);
  return r;
}

SessionStore::SessionStore() { load(); }

QString SessionStore::path() { return user_file(QString::fromLatin1(FILE_NAME)); }

bool SessionStore::name_is_valid(const QString& name) { return !name.contains(QStringLiteral("::")); }

void SessionStore::load() {
  // Clearing first means an unreadable or invalid file leaves an empty list, not the previous
  // contents.
  sessions_.clear();
  auto read = read_json_file(path(), list_of_objects);
  if (read.value)
    for (auto& entry : *read.value) sessions_.push_back(std::move(entry));
}

QStringList SessionStore::names() const {
  QStringList out;
  for (const auto& r : sessions_) out.append(string_at(r, "name").value_or(QStringLiteral("?")));
  return out;
}

std::optional<SessionRecord> SessionStore::get(const QString& name) const {
  // Records without a string name never match, since their nullopt differs from any name.
  for (const auto& r : sessions_)
    if (string_at(r, "name") == name) return r;
  return std::nullopt;
}

void SessionStore::write(const std::vector<SessionRecord>& list) {
  Json array = Json::array();
  for (const auto& r : list) array.push_back(r);
  // The list is checked again on write; the validator's reason or the write failure becomes the
  // exception text.
  if (QString error = write_json_file(path(), array, list_of_objects); !error.isEmpty())
    throw SessionStoreError(error.toStdString());
}

void SessionStore::_flush() const { write(sessions_); }

void SessionStore::save(const SessionRecord& record, const std::optional<QString>& password,
                        const std::optional<QString>& jump_password, const std::optional<QString>& key_passphrase) {
  const QString name = string_at(record, "name").value_or(QString());
  // Filtering drops every earlier record with this name, so an edited session moves to the end of
  // the list.
  std::vector<SessionRecord> next;
  for (const auto& r : sessions_)
    if (string_at(r, "name") != name) next.push_back(r);
  next.push_back(record);
  // The list changes only once the file holds it, so memory never claims
  // what the disk lacks.
  write(next);
  sessions_ = std::move(next);
  // Example: save(r, "pw", nullopt, "") stores "pw", leaves the jump password untouched and
  // removes the key passphrase.
  _set_secret(name, password);
  if (jump_password) _set_secret(jump_account(name), jump_password);
  if (key_passphrase) _set_secret(key_account(name), key_passphrase);
}

void SessionStore::delete_(const QString& name) {
  std::vector<SessionRecord> next;
  for (const auto& r : sessions_)
    if (string_at(r, "name") != name) next.push_back(r);
  write(next);
  sessions_ = std::move(next);
  // All three vault entries are removed, whether or not they existed.
  _set_secret(name, std::nullopt);
  _set_secret(jump_account(name), std::nullopt);
  _set_secret(key_account(name), std::nullopt);
}

void SessionStore::_set_secret(const QString& account, const std::optional<QString>& value) {
  try {
    // A vault is opened for each call; any std::exception from opening, setting or removing is
    // swallowed.
    CredentialStore vault(VAULT_SERVICE);
    if (!value || value->isEmpty()) vault.delete_(account.toStdString());
    else vault.set(account.toStdString(), value->toStdString());
  } catch (const std::exception&) {
    // No vault, or it refused: the session then opens without a stored password.
  }
}

std::optional<QString> SessionStore::_get_secret(const QString& account) {
  try {
    CredentialStore vault(VAULT_SERVICE);
    auto secret = vault.get(account.toStdString());
    // Gives nullopt when there is no entry or reveal() yields nothing.
    if (secret && secret->reveal()) return QString::fromStdString(*secret->reveal());
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<QString> SessionStore::password(const QString& name) { return _get_secret(name); }
std::optional<QString> SessionStore::jump_password(const QString& name) { return _get_secret(jump_account(name)); }
std::optional<QString> SessionStore::key_passphrase(const QString& name) { return _get_secret(key_account(name)); }

SSHConfig config_from_session(const SessionRecord& record, const QString& password, const QString& jump_password,
                              const QString& key_passphrase) {
  const SessionFields f = SessionFields::from(record);
  // The host-key policy and legacy flag chosen for the target also apply to the jump host.
  const std::string policy = f.ignore_hostkey ? "ignore" : "auto";

  SSHConfig cfg;
  cfg.host = utf8(f.host);
  cfg.port = f.port;
  cfg.username = non_empty(f.user);
  cfg.domain = non_empty(f.domain);
  // The password is always set, as an empty Secret when none is stored.
  cfg.password = Secret(utf8(password));
  cfg.host_key_policy = policy;
  cfg.enable_legacy_algorithms = f.legacy;
  if (!f.key_file.isEmpty()) {
    cfg.key_filename = KeyFiles(utf8(f.key_file));
    if (!key_passphrase.isEmpty()) cfg.key_passphrase = Secret(utf8(key_passphrase));
  }
  // A jump host is used only when the flag is on and a jump host name is given; the jump config
  // sets no port, so it keeps SSHConfig's default.
  if (f.use_jump && !f.jhost.isEmpty()) {
    SSHConfig jump;
    jump.host = utf8(f.jhost);
    jump.username = non_empty(f.juser);
    jump.domain = non_empty(f.jdomain);
    jump.password = Secret(utf8(jump_password));
    jump.host_key_policy = policy;
    jump.enable_legacy_algorithms = f.legacy;
    cfg.jump_host = std::make_shared<const SSHConfig>(std::move(jump));
  }
  return cfg;
}

}  // namespace corvane::gui
