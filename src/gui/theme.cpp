/*
 * Builds the application's look from the palettes and constants in the header. stylesheet() picks
 * a palette by theme name and fills the {field} placeholders of one Qt stylesheet template with
 * its colours and the accent colours. It registers the embedded arrow images first. The glyph
 * helpers give a font whose family list ends in emoji and symbol faces, which lets emoji_icon
 * paint one glyph into a small icon and attach_eye put such an icon on a password field as a
 * show/hide toggle. Lookups by theme name or log tag fall back to the dark palette or the last log
 * colour rather than failing.
 */
#include "gui/theme.hpp"

#include <QAction>
#include <QFontInfo>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>

// Resources of a static library are registered by name, outside any namespace.
static void init_theme_resources() {
  // A function-local static runs its initialiser once, even with concurrent callers, so the
  // resource file is registered only on the first call.
  static const bool done = [] {
    Q_INIT_RESOURCE(theme);
    return true;
  }();
  (void)done;
}

namespace corvane::gui {
namespace {

// {role} fields are palette roles; the rest are named colours. Qt draws
// neither CSS border triangles nor outlines, so the arrows are small images
// in the accent text colour and the checked radio's ring is a gradient.
constexpr const char* TEMPLATE = R"QSS(
QWidget { background: {win}; color: {text}; font-size: 9.5pt; }
QDialog { background: {win}; }
QMainWindow::separator { background: {border}; width: 1px; height: 1px; }

QToolBar { background: {ribbon}; border: none; border-bottom: 1px solid {border}; spacing: 3px; padding: 5px; }
QToolButton { background: transparent; color: {text}; border: 1px solid transparent; border-radius: 8px; padding: 5px 12px; }
QToolButton:hover { background: {raised}; border: 1px solid {border}; }
QToolButton:pressed { background: {ACCENT}; color: {ON_ACCENT}; }
QToolButton[role="ok"] { background: {ACCENT}; color: {ON_ACCENT}; border: 1px solid {ACCENT}; border-radius: 8px; padding: 6px 12px; font-weight: 700; }
QToolButton[role="ok"]:hover { background: {ACCENT_2}; border: 1px solid {ACCENT_2}; }
QToolButton[role="ghost"] { background: {raised}; color: {text}; border: 1px solid {border}; border-radius: 8px; padding: 6px 12px; font-weight: 600; }
QToolButton[role="ghost"]:hover { border: 1px solid {ACCENT}; }
QToolButton[role="danger"] { background: {DANGER}; color: white; border: 1px solid {DANGER}; border-radius: 8px; padding: 6px 12px; font-weight: 700; }
QToolButton[role="ok"]:disabled, QToolButton[role="ghost"]:disabled { background: {border}; color: {dim}; border-color: {border}; }
QToolButton::menu-indicator { subcontrol-origin: padding; subcontrol-position: right center; right: 5px; }

QDockWidget { color: {dim}; }
QDockWidget::title { background: {ribbon}; border-bottom: 1px solid {border}; padding: 6px 10px; font-weight: 600; }

QListWidget, QTreeWidget { background: {raised}; border: 1px solid {border}; border-radius: 8px; outline: none; }
QListWidget::item { padding: 5px 8px; border-radius: 6px; }
QListWidget::item:selected { background: {ACCENT}; color: {ON_ACCENT}; }

QTableWidget, QTableView { background: {raised}; alternate-background-color: {panel}; color: {text}; gridline-color: {border}; border: 1px solid {border}; border-radius: 8px; outline: none; }
QTableWidget::item, QTableView::item { padding: 4px 6px; }
QTableWidget::item:selected, QTableView::item:selected { background: {ACCENT}; color: {ON_ACCENT}; }
QHeaderView::section { background: {ribbon}; color: {accent}; border: none; border-right: 1px solid {border}; border-bottom: 1px solid {border}; padding: 6px 8px; font-weight: 700; }
QTableCornerButton::section { background: {ribbon}; border: none; }

QLineEdit, QSpinBox, QComboBox { background: {input}; color: {text}; border: 1px solid {border}; border-radius: 7px; padding: 6px 9px; selection-background-color: {ACCENT}; }
QLineEdit:focus, QSpinBox:focus, QComboBox:focus { border: 1px solid {ACCENT}; }
QLineEdit:disabled, QSpinBox:disabled, QComboBox:disabled { background: {panel}; color: {dim}; }
QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 20px; border: none; }
QComboBox::down-arrow { image: url(:/corvane/theme/arrow-down-{accent_hex}.png); width: 10px; height: 6px; margin-right: 7px; }
QComboBox QAbstractItemView, QListView { background: {raised}; color: {text}; border: 1px solid {border}; selection-background-color: {ACCENT}; selection-color: {ON_ACCENT}; outline: none; }
QComboBox QAbstractItemView::item, QListView::item { min-height: 22px; padding: 2px 6px; }

QSpinBox::up-button, QSpinBox::down-button { subcontrol-origin: border; width: 20px; border: none; background: transparent; }
QSpinBox::up-button { subcontrol-position: top right; }
QSpinBox::down-button { subcontrol-position: bottom right; }
QSpinBox::up-arrow { image: url(:/corvane/theme/arrow-up-{accent_hex}.png); width: 10px; height: 6px; }
QSpinBox::down-arrow { image: url(:/corvane/theme/arrow-down-{accent_hex}.png); width: 10px; height: 6px; }

QLabel { background: transparent; color: {dim}; }

QPushButton { background: {ACCENT}; color: {ON_ACCENT}; border: none; border-radius: 7px; padding: 7px 16px; font-weight: 700; }
QPushButton:hover { background: {ACCENT_2}; }
QPushButton:disabled { background: {border}; color: {dim}; }
QPushButton[role="ok"] { background: {ACCENT_2}; }
QPushButton[role="danger"] { background: {DANGER}; color: white; }
QPushButton[role="ghost"] { background: {raised}; color: {text}; border: 1px solid {border}; font-weight: 600; }
QPushButton[role="ghost"]:hover { border-color: {ACCENT}; background: {sel}; }
QPushButton[role="ghost"]:pressed { background: {ACCENT}; color: {ON_ACCENT}; }

QGroupBox { background: {panel}; border: 1px solid {border}; border-radius: 10px; margin-top: 13px; padding: 10px; font-weight: 600; }
QGroupBox::title { subcontrol-origin: margin; left: 12px; padding: 0px 6px; color: {accent}; }

QTabWidget::pane { border: 1px solid {border}; background: {panel}; border-radius: 6px; }
QTabBar::tab { background: {tab}; color: {dim}; border: 1px solid {border}; border-bottom: none; padding: 7px 16px; border-top-left-radius: 8px; border-top-right-radius: 8px; margin-right: 3px; }
QTabBar::tab:selected { background: {panel}; color: {accent}; font-weight: 700; }
QTabBar::tab:hover { color: {text}; }

QCheckBox, QRadioButton { background: transparent; color: {text}; spacing: 7px; }
QRadioButton { padding-right: 14px; }
QCheckBox::indicator, QRadioButton::indicator { width: 17px; height: 17px; border: 2px solid {dim}; background: {input}; }
QCheckBox::indicator { border-radius: 4px; }
QRadioButton::indicator { border-radius: 9px; }
QCheckBox::indicator:hover, QRadioButton::indicator:hover { border-color: {ACCENT}; }
QCheckBox::indicator:checked { background: {ACCENT}; border-color: {ACCENT}; image: none; }
QRadioButton::indicator:checked { border: 2px solid {ACCENT}; background: qradialgradient(cx: 0.5, cy: 0.5, radius: 0.5, fx: 0.5, fy: 0.5, stop: 0 {ACCENT}, stop: 0.5 {ACCENT}, stop: 0.56 {input}, stop: 1 {input}); }

QStatusBar { background: {ribbon}; color: {dim}; border-top: 1px solid {border}; }

QProgressBar { border: 1px solid {border}; border-radius: 6px; background: {input}; color: {text}; text-align: center; height: 14px; }
QProgressBar::chunk { background: {ACCENT}; border-radius: 5px; }

QScrollBar:vertical { background: {panel}; width: 11px; margin: 0px; }
QScrollBar:horizontal { background: {panel}; height: 11px; margin: 0px; }
QScrollBar::handle { background: {border}; border-radius: 5px; }
QScrollBar::handle:vertical { min-height: 24px; }
QScrollBar::handle:horizontal { min-width: 24px; }
QScrollBar::handle:vertical:hover { background: {ACCENT}; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0px; width: 0px; }

QMenuBar { background: {ribbon}; color: {text}; border-bottom: 1px solid {border}; }
QMenuBar::item { background: transparent; padding: 5px 11px; }
QMenuBar::item:selected { background: {raised}; color: {accent}; border-radius: 5px; }
QMenuBar::item:pressed { background: {ACCENT}; color: {ON_ACCENT}; border-radius: 5px; }
QMenu { background: {raised}; border: 1px solid {border}; }
QMenu::item { padding: 5px 22px 5px 14px; }
QMenu::item:selected { background: {ACCENT}; color: {ON_ACCENT}; }

QToolTip { background: {raised}; color: {text}; border: 1px solid {ACCENT}; padding: 4px 7px; }
)QSS";

}  // namespace

