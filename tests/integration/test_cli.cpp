// The corvane tool driven as a user would: the built binary as a process.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "cli_tool.hpp"
#include "helpers.hpp"

using namespace corvane_test;

// The remote printf leaves no trailing newline, so the exact match on out shows the tool adds
// none; stderr must arrive separately, and the remote exit 3 must become the tool's own status.
TEST(Cli, RunWritesOutputExactlyAndExitsWithTheRemoteStatus) {
  auto r = run_tool(with(with({"run"}, conn()), {"printf", "'no newline'; echo oops >&2; exit 3"}));
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "no newline");
  EXPECT_EQ(r.err, "oops\n");

  auto j = run_tool(with(with({"run", "--json"}, conn()), {"exit 3"}));
  EXPECT_EQ(j.status, 3);
  auto parsed = corvane::Json::parse(j.out);
  std::vector<std::string> keys;
  for (auto& [k, v] : parsed.items()) keys.push_back(k);
  // The key list is compared in order, so the parsed object must keep the output's field order as
  // well as its names.
  EXPECT_EQ(keys, (std::vector<std::string>{"command", "exit_code", "stdout", "stderr", "duration", "host", "started_at"}));
  // This matches the exact indentation and the line break after the first field, so the JSON must
  // be pretty-printed with two-space indentation and "command" first.
  EXPECT_NE(j.out.find("\n  \"command\": \"exit 3\",\n"), std::string::npos) << j.out;

  // Option-like words after the first command word belong to the command.
  auto words = run_tool(with(with({"run"}, conn()), {"echo", "--match", "x"}));
  EXPECT_EQ(words.out, "--match x\n");

  // With no command words at all the tool exits 2, the usage-error status, and stderr is compared
  // whole.
  auto none = run_tool(with({"run"}, conn()));
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "No command given.\n");
}

TEST(Cli, InfoTextAndJson) {
  auto t = run_tool(with({"info"}, conn()));
  EXPECT_EQ(t.status, 0);
  // The text form is a Python-style dict literal (single quotes, True), while the JSON form below
  // uses double quotes, lowercase true and two-space indentation; both are compared whole, so any
  // field or spacing change shows here.
  EXPECT_EQ(t.out, "{'host': '127.0.0.1', 'remote_os': 'linux', 'connected': True}\n");
  auto j = run_tool(with({"info", "--json"}, conn()));
  EXPECT_EQ(j.out, "{\n  \"host\": \"127.0.0.1\",\n  \"remote_os\": \"linux\",\n  \"connected\": true\n}\n");
}

TEST(Cli, StreamSummaryAndInterrupt) {
  auto m = run_tool(with(with({"stream", "--match", "l.ne 2", "--stop-on-match"}, conn()),
                        {"for i in 1 2 3; do echo line $i; sleep 0.1; done; sleep 20"}));
  EXPECT_EQ(m.status, 0);
  EXPECT_EQ(m.out, "line 1\nline 2\n");
  // The exit status reads None because the command was still running when the match ended the
  // stream.
  EXPECT_NE(m.err.find("\n\n[1 matched lines, exit status None, ended by match]\n"), std::string::npos) << m.err;

  // Without --match the summary still tells how the command ended; both
  // streams' lines come through whole.
  auto e = run_tool(with(with({"stream"}, conn()), {"echo out; echo err >&2; exit 3"}));
  // The stream subcommand exits 0 although the remote command exits 3 (and 4 below); the remote
  // status appears only in the summary or the JSON.
  EXPECT_EQ(e.status, 0);
  EXPECT_NE(e.out.find("out\n"), std::string::npos) << e.out;
  EXPECT_NE(e.out.find("err\n"), std::string::npos) << e.out;
  EXPECT_NE(e.err.find("\n[exit status 3, ended by end of output]\n"), std::string::npos) << e.err;
  auto j = run_tool(with(with({"stream", "--json"}, conn()), {"echo one; exit 4"}));
  EXPECT_EQ(j.status, 0);
  EXPECT_NE(j.out.find("\"exit_status\": 4"), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("\"reason\": \"end of output\""), std::string::npos) << j.out;

  // The command never ends and never matches; per the assertion's message, the 1.5 is the delay
  // before the tool is interrupted, and the interrupted run still exits 0.
  auto c = run_tool(with(with({"stream", "--match", "never"}, conn()), {"while :; do echo tick; sleep 0.2; done"}), 1.5);
  EXPECT_EQ(c.status, 0);
  EXPECT_NE(c.out.find("tick\n"), std::string::npos);
  EXPECT_EQ(c.err.find("matched lines"), std::string::npos) << "Ctrl+C prints no summary";
}

