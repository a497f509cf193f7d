// The terminal widget offscreen: painting, feeding and pulling, keys, wheel,
// resize, selection, paste, the capture file and saving all output.
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

#include <sys/stat.h>

#include "corvane/terminal/screen.hpp"
#include "corvane/terminal/vt100_terminal.hpp"
#include "test_main.hpp"

using corvane::Vt100Terminal;

namespace {

// Collects every chunk the terminal hands to its send function, so a test can compare all bytes
// sent so far as one array. The lambda captures this, so a Sent must outlive any terminal built
// with its fn().
struct Sent {
  QByteArray bytes;
  Vt100Terminal::SendFn fn() {
    return [this](const QByteArray& b) { bytes += b; };
  }
};

// Folder where the tests expect each terminal's capture file. It is rebuilt from the home
// directory on every call.
QString captures() { return QDir::homePath() + "/.corvane/captures"; }

// Backdates an existing file's modification time by age_s seconds. The file has to be open for
// setFileTime, hence ReadWrite. A failing QVERIFY returns only from this helper, not from the
// calling test.
void set_mtime(const QString& path, qint64 age_s) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::ReadWrite));
  QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-age_s), QFileDevice::FileModificationTime));
}

// Samples the centre pixel of cell (row, col), so glyph edges and neighbouring cells don't affect
// the result. For example, with a cell width of 8, column 2 gives x = 16 + 4 = 20.
QColor pixel_at_cell(Vt100Terminal& t, const QImage& img, int row, int col) {
  return img.pixelColor(col * t.cell_width() + t.cell_width() / 2, row * t.cell_height() + t.cell_height() / 2);
}

// Sends a vertical wheel event with angle delta dy at (5, 5). In Qt a positive delta means
// scrolling up, and 120 is one standard notch.
void wheel(QWidget& w, int dy) {
  QWheelEvent e(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, dy), Qt::NoButton, Qt::NoModifier,
                Qt::NoScrollPhase, false);
  QApplication::sendEvent(&w, &e);
}

// Left is always the button that changed, and buttons is the held state after the event. That is
// why releases pass Qt::NoButton.
void mouse(QWidget& w, QEvent::Type type, QPoint pos, Qt::MouseButtons buttons) {
  QMouseEvent e(type, pos, w.mapToGlobal(pos), Qt::LeftButton, buttons, Qt::NoModifier);
  QApplication::sendEvent(&w, &e);
}

QByteArray many_lines(int n) {
  QByteArray out;
  for (int i = 0; i < n; ++i) out += "line " + QByteArray::number(i) + "\r\n";
  return out;
}

// Records the rectangles of the paint events a widget receives.
struct PaintLog : QObject {
  QVector<QRect> rects;
  // Returns false so the paint event still reaches the widget and it draws normally.
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) rects << static_cast<QPaintEvent*>(e)->rect();
    return false;
  }
};

}  // namespace

class WidgetTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs after every test function and resets the settings reader. Without this, a reader
  // installed by one test would carry over into the next terminals.
  void cleanup() { Vt100Terminal::set_settings_reader({}); }

  void scrollback_setting_data();
  void scrollback_setting();
  void settings_reach_the_screen_and_font();
  void paints_the_colour_rules();
  void colour_lookup();
  void utf8_split_across_two_pulls();
  void pull_is_bounded_and_repaints_once_per_tick();
  void repaints_only_changed_rows_unless_scrolled();
  void grid_is_clamped_and_resized_reports_changes_only();
  void key_table_follows_cursor_mode();
  void ctrl_shift_c_copies_and_sends_nothing();
  void without_send_function_keys_do_nothing();
  void key_while_scrolled_back_returns_to_live_tail_first();
  void tab_reaches_the_terminal();
  void wheel_steps_data();
  void wheel_steps();
  void bracketed_paste_data();
  void bracketed_paste();
  void mouse_selection_and_word_double_click();
  void answers_reach_the_send_function();
  void context_menu_items();
  void capture_is_private_and_raw();
  void capture_sweep_removes_only_old_term_files();
  void full_text_and_save_after_clear();
  void streamed_save_matches_full_text_across_chunks();
  void save_falls_back_to_screen_without_capture();
  void save_cancelled_writes_nothing();
};

