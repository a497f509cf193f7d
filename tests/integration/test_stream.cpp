// Live line streams, sudo and interactive shells against the real server.

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "helpers.hpp"

using namespace corvane;
using namespace corvane_test;

namespace {
using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> all_lines(LineSource& src) {
  std::vector<std::string> out;
  while (auto l = src.next()) out.push_back(*l);
  return out;
}

std::string temp_path(const std::string& name) {
  return env().get("STATE_DIR") + "/" + name + "-" + std::to_string(::getpid());
}

// Whether a process whose command line contains `marker` runs on the server.
bool remote_running(SSHHandler& h, const std::string& marker) {
  // "[c]orvane..." matches the marker but not this probe's own command line.
  std::string pattern = "[" + marker.substr(0, 1) + "]" + marker.substr(1);
  return h.run("pgrep -f -- '" + pattern + "' >/dev/null")->exit_code == 0;
}
}  // namespace

TEST(Stream, LinesAreHandedOutAsTheyArrive) {
  SSHHandler h(pw_config());
  auto src = h.iter_lines("echo first; sleep 2; echo second");
  auto start = Clock::now();
  EXPECT_EQ(src->next(), "first");
  EXPECT_LT(since(start), 1.5) << "the first line waited for the command to end";
  EXPECT_EQ(src->next(), "second");
  EXPECT_EQ(src->next(), std::nullopt);
}

TEST(Stream, ChunksSplitCharactersAndLineEnds) {
  SSHHandler h(pw_config());
  // A line in three writes, a two-byte character split across writes, stderr
  // merged, and a last line without a line feed.
  auto src = h.iter_lines(
      "printf 'ab'; sleep 0.2; printf 'c\\nd\\303'; sleep 0.2; printf '\\251\\n'; "
      "sleep 0.2; echo err >&2; sleep 0.2; printf 'x\\r\\ny\\r\\nlast'");
  // "abc" is joined from three writes, the two bytes of e-acute split across writes come out as
  // one character, stderr's "err" is merged in arrival order, iter_lines keeps the "\r" of CRLF
  // endings, and "last" is returned although no line feed follows it.
  EXPECT_EQ(all_lines(*src), (std::vector<std::string>{"abc", "d\u00e9", "err", "x\r", "y\r", "last"}));

  std::vector<std::string> seen;
  // Unlike iter_lines, the on_line callback of stream gets lines with the trailing "\r" removed
  // and the colour escape sequences taken out, so "\033[1;32mgreen\033[0m" arrives as "green".
  auto sum = h.stream("printf 'a\\r\\n\\033[1;32mgreen\\033[0m\\r\\nc'",
                      {.on_line = [&](const std::string& l) { seen.push_back(l); }});
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "green", "c"}));
  EXPECT_EQ(sum->lines, 3);
  // No match pattern was given, so matched stays false.
  EXPECT_FALSE(sum->matched);
}

TEST(Stream, StopFlagEndsASilentStreamAndTheRemoteCommand) {
  SSHHandler h(pw_config());
  std::stop_source stop;
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    stop.request_stop();
  });
  // Silent until the stop, then it writes a line every 0.3 s: once the
  // channel is closed on the server, its next write ends it.
  const std::string marker = "corvane-stop-" + std::to_string(::getpid());
  auto start = Clock::now();
  // The command sleeps for 1.2 s and the stop comes at 0.8 s, so no line is ever read and only the
  // stop token can end the stream.
  auto sum = h.stream("sleep 1.2; while :; do echo " + marker + "; sleep 0.3; done",
                      {.stop_event = stop.get_token()});
  double took = since(start);
  setter.join();
  EXPECT_EQ(sum->lines, 0);
  EXPECT_GE(took, 0.75);
  // 0.8 + 0.6 = 1.4 s means the stop must be noticed within about 0.6 s of the request, even
  // though no output arrives to wake the reader.
  EXPECT_LT(took, 0.8 + 0.6) << "a stop flag must end a silent stream within about 0.4 s";
  // The loop first writes at about 1.2 s and then every 0.3 s; waiting 1.5 s leaves time for a
  // write to hit the closed channel and end it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(remote_running(h, marker)) << "the remote command still holds its channel";
}

