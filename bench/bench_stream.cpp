// Streams side by side with OpenSSH on the same loopback sshd, in one run:
//   throughput: `seq 1 5000000` through stream() with an on_line callback,
//               against `ssh host seq 1 5000000 > /dev/null`;
//   latency:    time to the first line of a command, against OpenSSH.
// Both sides use an open connection (OpenSSH through a ControlMaster), so
// the figures compare streaming, not logins.
// Usage: bench_stream ENV_FILE [LINES]

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
  return 0;
}
