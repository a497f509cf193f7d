// Remote commands on a real server: results, limits, failures, safe mode,
// logging and masking.

#include <chrono>
#include <thread>

#include "helpers.hpp"

using namespace corvane;
using namespace corvane_test;

TEST(Run, FirstRunConnectsLazily) {
  LogCapture log;
  SSHHandler h(pw_config(), {.log_callback = log.callback()});
  auto r = h.run("true");
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().front(), "[WARNING] Session not active; reconnecting\u2026");
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(r->text(), "");
  EXPECT_EQ(r->str().rfind("$ true  [ok, ", 0), 0u);
  EXPECT_EQ(r->host, "127.0.0.1");
}

TEST(Run, ExitCodesAndStreamsAreExact) {
  LogCapture log;
  SSHHandler h(pw_config(), {.log_callback = log.callback()});
  auto r = h.run("printf 'out\\n'; printf 'err1\\nerr2' >&2; exit 3");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->stdout_text, "out\n");
  EXPECT_EQ(r->stderr_text, "err1\nerr2");
  EXPECT_FALSE(r->ok());
  EXPECT_TRUE(log.has("[WARNING] exit=3 ("));

  auto e = expect_throw<SSHCommandError>([&] { h.run("echo bad >&2; exit 3", {.check = true}); });
  EXPECT_EQ(std::string(e.what()), "Command failed (exit=3): 'echo bad >&2; exit 3'\nstderr: bad");
  ASSERT_NE(e.result(), nullptr);
  EXPECT_EQ(e.result()->exit_code, 3);

  // A command killed by a signal has no exit status.
  EXPECT_EQ(h.run("kill -9 $$")->exit_code, -1);
  EXPECT_TRUE(log.has("[WARNING] exit=-1 ("));
  h.run("true");
  EXPECT_TRUE(log.has("[INFO] exit=0 ("));
}

TEST(Run, LargeOutputArrivesWhole) {
  SSHHandler h(pw_config());
  // 50 MB on stdout and 5 MB on stderr at once: both windows must keep flowing.
  auto r = h.run("head -c 52428800 /dev/zero | tr '\\0' a; head -c 5242880 /dev/zero | tr '\\0' b >&2");
  EXPECT_EQ(r->stdout_text.size(), 52428800u);
  EXPECT_EQ(r->stderr_text.size(), 5242880u);
  EXPECT_EQ(r->stdout_text.find_first_not_of('a'), std::string::npos);
  EXPECT_EQ(r->stderr_text.find_first_not_of('b'), std::string::npos);
}

TEST(Run, TimeLimits) {
  SSHHandler h(pw_config());
  auto start = std::chrono::steady_clock::now();
  auto e = expect_throw<SSHTimeoutError>([&] { h.run("sleep 5", {.timeout = 0.5}); });
  EXPECT_EQ(std::string(e.what()), "Command timed out after 0.5s: 'sleep 5'");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
  // The limit bounds each wait, so a chatty command may run longer.
  EXPECT_TRUE(h.run("for i in 1 2 3 4; do echo $i; sleep 0.3; done", {.timeout = 0.8})->ok());
  // Without a limit a silent command is waited for; the handler still works.
  EXPECT_TRUE(h.run("sleep 1.2")->ok());

  auto cfg = pw_config();
  cfg.command_timeout = 0.4;
  SSHHandler limited(cfg);
  auto e2 = expect_throw<SSHTimeoutError>([&] { limited.run("sleep 3"); });
  EXPECT_EQ(std::string(e2.what()), "Command timed out after 0.4s: 'sleep 3'");
  // The call's own limit wins over the configured one.
  EXPECT_TRUE(limited.run("sleep 0.6", {.timeout = 5.0})->ok());
}

TEST(Run, PtyEnvironmentAndEncoding) {
  SSHHandler h(pw_config());
  // With a PTY, standard error arrives merged into standard output.
  auto pty = h.run("tty >/dev/null && echo tty; echo merged >&2", {.get_pty = true});
  EXPECT_NE(pty->stdout_text.find("tty"), std::string::npos);
  EXPECT_NE(pty->stdout_text.find("merged"), std::string::npos);
  EXPECT_EQ(pty->stderr_text, "");

  // Accepted variables arrive; refused ones are dropped silently.
  auto env_r = h.run("echo \"$CORVANE_X|$NOT_ACCEPTED\"",
                     {.environment = Environment{{"CORVANE_X", "v 1"}, {"NOT_ACCEPTED", "no"}}});
  EXPECT_EQ(env_r->text(), "v 1|");

  // Invalid UTF-8 becomes U+FFFD; other encodings decode through iconv.
  EXPECT_EQ(h.run("printf 'a\\377b'")->stdout_text, "a\uFFFDb");
  EXPECT_EQ(h.run("printf 'caf\\351'", {.encoding = "latin-1"})->stdout_text, "caf\u00e9");
  EXPECT_THROW(h.run("true", {.encoding = "no-such-encoding"}), std::invalid_argument);
}

TEST(Run, RunManyStopsOnError) {
  SSHHandler h(pw_config());
  std::vector<std::string> cmds{"echo 1", "exit 2", "echo 3"};
  LogCapture log;
  SSHHandler logged(pw_config(), {.log_callback = log.callback()});
  auto stopped = logged.run_many(cmds);
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_EQ(stopped[1].exit_code, 2);
  EXPECT_TRUE(log.has("[WARNING] Stopping batch: 'exit 2' exited 2."));
  auto all = h.run_many(cmds, {.stop_on_error = false});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].text(), "3");
  // Not wrapped: a timeout propagates even in safe mode.
  SSHHandler safe(pw_config(), {.safe = true});
  EXPECT_THROW(safe.run_many({"sleep 3"}, {.timeout = 0.3}), SSHTimeoutError);
}

