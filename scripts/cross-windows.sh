#!/usr/bin/env bash
# Compiles every unit that has Windows-only code with the mingw-w64 cross
# compiler, warnings as errors, and links a small Windows program from the
# desktop and vault units so unresolved Win32 symbols show. Code under
# "#ifdef _WIN32" is therefore compiled on every test run.
#   scripts/cross-windows.sh [OUTPUT_DIR]     (default: build-windows)
# With Wine on the machine the program also runs: a Credential Manager round
# trip and the launchers' process layer.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
OUT=${1:-build-windows}
CXX=${CORVANE_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
JOBS=${CORVANE_CROSS_JOBS:-2}

if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "cross-windows.sh: $CXX not found (scripts/deps.sh installs g++-mingw-w64-x86-64-posix)" >&2
  exit 1
fi

rm -rf "$OUT/obj"
mkdir -p "$OUT/obj" "$OUT/isystem"
# Header-only dependencies one folder at a time, never the host's /usr/include.
ln -sfn /usr/include/nlohmann "$OUT/isystem/nlohmann"

CXXFLAGS=(-std=c++20 -O1 -Wall -Wextra -Wno-unused-parameter -Werror
          -Iinclude -Isrc/core -isystem "$OUT/isystem")

# The Windows program: the desktop and vault units with what they use.
LINK_UNITS=(src/core/desktop/*.cpp src/core/credentials/*.cpp src/core/win32.cpp src/core/secret.cpp src/core/quoting.cpp
            src/core/errors.cpp src/core/text.cpp tests/cross/windows_smoke.cpp)
# Compiled: those, the console entries, and every other library unit that
# mentions _WIN32.
mapfile -t UNITS < <({
  printf '%s\n' "${LINK_UNITS[@]}" src/cli/entries/*.cpp
  grep -rl --include='*.cpp' '_WIN32' src/core
} | sort -u)

object_of() { local f=${1%.cpp}; echo "$OUT/obj/${f//\//_}.o"; }

echo "cross-windows.sh: compiling ${#UNITS[@]} units with $CXX"
for unit in "${UNITS[@]}"; do printf '%s\n%s\n' "$unit" "$(object_of "$unit")"; done |
  xargs -d '\n' -n 2 -P "$JOBS" bash -c '
    unit=${@: -2:1} obj=${@: -1}
    "${@:1:$#-2}" -c "$unit" -o "$obj" || { echo "FAILED: $unit" >&2; exit 255; }' _ "$CXX" "${CXXFLAGS[@]}" ||
  { echo "cross-windows.sh: compile errors" >&2; exit 1; }

objects=()
for unit in "${LINK_UNITS[@]}"; do objects+=("$(object_of "$unit")"); done
"$CXX" -static -o "$OUT/corvane-windows-smoke.exe" "${objects[@]}" -ladvapi32 -lshell32 -lole32
echo "cross-windows.sh: linked $OUT/corvane-windows-smoke.exe"

# Wine (Debian's wine64) runs the program: the Credential Manager and the
# process layer for real.
WINE=$(command -v wine64 || command -v wine || { [[ -x /usr/lib/wine/wine64 ]] && echo /usr/lib/wine/wine64; } || true)
if [[ -n $WINE ]]; then
  export WINEPREFIX=${WINEPREFIX:-$PWD/$OUT/wine} WINEDEBUG=-all
  for mode in --vault --processes --launchers; do
    echo "cross-windows.sh: $OUT/corvane-windows-smoke.exe $mode under Wine"
    timeout 300 "$WINE" "$OUT/corvane-windows-smoke.exe" $mode 2> >(grep -v '^wine: ' >&2)
  done
else
  echo "cross-windows.sh: no Wine here; the Windows program was linked, not run"
fi
echo "cross-windows.sh: ok"
