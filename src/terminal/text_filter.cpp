#include "corvane/terminal/text_filter.hpp"

namespace corvane::terminal {

namespace {

constexpr char16_t ESC = 0x1B;
constexpr char16_t BEL = 0x07;
// An operating-system command longer than this is not waited for any more.
constexpr int MAX_HELD = 64 * 1024;

bool removed_control(char16_t c) {
  return c <= 0x08 || c == 0x0B || c == 0x0C || c == 0x0D || (c >= 0x0E && c <= 0x1F) ||
         c == 0x7F;
}

// Length of the sequence that starts at text[pos] (an ESC), 0 when the ESC
// starts none, -1 when the text ends before the sequence is known.
int escape_length(const QString& text, int pos, bool final) {
  const int n = text.size();
  int i = pos + 1;
  if (i >= n) return final ? 0 : -1;
  const char16_t c = text[i].unicode();

  if (c == u']') {
    int j = i + 1;
    while (j < n && text[j] != QChar(BEL) && text[j] != QChar(ESC)) ++j;
    if (j < n && text[j] == QChar(BEL)) return j + 1 - pos;
    if (j + 1 < n && text[j] == QChar(ESC) && text[j + 1] == QLatin1Char('\\')) return j + 2 - pos;
    if (!final && (j >= n - 1) && n - pos < MAX_HELD) return -1;
    // Unterminated: "]" is also a one-character escape.
  }
  if ((c >= 0x40 && c <= 0x5A) || (c >= 0x5C && c <= 0x5F)) return 2;
  if (c == u'[') {
    int j = i + 1;
    while (j < n && text[j].unicode() >= 0x30 && text[j].unicode() <= 0x3F) ++j;
    while (j < n && text[j].unicode() >= 0x20 && text[j].unicode() <= 0x2F) ++j;
    if (j < n && text[j].unicode() >= 0x40 && text[j].unicode() <= 0x7E) return j + 1 - pos;
    if (j >= n && !final && n - pos < MAX_HELD) return -1;
  }
  return 0;
}

}  // namespace

QString EscapeStripper::push(const QString& chunk, bool final) {
  QString text = carry_.isEmpty() ? chunk : carry_ + chunk;
  carry_.clear();
  QString out;
  out.reserve(text.size());
  const int n = text.size();
  int i = 0;
  while (i < n) {
    const char16_t ch = text[i].unicode();
    if (ch == ESC) {
      const int len = escape_length(text, i, final);
      if (len < 0) {
        carry_ = text.mid(i);
        break;
      }
      if (len > 0) {
        i += len;
        continue;
      }
    }
    if (!removed_control(ch)) out += QChar(ch);
    ++i;
  }
  return out;
}

QString strip_escapes(const QString& text) {
  EscapeStripper s;
  return s.push(text, true);
}

QString normalise_line_ends(QString text) {
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return text;
}

}  // namespace corvane::terminal
