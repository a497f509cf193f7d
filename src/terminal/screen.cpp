/*
 * Wraps a libvterm screen and keeps the lines that scroll off in a history of its own. feed hands
 * bytes to libvterm, whose callbacks report damaged rows, mode changes, answers for the host, and
 * lines pushed off the top or pulled back. Pushed lines are packed by compress into a LineRing and
 * unpacked by expand when the view is scrolled back or a selection reads them. The view is the
 * live grid shifted down by `offset` history lines, and `pushed` numbers lines so that an id keeps
 * naming the same line while lines scroll.
 */
#include "corvane/terminal/screen.hpp"

#include <vterm.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

#include "corvane/terminal/palette.hpp"

namespace corvane::terminal {

namespace {

// libvterm puts this value in chars[0] of the right half of a wide character.
constexpr std::uint32_t WIDE_RIGHT = 0xFFFFFFFFu;

struct VTermDeleter {
  void operator()(VTerm* vt) const { vterm_free(vt); }
};

// A history line: attribute runs, then (for lines with wide or combined
// characters) one code-point count per cell, then the UTF-8 text with the
// trailing blanks cut. Runs cover every column, so coloured blanks survive.
struct Run {
  // At most 1024, since compress caps the columns it stores.
  std::uint16_t len;
  std::uint8_t attrs;
  std::uint8_t pad;
  std::uint32_t fg;
  std::uint32_t bg;
};
// Runs are copied into and out of the line's string with memcpy, so this size is part of the
// stored layout.
static_assert(sizeof(Run) == 12);

struct HistLine {
  std::string data;
  std::uint16_t cols = 0;
  std::uint16_t nruns = 0;
  // True when the line stores one code-point count per column; otherwise every column holds
  // exactly one code point of text.
  bool complex = false;
};

// Indices 0..7 stay Named so the widget can brighten them for bold. Higher indices become RGB
// through palette::xterm256. For example, 196 gives i = 180, levels 5, 0 and 0, so 0xff0000.
Color from_vterm(const VTermColor& c, bool foreground) {
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return {};
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    const int idx = c.indexed.idx;
    if (idx < 8) return {Color::Named, std::uint32_t(idx)};
    return {Color::Rgb, palette::xterm256(idx)};
  }
  return {Color::Rgb, (std::uint32_t(c.rgb.red) << 16) | (std::uint32_t(c.rgb.green) << 8) |
                          std::uint32_t(c.rgb.blue)};
}

std::uint8_t attrs_from_vterm(const VTermScreenCellAttrs& a) {
  std::uint8_t r = 0;
  if (a.bold) r |= AttrBold;
  if (a.underline == VTERM_UNDERLINE_DOUBLE) r |= AttrDoubleUnderline;
  else if (a.underline) r |= AttrUnderline;
  if (a.italic) r |= AttrItalic;
  if (a.blink) r |= AttrBlink;
  if (a.reverse) r |= AttrReverse;
  if (a.strike) r |= AttrStrike;
  return r;
}

// The inverse of attrs_from_vterm. It is used when a history line goes back into libvterm, and
// double underline takes precedence over single.
void attrs_to_vterm(std::uint8_t r, VTermScreenCellAttrs& a) {
  a.bold = (r & AttrBold) ? 1 : 0;
  a.underline = (r & AttrDoubleUnderline) ? VTERM_UNDERLINE_DOUBLE
                : (r & AttrUnderline)     ? VTERM_UNDERLINE_SINGLE
                                          : VTERM_UNDERLINE_OFF;
  a.italic = (r & AttrItalic) ? 1 : 0;
  a.blink = (r & AttrBlink) ? 1 : 0;
  a.reverse = (r & AttrReverse) ? 1 : 0;
  a.strike = (r & AttrStrike) ? 1 : 0;
}

void cell_from_vterm(const VTermScreenCell& v, Cell& c) {
  c.attrs = attrs_from_vterm(v.attrs);
  c.fg = from_vterm(v.fg, true);
  c.bg = from_vterm(v.bg, false);
  // A right half keeps its colours but no characters, which gives width 0 and nchars 0, as Cell
  // documents.
  if (v.chars[0] == WIDE_RIGHT) {
    c.nchars = 0;
    c.width = 0;
    return;
  }
  int n = 0;
  while (n < VTERM_MAX_CHARS_PER_CELL && v.chars[n]) {
    c.chars[n] = v.chars[n];
    ++n;
  }
  c.nchars = std::uint8_t(n);
  c.width = v.width == 2 ? 2 : 1;
}

// Plain UTF-8 encoder for one code point, with one, two, three or four bytes chosen by its size.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Our own encoder wrote the text, so it is well formed.
char32_t next_utf8(const char*& p) {
  const auto b = static_cast<unsigned char>(*p++);
  if (b < 0x80) return b;
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
  // The lead byte keeps 5, 4 or 3 payload bits for 1, 2 or 3 continuation bytes. For example, 0xE2
  // gives extra = 2 and a mask of 0x0F.
  char32_t cp = b & (0x3F >> extra);
  while (extra--) cp = (cp << 6) | (static_cast<unsigned char>(*p++) & 0x3F);
  return cp;
}

// Runs on every line that scrolls off, so it stays a single pass: raw
// attribute bytes are compared cell to cell and only converted where a run
// starts, and the line gets one allocation of its exact size.
void compress(int cols, const VTermScreenCell* cells, HistLine& line) {
  line.complex = false;
  constexpr std::size_t MAX_COLS = 1024;
  // Columns past 1024 are dropped, which keeps `len` and every run length within the fixed stack
  // buffers and uint16 fields.
  if (cols > int(MAX_COLS)) cols = int(MAX_COLS);
  line.cols = std::uint16_t(cols);
  Run runs[MAX_COLS];
  char counts[MAX_COLS];
  char text[MAX_COLS * 4 * (VTERM_MAX_CHARS_PER_CELL - 1)];
  int nruns = 0;
  std::size_t len = 0, text_end = 0;
  const VTermScreenCell* prev = nullptr;
  constexpr std::size_t attr_off = offsetof(VTermScreenCell, attrs);
  constexpr std::size_t attr_len = sizeof(VTermScreenCell) - attr_off;
  for (int i = 0; i < cols; ++i) {
    const VTermScreenCell& v = cells[i];
    // Compares the raw bytes from `attrs` to the end of the cell, which hold the attributes and
    // both colours. `prev` moves only when they differ, so a run of identical cells costs one
    // memcmp each and no conversion.
    if (!prev || std::memcmp(reinterpret_cast<const char*>(&v) + attr_off,
                             reinterpret_cast<const char*>(prev) + attr_off, attr_len) != 0) {
      const Run run{0, attrs_from_vterm(v.attrs), 0, from_vterm(v.fg, true).packed(),
                    from_vterm(v.bg, false).packed()};
      if (nruns && runs[nruns - 1].attrs == run.attrs && runs[nruns - 1].fg == run.fg &&
          runs[nruns - 1].bg == run.bg) {
        // same look, different raw bytes (an unused bit): keep one run
      } else {
        runs[nruns++] = run;
      }
      prev = &v;
    }
    // Every column adds to the current run, blanks included, so the run lengths always sum to
    // `cols`.
    ++runs[nruns - 1].len;

    const std::uint32_t c0 = v.chars[0];
    if (c0 > 0x20 && c0 < 0x80 && !v.chars[1] && v.width == 1) {
      counts[i] = 1;
      text[len++] = char(c0);
      text_end = len;
      continue;
    }
    // Inner blanks take a byte of text, but text_end does not move. The final size therefore drops
    // everything after the last visible character. For example, "ab   " keeps only "ab".
    if (c0 == 0 || c0 == 0x20) {
      counts[i] = 1;
      text[len++] = ' ';
      continue;
    }
    if (c0 == WIDE_RIGHT) {
      line.complex = true;
      counts[i] = 0;
      continue;
    }
    std::string tmp;
    int n = 0;
    while (n < VTERM_MAX_CHARS_PER_CELL - 1 && v.chars[n]) append_utf8(tmp, v.chars[n++]);
    // One code point in one cell needs no count; wide and combined cells do.
    if (n > 1 || v.width != 1) line.complex = true;
    std::memcpy(text + len, tmp.data(), tmp.size());
    len += tmp.size();
    counts[i] = char(n);
    text_end = len;
  }
  line.nruns = std::uint16_t(nruns);
  const std::size_t run_bytes = std::size_t(nruns) * sizeof(Run);
  const std::size_t count_bytes = line.complex ? std::size_t(cols) : 0;
  // A reused slot keeps its block when the new line fits in it.
  const std::size_t size = run_bytes + count_bytes + text_end;
  // Only a block more than twice the needed size plus 64 bytes is released. Otherwise the slot's
  // old allocation is reused by the resize.
  if (line.data.capacity() > 2 * size + 64) std::string().swap(line.data);
  line.data.resize(size);
  char* out = line.data.data();
  std::memcpy(out, runs, run_bytes);
  if (count_bytes) std::memcpy(out + run_bytes, counts, count_bytes);
  std::memcpy(out + run_bytes + count_bytes, text, text_end);
}

// History lines oldest first in a ring, so a full history reuses the slot
// (and the block) of the line it forgets.
class LineRing {
 public:
  // Slots are allocated lazily, so an empty ring with a large capacity holds no lines.
  explicit LineRing(std::size_t capacity) : cap_(capacity) {}
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // `i` counts from the oldest line; `head_` is the slot of the oldest.
  const HistLine& operator[](std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
  const HistLine& back() const { return (*this)[size_ - 1]; }
  // The slot for a new newest line; the oldest goes when the ring is full.
  HistLine& push() {
    if (size_ < cap_) {
      // New slots are appended only while the ring has never wrapped. Once all `cap_` slots exist,
      // pushes overwrite at the head.
      if (slots_.size() < cap_ && head_ == 0 && size_ == slots_.size()) slots_.emplace_back();
      ++size_;
      return slots_[(head_ + size_ - 1) % slots_.size()];
    }
    // The ring is full: the oldest slot is handed out for overwriting and the head moves on. With
    // capacity 3 holding a, b, c, the fourth push returns a's slot and the order becomes b, c, d.
    HistLine& slot = slots_[head_];
    head_ = (head_ + 1) % slots_.size();
    return slot;
  }
  // The slot stays allocated, so the next push() reuses it and its string.
  void pop_back() { --size_; }
  void clear() {
    slots_.clear();
    head_ = size_ = 0;
  }

 private:
  std::size_t cap_;
  std::vector<HistLine> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Expands a history line into `out[0..cols)`; columns past the line are blank.
void expand(const HistLine& line, Cell* out, int cols) {
  const char* p = line.data.data();
  const char* end = p + line.data.size();
  // Layout in `data`: nruns Runs, then `cols` count bytes only when complex, then the UTF-8 text.
  const char* counts = p + line.nruns * sizeof(Run);
  const char* text = counts + (line.complex ? line.cols : 0);
  int col = 0;
  for (int r = 0; r < line.nruns; ++r) {
    Run run;
    std::memcpy(&run, p + r * sizeof(Run), sizeof run);
    // The loop stops at whichever is shorter, the stored width or the caller's `cols`. Remaining
    // columns are blanked after the runs.
    for (int k = 0; k < run.len && col < line.cols; ++k, ++col) {
      if (col >= cols) break;
      Cell& c = out[col];
      c = Cell{};
      c.attrs = run.attrs;
      c.fg = Color::unpack(run.fg);
      c.bg = Color::unpack(run.bg);
      // Non-complex lines hold one code point per column. Text cut at the trailing blanks runs
      // out, the `text < end` check stops reading, and those cells stay blank.
      const int n = line.complex ? static_cast<unsigned char>(counts[col]) : 1;
      if (n == 0) {
        c.width = 0;
        continue;
      }
      // A cell followed by a zero-count cell is the left half of a wide character.
      if (line.complex && col + 1 < line.cols && counts[col + 1] == 0) c.width = 2;
      for (int i = 0; i < n && text < end; ++i) c.chars[c.nchars++] = next_utf8(text);
      // A single space becomes an empty cell so that history blanks match how live blanks come out
      // of libvterm.
      if (c.nchars == 1 && c.chars[0] == ' ') c.nchars = 0;
    }
  }
  for (; col < cols; ++col) out[col] = Cell{};
}

}  // namespace

QString Color::name() const {
  switch (kind) {
    case Default:
      return QStringLiteral("default");
    case Named:
      return QString::fromLatin1(palette::NAMES[value & 7]);
    case Rgb:
      break;
  }
  // Six zero-padded lowercase hex digits, so 0x00ff00 gives "00ff00".
  return QStringLiteral("%1").arg(value & 0xFFFFFF, 6, 16, QLatin1Char('0'));
}

QString Cell::text() const {
  QString s;
  for (int i = 0; i < nchars; ++i) {
    const char32_t cp = chars[i];
    s += QString::fromUcs4(&cp, 1);
  }
  return s;
}

struct Screen::Impl {
  std::unique_ptr<VTerm, VTermDeleter> vt;
  VTermScreen* screen = nullptr;
  VTermState* state = nullptr;
  int cols, rows;
  int capacity;
  double ratio;
  LineRing history{0};
  // History line ids run from pushed - history.size() up to pushed - 1, and live rows continue
  // from `pushed`.
  std::int64_t pushed = 0;  // line id of live row 0
  // Number of history lines shown above the live rows; 0 means the view follows the live screen.
  int offset = 0;
  bool cursor_visible = true;
  bool altscreen = false;
  QByteArray output;
  std::string pending_utf8;  // the start of a character cut off by the last feed
  // Damage in live rows; `full` also when the view moved.
  int dmg_first = -1, dmg_last = -1;
  // Where the cursor was drawn last: its old and new rows need painting when it moves.
  int drawn_cursor_row = 0, drawn_cursor_col = 0;
  // Starts true so the first take_damage asks for a full repaint.
  bool dmg_full = true;

