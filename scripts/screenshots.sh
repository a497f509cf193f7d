#!/usr/bin/env bash
# Photographs the desktop application under a private Xvfb: the settings
# dialog, the log panel holding every tag and a sampler of the styled widgets,
# in the dark and the light theme; then runs every scripts/screenshots.d/*.sh
# with DISPLAY set and the output folder as $1.
#
#   scripts/screenshots.sh [OUT_DIR]     (default: build/screenshots)
#
# CORVANE_BUILD_DIR names the build tree (default: build); the screenshot
# program is built there first.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
REPO_DIR=$PWD
BUILD_DIR=${CORVANE_BUILD_DIR:-$REPO_DIR/build}
OUT_DIR=${1:-$REPO_DIR/build/screenshots}
mkdir -p "$OUT_DIR"
OUT_DIR=$(cd "$OUT_DIR" && pwd)

command -v Xvfb >/dev/null || { echo "screenshots: Xvfb missing (scripts/deps.sh installs it)" >&2; exit 1; }
[[ -f $BUILD_DIR/CMakeCache.txt ]] || { echo "screenshots: no build tree at $BUILD_DIR (cmake -S . -B build)" >&2; exit 1; }
cmake --build "$BUILD_DIR" --target corvane_gui_screenshots -j2 >/dev/null
TOOL=$BUILD_DIR/tests/gui/corvane_gui_screenshots
[[ -x $TOOL ]] || { echo "screenshots: $TOOL was not built" >&2; exit 1; }

SCRATCH=$(mktemp -d)
XVFB_PID=
cleanup() {
  if [[ -n $XVFB_PID ]]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
  fi
  rm -rf "$SCRATCH"
}
trap cleanup EXIT

# -displayfd lets Xvfb pick a free display, so parallel runs never collide.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$SCRATCH/display" 2>"$SCRATCH/xvfb.log" &
XVFB_PID=$!
for _ in $(seq 100); do
  [[ -s $SCRATCH/display ]] && break
  kill -0 "$XVFB_PID" 2>/dev/null || break
  sleep 0.1
done
[[ -s $SCRATCH/display ]] || { echo "screenshots: Xvfb did not start:" >&2; cat "$SCRATCH/xvfb.log" >&2; exit 1; }
export DISPLAY=:$(tr -d '[:space:]' <"$SCRATCH/display")
mkdir -m 700 "$SCRATCH/run"
export XDG_RUNTIME_DIR=$SCRATCH/run
echo "screenshots: Xvfb on $DISPLAY, writing to $OUT_DIR"

failed=()
# A scratch HOME: the pictures show defaults, and no real settings are touched.
mkdir -p "$SCRATCH/home"
env HOME="$SCRATCH/home" QT_QPA_PLATFORM=xcb "$TOOL" "$OUT_DIR" || failed+=("corvane_gui_screenshots")

shopt -s nullglob
for part in "$REPO_DIR"/scripts/screenshots.d/*.sh; do
  echo "screenshots: $(basename "$part")"
  bash "$part" "$OUT_DIR" || failed+=("$(basename "$part")")
done

if ((${#failed[@]})); then
  echo "screenshots: failed: ${failed[*]}" >&2
  exit 1
fi
