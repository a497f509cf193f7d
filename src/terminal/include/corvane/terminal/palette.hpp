#pragma once
// The terminal's colours, shared by the screen (bright ANSI colours become RGB)
// and the widget (named colours, bold brightening).

#include <cstdint>

namespace corvane::terminal::palette {

// Indexed by ANSI colour 0..7; index 8 is the default colour.
inline constexpr std::uint32_t NORMAL[9] = {0x1c1c1c, 0xe25c52, 0x5fd38a, 0xd4b86a, 0x4f9bea,
                                            0xc678dd, 0x56c5d0, 0xcfd8e3, 0xcfd8e3};
inline constexpr std::uint32_t BRIGHT[9] = {0x5c6370, 0xff7a6e, 0x7ee2a4, 0xffd479, 0x6fb3ff,
                                            0xd79bf0, 0x74dbe6, 0xffffff, 0xffffff};
inline constexpr std::uint32_t BACKGROUND = 0x000000;
inline constexpr const char* NAMES[8] = {"black", "red",     "green", "brown",
                                         "blue",  "magenta", "cyan",  "white"};

// xterm's 256-colour table from index 16 on (the colour cube, then the greys).
constexpr std::uint32_t xterm256(int index) {
  if (index < 16) return BRIGHT[index & 7];
  if (index < 232) {
    constexpr int levels[6] = {0, 95, 135, 175, 215, 255};
    const int i = index - 16;
    return (std::uint32_t(levels[i / 36]) << 16) | (std::uint32_t(levels[(i / 6) % 6]) << 8) |
           std::uint32_t(levels[i % 6]);
  }
  const std::uint32_t g = std::uint32_t(8 + 10 * (index - 232));
  return (g << 16) | (g << 8) | g;
}

}  // namespace corvane::terminal::palette
