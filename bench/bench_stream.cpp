// Streams side by side with OpenSSH on the same loopback sshd, in one run:
//   throughput: `seq 1 5000000` through stream() with an on_line callback,
//               against `ssh host seq 1 5000000 > /dev/null`;
//   latency:    time to the first line of a command, against OpenSSH.
// Both sides use an open connection (OpenSSH through a ControlMaster), so
// the figures compare streaming, not logins.
// Then the command-line tools, each with its own login, as a user runs them:
//   `corvane stream ... 'seq 1 2000000' > /dev/null` against
//   `ssh ... 'seq 1 2000000' > /dev/null` (median of 5, alternated), and the
//   time to the first line each prints.
// Usage: bench_stream ENV_FILE [LINES]   (CORVANE_BIN: the corvane tool to run;
//        default: the one built next to this benchmark)

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "common.hpp"
#include "corvane/corvane.hpp"

namespace {

using namespace bench;

void report(const std::string& name, double ours, double peer, const char* unit, double scale) {
  std::printf("%-40s corvane %9.2f %s   openssh %9.2f %s   ratio %.2fx\n", name.c_str(),
              ours * scale, unit, peer * scale, unit, ours / peer);
}

// The corvane tool: $CORVANE_BIN, else the one built beside this benchmark.
std::string tool_path(const char* self) {
  if (const char* bin = std::getenv("CORVANE_BIN"); bin && *bin) return bin;
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string(self);
  return exe.substr(0, exe.find_last_of('/')) + "/../src/cli/corvane";
}

// Seconds from starting argv to the first line it prints (login included).
double first_line_seconds(const std::vector<std::string>& argv) {
  auto t0 = Clock::now();
  auto [pid, fd] = spawn(argv, true);
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') {
  }
  double took = since(t0);
  close(fd);
  kill(pid, SIGINT);
  wait_for(pid);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse_args(argc, argv, "bench_stream ENV_FILE [LINES]", 5000000);
  auto& env = args.env;
  long lines = args.count;
  std::string host = env["SSH_HOST"], port = env["SSH_PORT"], user = env["SSH_KEY_USER"];
  std::string key = env["SSH_KEY_ED25519"];
  std::string control = "/tmp/corvane-bench-stream-" + std::to_string(getpid());
  std::vector<std::string> ssh = ssh_args(key, port, user);
  ssh.insert(ssh.begin() + 1, {"-o", "ControlPath=" + control});
  auto master = ssh;
  master.insert(master.end(), {"-o", "ControlMaster=yes", "-o", "ControlPersist=120", "-f", "-N", host});
  run_process(master);

  corvane::SSHHandler h(key_config(host, port, user, key), {.quiet = true});
  h.connect();
  std::string seq = "seq 1 " + std::to_string(lines);

  auto seq_cmd = ssh;
  seq_cmd.insert(seq_cmd.end(), {host, seq});
  auto t = alternate(
      3, nullptr,
      [&] {
        long count = 0;
        auto sum = h.stream(seq, {.on_line = [&](const std::string&) { ++count; }});
        if (count != lines || sum->lines != lines) std::fprintf(stderr, "lost lines: %ld\n", count);
      },
      [&] { run_process(seq_cmd); });
  double ours = t.ours.wall, peer = t.peer.wall;
  std::printf("%s lines: corvane %.0f lines/s, openssh %.0f lines/s\n", seq.c_str(), lines / ours, lines / peer);
  report("throughput (time, median of 3)", ours, peer, "s ", 1.0);
  std::printf("  throughput ratio corvane/openssh: %.2fx\n", peer / ours);

  std::vector<double> ours_l, peer_l;
  for (int round = 0; round < 15; ++round) {
    auto t0 = Clock::now();
    auto src = h.iter_lines("echo first; sleep 0.2");
    src->next();
    ours_l.push_back(since(t0));
    src->stop();

    auto cmd = ssh;
    cmd.insert(cmd.end(), {host, "echo first; sleep 0.2"});
    t0 = Clock::now();
    auto [pid, fd] = spawn(cmd, true);
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') {
    }
    peer_l.push_back(since(t0));
    close(fd);
    wait_for(pid);
  }
  report("first-line latency (median of 15)", median(ours_l), median(peer_l), "ms", 1000.0);

  auto stop = ssh;
  stop.insert(stop.end(), {"-O", "exit", host});
  run_process(stop);

  // ---- the command-line tools --------------------------------------------
  std::string tool = tool_path(argv[0]);
  std::vector<std::string> cli = {tool,   "stream", "--host", host, "--port", port, "--user", user,
                                  "--key", key,     "--host-key-policy", "ignore"};
  std::vector<std::string> plain_ssh = ssh_args(key, port, user);
  const std::string cli_seq = "seq 1 2000000";
  auto cli_cmd = cli;
  cli_cmd.push_back(cli_seq);
  auto ssh_cmd = plain_ssh;
  ssh_cmd.insert(ssh_cmd.end(), {host, cli_seq});
  auto tools = alternate(
      5, nullptr, [&] { must_or_exit("corvane stream", run_process(cli_cmd) == 0, tool); },
      [&] { run_process(ssh_cmd); });
  report("corvane stream vs ssh, " + cli_seq + " > /dev/null (median of 5)", tools.ours.wall,
         tools.peer.wall, "s ", 1.0);

  std::vector<double> cli_first, ssh_first;
  for (int round = 0; round < 9; ++round) {
    auto c = cli;
    c.push_back("echo first; sleep 0.2");
    cli_first.push_back(first_line_seconds(c));
    auto o = plain_ssh;
    o.insert(o.end(), {host, "echo first; sleep 0.2"});
    ssh_first.push_back(first_line_seconds(o));
  }
  report("tools' first-line latency (median of 9)", median(cli_first), median(ssh_first), "ms", 1000.0);
  return 0;
}
