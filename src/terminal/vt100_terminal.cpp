/*
 * Shows a terminal screen model in a Qt widget and turns keyboard, mouse, wheel and menu input
 * into bytes for a send callback. A timer calls _tick every RENDER_INTERVAL_MS; it pulls one chunk
 * from the source set by set_source and passes it to feed. feed hands the bytes to the Screen,
 * appends them to a per-widget capture file and sends back any replies the Screen queued. _tick
 * then turns the Screen's damage into repaint regions, and paintEvent copies each visible row into
 * row_buf_ for paint_row to draw. A selection is stored as line id plus column, so it stays on its
 * text while the view scrolls. The capture file feeds full_text and the save workers, which the
 * destructor and cleanup join.
 */
#include "corvane/terminal/vt100_terminal.hpp"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QPixmap>
#include <QResizeEvent>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "corvane/terminal/capture.hpp"
#include "corvane/terminal/keys.hpp"
#include "corvane/terminal/palette.hpp"
#include "corvane/terminal/screen.hpp"
#include "corvane/terminal/text_filter.hpp"

namespace corvane {

using terminal::Cell;
using terminal::Color;

namespace {

// The cursor is a translucent fill over its cell: alpha 150 of 255, so the character underneath
// still shows through.
constexpr QRgb CURSOR_RGB = 0x8fe39a;
constexpr int CURSOR_ALPHA = 150;
const QColor SELECTION_COLOR(0x4f, 0x9b, 0xea, 110);

// A function-local static holds one reader for every widget in the process. set_settings_reader
// replaces it; while it is empty, every setting falls back to its default.
Vt100Terminal::SettingsReader& settings_reader() {
  static Vt100Terminal::SettingsReader reader;
  return reader;
}

// With no reader installed this returns an invalid QVariant, which scrollback_from_setting and
// setup_font read as "not set".
QVariant read_setting(const QString& key) {
  const auto& reader = settings_reader();
  if (!reader) return {};
  return reader(key);  // may throw; callers fall back to defaults
}

// Entry 8 of each palette table is the default colour. Named colours keep only their low three
// bits, so value 11 picks entry 3. Bold switches default and named colours to the bright table;
// RGB colours pass through unchanged.
std::uint32_t fg_rgb(const Color& c, bool bold) {
  const auto& table = bold ? terminal::palette::BRIGHT : terminal::palette::NORMAL;
  switch (c.kind) {
    case Color::Default: return table[8];
    case Color::Named: return table[c.value & 7];
    case Color::Rgb: return c.value;
  }
  return table[8];
}

// Backgrounds never brighten. The default maps to palette BACKGROUND, and paint_row compares
// against that value to skip fills.
std::uint32_t bg_rgb(const Color& c) {
  switch (c.kind) {
    case Color::Default: return terminal::palette::BACKGROUND;
    case Color::Named: return terminal::palette::NORMAL[c.value & 7];
    case Color::Rgb: return c.value;
  }
  return terminal::palette::BACKGROUND;
}

// Default icon provider: draws the glyph centred on a transparent 32x32 pixmap with emoji-capable
// fonts, so menu icons need no image files.
QIcon glyph_icon(const QString& glyph) {
  QPixmap pm(32, 32);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  QFont f;
  f.setFamilies({QStringLiteral("Segoe UI Emoji"), QStringLiteral("Noto Color Emoji"),
                 QStringLiteral("Symbola")});
  f.setPixelSize(24);
  p.setFont(f);
  p.setPen(QColor(0xcf, 0xd8, 0xe3));
  p.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, glyph);
  return QIcon(pm);
}

// Only the first UTF-16 unit of a cell's text is checked. The punctuation set keeps paths, URLs
// and key=value tokens together as one double-click word.
bool is_word_char(const QString& s) {
  if (s.isEmpty()) return false;
  const QChar c = s.at(0);
  return c.isLetterOrNumber() || QStringLiteral("_-.~/:@%+#=").contains(c);
}

// Drops trailing spaces only; tabs and other blanks stay.
QString rtrim(const QString& s) {
  int n = s.size();
  while (n > 0 && s.at(n - 1) == QLatin1Char(' ')) --n;
  return s.left(n);
}

}  // namespace

