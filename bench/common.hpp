#pragma once
// Shared helpers of the side-by-side benchmarks: the test servers' env file,
// running the OpenSSH tools, medians and ratio lines.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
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

// OpenSSH client arguments for the key user of the test servers.
inline std::vector<std::string> ssh_args(const std::string& key, const std::string& port,
                                         const std::string& user) {
  return {"ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
          "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
          "-i", key, "-p", port, "-l", user};
}

}  // namespace bench
