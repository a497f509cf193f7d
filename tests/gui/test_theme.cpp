// Stylesheet text and how Qt applies it, glyph icons, the password eye.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QGroupBox>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QVBoxLayout>

#include <cstdlib>

#include "gui/theme.hpp"

using namespace corvane::gui;

namespace {

// The handler is a plain function pointer that cannot capture anything, so messages are collected
// in this global, which each test clears first.
QStringList qt_warnings;
void catch_warnings(QtMsgType type, const QMessageLogContext&, const QString& msg) {
  // The offscreen plugin has its own complaints; only the stylesheet's count.
  if (type != QtDebugMsg && type != QtInfoMsg && msg.contains(QLatin1String("style"), Qt::CaseInsensitive))
    qt_warnings.append(msg);
}

// The rule text for one selector (up to its closing brace).
QString rule(const QString& sheet, const QString& selector) {
  // The leading newline lets a selector at the very start of the sheet match too. Requiring " {"
  // after the selector stops "QTabBar::tab" from matching "QTabBar::tab:selected".
  const QString text = QLatin1Char('\n') + sheet;
  const int at = text.indexOf(QLatin1Char('\n') + selector + QLatin1String(" {"));
  if (at < 0) return {};
  // The text starts just after the newline, and its length of brace index minus at includes the
  // closing brace; a missing selector gives an empty string.
  return text.mid(at + 1, text.indexOf(QLatin1Char('}'), at) - at);
}

// Renders the widget into an image and reads one pixel at widget-local coordinates.
QColor pixel(QWidget& w, QPoint at) { return w.grab().toImage().pixelColor(at); }

}  // namespace