void Vt100Terminal::set_settings_reader(SettingsReader reader) {
  settings_reader() = std::move(reader);
}

// Invalid, null, blank or zero values give DEFAULT_SCROLLBACK, and so do strings that are not
// whole numbers, NaN, infinities and types not convertible to double. Other values are truncated
// and clamped to [MIN_SCROLLBACK, MAX_SCROLLBACK]. For example, the double 2500.7 becomes 2500,
// but the string "2500.7" fails toLongLong and gives the default. A negative value such as -1
// clamps up to MIN_SCROLLBACK.
int Vt100Terminal::scrollback_from_setting(const QVariant& value) {
  long long n = 0;
  bool ok = false;
  if (!value.isValid() || value.isNull()) {
    n = 0, ok = true;
  } else if (value.type() == QVariant::String || value.type() == QVariant::ByteArray) {
    const QString s = value.toString().trimmed();
    if (s.isEmpty()) n = 0, ok = true;
    else n = s.toLongLong(&ok);
  } else if (value.canConvert<double>()) {
    const double d = value.toDouble(&ok);
    // Pre-clamping to ±1e12 keeps the cast to long long within range.
    if (ok && std::isfinite(d)) n = static_cast<long long>(std::clamp(std::trunc(d), -1e12, 1e12));
    else ok = false;
  }
  if (!ok) return DEFAULT_SCROLLBACK;
  if (n == 0) n = DEFAULT_SCROLLBACK;
  return int(std::clamp<long long>(n, MIN_SCROLLBACK, MAX_SCROLLBACK));
}

// Accepts "default", the eight palette names, or exactly six hex digits ("ff8000" gives 0xff8000).
// Anything else gives entry 8 of the normal table, whatever the bright flag.
QColor Vt100Terminal::_color(const QString& name, bool bright) {
  const auto& table = bright ? terminal::palette::BRIGHT : terminal::palette::NORMAL;
  if (name == QLatin1String("default")) return QColor(QRgb(table[8]));
  if (name == QLatin1String("yellow")) return QColor(QRgb(table[3]));
  for (int i = 0; i < 8; ++i)
    if (name == QLatin1String(terminal::palette::NAMES[i])) return QColor(QRgb(table[i]));
  if (name.size() == 6) {
    bool ok = false;
    const uint rgb = name.toUInt(&ok, 16);
    if (ok) return QColor(QRgb(rgb));
  }
  return QColor(QRgb(terminal::palette::NORMAL[8]));
}

// Order matters: scrollback is read first because the Screen is built with it. The font metrics
// are set before the first paint, and the timer that drives _tick starts last.
Vt100Terminal::Vt100Terminal(SendFn send, int cols, int rows, QWidget* parent)
    : QWidget(parent), send_(std::move(send)), cols_(cols), rows_(rows) {
  int scrollback = DEFAULT_SCROLLBACK;
  // If the settings reader throws, the default scrollback is kept.
  try {
    scrollback = scrollback_from_setting(read_setting(QStringLiteral("term_scrollback")));
  } catch (...) {
  }
  screen_ = std::make_unique<terminal::Screen>(cols_, rows_, scrollback, 0.5);
  // At least one cell, so a zero column count still yields a usable buffer pointer.
  row_buf_.resize(std::size_t(std::max(cols_, 1)));
  following_ = true;
  open_capture();

  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::IBeamCursor);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setup_font();
  setStyleSheet(QStringLiteral("background:#000000;"));

  dirty_ = false;
  icons_ = glyph_icon;
  save_prompt_ = [](QWidget* parent, const QString& caption, const QString& proposed) {
    return QFileDialog::getSaveFileName(parent, caption, proposed);
  };
  timer_ = new QTimer(this);
  timer_->setInterval(RENDER_INTERVAL_MS);
  connect(timer_, &QTimer::timeout, this, &Vt100Terminal::_tick);
  timer_->start();
}

