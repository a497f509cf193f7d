#pragma once
// Every message box, question, file picker, input dialog, modal dialog run and
// browser launch of the application goes through the Prompter, so tests can
// answer them and read their exact texts. prompter() is the Qt one unless a
// test installs another.

#include <QLineEdit>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>
#include <utility>
#include <vector>

class QDialog;
class QWidget;

namespace corvane::gui {

// A box with buttons of one's own ("Update now" / "Later").
struct MessageBoxSpec {
  QMessageBox::Icon icon = QMessageBox::Information;
  QString title;
  QString text;
  QString informative;
  std::vector<std::pair<QString, QMessageBox::ButtonRole>> buttons;  // none: a single OK
  int default_button = 0;
};

class Prompter {
 public:
  virtual ~Prompter() = default;

  virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual QMessageBox::StandardButton question(
      QWidget* parent, const QString& title, const QString& text,
      QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
      QMessageBox::StandardButton default_button = QMessageBox::NoButton) = 0;
  // The index of the pressed button in spec.buttons; -1 when the box was closed.
  virtual int message_box(QWidget* parent, const MessageBoxSpec& spec) = 0;

  // Empty when the user cancels.
  virtual QString save_file_name(QWidget* parent, const QString& caption, const QString& suggested,
                                 const QString& filter = {}) = 0;
  virtual QStringList open_file_names(QWidget* parent, const QString& caption, const QString& dir = {},
                                      const QString& filter = {}) = 0;
  virtual QString open_file_name(QWidget* parent, const QString& caption, const QString& dir = {},
                                 const QString& filter = {}) = 0;
  virtual QString existing_directory(QWidget* parent, const QString& caption, const QString& dir = {}) = 0;
  // Absent when the user cancels.
  virtual std::optional<QString> text_input(QWidget* parent, const QString& title, const QString& label,
                                            const QString& text = {},
                                            QLineEdit::EchoMode mode = QLineEdit::Normal) = 0;

  // Runs a dialog modally; QDialog::Accepted or QDialog::Rejected.
  virtual int run_dialog(QDialog& dialog) = 0;
  // Opens a URL (or a file) in the user's default program; false on failure.
  virtual bool open_url(const QUrl& url) = 0;
};

// The real dialogs of Qt.
class QtPrompter : public Prompter {
 public:
  void information(QWidget* parent, const QString& title, const QString& text) override;
  void warning(QWidget* parent, const QString& title, const QString& text) override;
  QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                       QMessageBox::StandardButtons buttons,
                                       QMessageBox::StandardButton default_button) override;
  int message_box(QWidget* parent, const MessageBoxSpec& spec) override;
  QString save_file_name(QWidget* parent, const QString& caption, const QString& suggested,
                         const QString& filter) override;
  QStringList open_file_names(QWidget* parent, const QString& caption, const QString& dir,
                              const QString& filter) override;
  QString open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                         const QString& filter) override;
  QString existing_directory(QWidget* parent, const QString& caption, const QString& dir) override;
  std::optional<QString> text_input(QWidget* parent, const QString& title, const QString& label, const QString& text,
                                    QLineEdit::EchoMode mode) override;
  int run_dialog(QDialog& dialog) override;
  bool open_url(const QUrl& url) override;
};

// The prompter in use (GUI thread only).
Prompter& prompter();
// Installs `p` (not owned; it must outlive its use); nullptr restores the Qt one.
void set_prompter(Prompter* p);

}  // namespace corvane::gui