// Compares the name exactly, case included, so "Dark" gives nullptr.
const Palette* find_theme(const QString& name) {
  for (const auto& t : THEMES)
    if (name == QLatin1String(t.name)) return t.palette;
  return nullptr;
}

// Exact, case-sensitive match on the tag; a tag not in the table takes the last entry's colour,
// which is INFO's.
QColor log_color(std::string_view tag) {
  for (const auto& c : LOG_COLORS)
    if (tag == c.tag) return QColor(c.colour);
  return QColor(LOG_COLORS.back().colour);
}

// This choice also decides which arrow image files the stylesheet names, since accent_hex is
// derived from it.
QString accent_text(const QString& theme) {
  return QString::fromLatin1(theme == QLatin1String("light") ? ACCENT_DARK : ACCENT);
}

// An unknown name gets the dark palette for the palette roles, and accent_text still receives the
// original name, so only "light" switches the accent text colour.
QString stylesheet(const QString& theme) {
  const Palette* p = find_theme(theme);
  if (p == nullptr) p = &DARK_PALETTE;
  // Each pair is a literal placeholder and its replacement. {accent} and {accent_hex} do not clash
  // because the closing brace is part of each key. accent_hex drops the leading '#', so an arrow
  // URL becomes arrow-down- followed by the six hex digits.
  const std::pair<const char*, QString> fields[] = {
      {"{win}", p->win},       {"{panel}", p->panel},   {"{raised}", p->raised}, {"{border}", p->border},
      {"{text}", p->text},     {"{dim}", p->dim},       {"{sel}", p->sel},       {"{input}", p->input},
      {"{tab}", p->tab},       {"{ribbon}", p->ribbon}, {"{ACCENT}", ACCENT},    {"{ACCENT_2}", ACCENT_2},
      {"{DANGER}", DANGER},    {"{ON_ACCENT}", ON_ACCENT}, {"{accent}", accent_text(theme)},
      {"{accent_hex}", accent_text(theme).mid(1)},
  };
  // Registered before the text is returned, so the :/corvane/theme/ image URLs in the sheet
  // resolve when Qt applies it.
  init_theme_resources();
  // Trimming removes the newlines next to the raw-string delimiters; one newline is added back at
  // the end.
  QString text = QString::fromLatin1(TEMPLATE).trimmed();
  // Replaces every occurrence of each key in turn; the values are colour strings with no braces,
  // so no replacement creates a new placeholder.
  for (const auto& [key, value] : fields) text.replace(QLatin1String(key), value);
  return text + QLatin1Char('\n');
}

