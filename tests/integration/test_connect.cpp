// Connecting to real servers: login strategies, host keys, legacy algorithms,
// dropbear, jump hosts, retries and failure hints.

#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "ssh/handler_access.hpp"
#include "helpers.hpp"
#include "ssh/algorithms.hpp"

using namespace corvane;
using namespace corvane_test;

namespace {

// Elapsed wall time on the steady clock as a double, so the tests can bound how long retries,
// pauses and timeouts took.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Reads the whole file into one string, newlines included, so tests can compare contents before
// and after a connection or count lines.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A listening socket on a free loopback port that never accepts.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Value-initialising the address leaves sin_port at zero, so bind lets the kernel pick a free
    // loopback port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    // getsockname reads back the port the kernel chose; ntohs below turns it from network byte
    // order into a plain number.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // The listening socket lives exactly as long as the Listener object.
  ~Listener() { ::close(fd); }
};

}  // namespace

TEST(Connect, PasswordLoginRunsAndLogsTheStrategy) {
  LogCapture log;
  SSHHandler h(pw_config(), {.log_callback = log.callback()});
  EXPECT_FALSE(h.is_connected());
  // connect returns a result whose unwrap yields the handler itself.
  EXPECT_EQ(h.connect().unwrap(), &h);
  EXPECT_TRUE(h.is_connected());
  EXPECT_EQ(h.run("whoami")->text(), env().get("SSH_PW_USER"));
  auto user = env().get("SSH_PW_USER");
  // The attempt line names the strategy in parentheses and ends with a single ellipsis character.
  EXPECT_TRUE(log.has("[DEBUG] Auth attempt (primary) as " + user + "\u2026"));
  EXPECT_TRUE(log.has("[INFO] Connected to " + user + "@127.0.0.1:" + env().get("SSH_PORT") +
                      " (primary)."));
  EXPECT_EQ(h.str(), "<SSHHandler " + user + "@127.0.0.1:" + env().get("SSH_PORT") + " connected>");
  h.disconnect();
  // A second disconnect on an already closed handler must be a no-op: the count below expects one
  // "Disconnected" line for the two calls.
  h.disconnect();
  EXPECT_EQ(log.count("Disconnected from 127.0.0.1."), 1);
  EXPECT_EQ(h.str(), "<SSHHandler " + user + "@127.0.0.1:" + env().get("SSH_PORT") + " disconnected>");
  // A disconnected handler connects again on demand.
  EXPECT_EQ(h.run("echo again")->text(), "again");
}

TEST(Connect, KeyLogins) {
  struct Case {
    const char* key_var;
    bool with_passphrase;
  };
  for (auto c : {Case{"SSH_KEY_RSA", false}, Case{"SSH_KEY_ED25519", false},
                 Case{"SSH_KEY_ED25519_ENC", true}}) {
    SCOPED_TRACE(c.key_var);
    auto cfg = key_config(c.key_var);
    // With the empty-password fallback off, a successful whoami can only come from the key in each
    // case.
    cfg.allow_empty_password = false;
    if (c.with_passphrase) cfg.key_passphrase = env().get("SSH_KEY_ED25519_ENC_PASS");
    LogCapture log;
    SSHHandler h(cfg, {.log_callback = log.callback()});
    EXPECT_EQ(h.run("whoami")->text(), env().get("SSH_KEY_USER"));
    // The passphrase text must never reach the log.
    if (c.with_passphrase) EXPECT_EQ(log.joined().find(env().get("SSH_KEY_ED25519_ENC_PASS")), std::string::npos);
  }
}

