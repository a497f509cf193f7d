/*
 * Builds the settings dialog from one snapshot of the settings file and hands the edits back as a
 * JSON map. The constructor reads the file once through settings::load and turns each stored value
 * into a widget value with the typed helpers above it, which fall back to the defaults on a
 * missing or mistyped key. It reads the jump password separately from the vault. OK and Cancel
 * only close the dialog; result_settings then collects the widget values, writing the password to
 * the vault as it goes but leaving the map for the caller to save.
 */
#include "gui/settings_dialog.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>

#include "gui/settings.hpp"
#include "gui/theme.hpp"

namespace corvane::gui {
namespace {

// Takes the stored value only when it is a JSON string; a missing key or any other type gives the
// default's text, so `key` must be one of the defaults.
QString text_of(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it != map.end() && it->is_string()) return QString::fromStdString(it->get<std::string>());
  return QString::fromStdString(settings::DEFAULTS().at(key).get<std::string>());
}

// Both sides go through to_int, so a stored 12.6 reads as 13 and a stored "9600" as 9600, while a
// stored true or an object falls back to the default's own integer (0 if even that cannot
// convert).
int int_of(const Json& map, const char* key) {
  const int fallback = settings::to_int(settings::DEFAULTS().at(key), 0);
  auto it = map.find(key);
  return it != map.end() ? settings::to_int(*it, fallback) : fallback;
}

// Only a real JSON boolean is taken; text such as "true" or a number gives the default.
bool bool_of(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it != map.end() && it->is_boolean()) return it->get<bool>();
  return settings::DEFAULTS().at(key).get<bool>();
}

// The range is set before the value, since setValue clamps against the range in force at that
// moment.
QSpinBox* spin(int lo, int hi, int step, int value) {
  auto* box = new QSpinBox;
  box->setRange(lo, hi);
  box->setSingleStep(step);
  box->setValue(value);  // clamps a stored value to the nearer end
  return box;
}

}  // namespace

QStringList SettingsDialog::monospaced_families() {
  QFontDatabase db;
  QStringList out;
  // The colour-emoji font calls itself fixed-pitch too; a terminal needs Latin.
  for (const QString& family : db.families())
    if (db.isFixedPitch(family) && !db.isPrivateFamily(family) &&
        db.writingSystems(family).contains(QFontDatabase::Latin))
      out.append(family);
  // Sorted case-insensitively, so lower-case family names are not all pushed after the capitalised
  // ones.
  out.sort(Qt::CaseInsensitive);
  return out;
}

void SettingsDialog::fill_fonts(const QString& stored) {
  const QStringList families = monospaced_families();
  for (const QString& family : families) {
    // The item data is the family name, which findData and result_settings read, and FontRole
    // shows the entry in its own face.
    term_font->addItem(family, family);
    term_font->setItemData(term_font->count() - 1, QFont(family), Qt::FontRole);
  }
  // With an empty stored name there is no match, index stays -1 and no family is selected, so
  // result_settings then writes an empty term_font.
  int index = term_font->findData(stored);
  if (index < 0 && !stored.isEmpty()) {
    // Keep the user's choice (say Consolas, set on another machine) rather
    // than whatever the list would fall back to.
    term_font->insertItem(0, stored, stored);
    term_font->setItemData(0, QStringLiteral("Not installed here; terminals use a monospaced fallback."),
                           Qt::ToolTipRole);
    index = 0;
  }
  term_font->setCurrentIndex(index);
}