// Save workers capture this and post output_saved to it, so they are joined first. The capture
// file is only closed here; cleanup is what deletes it.
Vt100Terminal::~Vt100Terminal() {
  join_saves();
  if (cap_fh_) cap_fh_->close();
}

// A blank term_font_size counts as unset. A non-integer or non-positive size keeps 10, and any
// exception from the reader resets both family and size.
void Vt100Terminal::setup_font() {
  QString family = QStringLiteral("Consolas");
  int size = 10;
  try {
    const QString f = read_setting(QStringLiteral("term_font")).toString().trimmed();
    if (!f.isEmpty()) family = f;
    const QVariant s = read_setting(QStringLiteral("term_font_size"));
    bool ok = false;
    const int n = s.toString().trimmed().isEmpty() ? 0 : s.toInt(&ok);
    if (ok && n > 0) size = n;
  } catch (...) {
    family = QStringLiteral("Consolas");
    size = 10;
  }
  font_ = QFont(family, size);
  font_.setStyleHint(QFont::Monospace);
  // Consolas is missing outside Windows: fall back to a monospaced family,
  // and to colour emoji before whatever monochrome font the system offers.
  font_.setFamilies({family, QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono"),
                     QStringLiteral("Noto Mono"), QStringLiteral("Segoe UI Emoji"),
                     QStringLiteral("Noto Color Emoji")});
  font_.setKerning(false);
  const QFontMetrics fm(font_);
  // Cell size comes from the advance of 'M' and the line height. The minimum of 1 prevents
  // division by zero in resizeEvent, paintEvent and pos_at.
  cw_ = std::max(1, fm.horizontalAdvance(QLatin1Char('M')));
  ch_ = std::max(1, fm.height());
  ascent_ = fm.ascent();
  raw_font_ = QRawFont::fromFont(font_);
  // The glyph-run fast path is enabled only if the raw font maps every printable ASCII character
  // 0x21–0x7E to exactly one nonzero glyph. A single miss disables it, and paint_row then draws
  // every cell with drawText.
  glyph_runs_ = raw_font_.isValid();
  for (char16_t c = 0x21; c < 0x7f && glyph_runs_; ++c) {
    const QVector<quint32> g = raw_font_.glyphIndexesForString(QString(QChar(c)));
    if (g.size() != 1 || g[0] == 0) glyph_runs_ = false;
    else ascii_glyphs_[c] = g[0];
  }
  run_positions_.clear();
  // Precomputed x offsets for up to 1024 cells (with cw_ = 8: 0, 8, 16, ...). paint_row ends a run
  // at this length, so a longer row is drawn as several runs.
  for (int i = 0; i < 1024; ++i) run_positions_ << QPointF(i * cw_, 0);
}

// Nothing is captured when capture_dir is empty. The file name joins the process id and the widget
// address, so every widget alive in any process gets its own file.
void Vt100Terminal::open_capture() {
  const QString dir = terminal::capture_dir();
  if (dir.isEmpty()) return;
  terminal::sweep_captures(dir);
  cap_path_ = QStringLiteral("%1/term-%2-%3.log")
                  .arg(dir)
                  .arg(QCoreApplication::applicationPid())
                  .arg(reinterpret_cast<quintptr>(this));
  cap_fh_ = terminal::create_private_file(cap_path_);
}

// _tick calls this with at most MAX_PULL; an empty result means no new output.
void Vt100Terminal::set_source(PullFn pull) { pull_ = std::move(pull); }

// Empty writes are dropped, and exceptions from the callback are swallowed so they never unwind
// through Qt event handlers.
void Vt100Terminal::send(const QByteArray& bytes) {
  if (!send_ || bytes.isEmpty()) return;
  try {
    send_(bytes);
  } catch (...) {
  }
}

// If following, the view jumps back to live before new output lands. The capture file receives the
// raw bytes, escapes included; full_text strips them when reading. take_output is drained after
// every feed, so replies go out in the order their queries arrived.
void Vt100Terminal::feed(const QByteArray& data) {
  if (following_) _to_bottom();
  try {
    screen_->feed(data);
  } catch (...) {
  }
  if (cap_fh_) cap_fh_->write(data);
  dirty_ = true;
  // Status and device-attribute queries from full-screen programs want an answer.
  const QByteArray answer = screen_->take_output();
  if (!answer.isEmpty()) send(answer);
}