TEST(Connect, BlankPasswordAccount) {
  // An empty password is a present password: the primary strategy logs in
  // with it, no key or agent is offered.
  auto cfg = base_config(env().port("SSH_PORT"));
  cfg.username = env().get("SSH_BLANK_USER");
  // An empty std::string sets the password field, unlike leaving it unset as the second handler
  // below does.
  cfg.password = std::string();
  LogCapture log;
  SSHHandler h(cfg, {.log_callback = log.callback()});
  EXPECT_EQ(h.run("whoami")->text(), env().get("SSH_BLANK_USER"));
  EXPECT_TRUE(log.has("(primary)."));

  // Without any password, the empty-password strategy gets the blank account in.
  auto cfg2 = base_config(env().port("SSH_PORT"));
  cfg2.username = env().get("SSH_BLANK_USER");
  // With keys and agent off and no password, the only route left is the empty password; either
  // strategy label is accepted in the log.
  cfg2.look_for_keys = false;
  cfg2.allow_agent = false;
  LogCapture log2;
  SSHHandler h2(cfg2, {.log_callback = log2.callback()});
  EXPECT_TRUE(h2.connect());
  EXPECT_TRUE(log2.has("(empty-password)") || log2.has("(primary)"));
}

TEST(Connect, WrongPasswordFailsBothStrategiesWithoutRetry) {
  auto cfg = pw_config();
  cfg.password = "definitely-wrong";
  // Three retries with a 2 s backoff would take at least 2 s if authentication were retried, so
  // the time bound below proves it is not.
  cfg.max_retries = 3;
  cfg.retry_backoff = 2.0;
  LogCapture log;
  SSHHandler h(cfg, {.log_callback = log.callback()});
  auto start = std::chrono::steady_clock::now();
  auto e = expect_throw<SSHAuthenticationError>([&] { h.connect(); });
  EXPECT_LT(seconds_since(start), 2.0) << "authentication must never be retried";
  // rfind with position 0 returning 0 checks that the message starts with this prefix; the rest of
  // it is free.
  EXPECT_EQ(std::string(e.what()).rfind("All authentication strategies failed for " +
                                            env().get("SSH_PW_USER") + "@127.0.0.1: ", 0),
            0u)
      << e.what();
  EXPECT_TRUE(log.has("Auth strategy 'primary' rejected."));
  EXPECT_TRUE(log.has("Auth strategy 'empty-password' rejected."));
  // No second attempt may appear, even though max_retries is 3.
  EXPECT_FALSE(log.has("attempt 2/"));
  // The thrown error carries the underlying failure as its cause.
  EXPECT_TRUE(e.cause());
  EXPECT_FALSE(h.is_connected());
}

TEST(Connect, NothingToOfferGivesNoUsableCredentials) {
  auto cfg = base_config(env().port("SSH_PORT"));
  cfg.username = env().get("SSH_KEY_USER");
  cfg.allow_agent = false;
  cfg.look_for_keys = false;
  // No password, agent, key search or empty-password fallback leaves nothing to offer, which
  // yields this exact guidance message.
  cfg.allow_empty_password = false;
  SSHHandler h(cfg);
  auto e = expect_throw<SSHAuthenticationError>([&] { h.connect(); });
  EXPECT_EQ(std::string(e.what()),
            "No usable credentials for " + env().get("SSH_KEY_USER") +
                "@127.0.0.1. Provide one of: password=..., key_filename=..., passwordless=True "
                "(use your SSH key/agent), or password='' for a blank-password account (the "
                "server must allow PermitEmptyPasswords).");
}

TEST(Connect, PasswordlessMakesOneStrategyAndSendsNoPassword) {
  auto cfg = key_config("SSH_KEY_ED25519");
  // Passwordless with a key connects even though a password is set; the password is expected to go
  // unused.
  cfg.passwordless = true;
  cfg.password = "never-sent-password";
  LogCapture log;
  SSHHandler h(cfg, {.log_callback = log.callback()});
  EXPECT_TRUE(h.connect());

  auto bad = pw_config();
  // Passwordless on a password-only setup must fail after exactly one attempt and never fall back
  // to the empty password.
  bad.passwordless = true;
  LogCapture log2;
  SSHHandler h2(bad, {.log_callback = log2.callback()});
  EXPECT_THROW(h2.connect(), SSHAuthenticationError);
  EXPECT_EQ(log2.count("Auth attempt"), 1);
  EXPECT_FALSE(log2.has("empty-password"));
}

