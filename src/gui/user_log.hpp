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
// Installs the sink (runs on the caller's thread for each line) and hands it
// the lines kept so far; an empty sink detaches it.
void set_user_log_sink(UserLogSink sink);

}  // namespace corvane::gui