TEST(Stream, TotalTimeoutEndsAChattyStream) {
  SSHHandler h(pw_config());
  auto start = Clock::now();
  // A line every 0.05 s keeps the stream busy, so only a limit on total time can end it; about 30
  // lines fit in 1.5 s, well above the 5 required.
  auto sum = h.stream("while true; do echo tick; sleep 0.05; done", {.timeout = 1.5});
  double took = since(start);
  EXPECT_GE(took, 1.5);
  EXPECT_LT(took, 3.0);
  EXPECT_GT(sum->lines, 5);
}

TEST(Stream, StopOnMatchConsumesNothingAfterTheMatch) {
  SSHHandler h(pw_config());
  std::string save = temp_path("match.log");
  std::vector<std::string> lines, matches;
  // With stop_on_match the stream ends at the matching line: "after" must reach neither on_line
  // nor the save file nor the count, even if it arrived in the same chunk, and the sleep 5 would
  // make the test slow if the stream waited for the command.
  auto sum = h.stream("echo booting; echo 'target-7 login: '; echo after; sleep 5; echo late",
                      {.on_line = [&](const std::string& l) { lines.push_back(l); },
                       .on_match = [&](const std::string& l) { matches.push_back(l); },
                       .match = "login:",
                       .stop_on_match = true,
                       .save_to = save,
                       .append = false});
  EXPECT_EQ(lines, (std::vector<std::string>{"booting", "target-7 login: "}));
  EXPECT_EQ(matches, (std::vector<std::string>{"target-7 login: "}));
  EXPECT_EQ(sum->lines, 2);
  EXPECT_TRUE(sum->matched);
  EXPECT_EQ(sum->matches, matches);
  EXPECT_EQ(sum->saved_to, save);
  // The save file holds exactly the delivered lines, each ending in "\n", with the trailing space
  // of the match line kept.
  EXPECT_EQ(slurp(save), "booting\ntarget-7 login: \n");

  // A compiled expression with alternation and anchors, without stopping.
  auto all = h.stream("printf 'ERROR one\\nok\\nwarn: two\\n'", {.match = Regex("^(ERROR|warn:) \\w+$")});
  EXPECT_EQ(all->matches, (std::vector<std::string>{"ERROR one", "warn: two"}));
  std::remove(save.c_str());
}

TEST(Stream, SaveFileTruncatesOrAppends) {
  SSHHandler h(pw_config());
  std::string save = temp_path("append.log");
  // The old content is written first so the next call can show that it is truncated.
  std::ofstream(save) << "old content\n";
  EXPECT_EQ(h.stream("true", {.save_to = save, .append = false})->lines, 0);
  EXPECT_EQ(slurp(save), "") << "append=false truncates even when nothing is printed";
  // These two calls set no append flag and the file ends as "one\ntwo\n", so appending is what
  // happens when append is left out.
  h.stream("echo one", {.save_to = save});
  h.stream("echo two", {.save_to = save});
  EXPECT_EQ(slurp(save), "one\ntwo\n");

  // Flushed whenever the received lines are drained, so the file can be
  // followed while the stream still runs.
  std::string seen_while_running;
  h.stream("echo live; sleep 0.5; echo done",
           {.on_line = [&](const std::string& l) {
              // The file is read while the callback for "done" runs: it must already hold "live\n"
              // but not yet "done".
              if (l == "done") seen_while_running = slurp(save);
            },
            .save_to = save,
            .append = false});
  EXPECT_EQ(seen_while_running, "live\n");
  EXPECT_EQ(slurp(save), "live\ndone\n");
  std::remove(save.c_str());
}

