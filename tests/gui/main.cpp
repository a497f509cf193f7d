// Runs the desktop tests in an offscreen QApplication with HOME in a fresh
// temporary folder, so ~/.corvane is this process's own. The vault tests talk
// to the Secret Service of scripts/test-servers.sh and never to the user's.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>

#include "corvane/credentials.hpp"
#include "support.hpp"
#include "support/test_env.hpp"

namespace corvane_test {
namespace {
std::string vault_reason;
}

std::optional<std::string> vault_missing() {
  if (!vault_reason.empty()) return vault_reason;
  if (!corvane::CredentialStore::available())
    return std::string("the test Secret Service does not answer on ") + (std::getenv("DBUS_SESSION_BUS_ADDRESS") ?: "");
  return std::nullopt;
}

QByteArray read_bytes(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

void write_bytes(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write " + path.toStdString());
  f.write(bytes);
}

}  // namespace corvane_test

// Under AddressSanitizer: Qt 5.15's offscreen platform never frees its screen
// object (and what hangs off it) at exit. Only those allocations are let through.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:libqoffscreen.so\n"
         "leak:QScreen::QScreen\n"
         "leak:QPlatformScreen::QPlatformScreen\n"
         "leak:QWindowSystemInterface::handleScreenAdded\n"
         "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n"
         "leak:QObject::QObject\n";
}

// Under ThreadSanitizer: the vault goes through libsecret, whose GDBus worker
// thread lives in glib and gio; none of them is built with ThreadSanitizer,
// so their own locking is invisible to it.
extern "C" __attribute__((used)) const char* __tsan_default_suppressions() {
  return "race:libsecret-1.so.0\n"
         "called_from_lib:libsecret-1.so.0\n"
         "race:libglib-2.0.so.0\n"
         "race:libgio-2.0.so.0\n"
         "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n";
}

namespace {

// Each test starts without a per-user folder, also when several run in one process.
class FreshUserFolder : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    const QString dir = QDir::homePath() + QStringLiteral("/.corvane");
    QFile::remove(dir);
    QDir(dir).removeRecursively();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QTemporaryDir home;
  if (!home.isValid()) return 2;
  ::setenv("HOME", home.path().toLocal8Bit().constData(), 1);

  try {
    if (auto bus = corvane_test::env().find("SECRET_SERVICE_BUS")) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
    } else {
      corvane_test::vault_reason = "the test environment " + corvane_test::env().path() + " has no SECRET_SERVICE_BUS";
    }
  } catch (const std::exception& e) {
    corvane_test::vault_reason = std::string("no test servers: ") + e.what();
  }
  if (!corvane_test::vault_reason.empty()) {
    // Never the desktop's own keyring: tests that save sessions must not
    // leave entries in it.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-gui-tests-bus", 1);
  }

  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new FreshUserFolder);
  return RUN_ALL_TESTS();
}
