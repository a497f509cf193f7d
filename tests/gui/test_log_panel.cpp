// The log panel: tag colours, line handling, the cap, Clear, Save and Help.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QThread>

#include <cmath>

#include "gui/log_panel.hpp"
#include "gui/theme.hpp"
#include "gui/user_log.hpp"
#include "support.hpp"

using namespace corvane::gui;
using namespace corvane_test;

namespace {

// Takes the foreground of the block's first text fragment. An empty block has no fragments, so the
// block's own character format is used instead.
QColor block_colour(const QTextBlock& block) {
  return block.begin() != block.end() ? block.begin().fragment().charFormat().foreground().color()
                                      : block.charFormat().foreground().color();
}

// Lists every block in order. Because each append ends with a newline, the list ends with "" for
// the final empty block.
QStringList lines_of(const LogPanel& panel) {
  QStringList out;
  for (auto b = panel.view()->document()->begin(); b.isValid(); b = b.next()) out.append(b.text());
  return out;
}

}  // namespace

// Table order wins over text order. In "[OK] retried after [ERROR] timeout", [OK] comes first in
// the text, yet the ERROR entry is earlier in the table, so the line is ERROR-coloured. A bare tag
// counts only at the start, tags are case sensitive, and anything unmatched is INFO.
TEST(LogPanel, ColourComesFromTheFirstTagInTableOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"ERROR disk full", "ERROR"},  // the bare tag at the start
      {"[ERROR] send: broken pipe", "ERROR"},
      {"sftp: [WARNING] slow link", "WARNING"},  // brackets anywhere
      {"[stderr] make: *** no rule", "stderr"},
      {"[OK] Saved session 'lab'", "OK"},
      {"[OK] retried after [ERROR] timeout", "ERROR"},  // ERROR comes first in the table
      {"[i] Open a session first to use SFTP.", "INFO"},
      {"plain text", "INFO"},
      {"[error] lower case", "INFO"},
      {"[INFO] connected", "INFO"},
      {"a line that mentions ERROR later", "INFO"},
      {"", "INFO"},
  };
  for (const auto& [text, tag] : cases)
    EXPECT_EQ(LogPanel::colour_for(QString::fromUtf8(text)), log_color(tag)) << text;
}

TEST(LogPanel, AppendWritesEachLineInOneColourAndEndsOnAnEmptyLine) {
  LogPanel panel;
  EXPECT_EQ(panel.title(), QStringLiteral("Log"));
  EXPECT_TRUE(panel.view()->isReadOnly());
  EXPECT_EQ(panel.view()->maximumBlockCount(), 50000);
  EXPECT_EQ(panel.view()->font().family(), QStringLiteral("Consolas"));
  for (auto* b : {panel.clear_button(), panel.save_button(), panel.help_button()})
    EXPECT_EQ(b->property("role").toString(), QStringLiteral("ghost"));
  EXPECT_EQ(panel.save_button()->text(), QStringLiteral("Save log…"));

  // Traces the blocks: the first append gives "[ERROR] three", "line" and "text"; "[OK] done"
  // follows; the empty append adds "". The trailing newline then leaves one more "", six blocks in
  // all.
  panel.append(QStringLiteral("[ERROR] three\nline\ntext"));
  panel.append(QStringLiteral("[OK] done"));
  panel.append(QString());
  EXPECT_EQ(lines_of(panel), (QStringList{"[ERROR] three", "line", "text", "[OK] done", "", ""}));
  const auto doc = panel.view()->document();
  // The continuation lines keep the colour taken from the first line of their message.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(block_colour(doc->findBlockByNumber(i)), log_color("ERROR")) << i;
  EXPECT_EQ(block_colour(doc->findBlockByNumber(3)), log_color("OK"));
  // characterCount includes the final paragraph separator, so characterCount() - 1 is the position
  // after the last character.
  EXPECT_EQ(panel.view()->textCursor().position(), doc->characterCount() - 1);  // at the end

  panel.clear_button()->click();
  EXPECT_EQ(panel.view()->toPlainText(), QString());
}

