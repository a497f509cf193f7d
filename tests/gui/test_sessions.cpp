// sessions.json, the session vault entries and config_from_session.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <unistd.h>

#include "corvane/credentials.hpp"
#include "gui/sessions.hpp"
#include "support.hpp"

using namespace corvane::gui;
using namespace corvane_test;

namespace {

// The golden folder path is fixed when the tests are built.
QString golden(const char* name) { return QStringLiteral(CORVANE_GUI_GOLDEN_DIR "/") + QLatin1String(name); }

// Builds the smallest record a test needs: a name and a fixed host, passed through
// SessionFields::to_record.
SessionRecord named(const QString& name) {
  SessionFields f;
  f.name = name;
  f.host = QStringLiteral("10.0.0.1");
  return f.to_record();
}

// The folder is created first, because the test listener removes ~/.corvane before each test.
void put_sessions(const QByteArray& text) {
  QDir().mkpath(user_dir());
  write_bytes(SessionStore::path(), text);
}

// Reads the names from the file on disk rather than from a store, so a test can check what was
// actually written.
QStringList names_in_file() {
  QStringList out;
  for (const auto& r : Json::parse(read_bytes(SessionStore::path()).toStdString()))
    out.append(QString::fromStdString(r["name"].get<std::string>()));
  return out;
}

}  // namespace

// Saving the golden records, rebuilt through SessionFields, must reproduce the golden file byte
// for byte. That fixes key order and formatting, and reading the file back must then give equal
// records in file order.
TEST(Sessions, FileFormatIsByteExactAndReadsBackEqual) {
  const Json records = Json::parse(read_bytes(golden("sessions.json")).toStdString());
  ASSERT_EQ(records.size(), 2u);
  {
    SessionStore store;
    for (const auto& r : records) {
      // Built field by field, as the session dialog does.
      store.save(SessionFields::from(r).to_record());
    }
  }
  EXPECT_EQ(read_bytes(SessionStore::path()), read_bytes(golden("sessions.json")));

  SessionStore again;
  EXPECT_EQ(again.names(), (QStringList{QStringLiteral("Prüfstand ⚙ 北京"), QStringLiteral("rig 🚀")}));
  ASSERT_EQ(again.sessions().size(), 2u);
  EXPECT_EQ(again.sessions()[0], records[0]);
  EXPECT_EQ(again.sessions()[1], records[1]);
  const auto rig = again.get(QStringLiteral("rig 🚀"));
  ASSERT_TRUE(rig);
  const auto f = SessionFields::from(*rig);
  EXPECT_TRUE(f.is_serial());
  EXPECT_TRUE(f.via_ssh);
  EXPECT_EQ(f.baud, 921600);
  EXPECT_EQ(f.device, QStringLiteral("COM6"));
}

