#pragma once
// Saved sessions: the records in ~/.corvane/sessions.json (list order is the
// sidebar's order), their passwords in the credential vault, and the mapping
// from a record to connection settings.

#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>
#include <vector>

#include "corvane/config.hpp"
#include "gui/json_file.hpp"

namespace corvane::gui {

// A session record: a JSON object. Keys a record lacks read as the defaults
// of SessionFields; keys written by other versions are kept as they are.
using SessionRecord = Json;

// The record's keys in the order every record is written.
inline constexpr const char* SESSION_KEYS[] = {"name", "type", "host", "port", "user", "domain",
                                               "ignore_hostkey", "legacy", "use_jump", "jhost", "juser",
                                               "jdomain", "device", "baud", "via_ssh", "key_file"};

// A typed view of a record, with the defaults for missing keys.
struct SessionFields {
  std::optional<QString> name;  // absent: the list shows "?"
  QString type = QStringLiteral("ssh");
  QString host;
  int port = 22;
  QString user;
  QString domain;
  bool ignore_hostkey = false;
  bool legacy = false;
  bool use_jump = false;
  QString jhost;
  QString juser;
  QString jdomain;
  std::optional<QString> device;  // absent: each reader has its own default
  int baud = 115200;
  bool via_ssh = false;
  QString key_file;  // private key to offer; empty means none

  bool is_serial() const { return type == QLatin1String("serial"); }

  static SessionFields from(const SessionRecord& record);
  // Every key of SESSION_KEYS, in that order (an absent name or device as "").
  SessionRecord to_record() const;
};

// Writing sessions.json failed; the vault was not touched.
class SessionStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SessionStore {
 public:
  static constexpr const char* FILE_NAME = "sessions.json";
  static constexpr const char* VAULT_SERVICE = "corvane-sessions";

  // Loads the file.
  SessionStore();

  static QString path();
  // Names holding "::" would share vault accounts with another session's
  // "::jump" or "::key" entry; the session dialog refuses them.
  static bool name_is_valid(const QString& name);

  // Re-reads the file. A missing file gives an empty list; an unparsable one
  // is moved aside (see read_json_file) and gives an empty list.
  void load();
  const std::vector<SessionRecord>& sessions() const { return sessions_; }
  QStringList names() const;
  // A copy of the first record of that name.
  std::optional<SessionRecord> get(const QString& name) const;

  // Replaces every record of the record's name by it, at the end of the list,
  // writes the file, then sets the vault: the password always (empty or
  // absent removes it), the jump password and key passphrase only when given
  // (empty removes). Throws SessionStoreError when the file cannot be written;
  // the list then stays as it was.
  void save(const SessionRecord& record, const std::optional<QString>& password = std::nullopt,
            const std::optional<QString>& jump_password = std::nullopt,
            const std::optional<QString>& key_passphrase = std::nullopt);
  // Removes every record of that name and its vault entries. Throws like save.
  void delete_(const QString& name);

  // Vault reads; absent when there is no entry or no vault.
  static std::optional<QString> password(const QString& name);
  static std::optional<QString> jump_password(const QString& name);
  static std::optional<QString> key_passphrase(const QString& name);

  static QString jump_account(const QString& name) { return name + QStringLiteral("::jump"); }
  static QString key_account(const QString& name) { return name + QStringLiteral("::key"); }

  // Sets the entry, or removes it for an empty or absent value; vault failures are silent.
  static void _set_secret(const QString& account, const std::optional<QString>& value);
  static std::optional<QString> _get_secret(const QString& account);
  // Writes sessions() to the file; throws SessionStoreError.
  void _flush() const;

 private:
  static void write(const std::vector<SessionRecord>& list);
  std::vector<SessionRecord> sessions_;
};

// Connection settings for a record. Passwords are plain text, "" when none is
// stored; the key passphrase is used only with a key file.
SSHConfig config_from_session(const SessionRecord& record, const QString& password, const QString& jump_password,
                              const QString& key_passphrase = {});

}  // namespace corvane::gui