// Covers both themes: no template field may be left unfilled, and each rule must carry its palette
// colour. An unknown, empty or omitted theme name gives the dark sheet, and an unknown name gives
// ACCENT as its accent text.
TEST(Theme, StylesheetFillsEveryRuleFromThePalette) {
  struct Case {
    QString name;
    const Palette* palette;
    const char* accent;
  };
  const Case cases[] = {{"dark", &DARK_PALETTE, "#28c2d6"}, {"light", &LIGHT_PALETTE, "#0c7a88"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    const QString sheet = stylesheet(c.name);
    // A brace pair holding only letters, digits and underscores counts as a leftover field; real
    // rule bodies contain spaces and colons.
    EXPECT_FALSE(sheet.contains(QRegularExpression(QStringLiteral("\\{[A-Za-z_0-9]+\\}")))) << "unfilled field";
    EXPECT_EQ(accent_text(c.name), QLatin1String(c.accent));
    EXPECT_TRUE(rule(sheet, "QWidget").contains(QStringLiteral("background: %1; color: %2; font-size: 9.5pt;")
                                                     .arg(c.palette->win, c.palette->text)));
    // The accent text goes to group titles, selected tabs, headers, the menu
    // bar's selection and the combo arrow.
    for (const char* selector :
         {"QGroupBox::title", "QTabBar::tab:selected", "QHeaderView::section", "QMenuBar::item:selected"})
      EXPECT_TRUE(rule(sheet, selector).contains(QLatin1String(c.accent))) << selector << ": " << rule(sheet, selector).toStdString();
    // The combo arrow is an image in the accent text colour.
    const QString arrow = rule(sheet, "QComboBox::down-arrow");
    // The captured path begins with ':', a Qt resource path, which QImage loads directly.
    const auto url = QRegularExpression(QStringLiteral("url\\((:[^)]+)\\)")).match(arrow);
    ASSERT_TRUE(url.hasMatch()) << arrow.toStdString();
    const QImage image(url.captured(1));
    ASSERT_FALSE(image.isNull()) << url.captured(1).toStdString();
    // Row 1 at the horizontal centre must be drawn in the theme's accent text colour.
    EXPECT_EQ(image.pixelColor(image.width() / 2, 1), QColor(QLatin1String(c.accent)));
    EXPECT_TRUE(rule(sheet, "QToolBar").contains(QStringLiteral("background: %1;").arg(c.palette->ribbon)));
    EXPECT_TRUE(rule(sheet, "QPushButton[role=\"ghost\"]:hover").contains(c.palette->sel));
    EXPECT_TRUE(rule(sheet, "QLineEdit, QSpinBox, QComboBox").contains(c.palette->input));
    EXPECT_TRUE(rule(sheet, "QTabBar::tab").contains(c.palette->tab));
  }
  EXPECT_EQ(stylesheet(QStringLiteral("solarized")), stylesheet(QStringLiteral("dark")));
  EXPECT_EQ(stylesheet(QString()), stylesheet(QStringLiteral("dark")));
  EXPECT_EQ(stylesheet(), stylesheet(QStringLiteral("dark")));
  EXPECT_EQ(accent_text(QStringLiteral("solarized")), QLatin1String(ACCENT));
  EXPECT_NE(stylesheet(QStringLiteral("light")), stylesheet(QStringLiteral("dark")));
}

// Applies the dark sheet to the whole application and samples pixels of a plain, a danger and a
// ghost button, a group box and the dialog. Applying the light sheet must then repaint the same
// open widgets, and the stylesheet must produce no warnings.
TEST(Theme, QtParsesItAndReapplyingRestylesOpenWidgets) {
  qt_warnings.clear();
  auto previous = qInstallMessageHandler(catch_warnings);
  qApp->setStyleSheet(stylesheet(QStringLiteral("dark")));

  QDialog dialog;
  auto* layout = new QVBoxLayout(&dialog);
  auto* plain = new QPushButton(QStringLiteral("OK"));
  auto* danger = new QPushButton(QStringLiteral("Delete"));
  danger->setProperty("role", QStringLiteral("danger"));
  auto* ghost = new QPushButton(QStringLiteral("Cancel"));
  ghost->setProperty("role", QStringLiteral("ghost"));
  auto* group = new QGroupBox(QStringLiteral("Group"));
  group->setMinimumSize(120, 60);
  // Casting to QWidget* gives the initializer list a single element type.
  for (QWidget* w : {static_cast<QWidget*>(plain), static_cast<QWidget*>(danger), static_cast<QWidget*>(ghost),
                     static_cast<QWidget*>(group)})
    layout->addWidget(w);
  dialog.resize(300, 300);
  dialog.show();
  // Processing events lets the shown dialog lay out and style its children before any pixel is
  // grabbed.
  QApplication::processEvents();

  // Sampling three pixels below the top edge, at the centre, stays inside each button's own fill.
  auto top_middle = [](QWidget* w) { return QPoint(w->width() / 2, 3); };
  EXPECT_EQ(pixel(*plain, top_middle(plain)), QColor(ACCENT));
  EXPECT_EQ(pixel(*danger, top_middle(danger)), QColor(DANGER));
  EXPECT_EQ(pixel(*ghost, top_middle(ghost)), QColor(DARK_PALETTE.raised));
  // The group box is sampled 6 pixels above its bottom edge, inside its body and below its title.
  EXPECT_EQ(pixel(*group, QPoint(group->width() / 2, group->height() - 6)), QColor(DARK_PALETTE.panel));
  EXPECT_EQ(pixel(dialog, QPoint(1, 1)), QColor(DARK_PALETTE.win));

  // The same open dialog takes the light theme at once.
  qApp->setStyleSheet(stylesheet(QStringLiteral("light")));
  QApplication::processEvents();
  EXPECT_EQ(pixel(dialog, QPoint(1, 1)), QColor(LIGHT_PALETTE.win));
  EXPECT_EQ(pixel(*ghost, top_middle(ghost)), QColor(LIGHT_PALETTE.raised));
  EXPECT_EQ(pixel(*group, QPoint(group->width() / 2, group->height() - 6)), QColor(LIGHT_PALETTE.panel));

  // Clearing the application sheet first means later tests start unstyled; the earlier handler is
  // restored before the warning check.
  qApp->setStyleSheet(QString());
  qInstallMessageHandler(previous);
  EXPECT_TRUE(qt_warnings.isEmpty()) << qt_warnings.join(QLatin1Char('\n')).toStdString();
}

namespace {

struct Ink {
  int inked = 0;     // pixels at least half covered
  int far_off = 0;   // of those, how many differ from the expected colour
  // Holds the distinct fully opaque colours, which separate a multi-coloured emoji from a glyph
  // painted in one tint.
  QSet<QRgb> opaque_colours;
};

// Antialiased strokes of thin glyphs are rarely fully opaque: judge the
// colour on every pixel that is at least half covered.
Ink ink_of(const QIcon& icon, const QColor& expected = QColor()) {
  Ink ink;
  // Format_ARGB32 is not premultiplied, so half-covered pixels keep their real colour instead of
  // one scaled down by alpha.
  const QImage image = icon.pixmap(28, 28).toImage().convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // Opaque colours are gathered before the half-coverage cut, from every pixel.
      if (c.alpha() == 255) ink.opaque_colours.insert(c.rgb());
      if (c.alpha() < 128) continue;
      ++ink.inked;
      // Each channel may differ by up to 3; with the default, invalid QColor only coverage is
      // counted.
      if (expected.isValid() && (std::abs(c.red() - expected.red()) > 3 || std::abs(c.green() - expected.green()) > 3 ||
                                 std::abs(c.blue() - expected.blue()) > 3))
        ++ink.far_off;
    }
  return ink;
}

}  // namespace

