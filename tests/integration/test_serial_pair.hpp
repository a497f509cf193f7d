#pragma once
// A socat pty pair: two linked pseudo-terminals that act as the two ends of a
// serial cable. The tests open one end with SerialHandler and drive the other
// end ("the board") with plain reads and writes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace corvane_test {

class PtyPair {
 public:
  PtyPair() {
    char tmpl[] = "/tmp/corvane-serial-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    a_ = dir_ + "/a";
    b_ = dir_ + "/b";
    std::string left = "pty,raw,echo=0,link=" + a_;
    std::string right = "pty,raw,echo=0,link=" + b_;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("socat", "socat", left.c_str(), right.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(std::filesystem::exists(a_) && std::filesystem::exists(b_))) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("socat did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // socat ends the pair when the last holder of an end closes it; this idle
    // descriptor keeps the port end alive across opens and closes.
    hold_ = ::open(a_.c_str(), O_RDWR | O_NOCTTY);
    board();
  }
  ~PtyPair() {
    if (board_ >= 0) ::close(board_);
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& dir() const { return dir_; }
  // The end the code under test opens, and the pty it points to.
  const std::string& port() const { return a_; }
  std::string port_target() const { return std::filesystem::read_symlink(a_).string(); }
  // Lets other users (the SSH test user) open the port end.
  void share() const { ::chmod(port_target().c_str(), 0666); }

  // The board end, opened raw on first use.
  int board() {
    if (board_ < 0) {
      board_ = ::open(b_.c_str(), O_RDWR | O_NOCTTY);
      if (board_ < 0) throw std::runtime_error("cannot open " + b_);
      termios t{};
      ::tcgetattr(board_, &t);
      ::cfmakeraw(&t);
      ::tcsetattr(board_, TCSANOW, &t);
    }
    return board_;
  }
  void send(const std::string& bytes) {
    if (::write(board(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("board write failed");
  }
  // Reads until `count` bytes arrived or `seconds` passed.
  std::string receive(std::size_t count, double seconds = 5.0) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (out.size() < count && std::chrono::steady_clock::now() < until) {
      pollfd p{board(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(board(), buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Whatever arrives within `seconds`.
  std::string drain(double seconds) { return receive(static_cast<std::size_t>(-1), seconds); }

 private:
  std::string dir_, a_, b_;
  pid_t pid_ = -1;
  int board_ = -1;
  int hold_ = -1;
};

}  // namespace corvane_test