TEST(Stream, BadPatternOrSaveFileFailsBeforeTheCommandStarts) {
  LogCapture log;
  SSHHandler h(pw_config(), {.log_callback = log.callback()});
  // The marker file must never be created: "test -e" exiting with 1 proves neither failing call
  // ran its command.
  std::string marker = "/tmp/corvane-should-not-exist-" + std::to_string(::getpid());
  // A bad pattern raises invalid_argument and an unwritable save path raises system_error, both
  // before the command is sent.
  EXPECT_THROW(h.stream("touch " + marker, {.match = "(unclosed"}), std::invalid_argument);
  EXPECT_THROW(h.stream("touch " + marker, {.save_to = "/nonexistent-dir/x.log"}), std::system_error);
  EXPECT_EQ(h.run("test -e " + marker)->exit_code, 1);

  // With safe set, the same error gives a false result whose action is "stream" and an ERROR log
  // line instead of an exception.
  auto failed = h.stream("true", {.match = "(unclosed", .safe = true});
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.action, "stream");
  EXPECT_TRUE(log.has("[ERROR] stream failed: Invalid regular expression '(unclosed'"));
}

TEST(Stream, CallbackErrorsEndTheStreamAndPropagate) {
  SSHHandler h(pw_config());
  const std::string marker = "corvane-cb-" + std::to_string(::getpid());
  int calls = 0;
  // The first callback throws, so calls == 1 shows that no more lines are delivered once the
  // exception leaves stream.
  EXPECT_THROW(h.stream("while :; do echo " + marker + "; sleep 0.2; done",
                        {.on_line = [&](const std::string&) {
                           ++calls;
                           throw std::runtime_error("callback broke");
                         }}),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  // The remote loop writes every 0.2 s, so within 0.8 s a write meets the closed channel and the
  // loop should be gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_FALSE(remote_running(h, marker));
  // With safe set, an exception from the callback also turns into a false result.
  auto safe = h.stream("echo a", {.on_line = [](const std::string&) { throw std::runtime_error("x"); },
                                  .safe = true});
  EXPECT_FALSE(safe);
}

TEST(Stream, FollowsAGrowingFile) {
  SSHHandler h(pw_config());
  std::string file = "/tmp/corvane-follow-" + std::to_string(::getpid());
  h.run("printf 'old\\n' > " + file);
  std::stop_source stop;
  std::vector<std::string> got;
  std::thread writer([&] {
    // The writer uses its own quiet handler, so its appends run alongside the stream on h, 300 ms
    // apart.
    SSHHandler w(pw_config(), {.quiet = true});
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      w.run("echo new" + std::to_string(i) + " >> " + file);
    }
  });
  // "tail -n +1" prints the file from its first line, so "old" comes before the appended lines;
  // "tail -f" never exits, so the stop requested from the callback on "new2" is the only way out.
  auto sum = h.stream("tail -n +1 -f " + file,
                      {.on_line = [&](const std::string& l) {
                         got.push_back(l);
                         if (l == "new2") stop.request_stop();
                       },
                       .stop_event = stop.get_token()});
  writer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"old", "new0", "new1", "new2"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The whole tail command line is the marker; the bracket trick in remote_running applies to its
  // first character.
  EXPECT_FALSE(remote_running(h, "tail -n +1 -f " + file));
  h.run("rm -f " + file);
}

TEST(Stream, StandardOutputAndErrorAreCutIntoLinesApart) {
  SSHHandler h(pw_config());
  // Both streams write pieces of lines that interleave on the wire.
  std::string cmd =
      "for i in $(seq 1 200); do printf 'out-%s-' $i; printf 'err-%s-' $i >&2; "
      "printf 'a\\n'; printf 'b\\n' >&2; done; printf 'tail-out'; printf 'tail-err' >&2";
  std::vector<std::string> lines;
  auto sum = h.stream(cmd, {.on_line = [&](const std::string& l) { lines.push_back(l); }});
  ASSERT_TRUE(sum);
  // 402 = 200 stdout lines + 200 stderr lines + the two unterminated "tail-" pieces.
  ASSERT_EQ(lines.size(), 402u);
  int outs = 0, errs = 0;
  for (const auto& l : lines) {
    // A clean stdout line starts with "out-", ends in 'a' and holds no "err"; the stderr test
    // below mirrors it.
    if (l.rfind("out-", 0) == 0 && l.back() == 'a' && l.find("err") == std::string::npos) ++outs;
    else if (l.rfind("err-", 0) == 0 && l.back() == 'b' && l.find("out") == std::string::npos) ++errs;
    else if (l != "tail-out" && l != "tail-err") ADD_FAILURE() << "mixed line: " << l;
  }
  EXPECT_EQ(outs, 200);
  EXPECT_EQ(errs, 200);
}