// More than 15 half-covered pixels shows the glyph was drawn. Each of them must be within 3 per
// channel of ACCENT by default, and of the given red when that tint is passed.
TEST(Theme, MonochromeGlyphIconsTakeTheTint) {
  // The power sign of Exit and the scroll arrow: neither is a colour emoji.
  for (const char32_t glyph : {U'\u23FB', U'\u2913'}) {
    const QString text = QString::fromUcs4(&glyph, 1);
    SCOPED_TRACE(text.toStdString());
    const Ink accent = ink_of(emoji_icon(text), QColor(ACCENT));
    ASSERT_GT(accent.inked, 15) << "the glyph drew nothing: is fonts-symbola installed?";
    EXPECT_EQ(accent.far_off, 0);
    const QColor red(QStringLiteral("#f06e60"));
    const Ink tinted = ink_of(emoji_icon(text, red), red);
    EXPECT_GT(tinted.inked, 15);
    EXPECT_EQ(tinted.far_off, 0);
  }
}

// More than 60 inked pixels and more than 4 distinct opaque colours show a real colour-emoji
// rendering rather than a single tint.
TEST(Theme, ColourEmojiIconsKeepTheirOwnColours) {
  for (const char32_t glyph : {U'\U0001F5A5', U'\U0001F4C1', U'\U0001F441'}) {
    const QString text = QString::fromUcs4(&glyph, 1);
    SCOPED_TRACE(text.toStdString());
    const Ink ink = ink_of(emoji_icon(text));
    ASSERT_GT(ink.inked, 60) << "the glyph drew nothing: is fonts-noto-color-emoji installed?";
    EXPECT_GT(ink.opaque_colours.size(), 4) << "drawn in one colour, not from the colour-emoji font";
  }
}

// The eye action is attached to the field with a tooltip and an icon. Triggering switches between
// Password and Normal, and from NoEcho, as from Password, it switches to Normal.
TEST(Theme, EyeShowsThenHidesThePassword) {
  QLineEdit field;
  field.setEchoMode(QLineEdit::Password);
  QAction* eye = attach_eye(&field);
  ASSERT_NE(eye, nullptr);
  EXPECT_TRUE(field.actions().contains(eye));
  EXPECT_EQ(eye->toolTip(), QStringLiteral("Show / hide password"));
  EXPECT_FALSE(eye->icon().isNull());
  eye->trigger();
  EXPECT_EQ(field.echoMode(), QLineEdit::Normal);
  eye->trigger();
  EXPECT_EQ(field.echoMode(), QLineEdit::Password);
  field.setEchoMode(QLineEdit::NoEcho);
  eye->trigger();
  EXPECT_EQ(field.echoMode(), QLineEdit::Normal);
}
