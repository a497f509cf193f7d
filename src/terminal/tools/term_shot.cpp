// term_shot OUT.png COLS ROWS [--keys MS KEYS]... [--shoot-at MS] -- PROGRAM ARGS...
// Runs PROGRAM in a pseudo-terminal of COLS x ROWS, feeds its output to a
// Vt100Terminal and, once the output has settled, saves the widget as a PNG.
// "--keys MS KEYS" types KEYS (C escapes: \e \r \n) MS milliseconds after the
// previous step; the picture is taken when all keys are sent and the program
// has been quiet for a second (or after 20 seconds); "--shoot-at MS" takes it
// MS milliseconds after the last key instead, for programs that never go quiet.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <fcntl.h>
#include <vector>

#include "corvane/terminal/vt100_terminal.hpp"

namespace {

QByteArray unescape(const char* s) {
  QByteArray out;
  for (; *s; ++s) {
    if (*s != '\\' || !s[1]) {
      out += *s;
      continue;
    }
    ++s;
    switch (*s) {
      case 'e': out += '\x1b'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += *s;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 6) {
    std::fprintf(stderr, "usage: term_shot OUT.png COLS ROWS [--keys MS KEYS]... [--shoot-at MS] -- PROGRAM ARGS...\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  const int cols = std::atoi(argv[2]);
  const int rows = std::atoi(argv[3]);
  std::vector<std::pair<int, QByteArray>> keys;
  qint64 shoot_at = -1;
  int i = 4;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--keys") == 0 && i + 2 < argc) {
      keys.emplace_back(std::atoi(argv[i + 1]), unescape(argv[i + 2]));
      i += 2;
    } else if (std::strcmp(argv[i], "--shoot-at") == 0 && i + 1 < argc) {
      shoot_at = std::atoll(argv[++i]);
    }
  }
  if (i >= argc - 1) return 2;
  char** prog = argv + i + 1;

  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return 1;
  if (pid == 0) {
    setenv("TERM", "xterm-256color", 1);
    setenv("COLORTERM", "truecolor", 1);
    execvp(prog[0], prog);
    _exit(127);
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

  corvane::Vt100Terminal term(
      [master](const QByteArray& b) {
        qsizetype off = 0;
        while (off < b.size()) {
          const ssize_t n = ::write(master, b.constData() + off, size_t(b.size() - off));
          if (n <= 0) break;
          off += n;
        }
      },
      cols, rows);
  term.resize(cols * term.cell_width(), rows * term.cell_height());
  term.show();

  QElapsedTimer clock;
  clock.start();
  qint64 last_output = 0;
  bool child_done = false;
  term.set_source([&](qint64 max) {
    QByteArray buf(int(max), Qt::Uninitialized);
    const ssize_t n = ::read(master, buf.data(), size_t(max));
    if (n <= 0) {
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) child_done = true;
      return QByteArray();
    }
    last_output = clock.elapsed();
    buf.truncate(int(n));
    return buf;
  });

  std::size_t next_key = 0;
  qint64 step_at = 0;
  QTimer driver;
  driver.setInterval(50);
  QObject::connect(&driver, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    if (next_key < keys.size()) {
      if (now - step_at >= keys[next_key].first) {
        const QByteArray k = keys[next_key].second;
        ::write(master, k.constData(), size_t(k.size()));
        step_at = now;
        ++next_key;
      }
      return;
    }
    const bool settled = shoot_at >= 0 ? now - step_at >= shoot_at
                                       : (now - last_output > 1000 && now - step_at > 1000) || child_done;
    if (settled || now > 20000) {
      term._tick();
      term.repaint();
      const bool ok = term.grab().save(out);
      std::fprintf(stderr, "%s: %s\n", qPrintable(out), ok ? "saved" : "FAILED");
      kill(pid, SIGHUP);
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      term.cleanup();
      app.exit(ok ? 0 : 1);
    }
  });
  driver.start();
  return app.exec();
}
