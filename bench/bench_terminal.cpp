// Terminal widget throughput and history memory, side by side in one run:
//  1. the widget path (pull 256 KiB a tick, feed, repaint; offscreen) against
//     bare libvterm parsing the same bytes;
//  2. the widget under Xvfb reading a program's output through a pseudo-
//     terminal, against xterm under the same Xvfb (`xterm -e cat FILE`), each
//     timed from start to exit;
//  3. the memory that 50 000 history lines of 200 coloured columns add.
// Data: plain ASCII lines, SGR-coloured lines, and a full-screen redraw loop.
//
// usage: bench_terminal [--mb N] [--rounds R] [--no-xvfb]
#ifndef CORVANE_BENCH_TERMINAL
#include <cstdio>
int main() {
  std::puts("bench_terminal: built without the GUI");
  return 0;
}
#else

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <thread>

#include "common.hpp"
#include "corvane/terminal/screen.hpp"
#include "corvane/terminal/vt100_terminal.hpp"

namespace {

constexpr int COLS = 120;
constexpr int ROWS = 34;
constexpr std::size_t TICK = 262144;

std::string plain_lines(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 200);
  const std::string words = "the quick brown fox jumps over the lazy dog 0123456789 ";
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    const std::size_t len = 40 + (i * 37) % 70;
    out += std::to_string(i) + ": ";
    for (std::size_t k = 0; k < len; ++k) out += words[(i + k) % words.size()];
    out += "\r\n";
  }
  return out;
}

std::string sgr_lines(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 400);
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    // A log line as coloured tools print it: a few runs of 8/16/256/true colour.
    out += "\x1b[1;3" + std::to_string(i % 8) + "m" + std::to_string(i) + "\x1b[0m ";
    out += "\x1b[9" + std::to_string(i % 8) + "mINFO\x1b[0m ";
    out += "\x1b[38;5;" + std::to_string(16 + i % 216) + "mservice.module\x1b[0m ";
    out += "\x1b[38;2;" + std::to_string(i % 256) + ";120;200mrequest handled in " +
           std::to_string(i % 997) + " ms\x1b[0m ";
    out += "\x1b[7m status \x1b[0m \x1b[4munderlined tail\x1b[24m\r\n";
  }
  return out;
}

// What htop or top send: home, then every row rewritten with colours.
std::string redraw_frames(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 20000);
  for (std::size_t frame = 0; out.size() < bytes; ++frame) {
    out += "\x1b[H";
    for (int r = 0; r < ROWS; ++r) {
      out += "\x1b[" + std::to_string(r + 1) + ";1H\x1b[K";
      out += "\x1b[4" + std::to_string((r + frame) % 8) + "m" + std::to_string(1000 + r) +
             "\x1b[0m \x1b[32mroot\x1b[0m ";
      for (int k = 0; k < 8; ++k)
        out += "\x1b[3" + std::to_string((k + r) % 8) + "m" + std::to_string((frame * 7 + r * k) % 10000) +
               "\x1b[0m  ";
      out += "/usr/bin/process --option=" + std::to_string(frame % 977);
    }
  }
  return out;
}

double mb(std::size_t bytes) { return double(bytes) / 1e6; }

// CPU seconds of this thread: the machine is shared, and wall time there
// also counts other people's builds.
double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Timing {
  double wall = 0;
  double cpu = 0;
};

int ignore_line(int, const VTermScreenCell*, void*) { return 1; }

// Bare libvterm: a screen, no callbacks, the same 256 KiB writes. With
// `scrollback`, a scroll-back callback that keeps nothing: the floor of any
// terminal with history on libvterm, as libvterm reads out every cell of
// each line that scrolls off before the callback runs.
Timing bare_vterm(const std::string& data, bool scrollback = false) {
  VTerm* vt = vterm_new(ROWS, COLS);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  static const VTermScreenCallbacks callbacks = {nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, &ignore_line, nullptr};
  if (scrollback) vterm_screen_set_callbacks(screen, &callbacks, nullptr);
  vterm_screen_reset(screen, 1);
  const auto t0 = bench::Clock::now();
  const double c0 = thread_cpu();
  for (std::size_t off = 0; off < data.size(); off += TICK)
    vterm_input_write(vt, data.data() + off, std::min(TICK, data.size() - off));
  Timing t{bench::since(t0), thread_cpu() - c0};
  vterm_free(vt);
  return t;
}

