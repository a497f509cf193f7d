// The screen emulator: byte streams in, cells out; the history layer; the
// escape stripping used for saved output; the key tables.
#include <QtTest>

#include <vector>

#include "corvane/terminal/keys.hpp"
#include "corvane/terminal/screen.hpp"
#include "corvane/terminal/text_filter.hpp"
#include "test_main.hpp"

using corvane::terminal::Cell;
using corvane::terminal::Screen;
using corvane::terminal::translate_key;

// Qt Test runs each private slot as a test. A slot named x_data supplies the rows for slot x
// (colours and keys here). Screen is built as (columns, rows, history capacity), but resize takes
// (rows, columns), and cell(row, col) reads the current view.
class ScreenTest : public QObject {
  Q_OBJECT

 private slots:
  void colours_data();
  void colours();
  void alternate_screen_keeps_history_and_main_screen();
  void scroll_region_moves_only_its_rows();
  void utf8_split_anywhere_gives_whole_characters();
  void wide_characters_take_two_cells();
  void history_keeps_text_and_attributes();
  void history_is_bounded_by_capacity();
  void paging_and_live_position();
  void shrinking_pushes_and_growing_pops_history();
  void reset_clears_screen_history_and_modes();
  void modes_follow_the_remote_program();
  void answers_status_queries();
  void damage_reports_only_changed_rows_unless_scrolled();
  void stripping_matches_whole_text_at_every_split();
  void keys_data();
  void keys();
};

// Each row feeds its escape sequence, then 'X', and names the colours expected for that cell. The
// basic eight and low 256-colour indices give names (index 3 is "brown"), while bright, extended
// and true colours give hex.
void ScreenTest::colours_data() {
  QTest::addColumn<QByteArray>("input");
  QTest::addColumn<QString>("fg");
  QTest::addColumn<QString>("bg");
  QTest::addColumn<bool>("bold");
  QTest::addColumn<bool>("reverse");
  QTest::newRow("plain") << QByteArray("X") << "default" << "default" << false << false;
  QTest::newRow("red") << QByteArray("\x1b[31mX") << "red" << "default" << false << false;
  QTest::newRow("ansi 3 is brown") << QByteArray("\x1b[33mX") << "brown" << "default" << false << false;
  QTest::newRow("black bg") << QByteArray("\x1b[40mX") << "default" << "black" << false << false;
  QTest::newRow("blue bg, white fg") << QByteArray("\x1b[37;44mX") << "white" << "blue" << false << false;
  QTest::newRow("bright red fg is rgb") << QByteArray("\x1b[91mX") << "ff7a6e" << "default" << false << false;
  QTest::newRow("bright bg") << QByteArray("\x1b[102mX") << "default" << "7ee2a4" << false << false;
  QTest::newRow("256 cube") << QByteArray("\x1b[38;5;196mX") << "ff0000" << "default" << false << false;
  QTest::newRow("256 grey bg") << QByteArray("\x1b[48;5;244mX") << "default" << "808080" << false << false;
  QTest::newRow("256 low index is named") << QByteArray("\x1b[38;5;2mX") << "green" << "default" << false << false;
  QTest::newRow("true colour") << QByteArray("\x1b[38;2;1;2;3;48;2;250;128;0mX") << "010203" << "fa8000" << false << false;
  QTest::newRow("bold") << QByteArray("\x1b[1;35mX") << "magenta" << "default" << true << false;
  QTest::newRow("reverse") << QByteArray("\x1b[7mX") << "default" << "default" << false << true;
  // SGR 0 must drop bold, reverse and both colours together. In the next row, 39 resets only the
  // foreground, so the red background stays.
  QTest::newRow("reset after colours") << QByteArray("\x1b[1;7;31;42m\x1b[0mX") << "default" << "default" << false << false;
  QTest::newRow("default fg after colour") << QByteArray("\x1b[36;41m\x1b[39mX") << "default" << "red" << false << false;
}

// A 20x5 screen with room for 100 history lines; 'X' lands in the top-left cell.
void ScreenTest::colours() {
  QFETCH(QByteArray, input);
  Screen s(20, 5, 100);
  s.feed(input);
  const Cell c = s.cell(0, 0);
  QCOMPARE(c.text(), QStringLiteral("X"));
  QTEST(c.fg.name(), "fg");
  QTEST(c.bg.name(), "bg");
  QTEST(c.bold(), "bold");
  QTEST(c.reverse(), "reverse");
}

