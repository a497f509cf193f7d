#include "gui/user_log.hpp"

#include <QStringList>

#include <cstdio>
#include <mutex>

namespace corvane::gui {
namespace {

// Enough for every warning of a start-up; older lines go first.
constexpr int MAX_PENDING = 200;

struct State {
  std::mutex mutex;
  UserLogSink sink;
  QStringList pending;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void user_log(const QString& line) {
  auto& s = state();
  UserLogSink sink;
  {
    std::lock_guard lock(s.mutex);
    if (!s.sink) {
      s.pending.append(line);
      while (s.pending.size() > MAX_PENDING) s.pending.removeFirst();
      std::fprintf(stderr, "%s\n", line.toUtf8().constData());
      return;
    }
    sink = s.sink;
  }
  sink(line);
}

void set_user_log_sink(UserLogSink sink) {
  auto& s = state();
  QStringList pending;
  {
    std::lock_guard lock(s.mutex);
    s.sink = sink;
    if (sink) pending.swap(s.pending);
  }
  for (const auto& line : pending) sink(line);
}

}  // namespace corvane::gui