// The rows pin the clamping. Values below 2000 rise to 2000 and values above 50000 fall to 50000.
// Unset, zero, empty and non-numeric values take the 10000 default. Trimmed numeric text is
// parsed, and fractions are truncated. A negative value clamps up to 2000, while zero counts as
// unset.
void WidgetTest::scrollback_setting_data() {
  QTest::addColumn<QVariant>("value");
  QTest::addColumn<int>("lines");
  QTest::newRow("unset") << QVariant() << 10000;
  QTest::newRow("100 → 2000") << QVariant(100) << 2000;
  QTest::newRow("999999 → 50000") << QVariant(999999) << 50000;
  QTest::newRow("negative → 2000") << QVariant(-5) << 2000;
  QTest::newRow("zero → default") << QVariant(0) << 10000;
  QTest::newRow("empty text → default") << QVariant(QString()) << 10000;
  QTest::newRow("not a number") << QVariant(QStringLiteral("lots")) << 10000;
  QTest::newRow("number as text") << QVariant(QStringLiteral(" 3000 ")) << 3000;
  QTest::newRow("fraction truncated") << QVariant(4321.9) << 4321;
}

void WidgetTest::scrollback_setting() {
  QFETCH(QVariant, value);
  // QTEST compares the result with the "lines" column of the current data row.
  QTEST(Vt100Terminal::scrollback_from_setting(value), "lines");
}

void WidgetTest::settings_reach_the_screen_and_font() {
  // Answers only the three terminal keys; any other key reads as unset.
  Vt100Terminal::set_settings_reader([](const QString& key) -> QVariant {
    if (key == "term_scrollback") return 100;
    if (key == "term_font") return QStringLiteral("DejaVu Sans Mono");
    if (key == "term_font_size") return 14;
    return {};
  });
  {
    Vt100Terminal t;
    // The configured 100 clamps up to 2000, as in the scrollback_setting rows.
    QCOMPARE(t.screen().history_capacity(), 2000);
    QCOMPARE(t.terminal_font().pointSize(), 14);
    QCOMPARE(t.terminal_font().family(), QStringLiteral("DejaVu Sans Mono"));
    // With these settings a default-constructed terminal has a 120 × 34 grid.
    QCOMPARE(t.cols(), 120);
    QCOMPARE(t.rows(), 34);
  }
  // A reader that throws must not stop construction. Every value falls back to its default: 10000
  // lines of history, 10 pt Consolas and a black background.
  Vt100Terminal::set_settings_reader([](const QString&) -> QVariant { throw std::runtime_error("broken"); });
  Vt100Terminal t;
  QCOMPARE(t.screen().history_capacity(), 10000);
  QCOMPARE(t.terminal_font().pointSize(), 10);
  QCOMPARE(t.terminal_font().family(), QStringLiteral("Consolas"));
  QCOMPARE(t.styleSheet(), QStringLiteral("background:#000000;"));
}

void WidgetTest::paints_the_colour_rules() {
  // The widget is sized to exactly 40 × 5 cells, so pixel_at_cell lands inside the intended cells.
  Vt100Terminal t(nullptr, 40, 5);
  t.resize(40 * t.cell_width(), 5 * t.cell_height());
  // A full block fills its cell, so the centre pixel shows the foreground colour. Each feed writes
  // one mark and one space, which places the marks at columns 0, 2, …, 18 as the comments number
  // them.
  const QString block = QString::fromUtf8("█");
  t.feed(QString("\x1b[1m%1\x1b[0m ").arg(block));           // 0: bold default → white
  t.feed(QString("\x1b[7m \x1b[0m "));                        // 2: reverse blank → filled #cfd8e3
  t.feed(QString("\x1b[7m%1\x1b[0m ").arg(block));            // 4: reverse glyph → drawn #000000
  t.feed(QString("\x1b[40m \x1b[0m "));                       // 6: explicit black background
  t.feed(QString("  "));                                      // 8: default background
  t.feed(QString("\x1b[1;31m%1\x1b[0m ").arg(block));         // 10: bold red → bright
  t.feed(QString("\x1b[1;38;2;10;200;30m%1\x1b[0m ").arg(block));  // 12: true colour unchanged by bold
  t.feed(QString("\x1b[31m%1\x1b[0m ").arg(block));           // 14: red
  t.feed(QString("\x1b[1;44m \x1b[0m "));          // 16: background never brightened
  t.feed(QString("\x1b[33m%1\x1b[0m ").arg(block));           // 18: brown
  // CUP coordinates are 1-based, so this puts the cursor on blank row 1, away from the coloured
  // row.
  t.feed(QString("\x1b[2;1H"));                               // cursor at row 1, col 0
  // Feeding only marks the terminal dirty. _tick brings the widget up to date before the grab.
  t._tick();
  const QImage img = t.grab().toImage();
  QCOMPARE(pixel_at_cell(t, img, 0, 0), QColor("#ffffff"));
  QCOMPARE(pixel_at_cell(t, img, 0, 2), QColor("#cfd8e3"));
  QCOMPARE(pixel_at_cell(t, img, 0, 4), QColor("#000000"));
  QCOMPARE(pixel_at_cell(t, img, 0, 6), QColor("#1c1c1c"));
  QCOMPARE(pixel_at_cell(t, img, 0, 8), QColor("#000000"));
  QCOMPARE(pixel_at_cell(t, img, 0, 10), QColor("#ff7a6e"));
  QCOMPARE(pixel_at_cell(t, img, 0, 12), QColor("#0ac81e"));
  QCOMPARE(pixel_at_cell(t, img, 0, 14), QColor("#e25c52"));
  QCOMPARE(pixel_at_cell(t, img, 0, 16), QColor("#4f9bea"));
  QCOMPARE(pixel_at_cell(t, img, 0, 18), QColor("#d4b86a"));
  // The block cursor: #8fe39a at alpha 150 over the black background.
  const QColor cur = pixel_at_cell(t, img, 1, 0);
  // The expected cursor colour is each channel scaled by 150/255 over black. For example, 0x8f =
  // 143 gives 143 × 150 / 255 = 84. The tolerance of 2 absorbs rounding in the blend.
  QVERIFY2(qAbs(cur.red() - 0x8f * 150 / 255) <= 2 && qAbs(cur.green() - 0xe3 * 150 / 255) <= 2 &&
               qAbs(cur.blue() - 0x9a * 150 / 255) <= 2,
           qPrintable(cur.name()));
  // ESC[?25l is the standard hide-cursor sequence.
  t.feed("\x1b[?25l");  // hidden cursor: nothing drawn
  t._tick();
  QCOMPARE(pixel_at_cell(t, t.grab().toImage(), 1, 0), QColor("#000000"));
}

