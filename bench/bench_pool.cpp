// Side by side in one run: `uname` on 100 hosts of the loopback fleet
// (scripts/servers/fleet.sh), 10 at a time, each a fresh connection:
//   corvane: one SSHPool with max_workers 10 (connect, run, close);
//   openssh: `xargs -P 10` starting one `ssh ... HOST uname` per host.
// Both use the same ed25519 key and skip host-key checks. Wall time is
// measured around each whole run; client CPU is user+sys of this process for
// the pool and of every child process (xargs and its ssh) for OpenSSH.
// Usage: bench_pool ENV_FILE [ROUNDS] [HOSTS] [WORKERS]

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common.hpp"
#include "corvane/corvane.hpp"

namespace {

using namespace bench;

std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse_args(argc, argv, "bench_pool ENV_FILE [ROUNDS] [HOSTS] [WORKERS]", 3);
  auto& env = args.env;
  int rounds = static_cast<int>(args.count);
  int count = argc > 3 ? std::atoi(argv[3]) : 100;
  int workers = argc > 4 ? std::atoi(argv[4]) : 10;
  if (env["FLEET_FIRST"].empty()) {
    std::cerr << "no FLEET_FIRST in " << argv[1] << ": start scripts/servers/fleet.sh\n";
    return 2;
  }
  count = std::min(count, std::atoi(env["FLEET_COUNT"].c_str()));
  int first = std::atoi(env["FLEET_FIRST"].substr(std::string("127.0.0.").size()).c_str());
  std::string port = env["FLEET_PORT"], user = env["SSH_KEY_USER"], key = env["SSH_KEY_ED25519"];

  std::vector<std::string> hosts;
  for (int i = 0; i < count; ++i) hosts.push_back("127.0.0." + std::to_string(first + i));
  std::vector<corvane::SSHConfig> configs;
  for (const auto& h : hosts) {
    configs.push_back(key_config(h, port, user, key));
    configs.back().max_retries = 1;
  }

  std::string host_list = "/tmp/corvane-bench-pool-hosts-" + std::to_string(getpid());
  {
    std::ofstream f(host_list);
    for (const auto& h : hosts) f << h << "\n";
  }
  std::string ssh_line;
  for (const auto& a : ssh_args(key, port, user)) ssh_line += shell_quoted(a) + " ";
  // xargs exits 123 when any ssh failed.
  std::string peer = "xargs -P " + std::to_string(workers) + " -I{} " + ssh_line + "{} uname <" +
                     shell_quoted(host_list) + " >/dev/null";

  int failures = 0;
  auto ours = [&] {
    corvane::SSHPool pool(configs, {.max_workers = workers, .quiet = true});
    for (const auto& [host, r] : pool.run("uname"))
      if (!r || !r->ok()) ++failures;
  };  // the pool is closed inside the measurement
  auto theirs = [&] {
    if (run_process({"sh", "-c", peer}) != 0) ++failures;
  };

  ours();  // warm both paths (page cache, the servers' first forks)
  theirs();
  failures = 0;
  auto r = alternate(rounds, nullptr, ours, theirs);
  std::remove(host_list.c_str());

  std::printf("run uname on %d hosts, %d workers, median of %d rounds%s\n", count, workers, rounds,
              failures ? "  (SOME RUNS FAILED)" : "");
  std::printf("%-22s corvane %8.3f s   openssh (xargs -P %d) %8.3f s   ratio %.2fx\n", "wall time",
              r.ours.wall, workers, r.peer.wall, r.ours.wall / r.peer.wall);
  std::printf("%-22s corvane %8.3f s   openssh (xargs -P %d) %8.3f s   ratio %.2fx\n",
              "client CPU (user+sys)", r.ours.cpu, workers, r.peer.cpu, r.ours.cpu / r.peer.cpu);
  return failures ? 1 : 0;
}