// The widget path back to back: each tick pulls 256 KiB, feeds it (emulator,
// history, capture file) and repaints what changed.
Timing widget_path(const std::string& data, int* frames) {
  corvane::Vt100Terminal term(nullptr, COLS, ROWS);
  term.resize(COLS * term.cell_width(), ROWS * term.cell_height());
  term.show();
  QCoreApplication::processEvents();
  std::size_t off = 0;
  term.set_source([&](qint64 max) {
    const std::size_t n = std::min<std::size_t>(std::size_t(max), data.size() - off);
    QByteArray chunk(data.data() + off, int(n));
    off += n;
    return chunk;
  });
  struct Counter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) ++paints;
      return false;
    }
  } counter;
  term.installEventFilter(&counter);
  const auto t0 = bench::Clock::now();
  const double c0 = thread_cpu();
  while (off < data.size()) {
    term._tick();
    QCoreApplication::processEvents();
  }
  term._tick();
  QCoreApplication::processEvents();
  Timing t{bench::since(t0), thread_cpu() - c0};
  *frames = counter.paints;
  term.cleanup();
  return t;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long v = 0;
      in >> v;
      return v;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

void memory_figure() {
  const long before = rss_kib();
  {
    corvane::terminal::Screen screen(200, 50, 50000);
    std::string line;
    for (int i = 0; i < 50050; ++i) {
      line.clear();
      // 20 colour runs across the 200 columns.
      for (int k = 0; k < 20; ++k)
        line += "\x1b[3" + std::to_string((i + k) % 8) + ";4" + std::to_string(k % 8) + "m" +
                std::string(10, char('a' + (i + k) % 26));
      line += "\x1b[0m\r\n";
      screen.feed(line.data(), line.size());
    }
    const long after = rss_kib();
    std::cout << "history memory: " << screen.history_size() << " lines x 200 columns, 20 colour runs each: "
              << std::fixed << std::setprecision(1) << double(after - before) / 1024.0
              << " MiB resident added (" << double(screen.history_bytes()) / (1024.0 * 1024.0)
              << " MiB held by the lines; goal <= 64 MiB)\n";
  }
}

// ---- Xvfb: the widget as a user runs it, against xterm ----

// A reader thread like the session tabs': it reads the pty into a 4 MiB buffer
// and stops reading (never drops) while the buffer is full.
struct PtyReader {
  int fd;
  std::mutex m;
  std::condition_variable room;
  std::string buf;
  bool done = false;
  std::thread t;
  static constexpr std::size_t CAP = 4 << 20;

  explicit PtyReader(int fd_) : fd(fd_), t([this] { run(); }) {}
  ~PtyReader() { t.join(); }
  void run() {
    char tmp[65536];
    for (;;) {
      {
        std::unique_lock lk(m);
        room.wait(lk, [&] { return buf.size() < CAP; });
      }
      const ssize_t n = ::read(fd, tmp, sizeof tmp);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lk(m);
        done = true;
        return;
      }
      std::lock_guard lk(m);
      buf.append(tmp, std::size_t(n));
    }
  }
  QByteArray pull(qint64 max) {
    std::lock_guard lk(m);
    const std::size_t n = std::min<std::size_t>(std::size_t(max), buf.size());
    QByteArray out(buf.data(), int(n));
    buf.erase(0, n);
    room.notify_one();
    return out;
  }
  bool finished() {
    std::lock_guard lk(m);
    return done && buf.empty();
  }
};

int widget_child(const char* file) {
  int argc = 1;
  char name[] = "bench_terminal";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  winsize ws{};
  ws.ws_col = COLS;
  ws.ws_row = ROWS;
  int master = -1;
  std::fflush(nullptr);
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    execlp("cat", "cat", file, nullptr);
    _exit(127);
  }
  corvane::Vt100Terminal term(nullptr, COLS, ROWS);
  term.resize(COLS * term.cell_width(), ROWS * term.cell_height());
  term.show();
  PtyReader reader(master);
  term.set_source([&](qint64 max) { return reader.pull(max); });
  QTimer done;
  done.setInterval(corvane::Vt100Terminal::RENDER_INTERVAL_MS);
  QObject::connect(&done, &QTimer::timeout, [&] {
    if (reader.finished() && !term.dirty()) app.quit();
  });
  done.start();
  app.exec();
  waitpid(pid, nullptr, 0);
  term.cleanup();
  return 0;
}