namespace {

double luminance(const QColor& c) {
  auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// Divides the lighter luminance plus 0.05 by the darker plus 0.05. White on black gives 1.05 /
// 0.05 = 21, and the test below requires at least 4.5.
double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace

TEST(LogPanel, EveryTagStaysReadableInBothThemes) {
  for (const QString theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
    SCOPED_TRACE(theme.toStdString());
    qApp->setStyleSheet(stylesheet(theme));
    LogPanel panel;
    panel.resize(600, 300);
    panel.show();
    QApplication::processEvents();
    // The panel holds no text, so the pixel 4 in from the bottom-right corner shows the view's
    // background in this theme.
    const QImage shot = panel.view()->viewport()->grab().toImage();
    const QColor ground = shot.pixelColor(shot.width() - 4, shot.height() - 4);
    for (const auto& c : LOG_COLORS)
      EXPECT_GE(contrast(QColor(c.colour), ground), 4.5) << c.tag << " on " << ground.name().toStdString();
  }
  // Resets the stylesheet so later tests in the process run unstyled.
  qApp->setStyleSheet(QString());
}

TEST(LogPanel, KeepsAtMostFiftyThousandLines) {
  LogPanel panel;
  QStringList many;
  for (int i = 0; i < LogPanel::MAX_LINES; ++i) many.append(QStringLiteral("line %1").arg(i));
  // One append of 50000 lines gives 50001 blocks counting the trailing empty one. The cap trims
  // that to 50000, and "[OK] newest" then pushes out one more.
  panel.append(many.join(QLatin1Char('\n')));
  panel.append(QStringLiteral("[OK] newest"));
  const auto doc = panel.view()->document();
  EXPECT_EQ(doc->blockCount(), LogPanel::MAX_LINES);
  // The trailing empty line is a block too, so the two oldest lines went.
  EXPECT_EQ(doc->firstBlock().text(), QStringLiteral("line 2"));
  // The last block is the empty one, so the newest message is the block before it.
  EXPECT_EQ(doc->lastBlock().previous().text(), QStringLiteral("[OK] newest"));
  EXPECT_EQ(block_colour(doc->lastBlock().previous()), log_color("OK"));
}

TEST(LogPanel, AppendFromAnotherThreadArrivesOnTheGuiThread) {
  LogPanel panel;
  // The worker is joined and deleted before the first check. The text is still absent then, and it
  // only appears after processEvents, so append queues its work to the GUI thread.
  QThread* worker = QThread::create([&panel] { panel.append(QStringLiteral("[i] from a worker")); });
  worker->start();
  worker->wait();
  delete worker;
  EXPECT_EQ(panel.view()->toPlainText(), QString());
  QApplication::processEvents();
  EXPECT_EQ(panel.view()->toPlainText(), QStringLiteral("[i] from a worker\n"));
}

// Until a panel becomes the user log, lines are held, and become_user_log replays them into the
// panel in order.
TEST(LogPanel, BecomesTheUserLogWithWhatWasReportedBefore) {
  user_log(QStringLiteral("[WARNING] reported before any window"));
  {
    LogPanel panel;
    panel.become_user_log();
    user_log(QStringLiteral("[OK] reported to the panel"));
    EXPECT_EQ(lines_of(panel), (QStringList{"[WARNING] reported before any window", "[OK] reported to the panel", ""}));
    EXPECT_EQ(block_colour(panel.view()->document()->firstBlock()), log_color("WARNING"));
  }
  // The panel is gone: lines wait again instead of reaching a dead widget.
  user_log(QStringLiteral("[i] after the panel"));
  LogPanel next;
  next.become_user_log();
  EXPECT_EQ(lines_of(next), (QStringList{"[i] after the panel", ""}));

  // An older panel going away leaves the newer one in place.
  {
    auto* older = new LogPanel;
    older->become_user_log();
    // next registers again after older, so deleting older must not take the sink away from next.
    next.become_user_log();
    delete older;
  }
  user_log(QStringLiteral("[OK] still here"));
  EXPECT_EQ(lines_of(next), (QStringList{"[i] after the panel", "[OK] still here", ""}));
  // Installs an empty sink so later tests do not write into this panel.
  set_user_log_sink({});
}

TEST(LogPanel, SaveWritesWhatTheViewShowsThenConfirms) {
  ScriptedPrompter prompter;
  LogPanel panel;
  panel.append(QStringLiteral("[OK] Grüße 🚀\n[ERROR] second"));
  const QString before = panel.view()->toPlainText();
  const QString path = QDir::homePath() + QStringLiteral("/saved.log");
  // The old content is longer than the new text, so matching bytes afterwards show that the save
  // truncates rather than overwrites in place.
  write_bytes(path, "old content that is longer than the new one........................................");

  prompter.file_answers = {path};
  panel.save_button()->click();
  ASSERT_EQ(prompter.calls.size(), 1u);
  EXPECT_EQ(prompter.calls[0].kind, QStringLiteral("save_file_name"));
  EXPECT_EQ(prompter.calls[0].title, QStringLiteral("Save log"));
  // The picker's suggested file name is recorded in text, and it is session.log.
  EXPECT_EQ(prompter.calls[0].text, QStringLiteral("session.log"));
  // The file holds exactly the view's text from before the confirmation line was added, encoded as
  // UTF-8.
  EXPECT_EQ(read_bytes(path), before.toUtf8());
  EXPECT_TRUE(panel.view()->toPlainText().endsWith(QStringLiteral("[OK] Log saved to %1\n").arg(path)));

  // Cancelled: nothing written, nothing logged.
  const QString shown = panel.view()->toPlainText();
  // An empty answer is a cancel.
  prompter.file_answers = {QString()};
  panel.save_button()->click();
  EXPECT_EQ(panel.view()->toPlainText(), shown);
  EXPECT_EQ(read_bytes(path), before.toUtf8());

  // A folder that does not exist: an error line and a box, never "[OK]".
  const QString bad = QDir::homePath() + QStringLiteral("/no/such/folder/x.log");
  prompter.file_answers = {bad};
  panel.save_button()->click();
  EXPECT_TRUE(panel.view()->toPlainText().contains(QStringLiteral("[ERROR] Log not saved to %1").arg(bad)));
  EXPECT_FALSE(panel.view()->toPlainText().contains(QStringLiteral("[OK] Log saved to %1").arg(bad)));
  // A failed save logs an ERROR line and also raises a warning box titled like the save dialog.
  ASSERT_EQ(prompter.calls.back().kind, QStringLiteral("warning"));
  EXPECT_EQ(prompter.calls.back().title, QStringLiteral("Save log"));
}

TEST(LogPanel, HelpOpensTheDocumentation) {
  ScriptedPrompter prompter;
  LogPanel panel;
  EXPECT_EQ(panel.help_button()->text(), QStringLiteral("Help / Docs"));
  panel.help_button()->click();
  // The button hands exactly one valid, non-empty URL to the prompter rather than opening a
  // browser.
  ASSERT_EQ(prompter.opened.size(), 1u);
  EXPECT_TRUE(prompter.opened[0].isValid());
  EXPECT_FALSE(prompter.opened[0].toString().isEmpty());
}