TEST(Run, DetectOs) {
  LogCapture log;
  SSHHandler h(pw_config(), {.log_callback = log.callback()});
  EXPECT_EQ(h.detect_os(), "linux");
  EXPECT_FALSE(h.is_windows());
  EXPECT_EQ(log.count("$ uname -s || ver"), 1);  // cached after the first probe
  EXPECT_TRUE(log.has("[DEBUG] Detected remote OS: linux"));
  // The cache survives a disconnect.
  h.disconnect();
  EXPECT_EQ(h.detect_os(), "linux");
  EXPECT_FALSE(h.is_connected());

  auto cfg = pw_config(env().port("CLOSED_PORT"));
  cfg.remote_os = "qnx";
  SSHHandler configured(cfg);
  EXPECT_EQ(configured.detect_os(), "qnx");  // no connection needed
}

TEST(SafeMode, FailuresAreResultsNotExceptions) {
  LogCapture log;
  auto cfg = pw_config();
  cfg.auto_reconnect = false;
  SSHHandler h(cfg, {.log_callback = log.callback(), .safe = true});
  auto r = h.run("true");
  EXPECT_FALSE(r);
  EXPECT_EQ(r.action, "run");
  EXPECT_EQ(r.error_message(), "Not connected (auto_reconnect disabled).");
  EXPECT_TRUE(log.has("[ERROR] run failed: Not connected (auto_reconnect disabled)."));
  EXPECT_THROW(r.unwrap(), SSHNotConnectedError);
  // The per-call flag overrides the handler's mode.
  EXPECT_THROW(h.run("true", {.safe = false}), SSHNotConnectedError);

  ASSERT_TRUE(h.connect());
  auto ok = h.run("exit 5");
  EXPECT_TRUE(ok);  // a non-zero exit without check is a success holding the result
  EXPECT_EQ(ok->exit_code, 5);
  auto checked = h.run("exit 5", {.check = true});
  EXPECT_FALSE(checked);
  EXPECT_NE(checked.str().find("<OperationResult run error=SSHCommandError(\"Command failed (exit=5): 'exit 5'\\nstderr: \")>"),
            std::string::npos)
      << checked.str();

  // Scoped use of an unreachable host raises the captured error, also in safe mode.
  SSHHandler unreachable(pw_config(env().port("CLOSED_PORT")), {.safe = true});
  EXPECT_THROW({ auto scope = unreachable.scoped(); }, SSHConnectionError);
  auto failed = unreachable.connect();
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.action, "connect");
}

TEST(Scope, ConnectsAndDisconnects) {
  LogCapture log;
  SSHHandler h(pw_config(), {.log_callback = log.callback()});
  {
    auto scope = h.scoped();
    EXPECT_TRUE(h.is_connected());
    EXPECT_FALSE(log.has("reconnecting"));
  }
  EXPECT_FALSE(h.is_connected());
  EXPECT_EQ(log.count("Disconnected from"), 1);
  try {
    auto scope = h.scoped();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(h.is_connected());
}

TEST(Secrets, NeverInLogsCallbacksOrErrors) {
  std::string pw = pw_pass();
  LogCapture log;
  testing::internal::CaptureStderr();
  {
    SSHHandler h(pw_config(), {.log_callback = log.callback()});
    auto r = h.run("echo '" + std::string("x") + "' >/dev/null; true # " + pw);
    EXPECT_NE(r->command.find(pw), std::string::npos);  // the record keeps the real text
    EXPECT_TRUE(log.has("$ echo 'x' >/dev/null; true # ********"));
    auto bad = pw_config();
    bad.password = pw + "-wrong";
    try {
      SSHHandler(bad, {.log_callback = log.callback()}).connect();
    } catch (const SSHError& e) {
      EXPECT_EQ(std::string(e.what()).find(pw), std::string::npos);
    }
    EXPECT_EQ(h.str().find(pw), std::string::npos);
    EXPECT_EQ(pw_config().str().find(pw), std::string::npos);
  }
  std::string console = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.joined().find(pw), std::string::npos);
  EXPECT_EQ(console.find(pw), std::string::npos);
  // The console line format: time, level, logger name, message.
  EXPECT_NE(console.find(" [INFO] corvane.127.0.0.1: Connected to "), std::string::npos) << console;
}

TEST(Logging, ThresholdsAndFaultyCallbacks) {
  testing::internal::CaptureStderr();
  {
    SSHHandler quiet(pw_config(), {.log_callback = [](const std::string&) { throw std::runtime_error("x"); },
                                   .quiet = true});
    EXPECT_TRUE(quiet.run("true")->ok());  // the throwing callback changes nothing
    quiet.run("exit 1");
  }
  std::string console = testing::internal::GetCapturedStderr();
  EXPECT_EQ(console.find("[INFO]"), std::string::npos) << console;
  EXPECT_NE(console.find("[WARNING] corvane.127.0.0.1: exit=1"), std::string::npos) << console;
}

TEST(Faults, ServerDropsTheConnectionDuringACommand) {
  LogCapture log;
  SSHHandler h(pw_config(), {.log_callback = log.callback()});
  ASSERT_TRUE(h.connect());
  // Kill this connection's sshd process from inside the command.
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(h.run("echo partial; sleep 0.2; kill -9 $PPID; sleep 5", {.timeout = 10.0}), SSHError);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 4.0);
  EXPECT_FALSE(h.is_connected());
  // The next command reconnects.
  EXPECT_EQ(h.run("echo back")->text(), "back");
  EXPECT_TRUE(log.has("Session not active; reconnecting"));
}
