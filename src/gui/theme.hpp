#pragma once
// The application's look: named colours, the dark and light palettes, one
// stylesheet template, log-tag colours, glyph icons and the password eye.
// Pure functions; nothing here keeps state.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

#include <array>
#include <optional>
#include <string_view>

class QAction;
class QLineEdit;

namespace corvane::gui {

inline constexpr const char* ACCENT = "#28c2d6";
inline constexpr const char* ACCENT_2 = "#48d6e8";
inline constexpr const char* ACCENT_DARK = "#0c7a88";
inline constexpr const char* DANGER = "#ff6b5e";
inline constexpr const char* WARN = "#ffc34d";
inline constexpr const char* TERM_BG = "#000000";
// Text on every accent-coloured background.
inline constexpr const char* ON_ACCENT = "#042830";

struct Palette {
  const char* win;
  const char* panel;
  const char* raised;
  const char* border;
  const char* text;
  const char* dim;
  const char* sel;
  const char* input;
  const char* tab;
  const char* ribbon;
};

inline constexpr Palette DARK_PALETTE{"#0a0a0a", "#131313", "#1b1b1b", "#2c2c2c", "#e8e8e8",
                                      "#8a8a8a", "#262626", "#0e0e0e", "#161616", "#0c0c0c"};
inline constexpr Palette LIGHT_PALETTE{"#dcdfe2", "#e7eaed", "#f2f4f6", "#bcc3cb", "#1d2329",
                                       "#5a636c", "#cdeadd", "#f7f9fb", "#d4d9de", "#d4d9de"};

struct NamedPalette {
  const char* name;
  const Palette* palette;
};
inline constexpr std::array<NamedPalette, 2> THEMES{{{"dark", &DARK_PALETTE}, {"light", &LIGHT_PALETTE}}};

// The palette of a theme name; nullptr when THEMES lacks it.
const Palette* find_theme(const QString& name);

struct LogColor {
  const char* tag;
  const char* colour;
};
// In the order the log panel tests the tags; INFO colours everything else.
inline constexpr std::array<LogColor, 5> LOG_COLORS{{{"ERROR", "#ff7a6e"},
                                                     {"WARNING", "#ffc34d"},
                                                     {"stderr", "#ffb37a"},
                                                     {"OK", "#5be39a"},
                                                     {"INFO", "#cfe3f7"}}};
// The colour of one tag of LOG_COLORS ("#cfe3f7" for a tag it lacks).
QColor log_color(std::string_view tag);

// ACCENT_DARK for "light", ACCENT for every other name.
QString accent_text(const QString& theme = QStringLiteral("dark"));
// The whole application's stylesheet; a name THEMES lacks gets the dark one.
QString stylesheet(const QString& theme = QStringLiteral("dark"));

// The font for glyph icons and glyph labels: "Segoe UI Emoji" where it exists,
// else the colour-emoji font, else Symbola for the symbols neither has.
QFont glyph_font(qreal point_size = 14);
// `base` with the glyph fonts behind it, for text that mixes words and emoji
// (list items, labels): without them fontconfig may pick a monochrome face.
QFont with_glyph_fallback(const QFont& base);
// A 28x28 icon of one glyph; monochrome glyphs take `colour` (ACCENT when absent).
QIcon emoji_icon(const QString& glyph, std::optional<QColor> colour = std::nullopt);
// Adds a show/hide action at the field's trailing end and returns it.
QAction* attach_eye(QLineEdit* field);

}  // namespace corvane::gui
