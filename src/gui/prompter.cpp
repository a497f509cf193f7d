/*
 * Implements the prompter on Qt's own dialogs, mostly by passing each call straight to
 * QMessageBox, QFileDialog, QInputDialog or QDesktopServices. Only message_box builds its dialog
 * itself, because it must map the pressed button back to an index. prompter() returns the
 * test-installed prompter when there is one, else a single function-local QtPrompter.
 */
#include "gui/prompter.hpp"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QPushButton>

namespace corvane::gui {

void QtPrompter::information(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::information(parent, title, text);
}

void QtPrompter::warning(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::warning(parent, title, text);
}

QMessageBox::StandardButton QtPrompter::question(QWidget* parent, const QString& title, const QString& text,
                                                 QMessageBox::StandardButtons buttons,
                                                 QMessageBox::StandardButton default_button) {
  return QMessageBox::question(parent, title, text, buttons, default_button);
}

// Starting with NoButton leaves only the spec's own buttons on the box.
int QtPrompter::message_box(QWidget* parent, const MessageBoxSpec& spec) {
  QMessageBox box(spec.icon, spec.title, spec.text, QMessageBox::NoButton, parent);
  if (!spec.informative.isEmpty()) box.setInformativeText(spec.informative);
  // The pointers are kept in the spec's order so the clicked button maps back to its index: with
  // buttons "Update now" and "Later" and default_button 1, "Later" is the default and pressing it
  // returns 1.
  std::vector<QAbstractButton*> buttons;
  for (const auto& [label, role] : spec.buttons) buttons.push_back(box.addButton(label, role));
  // With no buttons given, a single OK is added, so pressing it returns 0.
  if (buttons.empty()) buttons.push_back(box.addButton(QMessageBox::Ok));
  // An out-of-range default_button, such as -1 or 5 with two buttons, sets no default; the cast
  // guards against a button that is not a push button.
  if (spec.default_button >= 0 && spec.default_button < static_cast<int>(buttons.size()))
    if (auto* push = qobject_cast<QPushButton*>(buttons[static_cast<size_t>(spec.default_button)]))
      box.setDefaultButton(push);
  box.exec();
  // Returns -1 when clickedButton matches none of the added buttons, as when the box is closed
  // without one.
  for (size_t i = 0; i < buttons.size(); ++i)
    if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
  return -1;
}

QString QtPrompter::save_file_name(QWidget* parent, const QString& caption, const QString& suggested,
                                   const QString& filter) {
  return QFileDialog::getSaveFileName(parent, caption, suggested, filter);
}

QStringList QtPrompter::open_file_names(QWidget* parent, const QString& caption, const QString& dir,
                                        const QString& filter) {
  return QFileDialog::getOpenFileNames(parent, caption, dir, filter);
}

QString QtPrompter::open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                   const QString& filter) {
  return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

QString QtPrompter::existing_directory(QWidget* parent, const QString& caption, const QString& dir) {
  return QFileDialog::getExistingDirectory(parent, caption, dir);
}

std::optional<QString> QtPrompter::text_input(QWidget* parent, const QString& title, const QString& label,
                                              const QString& text, QLineEdit::EchoMode mode) {
  // The ok flag separates a cancel from an accepted empty entry: only the cancel gives nullopt.
  bool ok = false;
  QString value = QInputDialog::getText(parent, title, label, mode, text, &ok);
  if (!ok) return std::nullopt;
  return value;
}

int QtPrompter::run_dialog(QDialog& dialog) { return dialog.exec(); }

bool QtPrompter::open_url(const QUrl& url) { return QDesktopServices::openUrl(url); }

namespace {
Prompter* installed = nullptr;
}

Prompter& prompter() {
  static QtPrompter qt;
  return installed ? *installed : qt;
}

void set_prompter(Prompter* p) { installed = p; }

}  // namespace corvane::gui
