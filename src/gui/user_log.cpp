#include "gui/user_log.hpp"

#include <QStringList>

#include <cstdio>
#include <mutex>

namespace corvane::gui {
namespace {

// Enough for every warning of a start-up; older lines go first.
constexpr int MAX_PENDING = 200;

struct State {
  // Held while the sink runs, so releasing a sink waits for its last line.
  std::recursive_mutex mutex;
  UserLogSink sink;
  int token = 0;
  QStringList pending;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void user_log(const QString& line) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.sink) {
    s.sink(line);
    return;
  }
  s.pending.append(line);
  while (s.pending.size() > MAX_PENDING) s.pending.removeFirst();
  std::fprintf(stderr, "%s\n", line.toUtf8().constData());
}

int set_user_log_sink(UserLogSink sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.sink = std::move(sink);
  if (s.sink) {
    QStringList pending;
    pending.swap(s.pending);
    for (const auto& line : pending) s.sink(line);
  }
  return ++s.token;
}

void release_user_log_sink(int token) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.token == token) s.sink = nullptr;
}

}  // namespace corvane::gui
