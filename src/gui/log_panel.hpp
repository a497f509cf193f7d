#pragma once
// The application's running log: each appended text in the colour of its tag,
// at most MAX_LINES lines kept, and Clear / Save / Help buttons.

#include <QColor>
#include <QGroupBox>
#include <QString>

class QPlainTextEdit;
class QPushButton;

namespace corvane::gui {

class LogPanel : public QGroupBox {
  Q_OBJECT

 public:
  static constexpr int MAX_LINES = 50000;

  explicit LogPanel(QWidget* parent = nullptr);
  ~LogPanel() override;

  // Makes this panel the user's log (see user_log): lines reported before it
  // existed appear first. It stops being the log when it is destroyed.
  void become_user_log();

  // The colour a text takes: the first tag of LOG_COLORS (INFO aside) found in
  // brackets anywhere, or as the text's first word; else INFO.
  static QColor colour_for(const QString& text);

  QPlainTextEdit* view() const { return view_; }
  QPushButton* clear_button() const { return clear_; }
  QPushButton* save_button() const { return save_; }
  QPushButton* help_button() const { return help_; }

 public Q_SLOTS:
  // Safe from any thread: a call off the panel's thread is queued to it.
  void append(const QString& text);
  void _save();

 private:
  QPlainTextEdit* view_;
  QPushButton* clear_;
  QPushButton* save_;
  QPushButton* help_;
  int user_log_token_ = 0;  // 0: not the user's log
};

}  // namespace corvane::gui
