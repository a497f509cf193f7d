#pragma once
// Terminal screen: a libvterm screen with a scroll-back history of our own.
// No libvterm type appears here.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace corvane::terminal {

// A colour as the emulator reports it: the default, one of the eight named
// ANSI colours, or an RGB value (bright ANSI, 256-colour and true colour).
struct Color {
  enum Kind : std::uint8_t { Default = 0, Named = 1, Rgb = 2 };
  Kind kind = Default;
  std::uint32_t value = 0;  // Named: 0..7; Rgb: 0xRRGGBB

  // "default", "black" … "white" (ANSI 3 is "brown"), or six hex digits.
  QString name() const;
  std::uint32_t packed() const { return (std::uint32_t(kind) << 24) | (value & 0xFFFFFF); }
  static Color unpack(std::uint32_t p) {
    return Color{static_cast<Kind>(p >> 24), p & 0xFFFFFF};
  }
  bool operator==(const Color&) const = default;
};

enum CellAttr : std::uint8_t {
  AttrBold = 1,
  AttrUnderline = 2,
  AttrItalic = 4,
  AttrBlink = 8,
  AttrReverse = 16,
  AttrStrike = 32,
  AttrDoubleUnderline = 64,
};

struct Cell {
  std::array<char32_t, 6> chars{};
  std::uint8_t nchars = 0;  // 0: blank, or the right half of a wide character
  std::uint8_t width = 1;   // 2 for the left half of a wide character, 0 for its right half
  std::uint8_t attrs = 0;
  Color fg, bg;

  QString text() const;
  bool bold() const { return attrs & AttrBold; }
  bool reverse() const { return attrs & AttrReverse; }
};

struct Cursor {
  int col = 0;
  int row = 0;
  bool hidden = false;
};

// Rows touched since the last take_damage(); `full` when the contents moved
// (scrolling, paging, resize, reset), so every row has to be drawn again.
struct Damage {
  int first_row = -1;
  int last_row = -1;
  bool full = false;
  bool any() const { return full || first_row >= 0; }
};

class Screen {
 public:
  // page_ratio: the share of the visible rows one history page step moves.
  Screen(int cols, int rows, int history, double page_ratio = 0.5);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // UTF-8 and control sequences, cut anywhere.
  void feed(const char* data, std::size_t len);
  void feed(const QByteArray& data) { feed(data.constData(), std::size_t(data.size())); }

  int cols() const;
  int rows() const;

  // Cells of the view: the live screen, or a history page while scrolled back.
  // Positions outside the grid give a blank default cell.
  Cell cell(int row, int col) const;
  // Fills `out[0..cols)` with one view row.
  void view_row(int row, Cell* out) const;
  Cursor cursor() const;  // live screen coordinates
  QStringList display() const;  // the view's rows, each padded to cols

  int history_capacity() const;
  int history_size() const;
  int history_position() const;  // capacity while live, lower when scrolled back
  int view_offset() const;       // lines scrolled back
  void page_up();
  void page_down();

  void resize(int rows, int cols);
  void reset();

  // Modes the remote program switched on.
  bool application_cursor() const;
  bool bracketed_paste() const;
  bool alternate_screen() const;

  // Bytes the emulator answers to the host (status reports, device attributes).
  QByteArray take_output();

  Damage take_damage();

  // Identities of lines that survive scrolling, for selections: history lines
  // and live rows numbered in one sequence.
  std::int64_t line_id(int view_row) const;
  bool has_line(std::int64_t id) const;
  QString line_text(std::int64_t id) const;  // untrimmed, one char per cell (wide: one)
  // Cell columns of `id` (empty when unknown).
  void line_cells(std::int64_t id, Cell* out, int cols) const;

  // Heap bytes held by the history lines.
  std::size_t history_bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

}  // namespace corvane::terminal
