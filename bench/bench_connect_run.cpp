// Side by side on the same loopback sshd, in one run:
//   (a) connect + authenticate + run `true`, against `ssh -o BatchMode=yes ... true`;
//   (b) 200 commands on one open connection, against OpenSSH through a
//       ControlMaster connection.
// Usage: bench_connect_run ENV_FILE [ROUNDS]   (ENV_FILE from scripts/test-servers.sh)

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

// Wall time of each side and ours / OpenSSH's (below 1.0 means corvane is faster).
void report(const std::string& name, const SideBySide& r) {
  std::printf("%-46s corvane %8.2f ms   openssh %8.2f ms   ratio %.2fx\n", name.c_str(),
              r.ours.wall * 1000, r.peer.wall * 1000, r.ours.wall / r.peer.wall);
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse_args(argc, argv, "bench_connect_run ENV_FILE [ROUNDS]", 15);
  auto& env = args.env;
  int rounds = static_cast<int>(args.count);
  std::string host = env["SSH_HOST"], port = env["SSH_PORT"], user = env["SSH_KEY_USER"];
  std::string key = env["SSH_KEY_ED25519"];

  corvane::SSHConfig cfg = key_config(host, port, user, key);
  std::vector<std::string> ssh_base = ssh_args(key, port, user);

  // Warm both paths once (page cache, sshd's first fork).
  {
    corvane::SSHHandler warm(cfg, {.quiet = true});
    warm.connect();
    warm.run("true");
  }
  auto peer_true = ssh_base;
  peer_true.insert(peer_true.end(), {host, "true"});
  run_process(peer_true);

  auto a = alternate(
      rounds, nullptr,
      [&] {
        corvane::SSHHandler h(cfg, {.quiet = true});
        h.connect();
        h.run("true");
        h.disconnect();
      },
      [&] { run_process(peer_true); });
  report("(a) connect + auth + run true (median)", a);

  constexpr int kCommands = 200;
  corvane::SSHHandler h(cfg, {.quiet = true});
  h.connect();
  std::string control = "/tmp/corvane-bench-cm-" + std::to_string(getpid());
  auto master = ssh_base;
  master.insert(master.end(), {"-o", "ControlMaster=yes", "-o", "ControlPath=" + control,
                               "-o", "ControlPersist=60", "-f", "-N", host});
  run_process(master);
  auto through = ssh_base;
  through.insert(through.end(), {"-o", "ControlPath=" + control, host, "true"});
  auto b = alternate(
      3, nullptr, [&] { for (int i = 0; i < kCommands; ++i) h.run("true"); },
      [&] { for (int i = 0; i < kCommands; ++i) run_process(through); });
  auto stop = ssh_base;
  stop.insert(stop.end(), {"-o", "ControlPath=" + control, "-O", "exit", host});
  run_process(stop);
  report("(b) 200 commands on one connection (median of 3)", b);
  return 0;
}
