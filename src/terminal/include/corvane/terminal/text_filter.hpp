#pragma once
// Turning a raw terminal capture into plain text: escape sequences, carriage
// returns and stray control characters removed (tab and line feed stay).

#include <QString>

namespace corvane::terminal {

// Removes escape sequences from text that arrives in pieces. A sequence cut
// between two pieces is held back until the rest arrives; `final` marks the
// last piece, after which nothing is held back.
class EscapeStripper {
 public:
  QString push(const QString& chunk, bool final);

 private:
  QString carry_;
};

QString strip_escapes(const QString& text);

// CR LF to LF, then any other CR to LF.
QString normalise_line_ends(QString text);

}  // namespace corvane::terminal