TEST(Stream, SummaryTellsTheExitStatusAndWhyTheStreamEnded) {
  SSHHandler h(pw_config());
  struct Case {
    const char* name;
    std::string command;
    StreamOptions options;
    // nullopt when the stream ends before the command exits, as in the match, stop and time limit
    // cases.
    std::optional<int> exit_status;
    StreamEnd reason;
  };
  std::stop_source stopped;
  // The stop is requested before any stream starts, so the "stop" case ends at once while "sleep
  // 10" still runs.
  stopped.request_stop();
  std::vector<Case> cases;
  cases.push_back({"exit 3", "echo a; echo b >&2; exit 3", {}, 3, StreamEnd::EndOfOutput});
  cases.push_back({"exit 0", "true", {}, 0, StreamEnd::EndOfOutput});
  cases.push_back({"match", "echo x; echo found; sleep 10", {.match = "found", .stop_on_match = true},
                   std::nullopt, StreamEnd::Match});
  cases.push_back({"stop", "sleep 10", {.stop_event = stopped.get_token()}, std::nullopt, StreamEnd::Stop});
  cases.push_back({"time limit", "while :; do echo t; sleep 0.1; done", {.timeout = 0.8}, std::nullopt,
                   StreamEnd::TimeLimit});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sum = h.stream(c.command, c.options);
    ASSERT_TRUE(sum) << sum.str();
    EXPECT_EQ(sum->exit_status, c.exit_status);
    EXPECT_EQ(sum->reason, c.reason);
    // The reason in as_dict() must be the same text that stream_end_name gives for the enum value.
    EXPECT_EQ(sum->as_dict()["reason"], std::string(stream_end_name(c.reason)));
  }
}

TEST(Sudo, PasswordOnlyAfterItsOwnPrompt) {
  LogCapture log;
  std::string pw = pw_pass();
  SSHHandler h(pw_config(), {.log_callback = log.callback()});
  // "-k" drops sudo's cached credentials, so sudo really prompts and the password is really sent.
  auto r = h.sudo("-k id -u");
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->text(), "0");
  // The recorded command is "sudo " plus the argument, without the options added to read the
  // password.
  EXPECT_EQ(r->command, "sudo -k id -u");
  EXPECT_TRUE(log.has("[INFO] $ sudo -k id -u"));
  EXPECT_FALSE(log.has("exit="));  // sudo logs no exit line
  // Neither our prompt nor the password shows in the result; the command
  // line sudo ran carried no password (the prompt is taken out of it too).
  auto ps = h.sudo("-k sh -c 'ps -o args= -p $PPID'");
  // ps shows the arguments sudo was started with: "-S" reads the password from stdin, and the
  // doubled space shows an empty "-p" prompt in the process table.
  EXPECT_NE(ps->stdout_text.find("sudo -S -p  -k sh -c"), std::string::npos) << ps->stdout_text;
  for (const auto* out : {&r->stdout_text, &r->stderr_text, &ps->stdout_text}) {
    EXPECT_EQ(out->find("corvane-sudo-"), std::string::npos) << *out;
    EXPECT_EQ(out->find("********"), std::string::npos) << *out;
  }

  // Wrong password: sudo asks again, which ends it at once, whatever the
  // language of sudo's messages.
  auto start = Clock::now();
  // A wrong password must end as soon as sudo prompts a second time; the 8 s bound allows for
  // sudo's delay after a failed attempt.
  auto wrong = h.sudo("-k id -u", {.password = "not-the-password"});
  EXPECT_LT(since(start), 8.0);  // sudo's own delay after a failed attempt
  EXPECT_NE(wrong->exit_code, 0);
  // The refusal message comes from the handler, not from sudo, so it does not depend on sudo's
  // language.
  EXPECT_NE(wrong->stderr_text.find("sudo refused the password."), std::string::npos) << wrong->stderr_text;
  try {
    // check=true turns exit 1 into SSHCommandError, which carries the result and a message
    // starting with the exit code and the command, without the password.
    h.sudo("false", {.check = true});
    ADD_FAILURE() << "no error";
  } catch (const SSHCommandError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Command failed (exit=1): 'false'", 0), 0u) << e.what();
    ASSERT_NE(e.result(), nullptr);
    EXPECT_EQ(e.result()->command, "sudo false");
    EXPECT_EQ(std::string(e.what()).find(pw), std::string::npos);
  }
  // No log line may contain the password, including those from the failed and checked calls.
  for (const auto& l : log.lines()) EXPECT_EQ(l.find(pw), std::string::npos) << l;
  for (const auto* out : {&r->stdout_text, &r->stderr_text, &wrong->stdout_text, &wrong->stderr_text})
    EXPECT_EQ(out->find(pw), std::string::npos);
}

