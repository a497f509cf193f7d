#include "gui/log_panel.hpp"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QTextCursor>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

#include "corvane/desktop.hpp"
#include "gui/prompter.hpp"
#include "gui/theme.hpp"
#include "gui/user_log.hpp"

namespace corvane::gui {

LogPanel::LogPanel(QWidget* parent) : QGroupBox(QStringLiteral("Log"), parent) {
  view_ = new QPlainTextEdit(this);
  view_->setReadOnly(true);
  QFont font(QStringLiteral("Consolas"), 9);
  // Where Consolas is missing, fall back to a monospaced face, not a
  // proportional one; emoji in session names come from the glyph fonts.
  font.setStyleHint(QFont::TypeWriter);
  font.setFamilies({QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono")});
  view_->setFont(with_glyph_fallback(font));
  // The tag colours are light colours made for a dark ground (INFO is
  // #cfe3f7): the log keeps a dark ground in the light theme too, or its
  // lines would vanish. It also keeps its 9 pt against the sheet's 9.5 pt.
  view_->setStyleSheet(QStringLiteral("QPlainTextEdit { font-size: 9pt; background: %1; color: %2; }")
                           .arg(QLatin1String(DARK_PALETTE.win), QLatin1String(DARK_PALETTE.text)));
  view_->setMaximumBlockCount(MAX_LINES);

  clear_ = new QPushButton(QStringLiteral("Clear"), this);
  save_ = new QPushButton(QStringLiteral("Save log…"), this);
  help_ = new QPushButton(QStringLiteral("Help / Docs"), this);
  for (auto* b : {clear_, save_, help_}) b->setProperty("role", QStringLiteral("ghost"));

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(clear_);
  buttons->addWidget(save_);
  buttons->addStretch(1);
  buttons->addWidget(help_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(view_);
  layout->addLayout(buttons);

  connect(clear_, &QPushButton::clicked, view_, &QPlainTextEdit::clear);
  connect(save_, &QPushButton::clicked, this, &LogPanel::_save);
  connect(help_, &QPushButton::clicked, this, [] { prompter().open_url(QUrl(QString::fromStdString(corvane::docs_url()))); });
}

LogPanel::~LogPanel() {
  if (user_log_token_ != 0) release_user_log_sink(user_log_token_);
}

void LogPanel::become_user_log() {
  user_log_token_ = set_user_log_sink([this](const QString& line) { append(line); });
}

QColor LogPanel::colour_for(const QString& text) {
  for (const auto& c : LOG_COLORS) {
    const QString tag = QString::fromLatin1(c.tag);
    if (tag == QLatin1String("INFO")) continue;
    if (text.contains(QLatin1Char('[') + tag + QLatin1Char(']')) || text.startsWith(tag)) return QColor(c.colour);
  }
  return log_color("INFO");
}

void LogPanel::append(const QString& text) {
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(this, [this, text] { append(text); }, Qt::QueuedConnection);
    return;
  }
  QTextCharFormat format;
  format.setForeground(colour_for(text));
  QTextCursor cursor(view_->document());
  cursor.movePosition(QTextCursor::End);
  QString body = text;
  body.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  body.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  // insertText turns each '\n' into a new block: one block per line, and the
  // closing break leaves the view ending on an empty line.
  cursor.insertText(body + QLatin1Char('\n'), format);
  view_->setTextCursor(cursor);
  view_->ensureCursorVisible();
}

void LogPanel::_save() {
  const QString path = prompter().save_file_name(this, QStringLiteral("Save log"), QStringLiteral("session.log"));
  if (path.isEmpty()) return;
  const QByteArray bytes = view_->toPlainText().toUtf8();
  QSaveFile file(path);
  QString error;
  if (!file.open(QIODevice::WriteOnly)) {
    error = file.errorString();
  } else if (file.write(bytes) != bytes.size()) {
    error = file.errorString();
    file.cancelWriting();
  } else if (!file.commit()) {
    error = file.errorString();
  }
  if (!error.isEmpty()) {
    append(QStringLiteral("[ERROR] Log not saved to %1: %2").arg(path, error));
    prompter().warning(this, QStringLiteral("Save log"), QStringLiteral("Could not save the log to %1:\n\n%2").arg(path, error));
    return;
  }
  append(QStringLiteral("[OK] Log saved to %1").arg(path));
}

}  // namespace corvane::gui