// A save removes every record with the same name and appends the new one at the end. For example,
// {lab, rig, lab} saving lab becomes {rig, lab}.
TEST(Sessions, SavingReplacesByNameAtTheEnd) {
  struct Case {
    QStringList before;
    QString saved;
    QStringList after;
  };
  const Case cases[] = {
      {{"lab", "rig"}, "lab", {"rig", "lab"}},
      {{"lab", "rig"}, "new", {"lab", "rig", "new"}},
      {{"lab", "rig", "lab"}, "lab", {"rig", "lab"}},  // every record of the name goes
      {{}, "first", {"first"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved.toStdString());
    // The file is removed so that each case starts from exactly its before list.
    QFile::remove(SessionStore::path());
    Json list = Json::array();
    for (const auto& n : c.before) list.push_back(named(n));
    put_sessions(QByteArray::fromStdString(dump_json(list)));
    SessionStore store;
    store.save(named(c.saved));
    EXPECT_EQ(store.names(), c.after);
    EXPECT_EQ(names_in_file(), c.after);
  }

  SessionStore store;
  // After the last case the file holds only "first". Deleting it leaves an empty list, written as
  // exactly [].
  store.delete_(QStringLiteral("first"));
  EXPECT_TRUE(store.names().isEmpty());
  EXPECT_EQ(read_bytes(SessionStore::path()), QByteArray("[]"));
}

// Changing the copy returned by get leaves both the store and the file unchanged, and an unknown
// name gives an empty optional.
TEST(Sessions, GetReturnsACopy) {
  SessionStore store;
  store.save(named(QStringLiteral("lab")));
  const QByteArray file = read_bytes(SessionStore::path());
  auto copy = store.get(QStringLiteral("lab"));
  ASSERT_TRUE(copy);
  (*copy)["host"] = "changed";
  EXPECT_EQ(store.get(QStringLiteral("lab"))->at("host"), "10.0.0.1");
  EXPECT_EQ(read_bytes(SessionStore::path()), file);
  EXPECT_FALSE(store.get(QStringLiteral("nope")).has_value());
}

// A missing name is listed as "?", with type ssh, port 22 and baud 115200 as defaults. The string
// "2200" still reads as 2200, "fast" falls back to 115200, and ignore_hostkey 1 counts as true.
TEST(Sessions, MissingKeysReadAsDefaults) {
  put_sessions(R"([{"host": "h"}, {"name": "old", "type": "telnet", "port": "2200", "baud": "fast",
                   "ignore_hostkey": 1, "extra": [1, 2]}])");
  SessionStore store;
  EXPECT_EQ(store.names(), (QStringList{"?", "old"}));
  const auto bare = SessionFields::from(store.sessions()[0]);
  EXPECT_FALSE(bare.name.has_value());
  EXPECT_EQ(bare.type, QStringLiteral("ssh"));
  EXPECT_EQ(bare.port, 22);
  EXPECT_EQ(bare.baud, 115200);
  EXPECT_FALSE(bare.ignore_hostkey);  // host keys are verified
  EXPECT_FALSE(bare.device.has_value());
  EXPECT_FALSE(bare.is_serial());
  const auto old = SessionFields::from(store.sessions()[1]);
  EXPECT_FALSE(old.is_serial());  // any type but "serial" is SSH
  EXPECT_EQ(old.port, 2200);
  EXPECT_EQ(old.baud, 115200);
  EXPECT_TRUE(old.ignore_hostkey);

  // Saving another record rewrites these untouched, unknown keys included.
  store.save(named(QStringLiteral("new")));
  const Json file = Json::parse(read_bytes(SessionStore::path()).toStdString());
  EXPECT_EQ(file[0], Json::parse(R"({"host": "h"})"));
  EXPECT_EQ(file[1]["extra"], Json::parse("[1, 2]"));
}

// Each bad file is renamed to sessions.json.bad- plus an eight-digit date and a six-digit time,
// and the store starts empty. Exactly one warning names the path, the reason and the kept file.
TEST(Sessions, UnparsableFileIsSetAsideAndTheLogSaysSo) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"name": "lab", )", "parse error"},
      {R"({"name": "lab"})", "not a JSON array"},
      {R"([{"name": "lab"}, "rig"])", "not a JSON object"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    // The whole folder is removed so that only this case's set-aside file is counted.
    QDir(user_dir()).removeRecursively();
    put_sessions(text);
    LogCatcher log;
    SessionStore store;
    EXPECT_TRUE(store.sessions().empty());
    const QStringList bad = QDir(user_dir()).entryList({QStringLiteral("sessions.json.bad-*")}, QDir::Files);
    ASSERT_EQ(bad.size(), 1);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^sessions\\.json\\.bad-\\d{8}-\\d{6}$")).match(bad[0]).hasMatch());
    const QString kept = user_dir() + QLatin1Char('/') + bad[0];
    EXPECT_EQ(read_bytes(kept), QByteArray(text));
    ASSERT_EQ(log.lines.size(), 1);
    EXPECT_EQ(log.lines[0].left(10), QStringLiteral("[WARNING] "));
    EXPECT_TRUE(log.lines[0].contains(SessionStore::path()));
    EXPECT_TRUE(log.lines[0].contains(QLatin1String(reason))) << log.lines[0].toStdString();
    EXPECT_TRUE(log.lines[0].endsWith(kept));

    // The next save starts a new file and leaves the old one where it is.
    store.save(named(QStringLiteral("fresh")));
    EXPECT_EQ(names_in_file(), QStringList{"fresh"});
    EXPECT_EQ(read_bytes(kept), QByteArray(text));
  }
}

