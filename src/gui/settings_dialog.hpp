#pragma once
// "Corvane — Settings": theme, terminal font and scrollback, serial default,
// the shared jump host (its password in the vault) and the start-up choices.

#include <QDialog>

#include "gui/json_file.hpp"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QSpinBox;

namespace corvane::gui {

class SettingsDialog : public QDialog {
  Q_OBJECT

 public:
  explicit SettingsDialog(QWidget* parent = nullptr);

  // Stores the jump password field in the vault (empty removes it), then
  // returns the ten settings.
  Json result_settings();

  // Monospaced families with Latin letters installed here, sorted; what the font list offers
  // besides a stored family that is not installed.
  static QStringList monospaced_families();

  QComboBox* theme = nullptr;
  QComboBox* term_font = nullptr;
  QSpinBox* term_font_size = nullptr;
  QSpinBox* term_scrollback = nullptr;
  QSpinBox* default_baud = nullptr;
  QLineEdit* jump_host = nullptr;
  QLineEdit* jump_user = nullptr;
  QLineEdit* jump_domain = nullptr;
  QLineEdit* jump_password = nullptr;
  QCheckBox* open_docs_first_run = nullptr;
  QCheckBox* make_shortcut_first_run = nullptr;

 private:
  void fill_fonts(const QString& stored);
};

}  // namespace corvane::gui
