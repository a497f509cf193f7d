// The credential vault against a real Secret Service (gnome-keyring on the
// test bus), the hidden prompt on a real pseudo-terminal, and the tool's
// store-credential / --use-stored round trip.

#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "cli_tool.hpp"
#include "corvane/credentials.hpp"
#include "helpers.hpp"

using namespace corvane;
using namespace corvane_test;

namespace {

// The process id in the name keeps parallel runs and leftover entries from sharing a service.
std::string unique_service(const std::string& what) { return "corvane-test-" + what + "-" + std::to_string(::getpid()); }

// Removes the listed entries whatever the test's outcome.
struct Cleanup {
  std::string service;
  std::vector<std::string> users;
  // The destructor deletes every listed user and swallows errors, since an exception leaving a
  // destructor would end the program.
  ~Cleanup() {
    try {
      CredentialStore s(service);
      for (const auto& u : users) s.delete_(u);
    } catch (const std::exception&) {
    }
  }
};

}  // namespace

TEST(Vault, EntriesRoundTripThroughTheSecretService) {
  // available() is false when no Secret Service answers; the message names the session bus that
  // was tried.
  ASSERT_TRUE(CredentialStore::available()) << "no Secret Service on " << (std::getenv("DBUS_SESSION_BUS_ADDRESS") ?: "");
  std::string service = unique_service("store");
  Cleanup cleanup{service, {"CORP\\alice", "empty"}}, cleanup_other{service + "-other", {"CORP\\alice"}};
  CredentialStore store(service), other(service + "-other");
  EXPECT_EQ(store.service(), service);

  // An entry that was never stored gives nullopt.
  EXPECT_FALSE(store.get("CORP\\alice").has_value());  // never stored: absent, not empty
  store.set("CORP\\alice", "first");
  // A second set overwrites the first, and the spaces, "$" and quote come back exactly.
  store.set("CORP\\alice", Secret("second pa$$ w'rd"));
  ASSERT_TRUE(store.get("CORP\\alice"));
  EXPECT_EQ(store.get("CORP\\alice")->reveal(), "second pa$$ w'rd");

  EXPECT_FALSE(other.get("CORP\\alice"));  // services are separate namespaces
  other.set("CORP\\alice", "other");
  EXPECT_EQ(store.get("CORP\\alice")->reveal(), "second pa$$ w'rd");
  EXPECT_EQ(other.get("CORP\\alice")->reveal(), "other");

  // An empty password is stored as a present but empty Secret.
  store.set("empty", "");
  auto empty = store.get("empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->is_empty());
  EXPECT_EQ(empty->reveal(), std::string());

  // delete_ returns true only when an entry was there, and deleting from one service leaves the
  // other alone.
  EXPECT_TRUE(store.delete_("CORP\\alice"));
  EXPECT_FALSE(store.delete_("CORP\\alice"));
  EXPECT_FALSE(store.delete_("never-stored"));
  EXPECT_EQ(other.get("CORP\\alice")->reveal(), "other");
}

TEST(Vault, PromptReadsOneHiddenLineFromTheTerminal) {
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  int master = -1;
  // The child gets the pseudo-terminal as its terminal; the value it read goes back through the
  // pipe, so the screen holds only what the prompt printed.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::close(result[0]);
    auto s = prompt_password();
    std::string v = s.reveal().value_or("<absent>");
    [[maybe_unused]] auto w = ::write(result[1], v.data(), v.size());
    ::_exit(0);
  }
  ::close(result[1]);
  // Typing waits for "Password: " so that echo is already off when the line arrives.
  std::string screen = read_until(master, "Password: ");
  std::string typed = "hunter 2 $x";
  std::string line = typed + "\r";  // the Enter key
  ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // read_all returns once the child exits and its end of the pipe closes.
  std::string value = read_all(result[0]);
  screen += drain(master);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  EXPECT_EQ(screen.rfind("Password: ", 0), 0u) << screen;
  EXPECT_EQ(value, typed);
  // No trace of the typed text on the screen shows that echo was off.
  EXPECT_EQ(screen.find("hunter"), std::string::npos) << "echoed: " << screen;
}

TEST(CliVault, StoredPasswordsLogInAndNeverShow) {
  std::string service = unique_service("cli");
  std::string user = env().get("SSH_PW_USER"), pass = env().get("SSH_PW_PASS");
  Cleanup cleanup{service, {user, "CORP\\alice"}};

  // run_tool_tty gives the tool a terminal and types the password at its prompt.
  auto stored = run_tool_tty({"store-credential", "--user", user, "--service", service}, {pass});
  EXPECT_EQ(stored.status, 0) << stored.out;
  EXPECT_NE(stored.out.find("Password to store for " + user + ": "), std::string::npos) << stored.out;
  EXPECT_NE(stored.out.find("Stored credential for '" + user + "' in service '" + service + "'."), std::string::npos);
  EXPECT_EQ(stored.out.find(pass), std::string::npos);

  // --password as well: the vault wins and nothing is prompted for (no terminal here).
  std::vector<std::string> login{"--host", env().get("SSH_HOST"), "--port", env().get("SSH_PORT"), "--user", user,
                                 "--service", service, "--use-stored", "--password"};
  // Output of exactly "stored ok\n" shows that the login with the stored password succeeded.
  auto r = run_tool(with(with({"run"}, login), {"echo", "stored ok"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "stored ok\n");
  EXPECT_EQ(r.err.find(pass), std::string::npos) << r.err;

  // A domain login keys the vault as DOMAIN\user; messages quote it.
  auto corp = run_tool_tty({"store-credential", "--user", "alice", "--domain", "CORP", "--service", service}, {"pw"});
  EXPECT_EQ(corp.status, 0) << corp.out;
  EXPECT_NE(corp.out.find("Password to store for CORP\\alice: "), std::string::npos) << corp.out;
  // The prompt shows one backslash, while the quoted name in this message shows it doubled.
  EXPECT_NE(corp.out.find("Stored credential for 'CORP\\\\alice' in service"), std::string::npos) << corp.out;
  CredentialStore vault(service);
  EXPECT_EQ(vault.get("CORP\\alice")->reveal(), "pw");
}

TEST(CliVault, MissingEntryEndsWithStatus2BeforeAnyConnection) {
  // A listener that must never see a connection.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  std::string service = unique_service("missing");
  auto r = run_tool({"run", "--host", "127.0.0.1", "--port", std::to_string(ntohs(addr.sin_port)), "--user",
                     "nobody", "--domain", "CORP", "--use-stored", "--service", service, "true"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "No stored credential for 'CORP\\\\nobody' in service '" + service + "'.\n");
  // accept fails when no connection is queued, so a negative value means the tool never connected.
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "the tool connected";
  ::close(listener);
}

TEST(CliVault, NoVaultIsReportedWithItsKind) {
  // Point the tool at a bus where nothing answers.
  std::string saved = std::getenv("DBUS_SESSION_BUS_ADDRESS") ?: "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-bus", 1);
  auto r = run_tool_tty({"store-credential", "--user", "u"}, {"x"});
  if (saved.empty()) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  else ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  // Exit status 1, and the error is named with its kind "CredentialError:" rather than a generic
  // "ERROR:" prefix.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("CredentialError: CredentialStore needs the OS credential vault"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("ERROR:"), std::string::npos);
}