namespace {

// A fresh folder of this test's own.
std::string fresh_dir(const std::string& name) {
  // mkdtemp replaces the six X characters in place, so the string's own writable buffer is passed;
  // a failure throws rather than returning a path.
  std::string dir = "/tmp/corvane-hostkeys-" + name + "-XXXXXX";
  if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
  return dir;
}

std::string copy_to(const std::string& from, const std::string& to) {
  // Returns the destination path so a call can both copy and name the file.
  std::ofstream(to) << read_file(from);
  return to;
}

// The SHA256 fingerprints of a known-hosts file's keys, by ssh-keygen.
std::vector<std::string> fingerprints_of(const std::string& known_hosts) {
  std::vector<std::string> out;
  // ssh-keygen prints one line per key: bit count, then the fingerprint, then the rest; the path
  // is single-quoted for the shell.
  FILE* p = ::popen(("ssh-keygen -l -E sha256 -f '" + known_hosts + "'").c_str(), "r");
  char line[1024];
  // If popen fails p is null and the result is an empty vector.
  while (p && std::fgets(line, sizeof line, p)) {
    std::istringstream words(line);
    std::string bits, fp;
    // Only the second word, the fingerprint, is kept.
    words >> bits >> fp;
    out.push_back(fp);
  }
  if (p) ::pclose(p);
  return out;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Masking with 07777 drops the file-type bits and keeps permissions plus setuid, setgid and
  // sticky; a failed stat leaves st zeroed and yields 0.
  return st.st_mode & 07777;
}

}  // namespace

TEST(Connect, HostKeyPolicies) {
  std::string dir = fresh_dir("policies");
  std::string good = env().get("SSH_KNOWN_HOSTS");
  std::string changed = env().get("SSH_KNOWN_HOSTS_CHANGED");
  std::string label = "[127.0.0.1]:" + env().get("SSH_PORT");
  // The fingerprints of the server's real keys, used to check what gets saved and what errors
  // name.
  auto server_fps = fingerprints_of(good);

  enum class Known { Matching, Different, Unknown };
  enum class Outcome { Connects, Saves, Warns, Changed, NotFound };
  struct Case {
    const char* policy;
    Known known;
    Outcome outcome;
  };
  // Every policy is tried against a file with the server's key, a file with a different key, and
  // an empty file.
  const Case cases[] = {
      {"auto", Known::Matching, Outcome::Connects},   {"auto", Known::Different, Outcome::Changed},
      {"auto", Known::Unknown, Outcome::Saves},       {"reject", Known::Matching, Outcome::Connects},
      {"reject", Known::Different, Outcome::Changed}, {"reject", Known::Unknown, Outcome::NotFound},
      {"warn", Known::Matching, Outcome::Connects},   {"warn", Known::Different, Outcome::Changed},
      {"warn", Known::Unknown, Outcome::Warns},       {"ignore", Known::Matching, Outcome::Connects},
      {"ignore", Known::Different, Outcome::Connects}, {"ignore", Known::Unknown, Outcome::Connects},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own numbered file, so one case's writes cannot affect the next.
    std::string file = dir + "/known_hosts-" + std::to_string(n++);
    if (c.known == Known::Matching) copy_to(good, file);
    else if (c.known == Known::Different) copy_to(changed, file);
    else std::ofstream(file).close();
    // The contents before connecting, so cases that must not write can compare afterwards.
    std::string before = read_file(file);
    SCOPED_TRACE(std::string(c.policy) + " " + file);

    auto cfg = pw_config();
    cfg.host_key_policy = c.policy;
    cfg.known_hosts = file;
    // A changed key must not go through the retries and their pauses.
    cfg.max_retries = 3;
    // Retried failures would take at least 2 s; the Changed case requires under 1.5 s and no
    // attempt lines.
    cfg.retry_backoff = 2.0;
    LogCapture log;
    SSHHandler h(cfg, {.log_callback = log.callback()});
    auto start = std::chrono::steady_clock::now();
    switch (c.outcome) {
      case Outcome::Connects:
        EXPECT_TRUE(h.connect());
        EXPECT_EQ(read_file(file), before);
        break;
      case Outcome::Saves: {
        EXPECT_TRUE(h.connect());
        std::string saved = read_file(file);
        // The saved line must start with the bracketed host and port label followed by a space.
        ASSERT_EQ(saved.rfind(label + " ", 0), 0u) << saved;
        // Exactly one newline means exactly one saved entry.
        EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 1) << saved;
        // One warning naming the host and the key's fingerprint.
        EXPECT_EQ(log.count("[WARNING] Permanently added '" + label + "'"), 1);
        auto fps = fingerprints_of(file);
        ASSERT_EQ(fps.size(), 1u);
        // The saved key must be one of the server's own keys.
        EXPECT_NE(std::find(server_fps.begin(), server_fps.end(), fps[0]), server_fps.end());
        EXPECT_TRUE(log.has(fps[0])) << "fingerprint in the log";
        // The saved line is what the next connection checks against.
        cfg.host_key_policy = "reject";
        EXPECT_TRUE(SSHHandler(cfg).connect());
        break;
      }
      case Outcome::Warns:
        EXPECT_TRUE(h.connect());
        EXPECT_TRUE(log.has("[WARNING] Unknown "));
        EXPECT_EQ(read_file(file), before) << "warn saves nothing";
        break;
      case Outcome::Changed: {
        auto e = expect_throw<SSHConnectionError>([&] { h.connect(); });
        std::string what = e.what();
        EXPECT_NE(what.find("does not match"), std::string::npos) << what;
        // The error cites the known_hosts file and the line of the conflicting entry.
        EXPECT_NE(what.find(file + " line "), std::string::npos) << what;
        bool names_fp = false;
        // Passes if any of the server's fingerprints appears in the message.
        for (const auto& fp : server_fps) names_fp = names_fp || what.find(fp) != std::string::npos;
        EXPECT_TRUE(names_fp) << what;
        EXPECT_EQ(log.count("(attempt "), 0) << "no retry";
        EXPECT_LT(seconds_since(start), 1.5);
        EXPECT_EQ(read_file(file), before);
        break;
      }
      case Outcome::NotFound: {
        auto e = expect_throw<SSHConnectionError>([&] { h.connect(); });
        EXPECT_NE(std::string(e.what()).find("not found in known_hosts"), std::string::npos);
        break;
      }
    }
  }
}