// Entering the alternate screen with 1049 and leaving it must restore the main screen and cursor.
// Output on the alternate screen must add no history.
void ScreenTest::alternate_screen_keeps_history_and_main_screen() {
  Screen s(20, 5, 100);
  s.feed("shell $ vim\r\n");
  // What vim does on entry: save the cursor, switch screens, clear.
  s.feed("\x1b[?1049h\x1b[H\x1b[2J");
  QVERIFY(s.alternate_screen());
  for (int i = 0; i < 30; ++i) s.feed(QByteArray("line ") + QByteArray::number(i) + "\r\n");
  QVERIFY(s.display().at(0).startsWith("line 26"));
  QCOMPARE(s.history_size(), 0);  // full-screen programs leave no history behind
  s.feed("\x1b[?1049l");
  QVERIFY(!s.alternate_screen());
  QCOMPARE(s.display().at(0).trimmed(), QStringLiteral("shell $ vim"));
  // Row 1 is where "shell $ vim\r\n" left the cursor before the switch.
  QCOMPARE(s.cursor().row, 1);
}

// Rows r0 to r5 fill the screen. The region covers indices 1 to 3 (r1, r2, r3), and two line feeds
// at its bottom push r1 and r2 out. r3 therefore rises to index 1 and indices 2 and 3 are blank,
// while r0, r4 and r5 stay put.
void ScreenTest::scroll_region_moves_only_its_rows() {
  Screen s(10, 6, 100);
  for (int i = 0; i < 6; ++i) s.feed(QByteArray("r") + QByteArray::number(i) + (i < 5 ? "\r\n" : ""));
  s.feed("\x1b[2;4r");     // rows 2..4 (1-based) scroll
  s.feed("\x1b[4;1H\n\n");  // two line feeds at the bottom of the region
  const QStringList d = s.display();
  QCOMPARE(d.at(0).trimmed(), QStringLiteral("r0"));
  QCOMPARE(d.at(1).trimmed(), QStringLiteral("r3"));
  QCOMPARE(d.at(2).trimmed(), QString());
  QCOMPARE(d.at(3).trimmed(), QString());
  QCOMPARE(d.at(4).trimmed(), QStringLiteral("r4"));
  QCOMPARE(d.at(5).trimmed(), QStringLiteral("r5"));
  QCOMPARE(s.history_size(), 0);  // lines leaving a region are not history
}

// The text is 16 bytes (a 1, é 2, € 3, emoji 4, the colour sequence 5, Z 1). Every pair of cut
// points splits it into three feeds, and each split must decode the same. The emoji sits in cells
// 3 and 4 and the red Z in cell 5.
void ScreenTest::utf8_split_anywhere_gives_whole_characters() {
  const QByteArray text = QString::fromUtf8("aé€😀\x1b[31mZ").toUtf8();
  for (int cut = 1; cut < text.size(); ++cut) {
    for (int cut2 = cut; cut2 < text.size(); ++cut2) {
      Screen s(20, 3, 100);
      s.feed(text.left(cut));
      s.feed(text.mid(cut, cut2 - cut));
      s.feed(text.mid(cut2));
      QCOMPARE(s.display().at(0).trimmed(), QString::fromUtf8("aé€😀Z"));
      QCOMPARE(s.cell(0, 3).text(), QString::fromUtf8("😀"));
      QCOMPARE(s.cell(0, 5).fg.name(), QStringLiteral("red"));
    }
  }
  // Invalid bytes still show, as U+FFFD, once something follows them.
  Screen s(20, 3, 100);
  s.feed("x\xe2(y");
  // 0xE2 opens a three-byte sequence that '(' cannot continue, so the screen shows x, U+FFFD, '('
  // and 'y'.
  QCOMPARE(s.display().at(0).left(4), QString::fromUtf8("x\xef\xbf\xbd(y"));
}