void Vt100Terminal::feed(const QString& text) { feed(text.toUtf8()); }

// One chunk per tick caps throughput at MAX_PULL bytes per RENDER_INTERVAL_MS. Partial damage
// repaints only rows first..last; rows 3–5 with ch_ = 16 give a rect at y 48, 48 pixels high.
void Vt100Terminal::_tick() {
  if (pull_) {
    QByteArray data;
    try {
      data = pull_(MAX_PULL);
    } catch (...) {
    }
    if (!data.isEmpty()) feed(data);
  }
  if (!dirty_) return;
  dirty_ = false;
  const terminal::Damage dmg = screen_->take_damage();
  if (dmg.full) {
    update();
  } else if (dmg.any()) {
    // Output that changes rows under the selection drops it. clear_selection repaints the whole
    // widget, which also covers the damaged rows, so the partial update is skipped.
    if (has_sel_ && selection_touches_live_rows(dmg.first_row, dmg.last_row)) {
      clear_selection();
      return;
    }
    update(QRect(0, dmg.first_row * ch_, width(), (dmg.last_row - dmg.first_row + 1) * ch_));
  }
}

// Pages down until the history position stops moving. The capacity + 5 limit ends the loop even if
// page_down keeps changing the position. following_ is set afterwards even if paging threw.
void Vt100Terminal::_to_bottom() {
  try {
    const int limit = screen_->history_capacity() + 5;
    for (int i = 0; i < limit; ++i) {
      const int before = screen_->history_position();
      screen_->page_down();
      if (screen_->history_position() == before) break;
    }
  } catch (...) {
  }
  following_ = true;
}

// The explicit update() repaints at once instead of waiting for a timer tick.
void Vt100Terminal::_to_bottom_update() {
  _to_bottom();
  dirty_ = true;
  update();
}

// One line per display row, trailing spaces trimmed, joined by '\n' with no final newline.
QString Vt100Terminal::visible_text() const {
  QStringList lines;
  for (const QString& row : screen_->display()) lines << rtrim(row);
  return lines.join(QLatin1Char('\n'));
}

// With no selection, the whole visible screen is copied.
void Vt100Terminal::_copy() {
  const QString text = has_sel_ ? selected_text() : visible_text();
  QApplication::clipboard()->setText(text);
}

// Does nothing if the clipboard is empty or there is no send callback. In bracketed-paste mode the
// text is wrapped in ESC[200~ … ESC[201~.
void Vt100Terminal::_paste() {
  const QString text = QApplication::clipboard()->text();
  if (text.isEmpty() || !send_) return;
  QByteArray bytes = text.toUtf8();
  if (screen_->bracketed_paste()) {
    // An end marker inside the text would end the paste early and let the
    // rest run as typed commands.
    bytes.replace("\x1b[201~", "");
    bytes = "\x1b[200~" + bytes + "\x1b[201~";
  }
  send(bytes);
}

// The selection is dropped and the view follows live output again. The repaint is left to the next
// _tick.
void Vt100Terminal::clear() {
  try {
    screen_->reset();
  } catch (...) {
  }
  has_sel_ = false;
  following_ = true;
  dirty_ = true;
}

void Vt100Terminal::set_icon_provider(IconProvider icons) { icons_ = std::move(icons); }
// Replacing the prompt lets _save_output run without a file dialog; a prompt returning an empty
// path cancels the save.
void Vt100Terminal::set_save_prompt(SavePrompt prompt) { save_prompt_ = std::move(prompt); }

