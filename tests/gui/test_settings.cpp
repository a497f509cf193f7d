// settings.json: format, defaults, clamps, broken files, failed saves; the
// settings dialog; the default jump password in the vault.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QRegularExpression>
#include <QLineEdit>
#include <QSpinBox>
#include <QComboBox>
#include <QCheckBox>

#include "corvane/credentials.hpp"
#include "gui/settings.hpp"
#include "gui/settings_dialog.hpp"
#include "support.hpp"

using namespace corvane::gui;
using namespace corvane_test;

namespace {

// Joins the build-supplied golden directory, a string literal, with "/" and the file name, giving
// the path of a reference file.
QString golden(const char* name) { return QStringLiteral(CORVANE_GUI_GOLDEN_DIR "/") + QLatin1String(name); }

// Makes the per-user folder if it is absent, then writes the given bytes to settings::path(), so
// each case starts from exactly this file text.
void put_settings(const QByteArray& text) {
  QDir().mkpath(user_dir());
  write_bytes(settings::path(), text);
}

// Counts only files named settings.json.bad-*, the names under which an unreadable settings file
// is set aside.
QStringList bad_copies() {
  return QDir(user_dir()).entryList({QStringLiteral("settings.json.bad-*")}, QDir::Files);
}

}  // namespace

// Saving must give the golden file byte for byte, including key order and non-ASCII text, and
// loading must give back what the golden file parses to.
TEST(Settings, FileFormatIsByteExactAndReadsBackEqual) {
  Json map = Json::object();
  // Out of DEFAULTS order on purpose: the file follows DEFAULTS, then extras.
  map["window_state"] = "kept";
  map["jump_domain"] = "ÉQUIPE";
  // The rocket lies outside the Basic Multilingual Plane, so it checks that four-byte UTF-8
  // sequences survive both the write and the read.
  map["jump_user"] = "Jürgen 🚀";
  map["jump_host"] = "rdp.lab";
  map["open_docs_first_run"] = false;
  map["default_baud"] = 9600;
  map["term_scrollback"] = 20000;
  map["term_font"] = "DejaVu Sans Mono";
  map["term_font_size"] = 12;
  map["theme"] = "light";
  ASSERT_TRUE(settings::save(map));
  EXPECT_EQ(read_bytes(settings::path()), read_bytes(golden("settings.json")));

  const Json back = settings::load();
  // The golden file is parsed separately here, so load is checked against the file's content and
  // not against the map that was just saved.
  EXPECT_EQ(back.dump(), Json::parse(read_bytes(golden("settings.json")).toStdString()).dump());
  EXPECT_EQ(settings::get_string("jump_user"), QStringLiteral("Jürgen 🚀"));
  EXPECT_EQ(settings::get_int("term_font_size"), 12);
  EXPECT_FALSE(settings::get_bool("open_docs_first_run"));
}

// Each case writes a file and reads one key: get must return the file's value where the key is
// present and DEFAULTS' value otherwise; for example, {"theme": "light"} still yields "Consolas"
// for term_font.
TEST(Settings, LoadLaysTheFileOverTheDefaults) {
  // No file.
  EXPECT_EQ(settings::load().dump(), settings::DEFAULTS().dump());
  EXPECT_EQ(settings::get_string("theme"), QStringLiteral("dark"));
  EXPECT_EQ(settings::get_int("term_scrollback"), 10000);
  // A key that is in neither the file nor DEFAULTS gives an empty optional, not a fallback.
  EXPECT_FALSE(settings::get("no_such_key").has_value());

  struct Case {
    const char* file;
    const char* key;
    Json expected;
  };
  const Case cases[] = {
      {R"({"theme": "light"})", "theme", "light"},
      {R"({"theme": "light"})", "term_font", "Consolas"},
      {R"({"zoom": 3})", "zoom", 3},  // a key DEFAULTS lacks stays
      {R"(null)", "theme", "dark"},
      {R"({})", "default_baud", 115200},
      {"\xEF\xBB\xBF{\"theme\": \"light\"}", "theme", "light"},  // a byte-order mark
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // No explicit load precedes get, so get must pick up the file written just before it.
    put_settings(c.file);
    auto value = settings::get(c.key);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, c.expected);
    // Any file that parses, even null or one with a byte-order mark, is never set aside.
    EXPECT_TRUE(bad_copies().isEmpty());
  }
}