// 中 fills cells 0 and 1, where cell 1 is a width-0 continuation. x is in cell 2, the emoji in
// cells 3 and 4, y in cell 5, and the cursor ends in column 6.
void ScreenTest::wide_characters_take_two_cells() {
  Screen s(10, 3, 100);
  s.feed(QString::fromUtf8("中x😀y").toUtf8());
  QCOMPARE(s.cell(0, 0).text(), QString::fromUtf8("中"));
  QCOMPARE(int(s.cell(0, 0).width), 2);
  QCOMPARE(int(s.cell(0, 1).width), 0);
  QCOMPARE(s.cell(0, 2).text(), QStringLiteral("x"));
  QCOMPARE(int(s.cell(0, 3).width), 2);
  QCOMPARE(s.cell(0, 5).text(), QStringLiteral("y"));
  QCOMPARE(s.cursor().col, 6);
  // display() gives each wide character once, with no filler for its continuation cell. Six cells
  // are used, plus four blanks, in 10 columns.
  QCOMPARE(s.display().at(0), QString::fromUtf8("中x😀y    "));
}

// The first line fills all 12 columns: "red" in 0 to 2, a default blank in 3, "blue" in 4 to 7, a
// blue blank in 8, 中 in 9 and 10, and e plus an accent in 11. Five lines on 3 rows push two lines
// into history.
void ScreenTest::history_keeps_text_and_attributes() {
  Screen s(12, 3, 100);
  s.feed(QString::fromUtf8("\x1b[1;31mred\x1b[0m \x1b[44mblue \x1b[0m中e\xcc\x81\r\n").toUtf8());
  s.feed("\x1b[7mrev\x1b[0m\r\nthree\r\nfour\r\nfive");
  QCOMPARE(s.history_size(), 2);
  s.page_up();  // two lines of history, a page is two rows
  // The view now shows both history lines followed by "three", so the cell reads below come from
  // history.
  QCOMPARE(s.view_offset(), 2);
  const Cell r = s.cell(0, 0);
  QCOMPARE(r.text(), QStringLiteral("r"));
  QCOMPARE(r.fg.name(), QStringLiteral("red"));
  QVERIFY(r.bold());
  QCOMPARE(s.cell(0, 3).bg.name(), QStringLiteral("default"));
  QCOMPARE(s.cell(0, 4).bg.name(), QStringLiteral("blue"));
  QCOMPARE(s.cell(0, 8).bg.name(), QStringLiteral("blue"));  // a coloured blank survives
  QCOMPARE(s.cell(0, 9).text(), QString::fromUtf8("中"));
  QCOMPARE(int(s.cell(0, 9).width), 2);
  QCOMPARE(s.cell(0, 11).text(), QString::fromUtf8("e\xcc\x81"));  // combining accent kept
  QVERIFY(s.cell(1, 0).reverse());
  QCOMPARE(s.display().at(1), QStringLiteral("rev         "));
  QCOMPARE(s.display().at(2), QStringLiteral("three       "));
}

// 200 lines on 4 rows would leave n0 to n196 in history, but a capacity of 50 keeps only n147 to
// n196.
void ScreenTest::history_is_bounded_by_capacity() {
  Screen s(10, 4, 50);
  for (int i = 0; i < 200; ++i) s.feed(QByteArray("n") + QByteArray::number(i) + "\r\n");
  QCOMPARE(s.history_size(), 50);
  for (int i = 0; i < 100; ++i) s.page_up();
  // Paging back stops at the oldest kept line, 50 rows up.
  QCOMPARE(s.view_offset(), 50);
  QCOMPARE(s.display().at(0).trimmed(), QStringLiteral("n147"));  // the oldest line kept
  for (int i = 0; i < 100; ++i) s.page_down();
  // Growing taller takes the newest lines back out of the wrapped ring.
  s.resize(10, 10);
  // Six extra rows pop the six newest history lines back onto the screen, so it shows n191 to n199
  // above the blank cursor row.
  QCOMPARE(s.history_size(), 44);
  QCOMPARE(s.display().at(0).trimmed(), QStringLiteral("n191"));
  QCOMPARE(s.display().at(8).trimmed(), QStringLiteral("n199"));
  for (int i = 0; i < 100; ++i) s.feed(QByteArray("m") + QByteArray::number(i) + "\r\n");
  QCOMPARE(s.history_size(), 50);
  for (int i = 0; i < 100; ++i) s.page_up();
  // After 100 more lines the screen holds m91 to m99, and the newest 50 lines in history are m41
  // to m90.
  QCOMPARE(s.display().at(0).trimmed(), QStringLiteral("m41"));
}