void WidgetTest::colour_lookup() {
  // With the flag set, named colours take their bright form, and "default" becomes white.
  // Six-digit hex strings pass through unchanged. An unknown name such as "brightred" falls back
  // to the default foreground.
  QCOMPARE(Vt100Terminal::_color("default", true), QColor("#ffffff"));
  QCOMPARE(Vt100Terminal::_color("default", false), QColor("#cfd8e3"));
  QCOMPARE(Vt100Terminal::_color("yellow", false), QColor("#d4b86a"));
  QCOMPARE(Vt100Terminal::_color("brown", true), QColor("#ffd479"));
  QCOMPARE(Vt100Terminal::_color("black", true), QColor("#5c6370"));
  QCOMPARE(Vt100Terminal::_color("12ab3f", true), QColor("#12ab3f"));
  QCOMPARE(Vt100Terminal::_color("brightred", false), QColor("#cfd8e3"));
}

void WidgetTest::utf8_split_across_two_pulls() {
  Vt100Terminal t;
  // "a€" is four bytes. The first pull gets "a" plus the first byte of €, and the second pull gets
  // the remaining two. The decoder must keep the partial sequence between ticks.
  const QByteArray euro = QString::fromUtf8("a€").toUtf8();  // 61 e2 82 ac
  QList<QByteArray> pulls{euro.left(2), euro.mid(2)};
  // Once both pieces are taken, the source returns an empty array.
  t.set_source([&](qint64) { return pulls.isEmpty() ? QByteArray() : pulls.takeFirst(); });
  t._tick();
  t._tick();
  // € lands whole in column 1 and column 2 stays empty. A split decoded as separate bytes would
  // instead fill more cells.
  QCOMPARE(t.screen().cell(0, 1).text(), QString::fromUtf8("€"));
  QCOMPARE(t.screen().cell(0, 2).text(), QString());
}

void WidgetTest::pull_is_bounded_and_repaints_once_per_tick() {
  Vt100Terminal t;
  t.resize(400, 300);
  t.show();
  QVERIFY(QTest::qWaitForWindowExposed(&t));
  // The lines run from 8 to 12 bytes each, so 40000 of them come to well over the 262144-byte
  // limit of one pull.
  QByteArray pending = many_lines(40000);  // > 256 KiB
  QList<qint64> asked;
  // Records each requested maximum and hands back at most that many bytes from the front of
  // pending.
  t.set_source([&](qint64 max) {
    asked << max;
    QByteArray chunk = pending.left(int(max));
    pending.remove(0, chunk.size());
    return chunk;
  });
  PaintLog log;
  t.installEventFilter(&log);
  t._tick();
  // The first pull asks for 262144 bytes, so one tick never drains a large backlog.
  QCOMPARE(asked.value(0), qint64(262144));
  QVERIFY(!pending.isEmpty());  // the rest waits for the next ticks
  // The tick has consumed the dirty state; the repaint it requested arrives as a single paint
  // event.
  QVERIFY(!t.dirty());
  QCoreApplication::processEvents();
  QCOMPARE(log.rects.size(), 1);
  t.feed("x");
  t.feed("y");
  // feed only sets dirty. Nothing is painted until the next tick.
  QVERIFY(t.dirty());
  t._tick();
  QCoreApplication::processEvents();
  // Both feeds are folded into a single paint by that tick.
  QCOMPARE(log.rects.size(), 2);  // two feeds, one repaint
}