QFont glyph_font(qreal point_size) {
  // setFamilies below replaces the single family given here, so the order of that list decides the
  // fallback.
  QFont font(QStringLiteral("Segoe UI Emoji"));
  // Noto Color Emoji lacks some symbols (the power sign); Symbola has them but
  // is monochrome, so it only serves as the last resort.
  font.setFamilies({QStringLiteral("Segoe UI Emoji"), QStringLiteral("Noto Color Emoji"), QStringLiteral("Symbola")});
  font.setPointSizeF(point_size);
  return font;
}

QFont with_glyph_fallback(const QFont& base) {
  // The base font's size, weight and style are kept; only its family list is extended.
  QFont font(base);
  QStringList families = base.families();
  // A generic name ("Sans Serif") in a family list is not resolved as an
  // alias: name the face it stands for.
  if (families.isEmpty()) families.append(QFontInfo(base).family());
  // The glyph faces go after the base families and are not added twice, so ordinary letters still
  // come from the base face.
  for (const char* f : {"Segoe UI Emoji", "Noto Color Emoji", "Symbola"})
    if (!families.contains(QLatin1String(f))) families.append(QLatin1String(f));
  font.setFamilies(families);
  return font;
}

QIcon emoji_icon(const QString& glyph, std::optional<QColor> colour) {
  // The background is transparent, so the icon sits on any toolbar or field colour.
  QPixmap pixmap(28, 28);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::TextAntialiasing);
  // The pen only colours monochrome glyphs; colour emoji faces draw with their own colours.
  painter.setPen(colour.value_or(QColor(ACCENT)));
  painter.setFont(glyph_font(14));
  painter.drawText(pixmap.rect(), Qt::AlignCenter, glyph);
  // Painting is ended before the pixmap is copied into the icon.
  painter.end();
  return QIcon(pixmap);
}

QAction* attach_eye(QLineEdit* field) {
  // The eye glyph is drawn by emoji_icon in ACCENT; TrailingPosition places it at the end of the
  // text direction.
  QAction* action = field->addAction(emoji_icon(QString::fromUcs4(U"\U0001F441")), QLineEdit::TrailingPosition);
  action->setToolTip(QStringLiteral("Show / hide password"));
  // The field is the connection's context, so the connection is removed when the field is
  // destroyed and the captured pointer is never used after that.
  QObject::connect(action, &QAction::triggered, field, [field] {
    // Normal goes to Password and every other mode, NoEcho included, goes to Normal, so the first
    // click on a Password field reveals the text.
    field->setEchoMode(field->echoMode() == QLineEdit::Normal ? QLineEdit::Password : QLineEdit::Normal);
  });
  return action;
}

}  // namespace corvane::gui
