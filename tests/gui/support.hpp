// Shared pieces of the desktop tests: a Prompter that answers from a script
// and records every box, and a catcher for the lines sent to the user's log.
#pragma once

#include <QDialog>
#include <QStringList>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "gui/prompter.hpp"
#include "gui/user_log.hpp"

namespace corvane_test {

// Records one prompt shown to the user. For file pickers, text holds the suggested name or
// starting folder; for text_input, it holds the label.
struct PromptCall {
  QString kind;  // "information", "warning", "question", "save_file_name", …
  QString title;
  QString text;
};

// Installs itself as the global prompter when constructed, and clears it when destroyed.
// Destroying any instance clears the prompter, even if another instance was installed later.
class ScriptedPrompter : public corvane::gui::Prompter {
 public:
  ScriptedPrompter() { corvane::gui::set_prompter(this); }
  ~ScriptedPrompter() override { corvane::gui::set_prompter(nullptr); }

  std::vector<PromptCall> calls;
  // All four file pickers draw from this one queue, in call order. An empty queue also answers "".
  std::deque<QString> file_answers;  // for the file pickers; "" cancels
  // Once this queue is empty, every question answers No.
  std::deque<QMessageBox::StandardButton> question_answers;
  std::vector<QUrl> opened;

  void information(QWidget*, const QString& title, const QString& text) override {
    calls.push_back({"information", title, text});
  }
  void warning(QWidget*, const QString& title, const QString& text) override {
    calls.push_back({"warning", title, text});
  }
  QMessageBox::StandardButton question(QWidget*, const QString& title, const QString& text,
                                       QMessageBox::StandardButtons, QMessageBox::StandardButton) override {
    calls.push_back({"question", title, text});
    return pop(question_answers, QMessageBox::No);
  }
  // Returns -1 for every box and consults no queue.
  int message_box(QWidget*, const corvane::gui::MessageBoxSpec& spec) override {
    calls.push_back({"message_box", spec.title, spec.text});
    return -1;
  }
  QString save_file_name(QWidget*, const QString& caption, const QString& suggested, const QString&) override {
    calls.push_back({"save_file_name", caption, suggested});
    return pop(file_answers, QString());
  }
  // Returns at most one file, and an empty answer gives an empty list, the same result as a
  // cancelled picker.
  QStringList open_file_names(QWidget*, const QString& caption, const QString& dir, const QString&) override {
    calls.push_back({"open_file_names", caption, dir});
    QString f = pop(file_answers, QString());
    return f.isEmpty() ? QStringList() : QStringList{f};
  }
  QString open_file_name(QWidget*, const QString& caption, const QString& dir, const QString&) override {
    calls.push_back({"open_file_name", caption, dir});
    return pop(file_answers, QString());
  }
  QString existing_directory(QWidget*, const QString& caption, const QString& dir) override {
    calls.push_back({"existing_directory", caption, dir});
    return pop(file_answers, QString());
  }
  // Always answers nullopt, as if the user cancelled the input.
  std::optional<QString> text_input(QWidget*, const QString& title, const QString& label, const QString&,
                                    QLineEdit::EchoMode) override {
    calls.push_back({"text_input", title, label});
    return std::nullopt;
  }
  // Records only the dialog's window title and returns Rejected without showing the dialog.
  int run_dialog(QDialog& dialog) override {
    calls.push_back({"run_dialog", dialog.windowTitle(), {}});
    return QDialog::Rejected;
  }
  // Records the URL and reports success, so no browser is started.
  bool open_url(const QUrl& url) override {
    opened.push_back(url);
    return true;
  }

 private:
  // Copies the front answer and then removes it from the queue. When the queue is empty, the
  // fallback is returned and the queue is left as it is.
  template <class T>
  static T pop(std::deque<T>& q, T fallback) {
    if (q.empty()) return fallback;
    T v = q.front();
    q.pop_front();
    return v;
  }
};

// Collects the user's log lines while it lives.
struct LogCatcher {
  QStringList lines;
  int token;
  // The sink captures this, so lines are appended to this object until the destructor releases the
  // token.
  LogCatcher() : token(corvane::gui::set_user_log_sink([this](const QString& l) { lines.append(l); })) {}
  ~LogCatcher() { corvane::gui::release_user_log_sink(token); }
  QString joined() const { return lines.join(QLatin1Char('\n')); }
};

// Whether the Secret Service of the test servers is reachable; the reason
// when it is not, for GTEST_SKIP.
std::optional<std::string> vault_missing();

// Returns an empty array when the file cannot be opened, which looks the same as an empty file.
// write_bytes truncates the file and throws runtime_error when it cannot open it.
QByteArray read_bytes(const QString& path);
void write_bytes(const QString& path, const QByteArray& bytes);

}  // namespace corvane_test
