#pragma once
// Shared helpers of the side-by-side benchmarks: the test servers' env file,
// running the OpenSSH tools, medians and ratio lines.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "corvane/config.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// KEY=VALUE lines, the value being the rest of the line.
inline std::map<std::string, std::string> read_env(const std::string& path);

// The command line "ENV_FILE [N] [MORE...]" shared by the benchmarks: the
// test servers' env file, then a count (rounds or lines) defaulting to
// `default_count`. Exits with status 2 and `usage` when ENV_FILE is missing.
struct Args {
  std::map<std::string, std::string> env;
  long count;
};

inline Args parse_args(int argc, char** argv, const char* usage, long default_count) {
  if (argc < 2) {
    std::cerr << "usage: " << usage << "\n";
    std::exit(2);
  }
  return {read_env(argv[1]), argc > 2 ? std::atol(argv[2]) : default_count};
}

// KEY=VALUE lines, the value being the rest of the line.
inline std::map<std::string, std::string> read_env(const std::string& path) {
  std::map<std::string, std::string> env;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

// Starts argv; its standard output goes to a pipe (returned) or to /dev/null.
inline std::pair<pid_t, int> spawn(const std::vector<std::string>& argv, bool capture_stdout) {
  int fds[2] = {-1, -1};
  if (capture_stdout && pipe(fds) != 0) return {-1, -1};
  std::fflush(nullptr);  // the child must not repeat our buffered output
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (capture_stdout) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
    } else {
      freopen("/dev/null", "w", stdout);
    }
    freopen("/dev/null", "w", stderr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (capture_stdout) close(fds[1]);
  return {pid, fds[0]};
}

inline int wait_for(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int run_process(const std::vector<std::string>& argv) { return wait_for(spawn(argv, false).first); }

// Ends the benchmark when a step fails: `name` is the benchmark, `what` the step.
inline void must_or_exit(const char* name, bool ok, const std::string& what) {
  if (!ok) {
    std::cerr << name << ": " << what << " failed\n";
    std::exit(1);
  }
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// User + system CPU seconds so far: of this process (RUSAGE_SELF, every
// thread) or of its waited-for children (RUSAGE_CHILDREN).
inline double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

struct Figures {
  double wall = 0;  // seconds, median
  double cpu = 0;   // client CPU seconds, median
};

struct SideBySide {
  Figures ours, peer;
};

// Runs ours and the peer's tool alternately, `rounds` times each, every run
// after `prepare` (not measured) and a sync, so a change in the machine's load falls on
// both sides alike. Client CPU is this process's for ours and the children's
// for the peer, so the peer must run as a child process that is waited for.
inline SideBySide alternate(int rounds, const std::function<void()>& prepare,
                            const std::function<void()>& ours, const std::function<void()>& peer) {
  std::vector<double> wall[2], cpu[2];
  auto measure = [&](int side, const std::function<void()>& f) {
    int who = side == 0 ? RUSAGE_SELF : RUSAGE_CHILDREN;
    if (prepare) prepare();
    // The previous run's written data goes to disk first, so no run pays for
    // (or is throttled by) another's writeback.
    ::sync();
    double cpu0 = cpu_seconds(who);
    auto t0 = Clock::now();
    f();
    wall[side].push_back(since(t0));
    cpu[side].push_back(cpu_seconds(who) - cpu0);
  };
  for (int i = 0; i < rounds; ++i) {
    measure(0, ours);
    measure(1, peer);
  }
  // Every round's wall time on standard error, to judge the spread.
  for (int side = 0; side < 2; ++side) {
    std::cerr << (side == 0 ? "  rounds, corvane:" : "  rounds, peer:   ");
    for (double t : wall[side]) std::fprintf(stderr, " %.3f", t);
    std::cerr << " s\n";
  }
  return {{median(wall[0]), median(cpu[0])}, {median(wall[1]), median(cpu[1])}};
}

// One line for a transfer of `bytes` (0: not a single stream, no rate):
// time, rate and client CPU of each side, and the speed ratio (peer time /
// our time, so above 1.0 means corvane is faster).
inline void report_transfer(const std::string& name, const std::string& peer_name, double bytes,
                            const SideBySide& r) {
  auto side = [&](const Figures& f) {
    char buf[64];
    if (bytes > 0)
      std::snprintf(buf, sizeof buf, "%7.3f s %5d MB/s cpu %6.2f s", f.wall,
                    static_cast<int>(bytes / f.wall / 1e6), f.cpu);
    else
      std::snprintf(buf, sizeof buf, "%7.3f s            cpu %6.2f s", f.wall, f.cpu);
    return std::string(buf);
  };
  std::printf("%-26s corvane %s   %s %s   speed %.2fx\n", name.c_str(), side(r.ours).c_str(),
              peer_name.c_str(), side(r.peer).c_str(), r.peer.wall / r.ours.wall);
  std::fflush(stdout);
}

// Our configuration for the key user of the test servers, the same login
// the OpenSSH side gets from ssh_args(): the key only, no agent, no
// keepalives; host keys not checked unless `known_hosts` is given.
inline corvane::SSHConfig key_config(const std::string& host, const std::string& port,
                                     const std::string& user, const std::string& key,
                                     const std::string& known_hosts = {}) {
  corvane::SSHConfig c{.host = host,
                       .port = std::stoi(port),
                       .username = user,
                       .key_filename = key,
                       .allow_agent = false,
                       .look_for_keys = false,
                       .allow_empty_password = false,
                       .keepalive_interval = 0,
                       .host_key_policy = known_hosts.empty() ? "ignore" : "reject"};
  if (!known_hosts.empty()) c.known_hosts = known_hosts;
  return c;
}

// OpenSSH client arguments for the key user of the test servers.
inline std::vector<std::string> ssh_args(const std::string& key, const std::string& port,
                                         const std::string& user) {
  return {"ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
          "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
          "-i", key, "-p", port, "-l", user};
}

}  // namespace bench
