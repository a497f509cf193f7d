// Side by side in one run: `uname` on 100 hosts of the loopback fleet
// (scripts/servers/fleet.sh), 10 at a time, each a fresh connection:
//   corvane: one SSHPool with max_workers 10 (connect, run, close);
//   openssh: `xargs -P 10` starting one `ssh ... HOST uname` per host.
// Both use the same ed25519 key and skip host-key checks. Wall time is
// measured around each whole run; client CPU is user+sys of this process for
// the pool and of every child process (xargs and its ssh) for OpenSSH.
// Usage: bench_pool ENV_FILE [ROUNDS] [HOSTS] [WORKERS]

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common.hpp"
#include "corvane/corvane.hpp"

namespace {

using namespace bench;

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

struct Sample {
  double wall = 0;
  double cpu = 0;
  int failed = 0;
};

std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_pool ENV_FILE [ROUNDS] [HOSTS] [WORKERS]\n";
    return 2;
  }
  auto env = read_env(argv[1]);
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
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
  for (const auto& h : hosts)
    configs.push_back({.host = h,
                       .port = std::stoi(port),
                       .username = user,
                       .key_filename = key,
                       .allow_agent = false,
                       .look_for_keys = false,
                       .allow_empty_password = false,
                       .keepalive_interval = 0,
                       .max_retries = 1,
                       .host_key_policy = "ignore"});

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

  auto ours = [&] {
    Sample s;
    double cpu0 = cpu_seconds(RUSAGE_SELF);
    auto t0 = Clock::now();
    {
      corvane::SSHPool pool(configs, {.max_workers = workers, .quiet = true});
      for (const auto& [host, r] : pool.run("uname"))
        if (!r || !r->ok()) ++s.failed;
    }  // closed here, inside the measurement
    s.wall = since(t0);
    s.cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
    return s;
  };
  auto theirs = [&] {
    Sample s;
    double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
    auto t0 = Clock::now();
    int status = run_process({"sh", "-c", peer});
    s.wall = since(t0);
    s.cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu0;
    s.failed = status == 0 ? 0 : 1;
    return s;
  };

  ours();  // warm both paths (page cache, the servers' first forks)
  theirs();
  std::vector<double> our_wall, our_cpu, peer_wall, peer_cpu;
  int failures = 0;
  for (int r = 0; r < rounds; ++r) {
    auto a = ours();
    auto b = theirs();
    failures += a.failed + b.failed;
    our_wall.push_back(a.wall);
    our_cpu.push_back(a.cpu);
    peer_wall.push_back(b.wall);
    peer_cpu.push_back(b.cpu);
  }
  std::remove(host_list.c_str());

  std::printf("run uname on %d hosts, %d workers, median of %d rounds%s\n", count, workers, rounds,
              failures ? "  (SOME RUNS FAILED)" : "");
  std::printf("%-22s corvane %8.3f s   openssh (xargs -P %d) %8.3f s   ratio %.2fx\n", "wall time",
              median(our_wall), workers, median(peer_wall), median(our_wall) / median(peer_wall));
  std::printf("%-22s corvane %8.3f s   openssh (xargs -P %d) %8.3f s   ratio %.2fx\n",
              "client CPU (user+sys)", median(our_cpu), workers, median(peer_cpu),
              median(our_cpu) / median(peer_cpu));
  return failures ? 1 : 0;
}
