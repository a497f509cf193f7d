#pragma once
// The one channel by which code without a window (the settings and session
// files, workers) reports lines to the user's log. The main window plugs its
// log panel in; lines reported before that wait for it.

#include <QString>

#include <functional>

namespace corvane::gui {

using UserLogSink = std::function<void(const QString&)>;

// Sends a tagged line ("[WARNING] …") to the sink; any thread.
void user_log(const QString& line);
// Installs the sink and hands it the lines kept so far; an empty sink
// detaches it. The sink runs on the reporting thread, one line at a time,
// and must not report lines itself. Returns a token for release_user_log_sink.
int set_user_log_sink(UserLogSink sink);
// Detaches the sink installed with `token`, unless another replaced it. Once
// this returns, that sink is not running and will not run again.
void release_user_log_sink(int token);

}  // namespace corvane::gui