void WidgetTest::repaints_only_changed_rows_unless_scrolled() {
  Vt100Terminal t(nullptr, 80, 24);
  t.resize(80 * t.cell_width(), 24 * t.cell_height());
  t.show();
  QVERIFY(QTest::qWaitForWindowExposed(&t));
  // Moves to row 10 (index 9). The tick and event processing run before the log is installed, so
  // earlier paints are not counted.
  t.feed("\x1b[10;1H");
  t._tick();
  QCoreApplication::processEvents();
  PaintLog log;
  t.installEventFilter(&log);
  t.feed("typing");
  t._tick();
  QCoreApplication::processEvents();
  QCOMPARE(log.rects.size(), 1);
  // Only row 9's strip is repainted: top = 9 × cell_height, one cell tall.
  QCOMPARE(log.rects[0].top(), 9 * t.cell_height());
  QCOMPARE(log.rects[0].height(), t.cell_height());
  log.rects.clear();
  // CRLF on the last row scrolls every line up. Every row changes, so the whole widget rect is
  // repainted at once.
  t.feed("\x1b[24;1H\r\n");  // scrolls the whole screen
  t._tick();
  QCoreApplication::processEvents();
  QCOMPARE(log.rects.size(), 1);
  QCOMPARE(log.rects[0], t.rect());
  // What the partial repaints drew equals a full repaint.
  t.feed("\x1b[3;5H\x1b[41mred\x1b[0m");
  t._tick();
  QCoreApplication::processEvents();
  // Renders the widget after the partial update and compares it pixel for pixel with a grab taken
  // after a forced full repaint. Both images are converted to RGB32 so their formats agree.
  QImage incremental(t.size(), QImage::Format_RGB32);
  t.render(&incremental, QPoint(), QRegion(), QWidget::DrawChildren);
  t.repaint();
  QCOMPARE(t.grab().toImage().convertToFormat(QImage::Format_RGB32), incremental);
}

void WidgetTest::grid_is_clamped_and_resized_reports_changes_only() {
  Vt100Terminal t;
  QSignalSpy spy(&t, &Vt100Terminal::resized);
  // The extra 5 px is less than one cell, so the grid stays at the constructor's 120 × 34 and no
  // resized signal is emitted.
  t.resize(120 * t.cell_width() + 5, 34 * t.cell_height());  // the constructor's grid: no signal
  t.show();
  QVERIFY(QTest::qWaitForWindowExposed(&t));
  QCOMPARE(spy.size(), 0);
  t.resize(100 * t.cell_width() + 3, 30 * t.cell_height() + 2);
  // QTRY waits until the resize has been processed. The leftover 3 and 2 px are dropped, so 100 ×
  // 30 is reported.
  QTRY_COMPARE(spy.size(), 1);
  QCOMPARE(spy.last(), (QList<QVariant>{100, 30}));
  QCOMPARE(t.screen().cols(), 100);
  // A request for 5 × 2 cells is clamped up to the minimum grid of 20 × 5.
  t.resize(5 * t.cell_width(), 2 * t.cell_height());
  QTRY_COMPARE(spy.size(), 2);
  QCOMPARE(spy.last(), (QList<QVariant>{20, 5}));
  QCOMPARE(t.screen().rows(), 5);
  t.resize(3 * t.cell_width(), 1 * t.cell_height());  // still clamped to 20 × 5: no signal
  QCoreApplication::processEvents();
  QCOMPARE(spy.size(), 2);
}