// A file at the folder's path makes the write fail. Both save and delete must then throw
// SessionStoreError and leave the list in memory as {lab}.
TEST(Sessions, FailedWriteThrowsAndChangesNothing) {
  SessionStore store;
  store.save(named(QStringLiteral("lab")));
  // Replace the per-user folder by a file: the next write cannot happen.
  QDir(user_dir()).removeRecursively();
  write_bytes(user_dir(), "in the way");
  EXPECT_THROW(store.save(named(QStringLiteral("rig"))), SessionStoreError);
  EXPECT_EQ(store.names(), QStringList{"lab"});
  EXPECT_THROW(store.delete_(QStringLiteral("lab")), SessionStoreError);
  EXPECT_EQ(store.names(), QStringList{"lab"});
  // The blocking file is removed so later tests can create the folder again.
  QFile::remove(user_dir());
}

// The policy is ignore only when ignore_hostkey is true, and auto otherwise. Empty user and domain
// are absent. A jump host appears only with use_jump true and a non-empty jhost, on port 22, with
// the session's policy and legacy flag; an empty jdomain is absent.
TEST(Sessions, ConfigFromSession) {
  struct Case {
    const char* what;
    const char* record;
    std::string policy;
    std::optional<std::string> user, domain;
    int port;
    bool legacy;
    bool jump;
  };
  const Case cases[] = {
      {"no ignore_hostkey", R"({"host": "t"})", "auto", {}, {}, 22, false, false},
      {"ignore_hostkey", R"({"host": "t", "ignore_hostkey": true, "port": 2222})", "ignore", {}, {}, 2222, false, false},
      {"empty user and domain are absent", R"({"host": "t", "user": "", "domain": ""})", "auto", {}, {}, 22, false, false},
      {"user and domain", R"({"host": "t", "user": "alice", "domain": "CORP", "legacy": true})", "auto", "alice", "CORP", 22, true, false},
      {"use_jump with empty jhost", R"({"host": "t", "use_jump": true, "jhost": ""})", "auto", {}, {}, 22, false, false},
      {"jhost without use_jump", R"({"host": "t", "use_jump": false, "jhost": "j"})", "auto", {}, {}, 22, false, false},
      {"jump", R"({"host": "t", "use_jump": true, "jhost": "j", "juser": "bob", "jdomain": "", "ignore_hostkey": true, "legacy": true})",
       "ignore", {}, {}, 22, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // pw is the session password and jpw the jump host's, and each must reach its own config.
    const auto cfg = config_from_session(Json::parse(c.record), QStringLiteral("pw"), QStringLiteral("jpw"));
    EXPECT_EQ(cfg.host, "t");
    EXPECT_EQ(cfg.port, c.port);
    EXPECT_EQ(cfg.username, c.user);
    EXPECT_EQ(cfg.domain, c.domain);
    EXPECT_EQ(cfg.host_key_policy, c.policy);
    EXPECT_EQ(cfg.enable_legacy_algorithms, c.legacy);
    EXPECT_EQ(cfg.password->reveal(), std::optional<std::string>("pw"));
    EXPECT_TRUE(cfg.key_filename.empty());
    EXPECT_EQ(cfg.jump_host != nullptr, c.jump);
    if (cfg.jump_host) {
      EXPECT_EQ(cfg.jump_host->host, "j");
      EXPECT_EQ(cfg.jump_host->port, 22);
      EXPECT_EQ(cfg.jump_host->username, std::optional<std::string>("bob"));
      EXPECT_FALSE(cfg.jump_host->domain.has_value());
      EXPECT_EQ(cfg.jump_host->password->reveal(), std::optional<std::string>("jpw"));
      EXPECT_EQ(cfg.jump_host->host_key_policy, c.policy);
      EXPECT_EQ(cfg.jump_host->enable_legacy_algorithms, c.legacy);
    }
  }

  // No stored password: an empty one, which the login treats as a blank password.
  const auto blank = config_from_session(Json::object(), QString(), QString());
  // A record with no host gives an empty host string, not a failure.
  EXPECT_EQ(blank.host, "");
  EXPECT_EQ(blank.password->reveal(), std::optional<std::string>(""));

  // A key file, with its passphrase when one is stored.
  const Json keyed = Json::parse(R"({"host": "t", "key_file": "~/.ssh/id_ed25519"})");
  // The passphrase is used only when a key file is present. With no passphrase, or with no
  // key_file, key_passphrase stays empty.
  const auto with_key = config_from_session(keyed, QString(), QString(), QStringLiteral("phrase"));
  EXPECT_EQ(with_key.key_filename.paths(), std::vector<std::string>{"~/.ssh/id_ed25519"});
  EXPECT_EQ(with_key.key_passphrase->reveal(), std::optional<std::string>("phrase"));
  EXPECT_FALSE(config_from_session(keyed, QString(), QString()).key_passphrase.has_value());
  EXPECT_FALSE(config_from_session(Json::parse(R"({"host": "t"})"), {}, {}, QStringLiteral("phrase")).key_passphrase);
}

// The test is skipped unless the test Secret Service answers. main points the bus at a path that
// does not exist whenever no test bus is configured.
TEST(SessionsVault, SaveAndDeleteFollowTheVaultRules) {
  if (auto why = vault_missing()) GTEST_SKIP() << "needs the Secret Service of scripts/test-servers.sh: " << *why;
  // Names of this process only: other runs share the service.
  const QString name = QStringLiteral("lab ü %1").arg(::getpid());
  const QString other = QStringLiteral("rig %1").arg(::getpid());
  // Removes every account this test may create when the scope ends, including after a failed
  // expectation.
  struct Cleanup {
    QStringList accounts;
    ~Cleanup() {
      for (const auto& a : accounts) SessionStore::_set_secret(a, std::nullopt);
    }
  } cleanup{{name, SessionStore::jump_account(name), SessionStore::key_account(name), other,
             SessionStore::jump_account(other)}};

  using Opt = std::optional<QString>;
  struct Step {
    const char* what;
    Opt password, jump, key;                 // passed to save
    Opt want_password, want_jump, want_key;  // in the vault afterwards
  };
  // Traced in order: step 2 passes no jump or key, so jump 1 and key 1 stay. Step 3's empty
  // password removes it, and step 4's absent password removes it as well. Step 5's empty jump and
  // key remove both.
  const Step steps[] = {
      {"all three set", "pw 1", "jump 1", "key 1", "pw 1", "jump 1", "key 1"},
      {"absent jump and key keep theirs", "pw 2", {}, {}, "pw 2", "jump 1", "key 1"},
      {"empty password removes it", "", {}, {}, {}, "jump 1", "key 1"},
      {"absent password removes it too", {}, "jump 2", {}, {}, "jump 2", "key 1"},
      {"empty jump and key remove them", "pw 3", "", "", "pw 3", {}, {}},
  };
  SessionStore store;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    store.save(named(name), s.password, s.jump, s.key);
    EXPECT_EQ(SessionStore::password(name), s.want_password);
    EXPECT_EQ(SessionStore::jump_password(name), s.want_jump);
    EXPECT_EQ(SessionStore::key_passphrase(name), s.want_key);
  }

  // Accounts of one session never touch another's, nor the default jump password.
  store.save(named(other), QStringLiteral("other pw"), QStringLiteral("other jump"));
  store.save(named(name), QStringLiteral("pw"), QStringLiteral("j"), QStringLiteral("k"));
  // Delete removes the password, jump and key accounts of this name only, and drops the record
  // from the list.
  store.delete_(name);
  EXPECT_FALSE(SessionStore::password(name));
  EXPECT_FALSE(SessionStore::jump_password(name));
  EXPECT_FALSE(SessionStore::key_passphrase(name));
  EXPECT_EQ(SessionStore::password(other), Opt("other pw"));
  EXPECT_EQ(SessionStore::jump_password(other), Opt("other jump"));
  EXPECT_EQ(store.names(), QStringList{other});

  // Read straight from the vault, the jump password is stored under the session name followed by
  // ::jump. This is why names containing :: are refused.
  corvane::CredentialStore vault(SessionStore::VAULT_SERVICE);
  EXPECT_EQ(vault.get((other + "::jump").toStdString())->reveal(), std::optional<std::string>("other jump"));
  // No password ever reaches the file.
  const QByteArray file = read_bytes(SessionStore::path());
  EXPECT_FALSE(file.contains("other pw"));
  EXPECT_FALSE(file.contains("other jump"));
}

// A single colon is allowed. Any :: is refused, which also keeps a session from colliding with the
// ::jump-default account.
TEST(Sessions, NamesWithTheVaultSeparatorAreInvalid) {
  EXPECT_TRUE(SessionStore::name_is_valid(QStringLiteral("lab: bench 1")));
  EXPECT_FALSE(SessionStore::name_is_valid(QStringLiteral("lab::jump")));
  EXPECT_FALSE(SessionStore::name_is_valid(QStringLiteral("::jump-default")));
}
