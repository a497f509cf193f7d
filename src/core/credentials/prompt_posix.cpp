// Hidden password prompt on the controlling terminal.
#ifndef _WIN32

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <string>

#include "corvane/credentials.hpp"

namespace corvane {

namespace {

// While echo is off, Ctrl+C must not leave the terminal silent: the handler
// puts the terminal back and lets the interruption end the process as usual.
volatile sig_atomic_t g_tty_fd = -1;
termios g_saved{};

void restore_and_reraise(int sig) {
  if (g_tty_fd >= 0) {
    ::tcsetattr(g_tty_fd, TCSAFLUSH, &g_saved);
    [[maybe_unused]] auto n = ::write(g_tty_fd, "\n", 1);
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

std::mutex g_prompt_lock;

}  // namespace

Secret prompt_password(const std::string& prompt) {
  std::lock_guard lock(g_prompt_lock);
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    throw CredentialError("Cannot ask for a password: no terminal is attached (store it in the vault or use a key)");
  auto write_all = [fd](const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      auto n = ::write(fd, s.data() + done, s.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  };
  // Echo goes off before the prompt shows, so nothing typed after it is
  // echoed or flushed away.
  bool is_tty = ::tcgetattr(fd, &g_saved) == 0;
  struct sigaction old_int {}, old_term {}, handler {};
  if (is_tty) {
    handler.sa_handler = restore_and_reraise;
    sigemptyset(&handler.sa_mask);
    g_tty_fd = fd;
    ::sigaction(SIGINT, &handler, &old_int);
    ::sigaction(SIGTERM, &handler, &old_term);
    termios quiet = g_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  write_all(prompt);

  std::string line;
  char c;
  for (;;) {
    auto n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1 || c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();

  if (is_tty) {
    ::tcsetattr(fd, TCSAFLUSH, &g_saved);
    g_tty_fd = -1;
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
  } else {
    write_all("\n");
  }
  ::close(fd);
  return Secret(std::move(line));
}

}  // namespace corvane

#endif