TEST(Connect, ChangedKeyNamesTheLineOfAHashedFile) {
  std::string dir = fresh_dir("hashed");
  std::string file = copy_to(env().get("SSH_KNOWN_HOSTS_CHANGED"), dir + "/known_hosts");
  // ssh-keygen -H rewrites hostnames as hashes; a non-zero status stops the test.
  ASSERT_EQ(std::system(("ssh-keygen -q -H -f '" + file + "' >/dev/null 2>&1").c_str()), 0);
  // Hashed entries start with "|1|", confirming the file really was hashed.
  ASSERT_EQ(read_file(file).rfind("|1|", 0), 0u);
  auto cfg = pw_config();
  cfg.known_hosts = file;
  auto e = expect_throw<SSHConnectionError>([&] { SSHHandler(cfg).connect(); });
  std::string what = e.what();
  EXPECT_TRUE(what.find(file + " line 1 ") != std::string::npos || what.find(file + " line 2 ") != std::string::npos)
      << what;
}

TEST(Connect, AutoCreatesAPrivateKnownHostsFile) {
  // A configured file in folders that do not exist yet.
  std::string dir = fresh_dir("create");
  // Neither a nor b exists yet; connecting must create both folders.
  std::string file = dir + "/a/b/known_hosts";
  auto cfg = pw_config();
  cfg.known_hosts = file;
  LogCapture log;
  EXPECT_TRUE(SSHHandler(cfg, {.log_callback = log.callback()}).connect());
  EXPECT_TRUE(log.has("[WARNING] known_hosts not found: " + file));
  // The created file is 0600 and each created folder 0700.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir + "/a/b"), 0700u);
  EXPECT_EQ(mode_of(dir + "/a"), 0700u);

  // None configured: the user's own ~/.ssh/known_hosts (the test run has a home of its own).
  std::string home = ::getenv("HOME");
  // Guards that HOME is the test's own temporary home, so writing ~/.ssh never touches a real
  // user's file.
  ASSERT_EQ(home.rfind("/tmp/corvane-test-home-", 0), 0u) << home;
  auto plain = pw_config();
  EXPECT_TRUE(SSHHandler(plain).connect());
  std::string own = home + "/.ssh/known_hosts";
  // The default file now holds an entry for the bracketed host and port.
  EXPECT_NE(read_file(own).find("[127.0.0.1]:" + env().get("SSH_PORT") + " "), std::string::npos);
  EXPECT_EQ(mode_of(own), 0600u);
  EXPECT_EQ(mode_of(home + "/.ssh"), 0700u);
}

