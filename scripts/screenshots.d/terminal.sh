#!/usr/bin/env bash
# Screenshots of the terminal widget showing real programs: each runs in a
# pseudo-terminal on this machine, its output goes to the widget, and the
# widget is saved as a PNG. Needs DISPLAY (an X server such as Xvfb) and the
# helper corvane_term_shot from a build with the GUI.
#   terminal.sh OUTPUT_DIR
set -euo pipefail

out=${1:?usage: terminal.sh OUTPUT_DIR}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
: "${DISPLAY:?DISPLAY must name a running X server}"

# The helper comes from the build tree (CORVANE_BUILD_DIR, default build),
# built here when that tree is configured.
build=${CORVANE_BUILD_DIR:-$root/build}
if [[ -f $build/CMakeCache.txt ]]; then
  cmake --build "$build" --target corvane_term_shot -j2 >/dev/null ||
    echo "terminal.sh: building corvane_term_shot in $build failed" >&2
fi
shot=""
for dir in "$build" "$root"/build-*; do
  if [[ -n "$dir" && -x "$dir/src/terminal/corvane_term_shot" ]]; then
    shot="$dir/src/terminal/corvane_term_shot"
    break
  fi
done
if [[ -z "$shot" ]]; then
  echo "terminal.sh: corvane_term_shot not built (cmake --build BUILD --target corvane_term_shot)" >&2
  exit 1
fi
for tool in vim htop less ls; do
  command -v "$tool" >/dev/null || { echo "terminal.sh: $tool is not installed" >&2; exit 1; }
done

mkdir -p "$out"
# The programs' own settings and the widget's capture files stay out of the real home.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch" QT_QPA_PLATFORM=xcb LC_ALL=C.UTF-8

src="$root/src/terminal/screen.cpp"
long_file="$root/src/terminal/vt100_terminal.cpp"

# vim with syntax colours and line numbers, a little way into a C++ source.
"$shot" "$out/terminal-vim.png" 120 40 --keys 1500 '60Gzt' -- \
  vim --clean -n -c 'syntax on' -c 'set number' -c 'set t_Co=256' "$src"

# htop: colour bars, a process table, the function-key row; it never goes quiet.
# Only this script's processes are listed, not whatever else the machine runs.
sleep 30 & s1=$!
sleep 31 & s2=$!
sleep 32 & s3=$!
"$shot" "$out/terminal-htop.png" 140 40 --shoot-at 4000 -- htop -p "$$,$s1,$s2,$s3"
kill "$s1" "$s2" "$s3" 2>/dev/null || true

# Coloured ls: all 60 lines on screen.
"$shot" "$out/terminal-ls.png" 120 62 -- sh -c 'ls --color=always -l /usr/bin | head -60'

# less half-way through a file, with the long prompt showing where it is.
"$shot" "$out/terminal-less.png" 120 40 -- less -M +50% "$long_file"

# Wide characters, 256 colours and true colour in one picture.
"$shot" "$out/terminal-colours.png" 100 24 -- sh -c '
  printf "CJK: \344\270\255\346\226\207\345\255\227\347\254\246 emoji: \360\237\230\200\360\237\232\200 | after\n"
  printf "\033[1mbold\033[0m \033[7mreverse\033[0m \033[4munderline\033[0m \033[31mred\033[1m bold red\033[0m \033[91mbright red\033[0m\n"
  for i in $(seq 0 255); do printf "\033[48;5;%dm  " "$i"; [ $(( (i + 1) % 32 )) -eq 0 ] && printf "\033[0m\n"; done
  for i in $(seq 0 4 255); do printf "\033[48;2;%d;%d;%dm " "$i" $((255 - i)) 128; done; printf "\033[0m\n"'

ls -l "$out"/terminal-*.png