  void damage_rows(int first, int last) {
    if (dmg_first < 0 || first < dmg_first) dmg_first = first;
    if (last > dmg_last) dmg_last = last;
  }

  static int on_damage(VTermRect rect, void* user) {
    // libvterm rectangles have an exclusive end row, hence the - 1.
    static_cast<Impl*>(user)->damage_rows(rect.start_row, rect.end_row - 1);
    return 1;
  }
  static int on_prop(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) {
      self->cursor_visible = val->boolean;
      VTermPos pos;
      vterm_state_get_cursorpos(self->state, &pos);
      // The cursor's row is repainted so it appears or disappears.
      self->damage_rows(pos.row, pos.row);
    } else if (prop == VTERM_PROP_ALTSCREEN) {
      self->altscreen = val->boolean;
    }
    return 1;
  }
  static int on_push(int cols, const VTermScreenCell* cells, void* user) {
    auto* self = static_cast<Impl*>(user);
    // With no history kept, the line is dropped and `pushed` does not advance.
    if (self->capacity <= 0) return 1;
    compress(cols, cells, self->history.push());
    ++self->pushed;
    // A scrolled-back view stays on the lines it shows.
    if (self->offset > 0) self->offset = std::min<int>(self->offset + 1, int(self->history.size()));
    self->dmg_full = true;
    return 1;
  }
  // libvterm asks for a line back from scroll-back, for example when the screen grows taller.
  // Returning 0 tells it none is available.
  static int on_pop(int cols, VTermScreenCell* cells, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->history.empty()) return 0;
    std::vector<Cell> tmp(std::size_t(std::max(cols, 1)));
    expand(self->history.back(), tmp.data(), cols);
    VTermColor dfg, dbg;
    vterm_state_get_default_colors(self->state, &dfg, &dbg);
    for (int i = 0; i < cols; ++i) {
      const Cell& c = tmp[std::size_t(i)];
      VTermScreenCell& v = cells[i];
      std::memset(&v, 0, sizeof v);
      // The cell was zeroed, so the limit of MAX - 1 leaves a zero after the last code point.
      for (int k = 0; k < c.nchars && k < VTERM_MAX_CHARS_PER_CELL - 1; ++k) v.chars[k] = c.chars[k];
      v.width = c.width == 2 ? 2 : 1;
      attrs_to_vterm(c.attrs, v.attrs);
      auto to_vterm = [&](const Color& col, const VTermColor& def) {
        VTermColor out;
        // Default colours become libvterm's current default colours rather than an index.
        if (col.kind == Color::Default) out = def;
        else if (col.kind == Color::Named) vterm_color_indexed(&out, std::uint8_t(col.value));
        else vterm_color_rgb(&out, std::uint8_t(col.value >> 16), std::uint8_t(col.value >> 8),
                             std::uint8_t(col.value));
        return out;
      };
      v.fg = to_vterm(c.fg, dfg);
      v.bg = to_vterm(c.bg, dbg);
    }
    self->history.pop_back();
    --self->pushed;
    // A scrolled-back view cannot show more lines than are left.
    self->offset = std::min<int>(self->offset, int(self->history.size()));
    self->dmg_full = true;
    return 1;
  }
  // Collects every byte libvterm writes for the host until take_output swaps them out.
  static void on_output(const char* s, size_t len, void* user) {
    static_cast<Impl*>(user)->output.append(s, int(len));
  }

