// Photographs the desktop pieces for scripts/screenshots.sh, in both themes:
// the settings dialog, the log panel holding every tag, and a sampler of the
// styled widgets with the ribbon's glyph icons.
//
//   corvane_gui_screenshots OUT_DIR      (DISPLAY set, HOME a scratch folder)

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

#include "gui/log_panel.hpp"
#include "gui/settings.hpp"
#include "gui/settings_dialog.hpp"
#include "gui/theme.hpp"

using namespace corvane::gui;

namespace {

// Shows the widget and waits up to five seconds for it to be exposed; a timeout only prints a
// warning, and the shot is taken anyway. Returns whether the PNG was written, and hides the widget
// afterwards so each widget is shot alone.
bool shoot(QWidget& w, const QString& path) {
  w.show();
  w.raise();
  if (!QTest::qWaitForWindowExposed(&w, 5000)) std::fprintf(stderr, "window not exposed: %s\n", qPrintable(path));
  QTest::qWait(300);  // let the colour-emoji glyphs and the style settle
  // The screen grab captures what the display shows. When it comes back null or under 10 pixels
  // wide, QWidget::grab renders the widget itself instead.
  QPixmap shot = w.screen()->grabWindow(w.winId());
  if (shot.isNull() || shot.width() < 10) shot = w.grab();
  // The image format follows the path's extension, and every caller passes a .png path.
  const bool ok = shot.save(path);
  std::printf("%s %s (%dx%d)\n", ok ? "wrote" : "FAILED", qPrintable(path), shot.width(), shot.height());
  w.hide();
  return ok;
}

// Writes one line for each tag the panel colours, plus cases the colour rule must handle: a bare
// ERROR at the start, a DEBUG tag with no colour of its own, and non-Latin text and an emoji that
// need font fallback.
void fill_log(LogPanel& panel) {
  panel.append(QStringLiteral("[i] Corvane ready — create or open a session"));
  panel.append(QStringLiteral("[OK] Saved session 'Prüfstand 北京 🚀'"));
  panel.append(QStringLiteral("[INFO] corvane.10.0.0.5: Connected to 10.0.0.5:22 as root"));
  panel.append(QStringLiteral("[WARNING] Host key of 10.0.0.9 is not known; accepted (policy auto)"));
  panel.append(QStringLiteral("[stderr] make: *** No rule to make target 'flash'.  Stop."));
  panel.append(QStringLiteral("[ERROR] send: Broken pipe"));
  panel.append(QStringLiteral("ERROR without brackets at the start"));
  // The embedded newlines make this single append span three lines. The log panel tests show that
  // all three take the ERROR colour.
  panel.append(QStringLiteral("[ERROR] Unexpected error:\nRuntimeError: boom\n  at main_window.cpp:120"));
  panel.append(QStringLiteral("[DEBUG] a handler level that has no colour of its own"));
  panel.append(QStringLiteral("[OK] Log saved to /home/user/session.log"));
}

// Builds an unparented main window with menus, a glyph-icon ribbon, a session list, buttons in
// each style role, and a tab page of common inputs. The caller owns the window and must delete it.
QWidget* sampler() {
  auto* window = new QMainWindow;
  window->setWindowTitle(QStringLiteral("Corvane — theme sampler"));
  auto* file = window->menuBar()->addMenu(QStringLiteral("&File"));
  file->addAction(emoji_icon(QString::fromUcs4(U"\U0001F5A5")), QStringLiteral("New session…"));
  window->menuBar()->addMenu(QStringLiteral("&Edit"));
  window->menuBar()->addMenu(QStringLiteral("&View"));

  auto* ribbon = new QToolBar(QStringLiteral("Ribbon"));
  ribbon->setMovable(false);
  ribbon->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  // Icons are 26 by 26 pixels with the label underneath, so the glyphs are large enough to judge
  // in the picture.
  ribbon->setIconSize(QSize(26, 26));
  // Each pair is a code point string and a label; the loop below turns it into an emoji_icon
  // action on the ribbon.
  const std::pair<const char32_t*, const char*> actions[] = {
      {U"\U0001F5A5", "Session"}, {U"\U0001F4C1", "SFTP"},     {U"\U0001F4DC", "Logs"},
      {U"\U0001F532", "Split"},   {U"\u270F", "Edit"},         {U"\U0001F5D1", "Delete"},
      {U"\U0001F9FE", "Log dock"}, {U"\U0001F5A7", "SSH server"}, {U"\u2B06", "Check updates"},
      {U"\u2699", "Settings"},    {U"\u2753", "Help"},         {U"\u2913", "Scroll"}};
  for (const auto& [glyph, label] : actions) ribbon->addAction(emoji_icon(QString::fromUcs4(glyph)), QString::fromUtf8(label));
  // The expanding spacer takes up the free width, which pushes Exit to the right end of the
  // ribbon. Its transparent background lets the toolbar's own colour show through.
  auto* spacer = new QWidget;
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  spacer->setStyleSheet(QStringLiteral("background: transparent;"));
  ribbon->addWidget(spacer);
  // Exit gets a tinted icon, and its tool button gets red bold text. widgetForAction can return
  // null, so the style is only set when a button exists.
  QAction* exit = ribbon->addAction(emoji_icon(QString::fromUcs4(U"\u23FB"), QColor(QStringLiteral("#f06e60"))),
                                    QStringLiteral("Exit"));
  if (auto* b = ribbon->widgetForAction(exit)) b->setStyleSheet(QStringLiteral("color:#f06e60; font-weight:700;"));
  window->addToolBar(ribbon);

  auto* centre = new QWidget;
  auto* grid = new QHBoxLayout(centre);
  auto* left = new QVBoxLayout;
  auto* list = new QListWidget;
  list->addItems({QString::fromUcs4(U"\U0001F5A5") + QStringLiteral("  lab   ·  ssh"),
                  QString::fromUcs4(U"\U0001F4E1") + QStringLiteral("  rig   ·  serial/ssh"),
                  QString::fromUcs4(U"\U0001F50C") + QStringLiteral("  bench   ·  serial")});
  // Row 1 is selected so the selection colour appears in the shot.
  list->setCurrentRow(1);
  list->setFont(with_glyph_fallback(list->font()));
  left->addWidget(list);
  auto* ok = new QPushButton(QStringLiteral("➕  New session"));
  // The role property carries the ok, ghost and danger styles. Plain and Disabled show the
  // unstyled look and the disabled look.
  ok->setProperty("role", QStringLiteral("ok"));
  auto* ghost = new QPushButton(QStringLiteral("Show / hide log"));
  ghost->setProperty("role", QStringLiteral("ghost"));
  auto* danger = new QPushButton(QStringLiteral("Delete"));
  danger->setProperty("role", QStringLiteral("danger"));
  auto* plain = new QPushButton(QStringLiteral("Plain"));
  auto* disabled = new QPushButton(QStringLiteral("Disabled"));
  disabled->setEnabled(false);
  for (auto* b : {ok, ghost, danger, plain, disabled}) left->addWidget(b);
  grid->addLayout(left, 1);

  auto* tabs = new QTabWidget;
  auto* page = new QWidget;
  auto* form = new QVBoxLayout(page);
  auto* group = new QGroupBox(QStringLiteral("Connection type"));
  auto* group_box = new QHBoxLayout(group);
  auto* ssh = new QRadioButton(QStringLiteral("SSH"));
  ssh->setChecked(true);
  group_box->addWidget(ssh);
  group_box->addWidget(new QRadioButton(QStringLiteral("Serial")));
  auto* check = new QCheckBox(QStringLiteral("Ignore host key (lab / embedded)"));
  check->setChecked(true);
  group_box->addWidget(check);
  group_box->addWidget(new QCheckBox(QStringLiteral("Legacy algorithms")));
  form->addWidget(group);
  auto* edit = new QLineEdit(QStringLiteral("192.168.1.50"));
  form->addWidget(edit);
  auto* password = new QLineEdit(QStringLiteral("secret"));
  password->setEchoMode(QLineEdit::Password);
  attach_eye(password);
  form->addWidget(password);
  auto* combo = new QComboBox;
  combo->addItems({QStringLiteral("115200"), QStringLiteral("9600")});
  form->addWidget(combo);
  // Alternating row colours and the selected row 1 together show both row shades and the selection
  // in one table.
  auto* table = new QTableWidget(4, 3);
  table->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size"), QStringLiteral("Modified")});
  table->setAlternatingRowColors(true);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 3; ++c) table->setItem(r, c, new QTableWidgetItem(QStringLiteral("cell %1.%2").arg(r).arg(c)));
  table->selectRow(1);
  form->addWidget(table);
  auto* progress = new QProgressBar;
  // A value of 62 gives a partly filled bar, so both the filled and the empty colour are visible.
  progress->setValue(62);
  form->addWidget(progress);
  tabs->addTab(page, QStringLiteral("lab"));
  tabs->addTab(new QWidget, QStringLiteral("rig"));
  tabs->addTab(new QWidget, QStringLiteral("SFTP"));
  grid->addWidget(tabs, 3);
  window->setCentralWidget(centre);
  window->statusBar()->showMessage(QStringLiteral("Corvane ready — create or open a session"));
  window->resize(1200, 620);
  return window;
}

}  // namespace