TEST(Connect, HandlersSavingAtOnceWriteOneWholeLine) {
  std::string file = fresh_dir("race") + "/known_hosts";
  std::vector<std::thread> threads;
  std::atomic<int> connected{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      auto cfg = pw_config();
      cfg.known_hosts = file;
      // safe is set on each of the eight handlers that save into the same empty file at once.
      if (SSHHandler(cfg, {.safe = true}).connect()) ++connected;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(connected.load(), 8);
  std::string text = read_file(file);
  // Despite eight concurrent saves the file holds one line with one readable key.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(fingerprints_of(file).size(), 1u) << text;
}

TEST(Connect, LegacyAlgorithmsStayWithTheirOwnHandler) {
  auto cfg = key_config("SSH_KEY_RSA");
  cfg.port = env().port("LEGACY_PORT");
  cfg.host_key_policy = "ignore";
  // One attempt keeps the expected failure quick.
  cfg.max_retries = 1;
  {
    SSHHandler h(cfg);
    // The legacy server cannot be reached with default algorithms.
    EXPECT_THROW(h.connect(), SSHConnectionError);
  }
  auto legacy_cfg = cfg;
  legacy_cfg.enable_legacy_algorithms = true;
  SSHHandler legacy(legacy_cfg);
  EXPECT_EQ(legacy.run("echo old")->text(), "old");

  // The legacy handler's choice reaches no other handler, before or after.
  SSHHandler modern(cfg);
  EXPECT_THROW(modern.connect(), SSHConnectionError);
  EXPECT_EQ(legacy.run("echo still")->text(), "still");

  // Modern names stay preferred, each legacy name is offered once.
  auto lists = detail::algorithms_for(true);
  // The legacy lists keep the default kex choice first.
  EXPECT_EQ(lists.kex.front(), detail::default_algorithms().kex.front());
  // hmac-sha1 is present exactly once, not duplicated.
  EXPECT_EQ(std::count(lists.macs.begin(), lists.macs.end(), "hmac-sha1"), 1);
  // ssh-rsa comes last among host key types, so it is only chosen when nothing else matches.
  EXPECT_EQ(lists.hostkeys.back(), "ssh-rsa");
  // With legacy off the kex list equals the defaults.
  EXPECT_EQ(detail::algorithms_for(false).kex, detail::default_algorithms().kex);
}

TEST(Connect, Dropbear) {
  auto cfg = pw_config(env().port("DROPBEAR_PORT"));
  cfg.host_key_policy = "ignore";
  SSHHandler h(cfg);
  auto r = h.run("echo hello from dropbear; exit 4");
  // The remote exit code comes back as is, and text() drops the trailing newline.
  EXPECT_EQ(r->exit_code, 4);
  EXPECT_EQ(r->text(), "hello from dropbear");

  auto key = key_config("SSH_KEY_ED25519");
  key.port = env().port("DROPBEAR_PORT");
  key.host_key_policy = "ignore";
  EXPECT_EQ(SSHHandler(key).run("whoami")->text(), env().get("SSH_KEY_USER"));
}

TEST(Connect, JumpHostCarriesTheConnection) {
  auto cfg = jump_config();
  auto jump = cfg.jump_host;

  LogCapture log;
  SSHHandler h(cfg, {.log_callback = log.callback()});
  auto r = h.run("echo through; echo $SSH_CONNECTION");
  // Only the first line is checked; the second is the connection's own addresses.
  EXPECT_EQ(r->stdout_text.substr(0, 8), "through\n");
  EXPECT_TRUE(log.has("Tunnelling through jump host " + jump->host + "."));
  // While connected the handler holds a connected jump handler of its own.
  ASSERT_NE(detail::HandlerAccess::jump_handler(h), nullptr);
  EXPECT_TRUE(detail::HandlerAccess::jump_handler(h)->is_connected());
  // The jump server logged our direct-tcpip request to the target.
  EXPECT_NE(read_file(env().get("JUMP_LOG")).find("target 127.0.0.1 port " + env().get("TARGET_PORT")),
            std::string::npos);
  // Several commands share the tunnel; secrets of both hops stay out of the log.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(h.run("echo " + std::to_string(i))->text(), std::to_string(i));
  // The password must not appear anywhere in the log.
  EXPECT_EQ(log.joined().find(pw_pass()), std::string::npos);
  h.disconnect();
  // Disconnecting also drops the jump handler, and the log shows two disconnects: target and jump
  // host.
  EXPECT_EQ(detail::HandlerAccess::jump_handler(h), nullptr);
  EXPECT_EQ(log.count("Disconnected from"), 2);

  // Only when NETNS is "1" is the target cut off from direct access; otherwise this check is
  // skipped.
  if (env().get("NETNS") == "1") {
    // Without the jump host the target cannot be reached at all.
    auto direct = cfg;
    direct.jump_host.reset();
    EXPECT_THROW(SSHHandler(direct).connect(), SSHConnectionError);
  }
}

TEST(Connect, JumpHostFailuresNameTheJumpHost) {
  auto jump = std::make_shared<SSHConfig>(pw_config());
  jump->host = env().get("JUMP_HOST");
  jump->port = env().port("JUMP_PORT");
  jump->host_key_policy = "ignore";
  // A wrong jump password must give an authentication error whose message names the jump host.
  jump->password = "wrong-jump-password";
  auto cfg = pw_config();
  cfg.host = env().get("TARGET_HOST");
  cfg.port = env().port("TARGET_PORT");
  cfg.jump_host = jump;
  auto e = expect_throw<SSHAuthenticationError>([&] { SSHHandler(cfg).connect(); });
  EXPECT_NE(std::string(e.what()).find("@" + jump->host), std::string::npos) << e.what();

  // The jump host cannot reach the target port: a retried connection error.
  jump->password = pw_pass();
  // With the right password the jump host is reached but the target port is closed, which surfaces
  // as a connection error.
  cfg.port = env().port("CLOSED_PORT");
  LogCapture log;
  SSHHandler h(cfg, {.log_callback = log.callback()});
  EXPECT_THROW(h.connect(), SSHConnectionError);
  // The log counts this as attempt 1 of 1.
  EXPECT_TRUE(log.has("Connect error (attempt 1/1)"));
}

TEST(Connect, FaultsAndRetries) {
  auto closed = pw_config(env().port("CLOSED_PORT"));
  closed.max_retries = 3;
  closed.retry_backoff = 0.2;
  LogCapture log;
  auto start = std::chrono::steady_clock::now();
  SSHHandler h(closed, {.log_callback = log.callback()});
  auto e = expect_throw<SSHConnectionError>([&] { h.connect(); });
  double took = seconds_since(start);
  // Pauses of 0.2 and 0.04 s between three attempts, none after the last.
  EXPECT_GE(took, 0.23);
  EXPECT_LT(took, 1.5);
  EXPECT_EQ(log.count("Connect error (attempt "), 3);
  EXPECT_TRUE(log.has("(attempt 3/3)"));
  // The message starts with host and port and ends with the refusal reason.
  EXPECT_EQ(std::string(e.what()).rfind("Could not connect to 127.0.0.1:" + env().get("CLOSED_PORT") + ": ", 0), 0u);
  EXPECT_NE(std::string(e.what()).find("Connection refused."), std::string::npos) << e.what();
  // The underlying socket error is kept as the cause.
  EXPECT_TRUE(e.cause());

  // max_retries 0 still makes one attempt, printed as configured.
  auto zero = closed;
  zero.max_retries = 0;
  LogCapture log0;
  EXPECT_THROW(SSHHandler(zero, {.log_callback = log0.callback()}).connect(), SSHConnectionError);
  EXPECT_EQ(log0.count("Connect error (attempt "), 1);
  EXPECT_TRUE(log0.has("(attempt 1/0)"));

  // A server that accepts TCP and never sends its banner.
  auto silent = pw_config(env().port("BLACKHOLE_PORT"));
  // A 0.5 s banner timeout must end the attempt well within the 4 s bound.
  silent.banner_timeout = 0.5;
  start = std::chrono::steady_clock::now();
  EXPECT_THROW(SSHHandler(silent).connect(), SSHConnectionError);
  EXPECT_LT(seconds_since(start), 4.0);

  // A name that does not resolve.
  auto nowhere = pw_config();
  // The .invalid top-level domain is reserved and never resolves; the error must name the host.
  nowhere.host = "no-such-host.invalid";
  auto e2 = expect_throw<SSHConnectionError>([&] { SSHHandler(nowhere).connect(); });
  EXPECT_NE(std::string(e2.what()).find("no-such-host.invalid"), std::string::npos);
}

TEST(Connect, TcpConnectTimeoutIsATimeoutError) {
  // A listener whose backlog is full makes further connects hang in SYN-SENT.
  Listener full;
  ::listen(full.fd, 0);
  // Eight non-blocking connects fill the backlog; their results are ignored since they only need
  // to occupy slots.
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(full.port));
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  auto cfg = pw_config(full.port);
  // Two attempts of 0.5 s each, both ending in timeouts.
  cfg.connect_timeout = 0.5;
  cfg.max_retries = 2;
  LogCapture log;
  SSHHandler h(cfg, {.log_callback = log.callback()});
  try {
    h.connect();
    ADD_FAILURE() << "connected to a full backlog";
  } catch (const SSHTimeoutError& e) {
    // A timeout is reported as SSHTimeoutError with this exact message, and each attempt logs one
    // timeout line.
    EXPECT_EQ(std::string(e.what()), "Timed out connecting to 127.0.0.1:" + std::to_string(full.port) + ".");
    EXPECT_EQ(log.count("Connect timeout (attempt "), 2);
  } catch (const SSHConnectionError& e) {
    // Some kernels answer a full backlog differently; then it is a plain error.
    GTEST_SKIP() << "kernel did not hold the SYN: " << e.what();
  }
  // The filler sockets are closed once the checks are done.
  for (int fd : fillers) ::close(fd);
}