// The capture's current size is recorded as the limit, so the worker copies only what existed at
// the request even while feed keeps appending. The visible text is taken here on the GUI thread as
// the fallback. The worker's result comes back through a queued invokeMethod, so output_saved is
// emitted on the widget's thread. Threads stay in saves_ until join_saves.
void Vt100Terminal::_save_output() {
  const QString path = save_prompt_ ? save_prompt_(this, QStringLiteral("Save all terminal output"),
                                                   QStringLiteral("terminal.txt"))
                                    : QString();
  if (path.isEmpty()) return;
  qint64 limit = 0;
  QString capture;
  if (cap_fh_) {
    cap_fh_->flush();
    capture = cap_path_;
    limit = QFileInfo(cap_path_).size();
  }
  const QString fallback = visible_text();
  // Captures grow without bound: stream it out on a worker, never on the GUI thread.
  saves_.emplace_back([this, capture, limit, path, fallback] {
    const bool ok = terminal::save_capture_as_text(capture, limit, path, fallback);
    QMetaObject::invokeMethod(
        this, [this, path, ok] { emit output_saved(path, ok); }, Qt::QueuedConnection);
  });
}

// Blocks until every save worker has finished, then forgets them.
void Vt100Terminal::join_saves() {
  for (auto& t : saves_)
    if (t.joinable()) t.join();
  saves_.clear();
}

// Reads the whole capture synchronously on the calling thread, decodes it as UTF-8, strips escape
// sequences and converts line ends. Returns an empty string when there is no capture file or
// reading fails.
QString Vt100Terminal::full_text() {
  if (cap_fh_) cap_fh_->flush();
  QByteArray raw;
  if (!cap_path_.isEmpty() && QFileInfo::exists(cap_path_)) {
    QFile f(cap_path_);
    if (f.open(QIODevice::ReadOnly)) raw = f.readAll();
    if (f.error() != QFileDevice::NoError) raw.clear();
  }
  return terminal::normalise_line_ends(terminal::strip_escapes(QString::fromUtf8(raw)));
}

// Workers read the capture file, so they are joined before it is closed and deleted.
void Vt100Terminal::cleanup() {
  join_saves();
  if (cap_fh_) {
    cap_fh_->close();
    cap_fh_.reset();
  }
  if (!cap_path_.isEmpty() && QFileInfo::exists(cap_path_)) QFile::remove(cap_path_);
}

// Each action is connected with this as the context object, so its slot disconnects when the
// widget is destroyed. With no icon provider, actions get an empty icon.
QMenu* Vt100Terminal::build_context_menu() {
  auto* menu = new QMenu(this);
  auto add = [&](const QString& glyph, const QString& text, auto slot) {
    QAction* a = menu->addAction(icons_ ? icons_(glyph) : QIcon(), text);
    connect(a, &QAction::triggered, this, slot);
  };
  add(QStringLiteral("📋"), QStringLiteral("Copy"), [this] { _copy(); });
  add(QStringLiteral("📥"), QStringLiteral("Paste"), [this] { _paste(); });
  menu->addSeparator();
  add(QStringLiteral("⤓"), QStringLiteral("Scroll to bottom (live)"), [this] { _to_bottom_update(); });
  add(QStringLiteral("🧹"), QStringLiteral("Clear screen"), [this] { clear(); });
  menu->addSeparator();
  add(QStringLiteral("💾"), QStringLiteral("Save all output…"), [this] { _save_output(); });
  return menu;
}

// popup does not block. WA_DeleteOnClose frees the menu built per click once it closes.
void Vt100Terminal::contextMenuEvent(QContextMenuEvent* e) {
  QMenu* menu = build_context_menu();
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(e->globalPos());
}

// Returning false stops Tab and Shift+Tab from moving focus, so they reach keyPressEvent and are
// sent to the program.
bool Vt100Terminal::focusNextPrevChild(bool) { return false; }

// Any key returns the view to live output first, even one that translates to nothing. The
// application-cursor flag chooses which cursor-key sequences translate_key emits. The event is
// always accepted.
void Vt100Terminal::keyPressEvent(QKeyEvent* e) {
  if (!send_) return;
  if (!following_) {
    _to_bottom();
    dirty_ = true;
  }
  const auto r = terminal::translate_key(e->key(), e->modifiers(), e->text(),
                                         screen_->application_cursor());
  switch (r.action) {
    case terminal::KeyResult::Copy: _copy(); break;
    case terminal::KeyResult::Paste: _paste(); break;
    case terminal::KeyResult::Send: send(r.bytes); break;
    case terminal::KeyResult::None: break;
  }
  e->accept();
}

