/*
 * Turns one key press into an action for the terminal. Ctrl+Shift+C and Ctrl+Shift+V become Copy
 * and Paste. Other keys are looked up in the tables in a fixed order: the Ctrl table while Ctrl is
 * held, the application cursor table while that mode is on, then the general table. Anything else
 * sends its typed text as UTF-8.
 */
#include "corvane/terminal/keys.hpp"

namespace corvane::terminal {

namespace {

struct Entry {
  int key;
  const char* bytes;
};

// Only while Ctrl is held.
constexpr Entry CTRL_KEYS[] = {
    {Qt::Key_C, "\x03"}, {Qt::Key_D, "\x04"}, {Qt::Key_Z, "\x1a"}, {Qt::Key_A, "\x01"},
    {Qt::Key_E, "\x05"}, {Qt::Key_K, "\x0b"}, {Qt::Key_L, "\x0c"}, {Qt::Key_U, "\x15"},
    {Qt::Key_W, "\x17"}, {Qt::Key_R, "\x12"},
};

// Whatever modifiers are held.
constexpr Entry KEYS[] = {
    {Qt::Key_Return, "\r"},       {Qt::Key_Enter, "\r"},       {Qt::Key_Backspace, "\x7f"},
    {Qt::Key_Tab, "\t"},          {Qt::Key_Backtab, "\x1b[Z"}, {Qt::Key_Escape, "\x1b"},
    {Qt::Key_Up, "\x1b[A"},       {Qt::Key_Down, "\x1b[B"},    {Qt::Key_Right, "\x1b[C"},
    {Qt::Key_Left, "\x1b[D"},     {Qt::Key_Home, "\x1b[H"},    {Qt::Key_End, "\x1b[F"},
    {Qt::Key_PageUp, "\x1b[5~"},  {Qt::Key_PageDown, "\x1b[6~"}, {Qt::Key_Delete, "\x1b[3~"},
    {Qt::Key_F1, "\x1bOP"},       {Qt::Key_F2, "\x1bOQ"},      {Qt::Key_F3, "\x1bOR"},
    {Qt::Key_F4, "\x1bOS"},
};

// Cursor keys in application mode (DECCKM), as xterm sends them.
constexpr Entry APP_CURSOR_KEYS[] = {
    {Qt::Key_Up, "\x1bOA"},   {Qt::Key_Down, "\x1bOB"}, {Qt::Key_Right, "\x1bOC"},
    {Qt::Key_Left, "\x1bOD"}, {Qt::Key_Home, "\x1bOH"}, {Qt::Key_End, "\x1bOF"},
};

// Linear scan that returns the first entry for `key`, or nullptr when the table has none.
template <std::size_t N>
const char* find(const Entry (&table)[N], int key) {
  for (const Entry& e : table)
    if (e.key == key) return e.bytes;
  return nullptr;
}

}  // namespace

KeyResult translate_key(int key, Qt::KeyboardModifiers mods, const QString& text, bool app_cursor) {
  const bool ctrl = mods & Qt::ControlModifier;
  const bool shift = mods & Qt::ShiftModifier;
  // These checks must come before the CTRL_KEYS lookup, or Ctrl+Shift+C would send the Ctrl+C byte
  // instead of copying.
  if (ctrl && shift && key == Qt::Key_C) return {KeyResult::Copy, {}};
  if (ctrl && shift && key == Qt::Key_V) return {KeyResult::Paste, {}};
  if (ctrl)
    if (const char* b = find(CTRL_KEYS, key)) return {KeyResult::Send, QByteArray(b)};
  // Only the six keys in APP_CURSOR_KEYS change in this mode; PageUp, Delete and the rest still
  // come from KEYS.
  if (app_cursor)
    if (const char* b = find(APP_CURSOR_KEYS, key)) return {KeyResult::Send, QByteArray(b)};
  if (const char* b = find(KEYS, key)) return {KeyResult::Send, QByteArray(b)};
  // Ctrl with a key that is in no table lands here, so it sends whatever text the key event
  // carries. With no text, the default result asks for nothing.
  if (!text.isEmpty()) return {KeyResult::Send, text.toUtf8()};
  return {};
}

}  // namespace corvane::terminal
