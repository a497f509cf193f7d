// Serial echo round trip through a socat pty pair, side by side in one run:
//   corvane:  SerialHandler::write_line, then the next line of its line source;
//   plain C:  write() and poll()/read() up to the line feed on the same port.
// A thread plays the board on the other end and echoes every byte back.
// Usage: bench_serial [ROUND_TRIPS]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common.hpp"
#include "corvane/corvane.hpp"

namespace {

using namespace bench;

int open_raw(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return -1;
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// Echoes everything back until told to stop.
void echo_board(int fd, const std::atomic<bool>& stop) {
  char buf[4096];
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0 && ::write(fd, buf, static_cast<std::size_t>(n)) != n) return;
  }
}

double plain_round_trip(int fd, const std::string& line) {
  auto start = Clock::now();
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return -1;
  std::string got;
  char buf[256];
  while (got.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return -1;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  return since(start);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  char tmpl[] = "/tmp/corvane-bench-serial-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl, port = dir + "/port", board = dir + "/board";
  auto [socat, unused] = spawn({"socat", "pty,raw,echo=0,link=" + port, "pty,raw,echo=0,link=" + board}, false);
  for (int i = 0; i < 500 && !(std::filesystem::exists(port) && std::filesystem::exists(board)); ++i)
    ::usleep(10000);
  int board_fd = open_raw(board);
  int hold = open_raw(port);  // keeps the pair up between the two runs
  if (board_fd < 0 || hold < 0) {
    std::fprintf(stderr, "bench_serial: socat pty pair did not come up\n");
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread echo(echo_board, board_fd, std::cref(stop));
  const std::string line = "ping 0123456789 abcdefghij\n";

  std::vector<double> plain, ours;
  {
    int fd = open_raw(port);
    for (int i = 0; i < rounds; ++i) plain.push_back(plain_round_trip(fd, line));
    ::close(fd);
  }
  {
    corvane::SerialHandler h(port, 115200, {.quiet = true});
    auto scope = h.scoped();
    auto source = h.iter_lines();
    std::string text = line.substr(0, line.size() - 1);
    for (int i = 0; i < rounds; ++i) {
      auto start = Clock::now();
      h.write_line(text);
      if (source->next() != text) {
        std::fprintf(stderr, "bench_serial: wrong echo\n");
        return 1;
      }
      ours.push_back(since(start));
    }
  }
  stop = true;
  echo.join();
  ::close(board_fd);
  ::close(hold);
  ::kill(socat, SIGTERM);
  wait_for(socat);
  std::filesystem::remove_all(dir);

  double a = median(ours), b = median(plain);
  std::printf("%-40s corvane %9.1f us   plain C %9.1f us   ratio %.2fx  (median of %d)\n",
              "serial echo round trip", a * 1e6, b * 1e6, a / b, rounds);
  return 0;
}