TEST(Sudo, NoPasswordGivenIsRefusedAtOnce) {
  auto cfg = key_config("SSH_KEY_ED25519");
  SSHHandler h(cfg);
  // sudo asks and nobody has a password to give: no waiting for a limit.
  auto start = Clock::now();
  auto r = h.sudo("-k true");
  EXPECT_LT(since(start), 5.0);
  // sudo never finished, so there is no real exit status and -1 is reported.
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_NE(r->stderr_text.find("sudo asked for a password and none was given."), std::string::npos);
  // On a safe handler the failed check gives a false result whose action is "sudo".
  SSHHandler safe(cfg, {.safe = true});
  auto checked = safe.sudo("-k true", {.check = true});
  EXPECT_FALSE(checked);
  EXPECT_EQ(checked.action, "sudo");
}

TEST(Sudo, NoPasswdRuleNeverGetsThePassword) {
  // The key user may run sleep and id without a password (test-servers.sh).
  auto cfg = key_config("SSH_KEY_ED25519");
  // If this password were typed while the command runs, the PTY would echo it into stdout; the
  // empty stdout below shows it was not sent.
  cfg.password = "typed-password-would-echo";
  SSHHandler h(cfg);
  // "sudo -n -l" checks the rule without prompting; a nonzero exit means no NOPASSWD rule, and the
  // test is skipped.
  auto rule = h.run("sudo -n -l /usr/bin/sleep");
  if (rule->exit_code != 0) GTEST_SKIP() << "no NOPASSWD rule on this server: restart the test servers";
  // On a PTY whatever is typed while the command runs is echoed back.
  auto r = h.sudo("sleep 1", {.timeout = 10.0});
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->stdout_text, "");
  // Quieter than the prompt wait (the settings' command_timeout here): the
  // command still runs to its end.
  auto quick_cfg = cfg;
  // sleep 2 stays silent longer than the 1 s prompt wait; exit 0 shows that the end of that wait
  // does not end the command.
  quick_cfg.command_timeout = 1.0;
  SSHHandler quick(quick_cfg);
  auto quiet = quick.sudo("sleep 2");
  EXPECT_EQ(quiet->exit_code, 0) << quiet->stderr_text;
  EXPECT_EQ(quiet->stdout_text, "");
  auto id = h.sudo("id -u");
  EXPECT_EQ(id->text(), "0");
}