// Twenty lines leave 16 to 19 on screen and 0 to 15 in history. history_position reads as capacity
// minus the view offset: 100, then 97 after one page, then 84 (100 - 16) at the oldest line.
void ScreenTest::paging_and_live_position() {
  Screen s(10, 5, 100);  // a page is ceil(5 * 0.5) = 3 rows
  for (int i = 0; i < 20; ++i) s.feed(QByteArray::number(i) + "\r\n");
  QCOMPARE(s.history_size(), 16);
  QCOMPARE(s.history_position(), 100);
  s.page_down();  // at the live end: unchanged
  QCOMPARE(s.history_position(), 100);
  s.page_up();
  QCOMPARE(s.history_position(), 97);
  // Three rows up from the live top line "16" gives "13".
  QCOMPARE(s.display().at(0).trimmed(), QStringLiteral("13"));
  for (int i = 0; i < 10; ++i) s.page_up();
  QCOMPARE(s.history_position(), 84);  // stops at the oldest line
  QCOMPARE(s.display().at(0).trimmed(), QStringLiteral("0"));
  s.feed("more\r\n");  // new output keeps a scrolled-back view where it is
  QCOMPARE(s.display().at(0).trimmed(), QStringLiteral("0"));
  for (int i = 0; i < 10; ++i) s.page_down();
  QCOMPARE(s.history_position(), 100);
  // After "more" the live screen is 17, 18, 19, more, and the blank cursor row.
  QCOMPARE(s.display().at(3).trimmed(), QStringLiteral("more"));
}

// Six full rows with the cursor on f. Shrinking to 3 rows pushes a, b and c into history, and
// growing back to 6 pops them, colour included.
void ScreenTest::shrinking_pushes_and_growing_pops_history() {
  Screen s(10, 6, 100);
  s.feed("\x1b[32ma\x1b[0m\r\nb\r\nc\r\nd\r\ne\r\nf");
  s.resize(3, 10);
  QCOMPARE(s.history_size(), 3);
  QCOMPARE(s.display().at(0).trimmed(), QStringLiteral("d"));
  s.resize(6, 10);
  QCOMPARE(s.history_size(), 0);
  QCOMPARE(s.display().at(0).trimmed(), QStringLiteral("a"));
  QCOMPARE(s.cell(0, 0).fg.name(), QStringLiteral("green"));
  QCOMPARE(s.display().at(5).trimmed(), QStringLiteral("f"));
  // Narrowing to 4 columns keeps the first cells' content.
  s.resize(6, 4);  // narrower
  QCOMPARE(s.cols(), 4);
  QCOMPARE(s.cell(0, 0).text(), QStringLiteral("a"));
}

// The modes, history, pending red attribute and scrolled-back view must all return to their
// starting state. history_position equals capacity even though page_up ran just before.
void ScreenTest::reset_clears_screen_history_and_modes() {
  Screen s(10, 3, 100);
  s.feed("\x1b[?1h\x1b[?2004h\x1b[?25l1\r\n2\r\n3\r\n4\r\n\x1b[31m");
  QVERIFY(s.history_size() > 0);
  s.page_up();
  s.reset();
  QCOMPARE(s.history_size(), 0);
  QCOMPARE(s.history_position(), s.history_capacity());
  QCOMPARE(s.display().join(QString()).trimmed(), QString());
  QVERIFY(!s.application_cursor());
  QVERIFY(!s.bracketed_paste());
  QVERIFY(!s.cursor().hidden);
  s.feed("x");
  QCOMPARE(s.cell(0, 0).fg.name(), QStringLiteral("default"));
}