// For each broken text, load falls back to DEFAULTS and moves the file to exactly one bad copy
// with an 8-digit and 6-digit stamp. The copy keeps the original bytes, and one warning names the
// path, the reason and the copy.
TEST(Settings, UnparsableFileIsSetAsideWithAWarning) {
  const std::pair<const char*, const char*> cases[] = {
      {"{\"theme\": \"light\",", "parse error"},
      {"[1, 2]", "not a JSON object"},
      {"", "parse error"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    LogCatcher log;
    put_settings(text);
    EXPECT_EQ(settings::load().dump(), settings::DEFAULTS().dump());
    // The original path must be gone, so the file was moved rather than copied.
    EXPECT_FALSE(QFile::exists(settings::path()));
    const QStringList bad = bad_copies();
    ASSERT_EQ(bad.size(), 1);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^settings\\.json\\.bad-\\d{8}-\\d{6}$")).match(bad[0]).hasMatch())
        << bad[0].toStdString();
    EXPECT_EQ(read_bytes(user_dir() + QLatin1Char('/') + bad[0]), QByteArray(text));
    ASSERT_EQ(log.lines.size(), 1);
    EXPECT_TRUE(log.lines[0].startsWith(QStringLiteral("[WARNING] %1 could not be read").arg(settings::path())));
    EXPECT_TRUE(log.lines[0].contains(QLatin1String(reason))) << log.lines[0].toStdString();
    EXPECT_TRUE(log.lines[0].endsWith(user_dir() + QLatin1Char('/') + bad[0]));
    // Removing the copy keeps the next case's count of bad copies at one.
    QFile::remove(user_dir() + QLatin1Char('/') + bad[0]);
  }

  // A broken file that appears between load and save is kept too.
  put_settings("garbage");
  {
    LogCatcher log;
    // Saving an empty map over a garbage file still sets the garbage aside, and the written file
    // then equals DEFAULTS serialised, so save fills missing keys from DEFAULTS.
    ASSERT_TRUE(settings::save(Json::object()));
    EXPECT_EQ(bad_copies().size(), 1);
    EXPECT_EQ(log.lines.size(), 1);
  }
  EXPECT_EQ(read_bytes(settings::path()), QByteArray::fromStdString(dump_json(settings::DEFAULTS())));
}

// While a file blocks the folder, save returns a false result whose saved_line starts with
// [ERROR]; once the file is gone, save succeeds and saved_line reports the theme.
TEST(Settings, FailedSaveIsReportedAsAnError) {
  // The per-user folder's name is taken by a file: nothing can be written.
  QFile::remove(settings::path());
  QDir(user_dir()).removeRecursively();
  write_bytes(user_dir(), "not a folder");
  const auto result = settings::save(Json{{"theme", "light"}});
  EXPECT_FALSE(result);
  EXPECT_TRUE(settings::saved_line(result, "light").startsWith(QStringLiteral("[ERROR] Settings not saved: ")))
      << settings::saved_line(result, "light").toStdString();
  // The blocking file keeps its bytes, so the failed save did not overwrite it.
  EXPECT_EQ(read_bytes(user_dir()), QByteArray("not a folder"));
  QFile::remove(user_dir());

  // No mkpath precedes this call, so save must create the missing per-user folder itself.
  const auto ok = settings::save(Json{{"theme", "light"}});
  EXPECT_TRUE(ok);
  EXPECT_EQ(settings::saved_line(ok, "light"), QStringLiteral("[OK] Settings saved — theme: light"));
}

// Out-of-range values are clamped: font size 40 becomes 28 and 3 becomes 7. Scrollback 100 becomes
// 2000 and 999999 becomes 50000. Baud 10 becomes 300 and 9000000 becomes 4000000.
TEST(SettingsDialog, ShowsStoredValuesClampedAndSavesWhatItShows) {
  struct Case {
    const char* file;
    QString theme;
    int font_size, scrollback, baud;
  };
  const Case cases[] = {
      {R"({"term_font_size": 40, "term_scrollback": 100, "default_baud": 10})", "dark", 28, 2000, 300},
      {R"({"term_font_size": 3, "term_scrollback": 999999, "default_baud": 9000000})", "dark", 7, 50000, 4000000},
      {R"({"theme": "solarized", "term_font_size": "12", "term_scrollback": 20000.4})", "dark", 12, 20000, 115200},
      {R"({"theme": "light", "term_font_size": null, "term_scrollback": "many"})", "light", 10, 10000, 115200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    put_settings(QByteArray(c.file));
    SettingsDialog dialog;
    EXPECT_EQ(dialog.theme->currentText(), c.theme);
    EXPECT_EQ(dialog.term_font_size->value(), c.font_size);
    EXPECT_EQ(dialog.term_scrollback->value(), c.scrollback);
    EXPECT_EQ(dialog.default_baud->value(), c.baud);
  }

  // Surrounding spaces are trimmed from host and user, and the extra key zoom must not reach the
  // dialog's result, which holds exactly ten keys.
  put_settings(R"({"term_font_size": 40, "jump_host": "  rdp.lab ", "jump_user": " Jürgen", "zoom": 3})");
  SettingsDialog dialog;
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Corvane — Settings"));
  EXPECT_EQ(dialog.jump_password->echoMode(), QLineEdit::Password);
  const Json result = dialog.result_settings();
  EXPECT_EQ(result["term_font_size"], 28);
  EXPECT_EQ(result["jump_host"], "rdp.lab");
  EXPECT_EQ(result["jump_user"], "Jürgen");
  EXPECT_EQ(result.size(), 10u);
  ASSERT_TRUE(settings::save(result));
  const Json saved = settings::load();
  EXPECT_FALSE(saved.contains("zoom"));  // dropped by saving the dialog's map
  EXPECT_EQ(saved["term_font_size"], 28);
  // term_font was absent from the file, so the dialog carries DEFAULTS' Consolas through
  // result_settings.
  EXPECT_EQ(saved["term_font"], "Consolas");
}

// A stored family that is not installed is still selected and returned, and every other entry must
// be fixed-pitch. Proportional families are left out, and so are fixed-pitch emoji fonts that have
// no letters.
TEST(SettingsDialog, FontListIsMonospacedAndKeepsAStoredFamily) {
  QFontDatabase db;
  put_settings(R"({"term_font": "Consolas"})");
  {
    SettingsDialog dialog;
    ASSERT_FALSE(db.families().contains(QStringLiteral("Consolas"))) << "this check needs a machine without Consolas";
    EXPECT_EQ(dialog.term_font->currentData().toString(), QStringLiteral("Consolas"));
    EXPECT_EQ(dialog.result_settings()["term_font"], "Consolas");
    ASSERT_GT(dialog.term_font->count(), 1) << "no monospaced family installed";
    // Entry 0 is left out of the check, because the uninstalled Consolas cannot pass isFixedPitch.
    for (int i = 1; i < dialog.term_font->count(); ++i) {
      const QString family = dialog.term_font->itemData(i).toString();
      EXPECT_TRUE(db.isFixedPitch(family)) << family.toStdString();
    }
    EXPECT_EQ(dialog.term_font->findData(QStringLiteral("DejaVu Sans")), -1);
    EXPECT_EQ(dialog.term_font->findData(QStringLiteral("Noto Color Emoji")), -1);  // fixed-pitch, but no letters
  }
  put_settings(R"({"term_font": "DejaVu Sans Mono"})");
  SettingsDialog dialog;
  EXPECT_EQ(dialog.term_font->currentData().toString(), QStringLiteral("DejaVu Sans Mono"));
  // Once the stored family is installed, no extra entry is added for DEFAULTS' family.
  EXPECT_EQ(dialog.term_font->findData(QStringLiteral("Consolas")), -1);  // only a stored family is added
}

// Skips the test without a Secret Service. The restore object writes back the entry that was
// present before the test, even when an assertion fails.
TEST(SettingsVault, DefaultJumpPasswordLivesInTheVault) {
  if (auto why = vault_missing()) GTEST_SKIP() << "needs the Secret Service of scripts/test-servers.sh: " << *why;
  corvane::CredentialStore vault(settings::VAULT_SERVICE);
  // Put back whatever another run left, whatever this test's outcome.
  struct Restore {
    std::optional<corvane::Secret> before;
    // When there was no entry, or its secret could not be revealed, an empty string is written,
    // and writing an empty string removes the entry.
    ~Restore() { settings::set_jump_password(before && before->reveal() ? QString::fromStdString(*before->reveal()) : QString()); }
  } restore{vault.get(settings::JUMP_DEFAULT_ACCOUNT)};

  settings::set_jump_password(QStringLiteral("pa$$ wörd"));
  // The secret must round-trip exactly, with its space, dollar signs and non-ASCII letter.
  EXPECT_EQ(vault.get(settings::JUMP_DEFAULT_ACCOUNT)->reveal(), std::optional<std::string>("pa$$ wörd"));
  {
    SettingsDialog dialog;
    EXPECT_EQ(dialog.jump_password->text(), QStringLiteral("pa$$ wörd"));
    dialog.jump_password->setText(QStringLiteral("changed"));
    // Cancel: result_settings is never asked for, the vault keeps its value.
  }
  EXPECT_EQ(settings::jump_password(), QStringLiteral("pa$$ wörd"));
  {
    SettingsDialog dialog;
    dialog.jump_password->clear();
    // Calling result_settings with the field cleared deletes the vault entry, so get returns
    // nothing and jump_password returns an empty string.
    dialog.result_settings();
  }
  EXPECT_FALSE(vault.get(settings::JUMP_DEFAULT_ACCOUNT).has_value());
  EXPECT_EQ(settings::jump_password(), QString());
  settings::set_jump_password(QString());  // removing a missing entry is no error
}