// One wheel notch is 120 units and scrolls one page. Smaller deltas still count as one step: dy =
// -60 gives floor(-0.5) = -1, one page down. dy = 240 gives two pages up, and dy = -180 gives
// floor(-1.5) = -2. Scrolling up stops following; scrolling down resumes it only once the history
// position reaches capacity.
void Vt100Terminal::wheelEvent(QWheelEvent* e) {
  try {
    const int dy = e->angleDelta().y();
    int steps = int(std::floor(dy / 120.0));
    if (steps == 0) steps = dy > 0 ? 1 : -1;
    if (steps > 0) {
      for (int i = 0; i < steps; ++i) screen_->page_up();
      following_ = false;
    } else {
      for (int i = 0; i < -steps; ++i) screen_->page_down();
      if (screen_->history_position() >= screen_->history_capacity()) following_ = true;
    }
    dirty_ = true;
    update();
  } catch (...) {
  }
  e->accept();
}

// The grid follows pixel size with floors of 20 columns and 5 rows (645 px at cw_ = 8 gives 80
// columns), so a tiny widget keeps a minimum grid wider than itself. The selection is dropped, and
// resized is emitted, only when the grid actually changes.
void Vt100Terminal::resizeEvent(QResizeEvent* e) {
  const int c = std::max(20, width() / cw_);
  const int r = std::max(5, height() / ch_);
  if (c != cols_ || r != rows_) {
    cols_ = c;
    rows_ = r;
    row_buf_.resize(std::size_t(cols_));
    try {
      screen_->resize(rows_, cols_);
    } catch (...) {
    }
    has_sel_ = false;
    dirty_ = true;
    emit resized(cols_, rows_);
  }
  QWidget::resizeEvent(e);
}

// Cells of width 0 are skipped because the wide character to their left covers them. Simple cells
// (width 1, empty or one character below 0x7F) with equal attributes and colours are merged into
// one fill and one QGlyphRun. Any other cell is drawn alone with drawText, two columns wide if it
// is wide. Fills equal to the palette background are skipped because paintEvent has already
// cleared the area.
void Vt100Terminal::paint_row(QPainter& p, int row, const Cell* cells) {
  const int top = row * ch_;
  const int baseline = top + ascent_;
  auto simple = [](const Cell& k) {
    return k.width == 1 && (k.nchars == 0 || (k.nchars == 1 && k.chars[0] < 0x7f));
  };
  int c = 0;
  while (c < cols_) {
    const Cell& cell = cells[c];
    if (cell.width == 0) {  // right half of a wide character, drawn with its left half
      ++c;
      continue;
    }
    const bool bold = cell.attrs & terminal::AttrBold;
    std::uint32_t fg = fg_rgb(cell.fg, bold);
    std::uint32_t bg = bg_rgb(cell.bg);
    if (cell.attrs & terminal::AttrReverse) std::swap(fg, bg);

    int span = 1;
    if (glyph_runs_ && simple(cell)) {
      // Neighbours that look the same go out in one fill and one glyph run.
      run_glyphs_.clear();
      auto add = [&](const Cell& k) {
        // Blanks and control characters get glyph 0 as a placeholder so indexes stay aligned with
        // run_positions_.
        if (k.nchars && k.chars[0] > 0x20) run_glyphs_ << ascii_glyphs_[k.chars[0]];
        else run_glyphs_ << 0u;  // placeholder, dropped below
      };
      add(cell);
      // Runs stop at the row end or at the 1024 precomputed positions.
      while (c + span < cols_ && span < run_positions_.size()) {
        const Cell& n = cells[c + span];
        if (!simple(n) || n.attrs != cell.attrs || !(n.fg == cell.fg) || !(n.bg == cell.bg)) break;
        add(n);
        ++span;
      }
      const QRect rect(c * cw_, top, span * cw_, ch_);
      if (bg != terminal::palette::BACKGROUND) p.fillRect(rect, QColor(QRgb(bg)));
      // Blanks carry no glyph: keep only the drawn ones, each at its cell.
      QVector<quint32> glyphs;
      QVector<QPointF> positions;
      glyphs.reserve(span);
      positions.reserve(span);
      for (int i = 0; i < span; ++i) {
        if (run_glyphs_[i]) {
          glyphs << run_glyphs_[i];
          positions << run_positions_[i];
        }
      }
      if (!glyphs.isEmpty()) {
        QGlyphRun gr;
        gr.setRawFont(raw_font_);
        gr.setGlyphIndexes(glyphs);
        gr.setPositions(positions);
        p.setPen(QColor(QRgb(fg)));
        // Positions are relative to the run's left edge, on the row baseline.
        p.drawGlyphRun(QPointF(rect.left(), baseline), gr);
      }
    } else {
      span = cell.width == 2 ? 2 : 1;
      const QRect rect(c * cw_, top, span * cw_, ch_);
      if (bg != terminal::palette::BACKGROUND) p.fillRect(rect, QColor(QRgb(bg)));
      if (cell.nchars && !(cell.nchars == 1 && cell.chars[0] == 0x20)) {
        p.setPen(QColor(QRgb(fg)));
        p.drawText(QPoint(rect.left(), baseline), cell.text());
      }
    }
    if (cell.attrs & (terminal::AttrUnderline | terminal::AttrDoubleUnderline | terminal::AttrStrike)) {
      const int left = c * cw_, right = (c + span) * cw_ - 1;
      p.setPen(QColor(QRgb(fg)));
      if (cell.attrs & (terminal::AttrUnderline | terminal::AttrDoubleUnderline))
        p.drawLine(left, baseline + 1, right, baseline + 1);
      if (cell.attrs & terminal::AttrDoubleUnderline) p.drawLine(left, baseline + 3, right, baseline + 3);
      if (cell.attrs & terminal::AttrStrike) p.drawLine(left, top + ch_ / 2, right, top + ch_ / 2);
    }
    c += span;
  }
}