  // Bytes libvterm's keyboard layer writes for one call, without keeping them.
  template <class F>
  QByteArray probe(F&& f) {
    // The bytes written by `f` are cut back off, so a probe never reaches take_output.
    const int before = output.size();
    f();
    QByteArray got = output.mid(before);
    output.truncate(before);
    return got;
  }

  void live_cell(int row, int col, Cell& out) const {
    VTermScreenCell v;
    if (!vterm_screen_get_cell(screen, VTermPos{row, col}, &v)) {
      out = Cell{};
      return;
    }
    cell_from_vterm(v, out);
  }

  // One row of the view into out[0..cols).
  void view_row(int row, Cell* out) const {
    if (row < 0 || row >= rows) {
      std::fill(out, out + cols, Cell{});
      return;
    }
    if (row < offset) {
      // The view shows the newest `offset` history lines on top. With 100 lines and offset 3, view
      // rows 0..2 are history[97..99] and view row 3 is live row 0.
      expand(history[history.size() - std::size_t(offset) + std::size_t(row)], out, cols);
      return;
    }
    const int live = row - offset;
    for (int c = 0; c < cols; ++c) live_cell(live, c, out[c]);
  }
};

Screen::Screen(int cols, int rows, int history, double page_ratio) : d(std::make_unique<Impl>()) {
  d->cols = std::max(cols, 1);
  d->rows = std::max(rows, 1);
  d->capacity = std::max(history, 0);
  // The ring is created again because its capacity is fixed at construction.
  d->history = LineRing(std::size_t(d->capacity));
  d->ratio = page_ratio;
  d->vt.reset(vterm_new(d->rows, d->cols));
  vterm_set_utf8(d->vt.get(), 1);
  vterm_output_set_callback(d->vt.get(), &Impl::on_output, d.get());
  d->screen = vterm_obtain_screen(d->vt.get());
  d->state = vterm_obtain_state(d->vt.get());
  // Positional initialisation follows libvterm's callback order: damage, moverect, movecursor,
  // settermprop, bell, resize, sb_pushline, sb_popline. Moving an entry would register it under
  // another callback.
  static const VTermScreenCallbacks callbacks = {
      &Impl::on_damage, nullptr, nullptr, &Impl::on_prop,
      nullptr,          nullptr, &Impl::on_push,       &Impl::on_pop,
  };
  vterm_screen_set_callbacks(d->screen, &callbacks, d.get());
  // Damage is held inside libvterm until vterm_screen_flush_damage, which take_damage calls.
  vterm_screen_set_damage_merge(d->screen, VTERM_DAMAGE_SCREEN);
  vterm_screen_enable_altscreen(d->screen, 1);
  vterm_screen_reset(d->screen, 1);
}

