#pragma once
// The terminal every session tab shows: a character grid painted from the
// screen emulator, keys turned into bytes for the remote side, and a raw
// capture of everything received. Bytes in, bytes out: no transport here.

#include <QByteArray>
#include <QColor>
#include <QIcon>
#include <QPointF>
#include <QRawFont>
#include <QVector>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class QFile;
class QMenu;
class QTimer;

namespace corvane::terminal {
class Screen;
struct Cell;
}  // namespace corvane::terminal

namespace corvane {

class Vt100Terminal : public QWidget {
  Q_OBJECT

 public:
  // Takes bytes for the remote side; must not throw (failures are ignored).
  using SendFn = std::function<void(const QByteArray&)>;
  // Returns and removes up to `max` buffered bytes, empty when none; never blocks.
  using PullFn = std::function<QByteArray(qint64 max)>;
  // Reads one application setting; an invalid QVariant means "not set".
  using SettingsReader = std::function<QVariant(const QString& key)>;
  using IconProvider = std::function<QIcon(const QString& glyph)>;
  // Asks for a file to save to; an empty result means cancelled.
  using SavePrompt =
      std::function<QString(QWidget* parent, const QString& caption, const QString& proposed)>;

  static constexpr int RENDER_INTERVAL_MS = 33;
  static constexpr qint64 MAX_PULL = 262144;
  static constexpr int MIN_SCROLLBACK = 2000;
  static constexpr int MAX_SCROLLBACK = 50000;
  static constexpr int DEFAULT_SCROLLBACK = 10000;

  explicit Vt100Terminal(SendFn send = {}, int cols = 120, int rows = 34,
                         QWidget* parent = nullptr);
  ~Vt100Terminal() override;

  // Process-wide, read at construction: term_scrollback, term_font, term_font_size.
  static void set_settings_reader(SettingsReader reader);
  static int scrollback_from_setting(const QVariant& value);
  // A colour name of the tables, six hex digits, or anything else (the default colour).
  static QColor _color(const QString& name, bool bright);

  void set_source(PullFn pull);
  void feed(const QByteArray& data);
  void feed(const QString& text);
  void feed(const char* text) { feed(QByteArray(text)); }

  QString full_text();
  void _copy();
  void _paste();
  void paste_clipboard() { _paste(); }
  void clear();
  void _to_bottom();
  void _to_bottom_update();
  void _save_output();
  void cleanup();

  // One render-timer tick: pull, feed, repaint if anything changed.
  void _tick();

  void set_icon_provider(IconProvider icons);
  void set_save_prompt(SavePrompt prompt);
  // The context menu's items; the caller owns the menu.
  QMenu* build_context_menu();

  int cols() const { return cols_; }
  int rows() const { return rows_; }
  int cell_width() const { return cw_; }
  int cell_height() const { return ch_; }
  bool following() const { return following_; }
  bool dirty() const { return dirty_; }
  QString capture_path() const { return cap_path_; }
  const QFont& terminal_font() const { return font_; }
  terminal::Screen& screen() { return *screen_; }
  const terminal::Screen& screen() const { return *screen_; }

  bool has_selection() const { return has_sel_; }
  QString selected_text() const;
  void clear_selection();
  // Visible rows, trailing blanks cut, joined with "\n".
  QString visible_text() const;

 signals:
  void resized(int cols, int rows);
  // After _save_output finished writing (ok) or failed; nothing is shown to the user.
  void output_saved(const QString& path, bool ok);

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  bool focusNextPrevChild(bool next) override;

 private:
  struct SelPos {
    std::int64_t line = 0;
    int col = 0;
    bool operator<(const SelPos& o) const { return line < o.line || (line == o.line && col < o.col); }
    bool operator==(const SelPos& o) const = default;
  };

  void open_capture();
  void setup_font();
  void send(const QByteArray& bytes);
  void paint_row(QPainter& p, int row, const terminal::Cell* cells);
  SelPos pos_at(const QPoint& p) const;
  bool selection_touches_live_rows(int first, int last) const;
  void join_saves();

  SendFn send_;
  int cols_;
  int rows_;
  std::unique_ptr<terminal::Screen> screen_;
  bool following_ = true;
  bool dirty_ = false;
  PullFn pull_;
  std::unique_ptr<QFile> cap_fh_;
  QString cap_path_;
  QFont font_;
  int cw_ = 1;
  int ch_ = 1;
  int ascent_ = 0;
  // Printable ASCII goes out as glyph runs placed on the cell grid, with no
  // text shaping per frame; other characters are drawn as text, cell by cell.
  QRawFont raw_font_;
  quint32 ascii_glyphs_[128] = {};
  bool glyph_runs_ = false;
  QVector<quint32> run_glyphs_;
  QVector<QPointF> run_positions_;
  QTimer* timer_ = nullptr;
  IconProvider icons_;
  SavePrompt save_prompt_;

  bool has_sel_ = false;
  bool selecting_ = false;
  SelPos sel_anchor_, sel_head_;

  std::vector<terminal::Cell> row_buf_;
  std::vector<std::thread> saves_;
};

}  // namespace corvane