// The exposed area is cleared and only the rows it touches are repainted. Each row's selection
// overlay is chosen by its line id, so the highlight follows the text when history scrolls. The
// cursor is drawn only if its row, shifted by view_offset, is on screen and inside the painted
// range.
void Vt100Terminal::paintEvent(QPaintEvent* e) {
  QPainter p(this);
  const QRect area = e->rect();
  p.fillRect(area, QColor(QRgb(terminal::palette::BACKGROUND)));
  p.setFont(font_);
  const int first = std::max(0, area.top() / ch_);
  const int last = std::min(rows_ - 1, area.bottom() / ch_);
  // Grows the buffer if the column count rose since it was last sized.
  if (int(row_buf_.size()) < cols_) row_buf_.resize(std::size_t(cols_));
  SelPos s0 = sel_anchor_, s1 = sel_head_;
  if (s1 < s0) std::swap(s0, s1);
  for (int r = first; r <= last; ++r) {
    screen_->view_row(r, row_buf_.data());
    paint_row(p, r, row_buf_.data());
    if (has_sel_) {
      const std::int64_t id = screen_->line_id(r);
      if (id >= s0.line && id <= s1.line) {
        const int from = id == s0.line ? s0.col : 0;
        const int to = id == s1.line ? s1.col : cols_ - 1;
        if (to >= from) p.fillRect(QRect(from * cw_, r * ch_, (to - from + 1) * cw_, ch_), SELECTION_COLOR);
      }
    }
  }
  const terminal::Cursor cur = screen_->cursor();
  // When scrolled back, view_offset pushes the cursor down; once it reaches rows_ or more the
  // cursor is not drawn.
  const int row = cur.row + screen_->view_offset();
  if (!cur.hidden && row < rows_ && cur.col < cols_ && row >= first && row <= last) {
    QColor color{QRgb(CURSOR_RGB)};
    color.setAlpha(CURSOR_ALPHA);
    p.fillRect(QRect(cur.col * cw_, row * ch_, cw_, ch_), color);
  }
}

