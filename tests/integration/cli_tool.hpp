#pragma once
// Runs the built corvane tool as a process, as a user would: without a
// terminal (run_tool) or on a pseudo-terminal that answers its prompts
// (run_tool_tty).

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helpers.hpp"

namespace corvane_test {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;  // without the handler's timestamped log lines
};

inline std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// Runs corvane with args; sends SIGINT after `interrupt_after` seconds when given.
inline Outcome run_tool(std::vector<std::string> args, std::optional<double> interrupt_after = {}) {
  args.insert(args.begin(), CORVANE_CLI_PATH);
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGINT, SIG_DFL);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::setsid();  // no controlling terminal: a prompt must fail, not hang
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  std::thread killer;
  if (interrupt_after) {
    killer = std::thread([pid, after = *interrupt_after] {
      std::this_thread::sleep_for(std::chrono::duration<double>(after));
      ::kill(pid, SIGINT);
    });
  }
  std::string err_text;
  std::thread err_reader([&] { err_text = read_all(err[0]); });
  Outcome o;
  o.out = read_all(out[0]);
  err_reader.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (killer.joinable()) killer.join();
  ::close(out[0]);
  ::close(err[0]);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::istringstream lines(err_text);
  for (std::string l; std::getline(lines, l);)
    if (!(l.size() > 4 && l.rfind("20", 0) == 0 && l[4] == '-')) o.err += l + "\n";
  return o;
}

inline std::vector<std::string> conn() {
  return {"--host", env().get("SSH_HOST"), "--port", env().get("SSH_PORT"),
          "--user", env().get("SSH_KEY_USER"), "--key", env().get("SSH_KEY_ED25519")};
}

inline std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}


// Reads from `fd` until `text` has arrived or `seconds` have passed.
inline std::string read_until(int fd, const std::string& text, double seconds = 10) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[1024];
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Whatever `fd` delivers until it stays quiet for `quiet` seconds.
inline std::string drain(int fd, double quiet = 0.3) {
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet * 1000)) <= 0) break;
    char buf[1024];
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Runs corvane on a new pseudo-terminal; each time the output so far ends with
// a prompt (": "), the next answer is typed. Standard output and error both
// land in `out`, as on a terminal.
inline Outcome run_tool_tty(std::vector<std::string> args, std::vector<std::string> answers) {
  args.insert(args.begin(), CORVANE_CLI_PATH);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  Outcome o;
  std::size_t next = 0, answered_at = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      char buf[4096];
      auto n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO once the child has gone
      o.out.append(buf, static_cast<std::size_t>(n));
    }
    if (next < answers.size() && o.out.size() > answered_at && o.out.size() >= 2 &&
        o.out.compare(o.out.size() - 2, 2, ": ") == 0) {
      std::string line = answers[next++] + "\n";
      [[maybe_unused]] auto w = ::write(master, line.data(), line.size());
      answered_at = o.out.size();
    }
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

}  // namespace corvane_test