// Starts Xvfb on a display number it picks itself; returns its pid and ":N".
std::pair<pid_t, std::string> start_xvfb() {
  int fds[2];
  if (pipe(fds) != 0) return {-1, {}};
  std::cout.flush();
  std::fflush(nullptr);  // the child must not repeat our buffered output
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
           nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return {pid, {}};
  return {pid, ":" + number};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return widget_child(argv[2]);

  std::size_t size_mb = 100;
  int rounds = 1;
  bool xvfb = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--mb") && i + 1 < argc) size_mb = std::size_t(std::atol(argv[++i]));
    else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--no-xvfb")) xvfb = false;
  }
  QTemporaryDir home;
  qputenv("HOME", home.path().toLocal8Bit());  // capture files go to a throwaway folder
  qputenv("QT_QPA_PLATFORM", "offscreen");

  memory_figure();

  const std::size_t bytes = size_mb * 1000 * 1000;
  struct Data {
    const char* name;
    std::string bytes;
  };
  std::vector<Data> sets;
  sets.push_back({"plain ASCII lines", plain_lines(bytes)});
  sets.push_back({"SGR-coloured lines", sgr_lines(bytes)});
  sets.push_back({"full-screen redraw loop", redraw_frames(bytes)});

  {
    int qargc = 1;
    QApplication app(qargc, argv);
    std::cout << "\nwidget path (pull 256 KiB, feed, repaint; offscreen) vs bare libvterm, " << COLS << "x" << ROWS
              << ", median of " << rounds << ":\n";
    for (const Data& d : sets) {
      std::vector<double> w, b, wc, bc, sc;
      int frames = 0;
      for (int r = 0; r < rounds; ++r) {
        sc.push_back(bare_vterm(d.bytes, true).cpu);
        const Timing tb = bare_vterm(d.bytes);
        const Timing tw = widget_path(d.bytes, &frames);
        b.push_back(tb.wall);
        bc.push_back(tb.cpu);
        w.push_back(tw.wall);
        wc.push_back(tw.cpu);
      }
      const double tw = bench::median(w), tb = bench::median(b);
      const double cw = bench::median(wc), cb = bench::median(bc);
      std::cout << std::fixed << std::setprecision(2) << "  " << std::left << std::setw(26) << d.name
                << std::right << mb(d.bytes.size()) << " MB: widget " << tw << " s wall, " << cw << " s CPU ("
                << mb(d.bytes.size()) / tw << " MB/s, " << frames << " frames); libvterm " << tb << " s wall, "
                << cb << " s CPU (" << mb(d.bytes.size()) / tb << " MB/s); widget/libvterm wall " << tw / tb
                << ", CPU " << cw / cb << " (goal <= 1.5); libvterm with a no-op scroll-back callback "
                << bench::median(sc) << " s CPU (" << bench::median(sc) / cb << " of bare)\n";
    }
  }

  if (!xvfb) return 0;
  const auto [xvfb_pid, display] = start_xvfb();
  bench::must_or_exit("bench_terminal", !display.empty(), "starting Xvfb");
  setenv("DISPLAY", display.c_str(), 1);
  std::cout << "\nunder Xvfb " << display << ", start to exit, " << COLS << "x" << ROWS << ", median of " << rounds
            << " (widget through a pty at 256 KiB per 33 ms tick; xterm -e cat FILE):\n";
  for (const Data& d : sets) {
    const std::string file = home.path().toStdString() + "/data.txt";
    {
      std::ofstream out(file, std::ios::binary);
      out << d.bytes;
    }
    std::vector<double> w, x;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = bench::Clock::now();
      setenv("QT_QPA_PLATFORM", "xcb", 1);
      bench::run_process({argv[0], "--child", file});
      w.push_back(bench::since(t0));
      t0 = bench::Clock::now();
      bench::run_process({"xterm", "-geometry", std::to_string(COLS) + "x" + std::to_string(ROWS), "-e", "cat", file});
      x.push_back(bench::since(t0));
    }
    const double tw = bench::median(w), tx = bench::median(x);
    std::cout << std::fixed << std::setprecision(2) << "  " << std::left << std::setw(26) << d.name << std::right
              << mb(d.bytes.size()) << " MB: widget " << tw << " s (" << mb(d.bytes.size()) / tw << " MB/s), xterm "
              << tx << " s (" << mb(d.bytes.size()) / tx << " MB/s); widget/xterm throughput " << tx / tw
              << " (goal >= 1.5)\n";
    std::remove(file.c_str());
  }
  kill(xvfb_pid, SIGTERM);
  waitpid(xvfb_pid, nullptr, 0);
  return 0;
}
#endif