// Each private mode set by 'h' must be cleared by 'l', and hiding the cursor must be visible
// through cursor().
void ScreenTest::modes_follow_the_remote_program() {
  Screen s(10, 3, 100);
  QVERIFY(!s.application_cursor());
  s.feed("\x1b[?1h");
  QVERIFY(s.application_cursor());
  s.feed("\x1b[?1l");
  QVERIFY(!s.application_cursor());
  s.feed("\x1b[?2004h");
  QVERIFY(s.bracketed_paste());
  QVERIFY(s.bracketed_paste());  // asking does not change it
  s.feed("\x1b[?2004l");
  QVERIFY(!s.bracketed_paste());
  s.feed("\x1b[?25l");
  QVERIFY(s.cursor().hidden);
  // Mode changes queue no reply bytes for the remote side.
  QVERIFY(s.take_output().isEmpty());  // the probes leave nothing to send
}

// After "ab" the cursor is at row 1, column 3 (1-based), and the reply can be taken only once.
void ScreenTest::answers_status_queries() {
  Screen s(10, 3, 100);
  s.feed("ab\x1b[6n");
  QCOMPARE(s.take_output(), QByteArray("\x1b[1;3R"));
  QVERIFY(s.take_output().isEmpty());
}

// After the first damage is discarded, damage covers just the rows touched since. The cursor left
// row index 2 and wrote on row 3, so rows 2 to 3 are marked.
void ScreenTest::damage_reports_only_changed_rows_unless_scrolled() {
  Screen s(10, 6, 100);
  s.feed("a\r\nb\r\nc");
  (void)s.take_damage();
  s.feed("\x1b[4;2Hx");  // cursor leaves row 2 for row 3 and writes there
  auto d = s.take_damage();
  QVERIFY(!d.full);
  QCOMPARE(d.first_row, 2);
  QCOMPARE(d.last_row, 3);
  QVERIFY(!s.take_damage().any());
  s.feed("\x1b[6;1H\r\n");  // a scroll
  // A scroll or a history page moves every row, so the whole screen is reported.
  QVERIFY(s.take_damage().full);
  s.page_up();
  QVERIFY(s.take_damage().full);
}

// Stripping must give the same text whether it gets the input whole or in three pieces split
// anywhere, including inside an escape sequence. Only the last piece is pushed with true.
void ScreenTest::stripping_matches_whole_text_at_every_split() {
  const QString text = QString::fromUtf8(
      "a\x1b[1;31mred\x1b[0m\r\n\x1b]0;title\x07tab\there\x1b]8;;url\x1b\\link\x1b(B\x1b"
      "=z\x1b[?1049h\x01\x7f\x1b");
  const QString whole = corvane::terminal::strip_escapes(text);
  // "ESC (" and "ESC =" start no sequence: only the ESC goes.
  QCOMPARE(whole, QStringLiteral("ared\ntab\therelink(B=z"));
  for (int cut = 0; cut <= text.size(); ++cut) {
    // The second cut advances three characters at a time, so every first cut is paired with every
    // third second cut.
    for (int cut2 = cut; cut2 <= text.size(); cut2 += 3) {
      corvane::terminal::EscapeStripper st;
      QString got = st.push(text.left(cut), false);
      got += st.push(text.mid(cut, cut2 - cut), false);
      got += st.push(text.mid(cut2), true);
      QCOMPARE(got, whole);
    }
  }
  // Unterminated operating-system command at the very end: "ESC ]" goes, the rest stays.
  QCOMPARE(corvane::terminal::strip_escapes(QStringLiteral("x\x1b]abc")), QStringLiteral("xabc"));
  // CRLF and a lone CR both become LF.
  QCOMPARE(corvane::terminal::normalise_line_ends(QStringLiteral("a\r\nb\rc\n")), QStringLiteral("a\nb\nc\n"));
}