// Exits with 2 when OUT_DIR is missing, 1 when any shot failed, and 0 otherwise.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  // mkpath also creates missing parent folders. Its result is not checked, so a folder that cannot
  // be made shows up as FAILED saves.
  QDir().mkpath(out);


  int failures = 0;
  // The stylesheet is applied to the whole application before the widgets of this pass are built,
  // so every shot in the pass uses this theme. Each theme writes three files, six in all.
  for (const QString theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
    app.setStyleSheet(stylesheet(theme));
    // Values worth seeing in the dialog; HOME is the script's scratch folder.
    settings::save(Json{{"theme", theme.toStdString()}, {"jump_host", "rdp.lab"}, {"jump_user", "Jürgen"},
                        {"jump_domain", "CORP"}});
    {
      // The dialog is built after settings::save, so it shows the values just written. The block
      // scope destroys it before the next widget.
      SettingsDialog dialog;
      dialog.jump_password->setText(QStringLiteral("not-a-real-password"));
      // Each false result from shoot adds one to failures, for example settings-dark.png.
      failures += !shoot(dialog, QStringLiteral("%1/settings-%2.png").arg(out, theme));
    }
    {
      LogPanel panel;
      fill_log(panel);
      panel.resize(900, 380);
      failures += !shoot(panel, QStringLiteral("%1/log-%2.png").arg(out, theme));
    }
    {
      // sampler hands over ownership of the window, so it is deleted right after the shot.
      QWidget* window = sampler();
      failures += !shoot(*window, QStringLiteral("%1/theme-%2.png").arg(out, theme));
      delete window;
    }
  }
  return failures == 0 ? 0 : 1;
}
