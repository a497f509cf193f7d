#pragma once
// Key presses to the bytes a remote terminal expects.

#include <QByteArray>
#include <QString>
#include <Qt>

namespace corvane::terminal {

struct KeyResult {
  enum Action { None, Send, Copy, Paste };
  Action action = None;
  QByteArray bytes;
};

// app_cursor: the remote program switched the cursor keys to application mode
// (ESC O A rather than ESC [ A).
KeyResult translate_key(int key, Qt::KeyboardModifiers mods, const QString& text, bool app_cursor);

}  // namespace corvane::terminal