TEST(Connect, HintsAndDiagnose) {
  auto cfg = pw_config(env().port("CLOSED_PORT"));
  cfg.diagnose_on_failure = true;
  SSHHandler h(cfg);
  auto e = expect_throw<SSHConnectionError>([&] { h.connect(); });
  // 3389 is closed on loopback here, so the hint says nothing is reachable.
  std::string hint = " Neither SSH (" + env().get("CLOSED_PORT") +
                     ") nor RDP (3389) is reachable on '127.0.0.1' - check the IP address, "
                     "firewall/VPN, and that you're on a network that can route to it.";
  std::string what = e.what();
  // Guards the substr below against a message shorter than the hint.
  ASSERT_GE(what.size(), hint.size());
  // The hint is appended at the very end of the error message.
  EXPECT_EQ(what.substr(what.size() - hint.size()), hint);

  LogCapture log;
  SSHHandler d(cfg, {.log_callback = log.callback()});
  // diagnose probes the ports and reports both closed here.
  auto diag = d.diagnose();
  EXPECT_FALSE(diag.ssh_open);
  EXPECT_FALSE(diag.reachable);
  // The dictionary dumps with keys in this fixed order.
  EXPECT_EQ(diag.as_dict().dump(),
            R"({"host":"127.0.0.1","port":)" + env().get("CLOSED_PORT") +
                R"(,"ssh_open":false,"rdp_open":false,"reachable":false,"verdict":"Neither )" +
                env().get("CLOSED_PORT") +
                R"( nor 3389 reachable - host unreachable (IP/firewall/VPN/route)."})");
  // Against the real SSH port the verdict says connect should go on to authentication.
  auto ok = SSHHandler(pw_config()).diagnose();
  EXPECT_TRUE(ok.ssh_open && ok.reachable);
  EXPECT_EQ(ok.verdict, "SSH port " + env().get("SSH_PORT") +
                            " is reachable \u2014 connect() should proceed to auth.");
  // diagnose logs its verdict at INFO level.
  EXPECT_TRUE(log.has("[INFO] diagnose: Neither"));
}