TEST(Shell, SendAndExpect) {
  SSHHandler h(pw_config());
  auto shell = h.open_shell();
  ASSERT_TRUE(shell);
  auto prompt = shell->read_until("$ ", 10.0);
  EXPECT_TRUE(prompt);
  EXPECT_EQ(prompt.matched, "$ ");
  shell->resize(120, 40);
  // "stty size" prints rows then columns, so the resize shows up as "40 120"; "mark-$((40+2))"
  // only becomes "mark-42" when the shell runs it, so the echoed command line cannot satisfy the
  // wait.
  shell->send("stty size; echo mark-$((40+2))");
  auto r = shell->read_until("mark-42", 10.0);
  EXPECT_TRUE(r);
  EXPECT_NE(r.output.find("40 120"), std::string::npos) << r.output;

  // A marker that never comes: the limit ends the wait, nothing is lost.
  shell->send("echo partial-output");
  // The wait ends at the 1 s limit, between 1.0 and 2.0 s, and the output read so far is still
  // returned.
  auto never = shell->read_until("never-printed-marker", 1.0);
  EXPECT_FALSE(never);
  EXPECT_TRUE(never.timed_out);
  EXPECT_FALSE(never.matched.has_value());
  EXPECT_NE(never.output.find("partial-output"), std::string::npos);
  EXPECT_GE(never.duration, 1.0);
  EXPECT_LT(never.duration, 2.0);
  EXPECT_EQ(never.str().rfind("<ShellResult matched=None timed_out=True dur=", 0), 0u);

  // send adds a line feed only when the text lacks one; a second one would make the shell print an
  // empty prompt line "$ \r\n".
  shell->send("echo quick\n");  // already ends in a line feed: no second one
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto avail = shell->read_available();
  EXPECT_NE(avail.find("quick"), std::string::npos);
  EXPECT_EQ(avail.find("$ \r\n"), std::string::npos) << "an empty command line means a doubled line feed";
  // The first read_available took everything, so a second read at once gets nothing.
  EXPECT_EQ(shell->read_available(), "");

  shell->send("exit");
  // Once the shell exits, the wait ends without a match, and the shell is then at end of file or
  // closed.
  EXPECT_FALSE(shell->read_until("never", 5.0).matched);
  EXPECT_TRUE(shell->is_eof() || shell->is_closed());
  shell->close();
  // A second close does nothing, but sending after close throws SSHError.
  shell->close();
  EXPECT_TRUE(shell->is_closed());
  EXPECT_THROW(shell->send("echo after close"), SSHError);
}

TEST(Shell, ACharacterSplitBetweenReadsIsOneCharacter) {
  SSHHandler h(pw_config());
  auto shell = h.open_shell();
  ASSERT_TRUE(shell);
  ASSERT_TRUE(shell->read_until("$ ", 10.0));
  // "\xc3\xa9" is e-acute, "\xe2\x82\xac" the euro sign: each arrives in two reads.
  shell->send("printf 'A\\303'; sleep 0.5; printf '\\251B\\342'; sleep 0.5; printf '\\202\\254C\\n'");
  auto r = shell->read_until("C\r\n", 10.0);
  EXPECT_TRUE(r) << r.output;
  EXPECT_NE(r.output.find("A\u00e9B\u20acC"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("\ufffd"), std::string::npos) << r.output;

  shell->send("printf '\\360\\237'; sleep 0.5; printf '\\230\\200\\n'");
  std::string got;
  // The four-byte character is split two and two; polling up to 20 times at 150 ms gives it about
  // 3 s to arrive.
  for (int i = 0; i < 20 && got.find("\U0001F600") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    got += shell->read_available();
  }
  EXPECT_NE(got.find("\U0001F600"), std::string::npos) << got;
  EXPECT_EQ(got.find("\ufffd"), std::string::npos) << got;
}

TEST(Concurrency, StreamAndShellOnOneHandlerFromTwoThreads) {
  SSHHandler h(pw_config());
  // Connecting first lets both threads use one connection that is already set up.
  ASSERT_TRUE(h.connect());
  std::atomic<int> lines{0};
  std::thread streamer([&] {
    // 200 lines with 5 ms sleeps keep this stream running while the main thread uses the shell.
    auto sum = h.stream("for i in $(seq 1 200); do echo line-$i; sleep 0.005; done");
    lines = static_cast<int>(sum->lines);
  });
  auto shell = h.open_shell();
  ASSERT_TRUE(shell);
  shell->read_until("$ ", 10.0);
  for (int i = 0; i < 5; ++i) {
    shell->send("echo shell-" + std::to_string(i));
    EXPECT_TRUE(shell->read_until("shell-" + std::to_string(i) + "\r\n", 10.0)) << i;
  }
  streamer.join();
  EXPECT_EQ(lines.load(), 200);
}