// Pixel to cell, clamped onto the grid: with ch_ 16 and cw_ 8, point (100, 50) gives row 3, column
// 12, returned as that row's line id.
Vt100Terminal::SelPos Vt100Terminal::pos_at(const QPoint& pt) const {
  const int r = std::clamp(pt.y() / ch_, 0, rows_ - 1);
  const int c = std::clamp(pt.x() / cw_, 0, cols_ - 1);
  return SelPos{screen_->line_id(r), c};
}

// A press only places anchor and head on one cell. has_sel_ stays false until a drag reaches
// another cell, so a plain click selects nothing.
void Vt100Terminal::mousePressEvent(QMouseEvent* e) {
  setFocus(Qt::MouseFocusReason);
  if (e->button() == Qt::LeftButton) {
    if (has_sel_) update();
    has_sel_ = false;
    selecting_ = true;
    sel_anchor_ = sel_head_ = pos_at(e->pos());
  }
  QWidget::mousePressEvent(e);
}

void Vt100Terminal::mouseMoveEvent(QMouseEvent* e) {
  if (selecting_ && (e->buttons() & Qt::LeftButton)) {
    const SelPos p = pos_at(e->pos());
    if (!(p == sel_head_) || !has_sel_) {
      sel_head_ = p;
      // Dragging back onto the anchor cell removes the selection again.
      has_sel_ = !(sel_head_ == sel_anchor_);
      update();
    }
  }
  QWidget::mouseMoveEvent(e);
}

void Vt100Terminal::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) selecting_ = false;
  QWidget::mouseReleaseEvent(e);
}

// A click on a non-word cell does nothing. Otherwise the range grows outward while neighbours are
// word characters. Leftward it also steps over a width-2 cell, and rightward over width-0
// continuation cells, so wide characters are never split. Both ends are inclusive.
void Vt100Terminal::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(e);
  const SelPos p = pos_at(e->pos());
  std::vector<Cell> line(static_cast<std::size_t>(cols_));
  screen_->line_cells(p.line, line.data(), cols_);
  auto word = [&](int c) { return c >= 0 && c < cols_ && is_word_char(line[std::size_t(c)].text()); };
  if (!word(p.col)) return;
  int from = p.col, to = p.col;
  while (word(from - 1) || (from > 0 && line[std::size_t(from - 1)].width == 2)) --from;
  while (word(to + 1) || (to + 1 < cols_ && line[std::size_t(to + 1)].width == 0)) ++to;
  sel_anchor_ = {p.line, from};
  sel_head_ = {p.line, to};
  has_sel_ = true;
  selecting_ = false;
  update();
}

QString Vt100Terminal::selected_text() const {
  if (!has_sel_) return {};
  SelPos s0 = sel_anchor_, s1 = sel_head_;
  if (s1 < s0) std::swap(s0, s1);
  QStringList out;
  std::vector<Cell> line(static_cast<std::size_t>(cols_));
  for (std::int64_t id = s0.line; id <= s1.line; ++id) {
    if (!screen_->has_line(id)) continue;
    screen_->line_cells(id, line.data(), cols_);
    const int from = id == s0.line ? s0.col : 0;
    const int to = id == s1.line ? s1.col : cols_ - 1;
    QString s;
    for (int c = from; c <= to && c < cols_; ++c) {
      const Cell& cell = line[std::size_t(c)];
      if (cell.width == 0) continue;
      s += cell.nchars ? cell.text() : QStringLiteral(" ");
    }
    out << rtrim(s);
  }
  return out.join(QLatin1Char('\n'));
}

void Vt100Terminal::clear_selection() {
  if (!has_sel_) return;
  has_sel_ = false;
  update();
}

// True when the selection's line range overlaps the line ids of the changed rows first..last.
bool Vt100Terminal::selection_touches_live_rows(int first, int last) const {
  SelPos s0 = sel_anchor_, s1 = sel_head_;
  if (s1 < s0) std::swap(s0, s1);
  return s0.line <= screen_->line_id(last) && s1.line >= screen_->line_id(first);
}

}  // namespace corvane