Screen::~Screen() = default;

// Length of an unfinished UTF-8 sequence at the end of data[0..len).
static std::size_t unfinished_utf8(const char* data, std::size_t len) {
  // Looks back at most three bytes, the longest possible unfinished tail. For example, data ending
  // in 0xE2 0x82 finds a three-byte lead two bytes back and holds back 2. A complete three-byte
  // character gives need == back and holds nothing.
  for (std::size_t back = 1; back <= 3 && back <= len; ++back) {
    const auto b = static_cast<unsigned char>(data[len - back]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

void Screen::feed(const char* data, std::size_t len) {
  // libvterm 0.1.4 turns a character cut between two writes into U+FFFD when
  // other text precedes it in the first write, so it only ever gets whole ones.
  std::string joined;
  // Held-back bytes go in front of the new data, so the hold is measured again on the joined
  // bytes.
  if (!d->pending_utf8.empty()) {
    joined = d->pending_utf8;
    joined.append(data, len);
    d->pending_utf8.clear();
    data = joined.data();
    len = joined.size();
  }
  const std::size_t hold = unfinished_utf8(data, len);
  if (hold) d->pending_utf8.assign(data + len - hold, hold);
  if (len > hold) vterm_input_write(d->vt.get(), data, len - hold);
}

int Screen::cols() const { return d->cols; }
int Screen::rows() const { return d->rows; }

Cell Screen::cell(int row, int col) const {
  if (row < 0 || row >= d->rows || col < 0 || col >= d->cols) return Cell{};
  // Scrolled-back rows expand the whole history line just to return one cell.
  if (row < d->offset) {
    std::vector<Cell> line(std::size_t(d->cols));
    d->view_row(row, line.data());
    return line[std::size_t(col)];
  }
  Cell c;
  d->live_cell(row - d->offset, col, c);
  return c;
}

void Screen::view_row(int row, Cell* out) const { d->view_row(row, out); }

Cursor Screen::cursor() const {
  VTermPos pos;
  vterm_state_get_cursorpos(d->state, &pos);
  return Cursor{pos.col, pos.row, !d->cursor_visible};
}

QStringList Screen::display() const {
  QStringList out;
  std::vector<Cell> line(std::size_t(d->cols));
  for (int r = 0; r < d->rows; ++r) {
    d->view_row(r, line.data());
    QString s;
    s.reserve(d->cols);
    for (const Cell& c : line) {
      if (c.width == 0) continue;
      if (c.nchars == 0) s += QLatin1Char(' ');
      else s += c.text();
    }
    out << s;
  }
  return out;
}

int Screen::history_capacity() const { return d->capacity; }
int Screen::history_size() const { return int(d->history.size()); }
// Equals the capacity while live and decreases by one per line scrolled back.
int Screen::history_position() const { return d->capacity - d->offset; }
int Screen::view_offset() const { return d->offset; }

void Screen::page_up() {
  // One step is the visible rows times the ratio, rounded up and at least 1. For example, 34 rows
  // at 0.5 give 17.
  const int step = std::max(1, int(std::ceil(d->rows * d->ratio)));
  const int next = std::min(d->offset + step, int(d->history.size()));
  if (next != d->offset) {
    d->offset = next;
    d->dmg_full = true;
  }
}

void Screen::page_down() {
  const int step = std::max(1, int(std::ceil(d->rows * d->ratio)));
  const int next = std::max(d->offset - step, 0);
  if (next != d->offset) {
    d->offset = next;
    d->dmg_full = true;
  }
}

void Screen::resize(int rows, int cols) {
  rows = std::max(rows, 1);
  cols = std::max(cols, 1);
  if (rows == d->rows && cols == d->cols) return;
  d->rows = rows;
  d->cols = cols;
  vterm_set_size(d->vt.get(), rows, cols);
  // Clamped so the offset stays no larger than the history size.
  d->offset = std::min<int>(d->offset, int(d->history.size()));
  d->dmg_full = true;
}

void Screen::reset() {
  vterm_screen_reset(d->screen, 1);
  d->pending_utf8.clear();
  // `pushed` is left as it is, so line ids keep counting upward after a reset.
  d->history.clear();
  d->offset = 0;
  d->cursor_visible = true;
  d->altscreen = false;
  d->dmg_full = true;
}

bool Screen::application_cursor() const {
  // Asks libvterm what Up would send. Application cursor mode answers with ESC O rather than ESC
  // [.
  const QByteArray up = d->probe([&] { vterm_keyboard_key(d->vt.get(), VTERM_KEY_UP, VTERM_MOD_NONE); });
  return up.startsWith("\x1bO");
}

bool Screen::bracketed_paste() const {
  const QByteArray start = d->probe([&] { vterm_keyboard_start_paste(d->vt.get()); });
  if (start.isEmpty()) return false;
  // Ends the paste that was just started, so the probe leaves the keyboard state as it found it.
  d->probe([&] { vterm_keyboard_end_paste(d->vt.get()); });
  return true;
}

bool Screen::alternate_screen() const { return d->altscreen; }

QByteArray Screen::take_output() {
  QByteArray out;
  out.swap(d->output);
  return out;
}

Damage Screen::take_damage() {
  vterm_screen_flush_damage(d->screen);
  VTermPos pos;
  vterm_state_get_cursorpos(d->state, &pos);
  // A moved cursor damages every row from its old row to its new row, so both the old and new
  // positions get redrawn.
  if (pos.row != d->drawn_cursor_row || pos.col != d->drawn_cursor_col) {
    d->damage_rows(std::min(pos.row, d->drawn_cursor_row), std::max(pos.row, d->drawn_cursor_row));
    d->drawn_cursor_row = pos.row;
    d->drawn_cursor_col = pos.col;
  }
  Damage dmg;
  if (d->dmg_full) {
    dmg.full = true;
  } else if (d->dmg_first >= 0) {
    // Live row r appears at view row r + offset. With offset 5 and 24 rows, damage at live row 20
    // would be view row 25, which is off the view, so no damage is reported.
    dmg.first_row = std::clamp(d->dmg_first + d->offset, 0, d->rows - 1);
    dmg.last_row = std::clamp(d->dmg_last + d->offset, 0, d->rows - 1);
    if (d->dmg_first + d->offset >= d->rows) dmg = Damage{};  // all below a scrolled-back view
  }
  d->dmg_full = false;
  d->dmg_first = d->dmg_last = -1;
  return dmg;
}

// Does not change when lines scroll: after one push, `pushed` and the row number shift together,
// so a line keeps its id.
std::int64_t Screen::line_id(int view_row) const { return d->pushed - d->offset + view_row; }

bool Screen::has_line(std::int64_t id) const {
  const std::int64_t oldest = d->pushed - std::int64_t(d->history.size());
  return id >= oldest && id < d->pushed + d->rows;
}

void Screen::line_cells(std::int64_t id, Cell* out, int cols) const {
  const std::int64_t oldest = d->pushed - std::int64_t(d->history.size());
  // Ids below the oldest kept line or past the last live row give blank cells.
  if (id < oldest || id >= d->pushed + d->rows) {
    std::fill(out, out + cols, Cell{});
    return;
  }
  if (id < d->pushed) {
    expand(d->history[std::size_t(id - oldest)], out, cols);
    return;
  }
  const int row = int(id - d->pushed);
  for (int c = 0; c < cols; ++c) {
    // Columns past the live width are blank, so `cols` may be wider than the screen.
    if (c < d->cols) d->live_cell(row, c, out[c]);
    else out[c] = Cell{};
  }
}

QString Screen::line_text(std::int64_t id) const {
  std::vector<Cell> line(std::size_t(d->cols));
  line_cells(id, line.data(), d->cols);
  QString s;
  for (const Cell& c : line) {
    if (c.width == 0) continue;
    if (c.nchars == 0) s += QLatin1Char(' ');
    else s += c.text();
  }
  return s;
}

std::size_t Screen::history_bytes() const {
  std::size_t total = 0;
  for (std::size_t i = 0; i < d->history.size(); ++i) {
    const HistLine& l = d->history[i];
    total += sizeof(HistLine);
    // Short strings live inside the object; longer ones own a heap block.
    if (l.data.capacity() > 15) total += l.data.capacity() + 1;
  }
  return total;
}

}  // namespace corvane::terminal