// Each row is a key, its modifiers, Qt's text for it, whether application-cursor mode is on, and
// the bytes and action expected from translate_key.
void ScreenTest::keys_data() {
  QTest::addColumn<int>("key");
  QTest::addColumn<int>("mods");
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("app");
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<int>("action");
  // The modifier masks are held as plain ints so the rows can be brace-initialised and the mods
  // column stays an int.
  const int C = Qt::ControlModifier, S = Qt::ShiftModifier, A = Qt::AltModifier;
  const int send = corvane::terminal::KeyResult::Send;
  struct Row { const char* name; int key; int mods; const char* text; bool app; QByteArray bytes; int action; };
  const Row rows[] = {
      {"ctrl+c", Qt::Key_C, C, "\x03", false, "\x03", send},
      {"ctrl+shift+a", Qt::Key_A, C | S, "\x01", false, "\x01", send},
      {"ctrl+r", Qt::Key_R, C, "\x12", false, "\x12", send},
      {"ctrl+shift+c copies", Qt::Key_C, C | S, "", false, "", corvane::terminal::KeyResult::Copy},
      {"ctrl+shift+v pastes", Qt::Key_V, C | S, "", false, "", corvane::terminal::KeyResult::Paste},
      {"ctrl+b via text", Qt::Key_B, C, "\x02", false, "\x02", send},
      {"return", Qt::Key_Return, 0, "\r", false, "\r", send},
      {"keypad enter", Qt::Key_Enter, 0, "\r", false, "\r", send},
      {"backspace", Qt::Key_Backspace, 0, "\b", false, "\x7f", send},
      {"tab", Qt::Key_Tab, 0, "\t", false, "\t", send},
      {"shift+tab", Qt::Key_Backtab, S, "", false, "\x1b[Z", send},
      {"escape", Qt::Key_Escape, 0, "\x1b", false, "\x1b", send},
      {"up", Qt::Key_Up, 0, "", false, "\x1b[A", send},
      {"shift+up", Qt::Key_Up, S, "", false, "\x1b[A", send},
      {"down", Qt::Key_Down, 0, "", false, "\x1b[B", send},
      {"right", Qt::Key_Right, 0, "", false, "\x1b[C", send},
      {"left", Qt::Key_Left, 0, "", false, "\x1b[D", send},
      {"home", Qt::Key_Home, 0, "", false, "\x1b[H", send},
      {"end", Qt::Key_End, 0, "", false, "\x1b[F", send},
      {"app up", Qt::Key_Up, 0, "", true, "\x1bOA", send},
      {"app down", Qt::Key_Down, 0, "", true, "\x1bOB", send},
      {"app right", Qt::Key_Right, 0, "", true, "\x1bOC", send},
      {"app left", Qt::Key_Left, 0, "", true, "\x1bOD", send},
      {"app home", Qt::Key_Home, 0, "", true, "\x1bOH", send},
      {"app end", Qt::Key_End, 0, "", true, "\x1bOF", send},
      {"app page up unchanged", Qt::Key_PageUp, 0, "", true, "\x1b[5~", send},
      {"page down", Qt::Key_PageDown, 0, "", false, "\x1b[6~", send},
      {"delete", Qt::Key_Delete, 0, "", false, "\x1b[3~", send},
      {"f1", Qt::Key_F1, 0, "", false, "\x1bOP", send},
      {"f4", Qt::Key_F4, 0, "", true, "\x1bOS", send},
      {"f5 sends nothing", Qt::Key_F5, 0, "", false, "", corvane::terminal::KeyResult::None},
      {"printable", Qt::Key_A, 0, "a", false, "a", send},
      {"alt+x text", Qt::Key_X, A, "x", false, "x", send},
      {"non-ascii text", Qt::Key_unknown, 0, "€", false, "\xe2\x82\xac", send},
  };
  // Each row becomes a named data row, with text decoded as UTF-8. Control keys send their text,
  // while Ctrl+Shift+C and V give Copy and Paste with no bytes. Backspace sends 0x7f even though
  // its text is "\b". Application mode changes arrows, Home and End but not Page Up. F5 gives
  // None, and non-ASCII text is sent as UTF-8.
  for (const Row& r : rows)
    QTest::newRow(r.name) << r.key << r.mods << QString::fromUtf8(r.text) << r.app << r.bytes << r.action;
}

void ScreenTest::keys() {
  QFETCH(int, key);
  QFETCH(int, mods);
  QFETCH(QString, text);
  QFETCH(bool, app);
  // app is passed as the application-cursor flag that selects the ESC O forms.
  const auto r = translate_key(key, Qt::KeyboardModifiers(mods), text, app);
  QTEST(int(r.action), "action");
  QTEST(r.bytes, "bytes");
}

// The included test_screen.moc supplies the meta-object code that Q_OBJECT needs for a class
// declared in a .cpp file.
TERMINAL_TEST_MAIN(ScreenTest)
#include "test_screen.moc"