TEST(Cli, ErrorsAndStatuses) {
  // No arguments at all is a usage error (2), while --help alone exits 0.
  EXPECT_EQ(run_tool({}).status, 2);
  EXPECT_EQ(run_tool({"run", "--port", "22"}).status, 2);  // required options missing
  EXPECT_EQ(run_tool({"--help"}).status, 0);
  auto v = run_tool({"--version"});
  EXPECT_EQ(v.out, "corvane 0.19.1\n");

  auto down = run_tool({"info", "--host", "127.0.0.1", "--port", env().get("CLOSED_PORT"), "--user", "x"});
  EXPECT_EQ(down.status, 1);
  // rfind at position 0 is a prefix test: the error line must come first in stderr, before the
  // reachability hint checked next.
  EXPECT_EQ(down.err.rfind("ERROR: Could not connect to 127.0.0.1:" + env().get("CLOSED_PORT"), 0), 0u) << down.err;
  EXPECT_NE(down.err.find("nor RDP (3389) is reachable"), std::string::npos);

  // A password prompt without a terminal fails clearly instead of hanging.
  auto prompt = run_tool(with({"info", "--password"}, conn()));
  EXPECT_EQ(prompt.status, 1);
  EXPECT_NE(prompt.err.find("no terminal is attached"), std::string::npos) << prompt.err;
}

TEST(Cli, KeygenCopyIdAndForward) {
  std::string key = env().get("STATE_DIR") + "/cli-key-" + std::to_string(::getpid());
  // The comment holds a single quote, and the check on g.out shows it reaches the public key line
  // unaltered.
  auto g = run_tool({"keygen", key, "--bits", "2048", "--comment", "cli o'test"});
  ASSERT_EQ(g.status, 0) << g.err;
  EXPECT_EQ(g.out.rfind("ssh-rsa ", 0), 0u);
  EXPECT_NE(g.out.find(" cli o'test\n"), std::string::npos);

  auto c = run_tool(with(with({"copy-id"}, conn()), {"--pub", key + ".pub"}));
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out.rfind("Key installed for " + env().get("SSH_KEY_USER") + "@127.0.0.1", 0), 0u) << c.out;
  // This login uses only the new key file as the key user, showing copy-id installed it.
  auto with_new_key = run_tool({"run", "--host", env().get("SSH_HOST"), "--port", env().get("SSH_PORT"), "--user",
                                env().get("SSH_KEY_USER"), "--key", key, "whoami"});
  EXPECT_EQ(with_new_key.out, env().get("SSH_KEY_USER") + "\n");
  // The sed pattern uses "." for the apostrophe to keep the quoting simple; it takes the test key
  // back out of authorized_keys.
  run_tool(with(with({"run"}, conn()), {"sed -i '/cli o.test/d' ~/.ssh/authorized_keys"}));

  // A forward spec of only two parts, and no spec at all, are both usage errors.
  EXPECT_EQ(run_tool(with(with({"forward"}, conn()), {"-L", "1:2"})).status, 2);
  EXPECT_EQ(run_tool(with({"forward"}, conn())).status, 2);
}

TEST(Cli, ForwardRunsUntilInterrupted) {
  // The forward's first line names the bound port; a client there reaches sshd.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The tool is started by hand rather than through run_tool, so the test can read its first line
  // while it keeps running and then send SIGINT itself.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGINT, SIG_DFL);
    ::dup2(out[1], 1);
    ::close(out[0]);
    // Stderr goes to /dev/null so only the tool's stdout feeds the pipe.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    auto args = with(with({CORVANE_CLI_PATH, "forward"}, conn()), {"-L", "0:127.0.0.1:" + env().get("SSH_PORT")});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  auto colon = line.find(':');
  auto arrow = line.find(" -> ");
  ASSERT_NE(arrow, std::string::npos) << line;
  int port = std::stoi(line.substr(colon + 1, arrow - colon - 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  char banner[8] = {};
  // MSG_WAITALL waits for all 7 bytes; the zeroed eighth byte ends the string for EXPECT_STREQ,
  // and "SSH-2.0" shows the forward reached sshd.
  EXPECT_EQ(::recv(fd, banner, 7, MSG_WAITALL), 7);
  EXPECT_STREQ(banner, "SSH-2.0");
  ::close(fd);
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  // After SIGINT the tool must exit normally with 0; WIFEXITED is false if the signal killed it.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