SettingsDialog::SettingsDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Corvane — Settings"));
  resize(440, 380);
  // One snapshot of the file feeds every widget; the file is not read again while the dialog is
  // open.
  const Json current = settings::load();

  theme = new QComboBox;
  theme->addItems({QStringLiteral("dark"), QStringLiteral("light")});
  const int theme_index = theme->findText(text_of(current, "theme"));
  // A stored theme that matches neither entry falls back to the first, "dark".
  theme->setCurrentIndex(theme_index < 0 ? 0 : theme_index);

  term_font = new QComboBox;
  fill_fonts(text_of(current, "term_font"));
  // Out-of-range stored values are pulled in: a font size of 40 shows as 28, a scrollback of 500
  // as 2000.
  term_font_size = spin(7, 28, 1, int_of(current, "term_font_size"));
  term_scrollback = spin(2000, 50000, 1000, int_of(current, "term_scrollback"));
  term_scrollback->setToolTip(QStringLiteral(
      "Lines kept in memory for wheel-scrolling (~16 KB/line, so higher = more RAM). The full session is always "
      "saved to disk, so 'Save all output' is unlimited regardless of this."));
  default_baud = spin(300, 4000000, 1, int_of(current, "default_baud"));

  jump_host = new QLineEdit(text_of(current, "jump_host"));
  jump_user = new QLineEdit(text_of(current, "jump_user"));
  jump_domain = new QLineEdit(text_of(current, "jump_domain"));
  // The password comes from the vault, not from the settings map; an empty field means no entry or
  // a vault failure.
  jump_password = new QLineEdit(settings::jump_password());
  jump_password->setEchoMode(QLineEdit::Password);
  attach_eye(jump_password);

  open_docs_first_run = new QCheckBox(QStringLiteral("Open docs on first run"));
  open_docs_first_run->setChecked(bool_of(current, "open_docs_first_run"));
  make_shortcut_first_run = new QCheckBox(QStringLiteral("Create a desktop shortcut on first run"));
  make_shortcut_first_run->setChecked(bool_of(current, "make_shortcut_first_run"));

  // The widgets above have no parent yet; adding them to these group layouts, and the groups to
  // the dialog's layout, gives the dialog ownership of all of them.
  auto* appearance = new QGroupBox(QStringLiteral("Appearance"));
  auto* appearance_form = new QFormLayout(appearance);
  appearance_form->addRow(QStringLiteral("Theme"), theme);
  appearance_form->addRow(QStringLiteral("Terminal font"), term_font);
  appearance_form->addRow(QStringLiteral("Terminal font size"), term_font_size);
  appearance_form->addRow(QStringLiteral("Terminal scrollback (lines)"), term_scrollback);

  auto* defaults = new QGroupBox(QStringLiteral("Defaults"));
  auto* defaults_form = new QFormLayout(defaults);
  defaults_form->addRow(QStringLiteral("Default serial baud"), default_baud);

  auto* jump = new QGroupBox(QStringLiteral("Jump host (RDP machine) — shared, entered once"));
  auto* jump_form = new QFormLayout(jump);
  jump_form->addRow(QStringLiteral("Host"), jump_host);
  jump_form->addRow(QStringLiteral("User"), jump_user);
  jump_form->addRow(QStringLiteral("Domain"), jump_domain);
  jump_form->addRow(QStringLiteral("Password"), jump_password);

  auto* startup = new QGroupBox(QStringLiteral("Startup"));
  auto* startup_box = new QVBoxLayout(startup);
  startup_box->addWidget(open_docs_first_run);
  startup_box->addWidget(make_shortcut_first_run);

  auto* note = new QLabel(QStringLiteral("Theme & font apply immediately. Open tabs keep their current font until reopened."));
  note->setWordWrap(true);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  // OK and Cancel only close the dialog; nothing is written until the caller calls
  // result_settings.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(appearance);
  layout->addWidget(defaults);
  layout->addWidget(jump);
  layout->addWidget(startup);
  layout->addWidget(note);
  layout->addWidget(buttons);
}

Json SettingsDialog::result_settings() {
  // Runs first on every call, so the vault changes even if the caller never saves the returned
  // map.
  settings::set_jump_password(jump_password->text());
  Json map = Json::object();
  map["theme"] = theme->currentText().toStdString();
  map["term_font_size"] = term_font_size->value();
  // Reads the item data rather than the shown text; for every item this is the family name,
  // including a not-installed one inserted by fill_fonts.
  map["term_font"] = term_font->currentData().toString().toStdString();
  map["term_scrollback"] = term_scrollback->value();
  map["default_baud"] = default_baud->value();
  map["open_docs_first_run"] = open_docs_first_run->isChecked();
  map["make_shortcut_first_run"] = make_shortcut_first_run->isChecked();
  // Host, user and domain lose surrounding whitespace; the password above is stored exactly as
  // typed.
  map["jump_host"] = jump_host->text().trimmed().toStdString();
  map["jump_user"] = jump_user->text().trimmed().toStdString();
  map["jump_domain"] = jump_domain->text().trimmed().toStdString();
  return map;
}

}  // namespace corvane::gui