void WidgetTest::key_table_follows_cursor_mode() {
  Sent sent;
  // In normal cursor mode, Up sends ESC[A and Home sends ESC[H.
  Vt100Terminal t(sent.fn());
  QTest::keyClick(&t, Qt::Key_Up);
  QTest::keyClick(&t, Qt::Key_Home);
  QCOMPARE(sent.bytes, QByteArray("\x1b[A\x1b[H"));
  sent.bytes.clear();
  // With DECCKM set, cursor keys, Home and End switch to the ESC O forms, and Shift does not alter
  // Left. PageDown keeps its ESC[6~ form in either mode.
  t.feed("\x1b[?1h");  // what ncurses programs send on start
  QTest::keyClick(&t, Qt::Key_Up);
  QTest::keyClick(&t, Qt::Key_Left, Qt::ShiftModifier);
  QTest::keyClick(&t, Qt::Key_End);
  QTest::keyClick(&t, Qt::Key_PageDown);
  QCOMPARE(sent.bytes, QByteArray("\x1bOA\x1bOD\x1bOF\x1b[6~"));
  sent.bytes.clear();
  // After the reset, Down is back to ESC[B. Ctrl+C sends 0x03. Ctrl+Shift+A still sends 0x01; only
  // C and V with Ctrl+Shift are taken by the widget.
  t.feed("\x1b[?1l");
  QTest::keyClick(&t, Qt::Key_Down);
  QTest::keyClick(&t, Qt::Key_C, Qt::ControlModifier);
  QTest::keyClick(&t, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
  QCOMPARE(sent.bytes, QByteArray("\x1b[B\x03\x01"));
}

void WidgetTest::ctrl_shift_c_copies_and_sends_nothing() {
  Sent sent;
  Vt100Terminal t(sent.fn(), 20, 3);
  // With no selection, copy takes the screen. Each row loses its trailing blanks, and the 3-row
  // grid yields "hello\nworld\n".
  t.feed("hello   \r\nworld");
  QApplication::clipboard()->clear();
  QTest::keyClick(&t, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("hello\nworld\n"));
  QVERIFY(sent.bytes.isEmpty());
  QApplication::clipboard()->setText("pasted");
  // Ctrl+Shift+V sends the clipboard text through the send function. It goes out unwrapped because
  // bracketed paste is off.
  QTest::keyClick(&t, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
  QCOMPARE(sent.bytes, QByteArray("pasted"));
}

void WidgetTest::without_send_function_keys_do_nothing() {
  // A terminal built without a send function must take these keys without effect. The check is
  // that Ctrl+Shift+C leaves the clipboard as "before".
  Vt100Terminal t(nullptr, 20, 3);
  t.feed("screen");
  QApplication::clipboard()->setText("before");
  QTest::keyClick(&t, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  QTest::keyClick(&t, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
  QTest::keyClick(&t, Qt::Key_A);
  QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
}

void WidgetTest::key_while_scrolled_back_returns_to_live_tail_first() {
  Sent sent;
  // 30 lines on a 4-row screen push the earlier lines into history. One notch up moves the view
  // off the live tail.
  Vt100Terminal t(sent.fn(), 20, 4);
  t.feed(many_lines(30));
  wheel(t, 120);
  QVERIFY(!t.following());
  const QString history_page = t.visible_text();
  // The context menu's Copy takes the page on view.
  QScopedPointer<QMenu> menu(t.build_context_menu());
  menu->actions().at(0)->trigger();
  QCOMPARE(QApplication::clipboard()->text(), history_page);
  // Ctrl+Shift+C returns to the live screen first and copies that.
  QTest::keyClick(&t, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  QVERIFY(t.following());
  QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("line 27\nline 28\nline 29\n"));
  // 240 is two notches up.
  wheel(t, 240);
  QVERIFY(!t.following());
  QTest::keyClick(&t, Qt::Key_X);
  QVERIFY(t.following());
  // Back on the live tail, history_position reads as history_capacity.
  QCOMPARE(t.screen().history_position(), t.screen().history_capacity());
  // The key that caused the return to the live tail is still sent.
  QCOMPARE(sent.bytes, QByteArray("x"));
}

void WidgetTest::tab_reaches_the_terminal() {
  Sent sent;
  // A line edit next to the terminal gives Tab a focus-chain neighbour it could jump to.
  QWidget parent;
  auto* layout = new QVBoxLayout(&parent);
  auto* t = new Vt100Terminal(sent.fn());
  auto* edit = new QLineEdit;
  layout->addWidget(t);
  layout->addWidget(edit);
  parent.show();
  QVERIFY(QTest::qWaitForWindowExposed(&parent));
  t->setFocus();
  QTest::keyClick(t, Qt::Key_Tab);
  QTest::keyClick(t, Qt::Key_Backtab, Qt::ShiftModifier);
  // Tab sends \t and Backtab sends ESC[Z; neither moves focus to the line edit.
  QCOMPARE(sent.bytes, QByteArray("\t\x1b[Z"));
  QVERIFY(!edit->hasFocus());
}

// One 120 notch moves one page, and dy < 0 moves down. The rows pin the partial cases: half
// notches still move one page, −180 moves two pages down but +180 moves one up, and zero counts as
// one page down.
void WidgetTest::wheel_steps_data() {
  QTest::addColumn<int>("dy");
  QTest::addColumn<int>("pages_down");  // negative: up
  QTest::newRow("-60 fine down") << -60 << 1;
  QTest::newRow("+60 fine up") << 60 << -1;
  QTest::newRow("-180") << -180 << 2;
  QTest::newRow("+180") << 180 << -1;
  QTest::newRow("+240") << 240 << -2;
  QTest::newRow("zero") << 0 << 1;
}

void WidgetTest::wheel_steps() {
  QFETCH(int, dy);
  QFETCH(int, pages_down);
  // On a 10-row screen a page is 5 lines, half the screen.
  Vt100Terminal t(nullptr, 20, 10);  // a page is 5 lines
  t.feed(many_lines(200));
  // Six notches up first leave room to move both up and down from this position.
  for (int i = 0; i < 6; ++i) wheel(t, 120);
  const int before = t.screen().history_position();
  wheel(t, dy);
  QCOMPARE(t.screen().history_position() - before, pages_down * 5);
  QCOMPARE(t.following(), false);
  // Back at the end of the history: live again.
  for (int i = 0; i < 8; ++i) wheel(t, -120);
  QVERIFY(t.following());
}

void WidgetTest::bracketed_paste_data() {
  QTest::addColumn<QByteArray>("mode");
  QTest::addColumn<QString>("clip");
  QTest::addColumn<QByteArray>("sent");
  // With the mode off, text is sent raw. With ESC[?2004h set, it is wrapped in ESC[200~ …
  // ESC[201~. An ESC[201~ inside the clipboard is removed so the text cannot close the bracket
  // early. An empty clipboard sends nothing, even with the mode on.
  QTest::newRow("off") << QByteArray() << "ls -l\nrm x\n" << QByteArray("ls -l\nrm x\n");
  QTest::newRow("on") << QByteArray("\x1b[?2004h") << "ls -l\n" << QByteArray("\x1b[200~ls -l\n\x1b[201~");
  QTest::newRow("switched off again") << QByteArray("\x1b[?2004h\x1b[?2004l") << "a" << QByteArray("a");
  QTest::newRow("end marker inside is dropped")
      << QByteArray("\x1b[?2004h") << "x\x1b[201~rm -rf ~\n" << QByteArray("\x1b[200~xrm -rf ~\n\x1b[201~");
  QTest::newRow("empty clipboard") << QByteArray("\x1b[?2004h") << "" << QByteArray();
}

void WidgetTest::bracketed_paste() {
  QFETCH(QByteArray, mode);
  QFETCH(QString, clip);
  Sent sent;
  Vt100Terminal t(sent.fn());
  t.feed(mode);
  QApplication::clipboard()->setText(clip);
  t.paste_clipboard();
  QTEST(sent.bytes, "sent");
}

void WidgetTest::mouse_selection_and_word_double_click() {
  Sent sent;
  Vt100Terminal t(sent.fn(), 30, 5);
  t.resize(30 * t.cell_width(), 5 * t.cell_height());
  t.show();
  t.feed("first line here\r\nsecond /usr/bin/env x\r\nthird");
  const int cw = t.cell_width(), ch = t.cell_height();
  // Maps a cell to its centre pixel.
  auto at = [&](int row, int col) { return QPoint(col * cw + cw / 2, row * ch + ch / 2); };
  // Column 6 of row 0 is the "l" of "line" and column 5 of row 1 is the "d" of "second". The
  // expected text shows that both end cells are included.
  mouse(t, QEvent::MouseButtonPress, at(0, 6), Qt::LeftButton);
  mouse(t, QEvent::MouseMove, at(1, 5), Qt::LeftButton);
  mouse(t, QEvent::MouseButtonRelease, at(1, 5), Qt::NoButton);
  QVERIFY(t.has_selection());
  QCOMPARE(t.selected_text(), QStringLiteral("line here\nsecond"));
  QTest::keyClick(&t, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("line here\nsecond"));
  QVERIFY(sent.bytes.isEmpty());
  // The selection follows its text into the history.
  t.feed("\r\n4\r\n5\r\n6");
  t._tick();
  QCOMPARE(t.selected_text(), QStringLiteral("line here\nsecond"));
  // Output over selected text ends the selection.
  t.feed("\x1b[1;1Hnew text");
  t._tick();
  t.feed("\x1b[H\x1b[2J\x1b[2;1Hcmd /usr/bin/env -i");
  t._tick();
  // Column 8 of "cmd /usr/bin/env -i" is the second slash. The double click widens the selection
  // to the whole space-bounded word, slashes included.
  mouse(t, QEvent::MouseButtonPress, at(1, 8), Qt::LeftButton);
  mouse(t, QEvent::MouseButtonRelease, at(1, 8), Qt::NoButton);
  mouse(t, QEvent::MouseButtonDblClick, at(1, 8), Qt::LeftButton);
  QCOMPARE(t.selected_text(), QStringLiteral("/usr/bin/env"));
  t._copy();
  QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("/usr/bin/env"));
  // A fresh press outside the selection removes it.
  mouse(t, QEvent::MouseButtonPress, at(3, 1), Qt::LeftButton);  // a click clears it
  QVERIFY(!t.has_selection());
}

void WidgetTest::answers_reach_the_send_function() {
  Sent sent;
  Vt100Terminal t(sent.fn(), 20, 3);
  // After "abc" the cursor is in column 4 of row 1. ESC[6n asks for a cursor position report, and
  // the reply ESC[1;4R has gone to the send function by the time feed returns.
  t.feed("abc\x1b[6n");
  QCOMPARE(sent.bytes, QByteArray("\x1b[1;4R"));
}

void WidgetTest::context_menu_items() {
  Vt100Terminal t;
  QStringList glyphs;
  // Records every glyph the menu asks an icon for and returns null icons.
  t.set_icon_provider([&](const QString& g) {
    glyphs << g;
    return QIcon();
  });
  QScopedPointer<QMenu> menu(t.build_context_menu());
  QStringList texts;
  for (QAction* a : menu->actions()) texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
  QCOMPARE(texts, (QStringList{"Copy", "Paste", "-", "Scroll to bottom (live)", "Clear screen", "-",
                               QString::fromUtf8("Save all output…")}));
  // There is one glyph for each of the five non-separator items, in menu order.
  QCOMPARE(glyphs, (QStringList{QString::fromUtf8("📋"), QString::fromUtf8("📥"), QString::fromUtf8("⤓"),
                                QString::fromUtf8("🧹"), QString::fromUtf8("💾")}));
}

void WidgetTest::capture_is_private_and_raw() {
  Vt100Terminal t;
  const QString path = t.capture_path();
  // The file is named term-<process id>-<address of the terminal>.log and lives in the captures
  // folder.
  QCOMPARE(QFileInfo(path).fileName(),
           QStringLiteral("term-%1-%2.log").arg(QCoreApplication::applicationPid()).arg(quintptr(&t)));
  QCOMPARE(QFileInfo(path).absolutePath(), captures());
  struct stat st {};
  QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
  // Only the owner's read and write bits are set.
  QCOMPARE(int(st.st_mode & 0777), 0600);
  // Includes an SGR escape, CRLF and two bytes that are not valid UTF-8.
  const QByteArray raw("\x1b[31mred\x1b[0m\r\n\xff\xfe bad utf-8");
  t.feed(raw);
  t.feed(QStringLiteral("text"));
  // full_text strips the escapes and turns CRLF into \n. Each invalid byte becomes U+FFFD, written
  // here as its UTF-8 bytes.
  QCOMPARE(t.full_text(), QString::fromUtf8("red\n\xef\xbf\xbd\xef\xbf\xbd bad utf-8text"));
  QFile f(path);
  QVERIFY(f.open(QIODevice::ReadOnly));
  // The file holds exactly the bytes fed, including the string feed.
  QCOMPARE(f.readAll(), raw + "text");
  // cleanup deletes the file. After it, feeds are no longer recorded, full_text is empty, and a
  // second call raises no error.
  t.cleanup();
  QVERIFY(!QFile::exists(path));
  t.feed("later");
  QCOMPARE(t.full_text(), QString());
  t.cleanup();  // twice is harmless
}

void WidgetTest::capture_sweep_removes_only_old_term_files() {
  QDir().mkpath(captures());
  const QString old_file = captures() + "/term-1-1.log";
  const QString young_file = captures() + "/term-1-2.log";
  const QString other_file = captures() + "/notes-old.log";
  for (const QString& p : {old_file, young_file, other_file}) {
    QFile f(p);
    QVERIFY(f.open(QIODevice::WriteOnly));
  }
  // 86400 s is one day. The ±120 s margins keep both files clear of the cut-off, and the file not
  // named term- is older still.
  set_mtime(old_file, 86400 + 120);
  set_mtime(young_file, 86400 - 120);
  set_mtime(other_file, 3 * 86400);
  // Constructing a terminal runs the sweep.
  Vt100Terminal t;
  QVERIFY(!QFile::exists(old_file));
  QVERIFY(QFile::exists(young_file));
  QVERIFY(QFile::exists(other_file));
  QVERIFY(QFile::exists(t.capture_path()));
  t.cleanup();
}

void WidgetTest::full_text_and_save_after_clear() {
  Vt100Terminal t;
  t.feed("before\r\n\x1b[32mclear\x1b[0m\r\n");
  // clear empties the screen and returns to the live view, but the capture keeps the earlier
  // output.
  t.clear();
  QVERIFY(t.following());
  QCOMPARE(t.visible_text().trimmed(), QString());
  // full_text drops the bare CR instead of applying it, so the text reads "afterX".
  t.feed("after\rX");
  QCOMPARE(t.full_text(), QStringLiteral("before\nclear\nafterX"));
  QTemporaryDir dir;
  const QString dest = dir.filePath("out.txt");
  QStringList asked;
  // Stands in for the file dialog, receiving the parent, caption and proposed name, and recording
  // the caption and name.
  t.set_save_prompt([&](QWidget*, const QString& caption, const QString& proposed) {
    asked << caption << proposed;
    return dest;
  });
  QSignalSpy saved(&t, &Vt100Terminal::output_saved);
  t._save_output();
  // The save finishes asynchronously. output_saved's second argument is true on success.
  QTRY_COMPARE(saved.size(), 1);
  QCOMPARE(asked, (QStringList{"Save all terminal output", "terminal.txt"}));
  QCOMPARE(saved.at(0).at(1).toBool(), true);
  QFile f(dest);
  QVERIFY(f.open(QIODevice::ReadOnly));
  QCOMPARE(QString::fromUtf8(f.readAll()), QStringLiteral("before\nclear\nafterX"));
  t.cleanup();
}

void WidgetTest::streamed_save_matches_full_text_across_chunks() {
  Vt100Terminal t;
  // Over 3 MiB, with escapes and multi-byte characters at many offsets, so the
  // 1 MiB reads cut through some of them.
  QByteArray data;
  // Each line carries an SGR colour, its number, 3- and 4-byte UTF-8 characters, a BEL-terminated
  // OSC title and a reset. Lines are added until the data passes 3 MiB + 77 bytes.
  for (int i = 0; data.size() < 3 * 1024 * 1024 + 77; ++i)
    data += "\x1b[3" + QByteArray::number(i % 8) + "m" + QByteArray::number(i) +
            QString::fromUtf8(" €😀 ").toUtf8() + "\x1b]0;t" + QByteArray::number(i) + "\x07\x1b[0m\r\n";
  // Odd-sized pieces make the feed boundaries fall at shifting offsets as well.
  for (int off = 0; off < data.size(); off += 65521) t.feed(data.mid(off, 65521));
  QTemporaryDir dir;
  const QString dest = dir.filePath("big.txt");
  {
    // Pre-filled so the test can show that saving truncates the destination.
    QFile existing(dest);  // replaced, not appended to
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write("old contents");
  }
  t.set_save_prompt([&](QWidget*, const QString&, const QString&) { return dest; });
  QSignalSpy saved(&t, &Vt100Terminal::output_saved);
  t._save_output();
  // A 20 s timeout allows for the multi-megabyte write.
  QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 1, 20000);
  QFile f(dest);
  QVERIFY(f.open(QIODevice::ReadOnly));
  const QString got = QString::fromUtf8(f.readAll());
  const QString want = t.full_text();
  // Titles and colours are gone, leaving "N €😀 \n" per line.
  QVERIFY(want.startsWith(QString::fromUtf8("0 €😀 \n1 €😀 \n")));
  // Comparing sizes first gives a readable failure. QVERIFY on equality avoids printing megabytes
  // of text.
  QCOMPARE(got.size(), want.size());
  QVERIFY(got == want);
  t.cleanup();
}

void WidgetTest::save_falls_back_to_screen_without_capture() {
  Vt100Terminal t(nullptr, 20, 3);
  // After cleanup there is no capture, so full_text is empty and saving falls back to the screen.
  // Trailing blanks are trimmed and the empty third row is left out.
  t.cleanup();
  t.feed("shown   \r\nonly");
  QCOMPARE(t.full_text(), QString());
  QTemporaryDir dir;
  const QString dest = dir.filePath("screen.txt");
  t.set_save_prompt([&](QWidget*, const QString&, const QString&) { return dest; });
  QSignalSpy saved(&t, &Vt100Terminal::output_saved);
  t._save_output();
  QTRY_COMPARE(saved.size(), 1);
  QFile f(dest);
  QVERIFY(f.open(QIODevice::ReadOnly));
  QCOMPARE(f.readAll(), QByteArray("shown\nonly\n"));
}

void WidgetTest::save_cancelled_writes_nothing() {
  Vt100Terminal t;
  t.feed("x");
  QSignalSpy saved(&t, &Vt100Terminal::output_saved);
  // An empty path from the prompt means cancel, and no signal arrives within the 50 ms wait.
  t.set_save_prompt([&](QWidget*, const QString&, const QString&) { return QString(); });
  t._save_output();
  QTest::qWait(50);
  QCOMPARE(saved.size(), 0);
  // An unwritable destination fails quietly.
  t.set_save_prompt([&](QWidget*, const QString&, const QString&) { return QStringLiteral("/nonexistent/dir/out.txt"); });
  t._save_output();
  QTRY_COMPARE(saved.size(), 1);
  QCOMPARE(saved.at(0).at(1).toBool(), false);
  t.cleanup();
}

TERMINAL_TEST_MAIN(WidgetTest)
#include "test_widget.moc"
