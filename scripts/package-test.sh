#!/usr/bin/env bash
# Builds the Debian package from a built tree and proves it works as installed:
#
#   scripts/package-test.sh [BUILD_DIR]      (default: build)
#
# The .deb is unpacked with dpkg-deb -x into a fresh prefix (not installed
# into /usr, where it would shadow other builds' libraries), then:
#   - its control fields: name, the one project version, runtime dependencies,
#     and that apt could install it here (simulated);
#   - the installed corvane runs with no LD_LIBRARY_PATH and loads the
#     packaged libcorvane, `--version` says the same version as the package;
#   - `corvane run` against the test sshd (key login, known host checked);
#   - the man page renders cleanly and the bash completion completes;
#   - examples/consumer builds with find_package against the unpacked prefix
#     and runs a command on the test sshd; the same source builds with
#     pkg-config too.
# Needs CORVANE_TEST_ENV (scripts/test-servers.sh writes it): SSH_HOST,
# SSH_PORT, SSH_KEY_USER, SSH_KEY_ED25519, SSH_KNOWN_HOSTS.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
REPO_DIR=$PWD
BUILD_DIR=$(cd "${1:-build}" && pwd)

: "${CORVANE_TEST_ENV:?CORVANE_TEST_ENV must name the test servers env file}"
env_get() {
  local line
  line=$(grep -m1 "^$1=" "$CORVANE_TEST_ENV") || { echo "package-test: $1 missing from $CORVANE_TEST_ENV" >&2; exit 1; }
  printf '%s' "${line#*=}"
}
SSH_HOST=$(env_get SSH_HOST)
SSH_PORT=$(env_get SSH_PORT)
SSH_KEY_USER=$(env_get SSH_KEY_USER)
SSH_KEY=$(env_get SSH_KEY_ED25519)
SSH_KNOWN_HOSTS=$(env_get SSH_KNOWN_HOSTS)

WORK=$(mktemp -d /tmp/corvane-package-test.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
ROOT=$WORK/root

passed=0
failures=()
ok() { printf 'ok   %s\n' "$1"; passed=$((passed + 1)); }
bad() { printf 'FAIL %s\n' "$1"; [[ -n ${2:-} ]] && printf '%s\n' "$2" | sed 's/^/     /'; failures+=("$1"); }
# check NAME COMMAND...: the command must succeed.
check() {
  local name=$1 out
  shift
  if out=$("$@" 2>&1); then ok "$name"; else bad "$name" "$out"; fi
}

# --- the package -----------------------------------------------------------
echo "package-test: cpack in $BUILD_DIR"
if ! cpack --config "$BUILD_DIR/CPackConfig.cmake" -G DEB -B "$WORK/pkg" >"$WORK/cpack.log" 2>&1; then
  cat "$WORK/cpack.log"
  echo "package-test: cpack failed" >&2
  exit 1
fi
shopt -s nullglob
debs=("$WORK"/pkg/corvane_*.deb)
shopt -u nullglob
if ((${#debs[@]} != 1)); then
  echo "package-test: expected one corvane_*.deb, found: ${debs[*]:-none}" >&2
  exit 1
fi
DEB=${debs[0]}
echo "package-test: $(basename "$DEB")"

# The one version: the one the build configured into the headers.
VERSION=$(sed -n 's/.*VERSION = "\(.*\)";.*/\1/p' "$BUILD_DIR/include/corvane/version.hpp")
[[ -n $VERSION ]] || { echo "package-test: no version in $BUILD_DIR/include/corvane/version.hpp" >&2; exit 1; }

field() { dpkg-deb -f "$DEB" "$1"; }
[[ $(field Package) == corvane ]] && ok "control: Package is corvane" || bad "control: Package is corvane" "$(field Package)"
[[ $(field Version) == "$VERSION" ]] && ok "control: Version is $VERSION" || bad "control: Version is $VERSION" "$(field Version)"
dpkg-deb -x "$DEB" "$ROOT"
# Every library the packaged binaries link directly, libcorvane aside, must
# come from a Debian package named in Depends (or a name that package
# provides): dpkg-shlibdeps' work. Nothing for building (-dev) may be needed
# just to run.
depends=$(field Depends)
declare -A depended=()
IFS=',|' read -ra dep_items <<<"$depends"
for d in "${dep_items[@]}"; do
  d=${d%%(*}
  d=${d// /}
  [[ -n $d ]] && depended[$d]=1
done
# The Debian package holding a library; merged /usr gives each file two names.
owner_of() {
  local p candidates=("$1" "$(readlink -f "$1")")
  for p in "${candidates[@]}"; do candidates+=("${p#/usr}" "/usr${p#/usr}"); done
  for p in "${candidates[@]}"; do
    dpkg -S "$p" 2>/dev/null | head -1 | cut -d: -f1 && return 0
  done
  return 0
}
covered() {
  local name
  [[ -n $1 ]] || return 1
  for name in "$1" $(dpkg-query -W -f='${Provides}' "$1" 2>/dev/null | tr ',' ' ' | sed 's/([^)]*)//g'); do
    [[ -n ${depended[$name]:-} ]] && return 0
  done
  return 1
}
uncovered=()
while read -r elf; do
  needed=$(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  while read -r lib path; do
    [[ $lib == libcorvane.so* ]] && continue
    grep -qxF "$lib" <<<"$needed" || continue
    owner=$(owner_of "$path")
    covered "$owner" || uncovered+=("$lib(${owner:-no package})")
  done < <(ldd "$elf" | awk '$2 == "=>" && $3 ~ /^\// {print $1, $3}')
done < <(find "$ROOT" -type f \( -name '*.so*' -o -perm -u+x \) -exec sh -c 'file -b "$1" | grep -q ELF' _ {} \; -print)
if [[ -n $depends && ${#uncovered[@]} == 0 && $depends != *-dev* ]]; then
  ok "control: Depends covers every linked runtime library"
else
  bad "control: Depends covers every linked runtime library" "not covered: ${uncovered[*]:-} in: $depends"
fi

# apt would install it here: every dependency resolves (simulated, nothing
# is changed on this machine).
check "apt-get --simulate install resolves the package" apt-get -s -q install "$DEB"

PREFIX=$ROOT/usr
libs=("$PREFIX"/lib/libcorvane.so.* "$PREFIX"/lib/*/libcorvane.so.*)
LIBCORVANE=
for f in "${libs[@]}"; do [[ -e $f && $f == *.so.0 ]] && LIBCORVANE=$f; done
LIBDIR=$(dirname "${LIBCORVANE:-$PREFIX/lib/none}")
expected=(
  "$PREFIX/bin/corvane"
  "$LIBDIR/libcorvane.so.0"
  "$LIBDIR/libcorvane.so"
  "$LIBDIR/libcorvane.so.$VERSION"
  "$LIBDIR/cmake/corvane/corvaneConfig.cmake"
  "$LIBDIR/cmake/corvane/corvaneConfigVersion.cmake"
  "$LIBDIR/cmake/corvane/corvaneTargets.cmake"
  "$LIBDIR/pkgconfig/corvane.pc"
  "$PREFIX/include/corvane/corvane.hpp"
  "$PREFIX/include/corvane/version.hpp"
  "$PREFIX/share/corvane/README.md"
  "$PREFIX/share/man/man1/corvane.1"
  "$PREFIX/share/bash-completion/completions/corvane"
)
[[ -e $REPO_DIR/data/setup_openssh_server.ps1 ]] && expected+=("$PREFIX/share/corvane/setup_openssh_server.ps1")
[[ -d $REPO_DIR/data/assets ]] && expected+=("$PREFIX/share/corvane/assets")
absent=()
for f in "${expected[@]}"; do [[ -e $f ]] || absent+=("${f#"$ROOT"}"); done
((${#absent[@]} == 0)) && ok "layout: programs, library, headers, CMake and pkg-config files, data, man page, completion" \
  || bad "layout: programs, library, headers, CMake and pkg-config files, data, man page, completion" "missing: ${absent[*]}"

# --- the installed tool ----------------------------------------------------
CORVANE=$PREFIX/bin/corvane
unset LD_LIBRARY_PATH
loaded=$(ldd "$CORVANE" | awk '/libcorvane\.so/ {print $3}')
[[ -n $loaded && $(readlink -f "$loaded") == $(readlink -f "$LIBDIR/libcorvane.so.0") ]] && ok "corvane loads the packaged libcorvane through its RPATH" \
  || bad "corvane loads the packaged libcorvane through its RPATH" "loaded: ${loaded:-nothing}"
out=$("$CORVANE" --version 2>&1) && [[ $out == "corvane $VERSION" ]] && ok "corvane --version says $VERSION" \
  || bad "corvane --version says $VERSION" "$out"
for i in "$PREFIX"/bin/corvane-*; do
  [[ -x $i ]] || continue
  if ldd "$i" | grep -q 'not found'; then bad "$(basename "$i") finds its libraries" "$(ldd "$i")"; else ok "$(basename "$i") finds its libraries"; fi
done

# Data files are found from where the programs are installed: with no
# browser to hand, corvane-docs falls back to the packaged README.
if [[ -x $PREFIX/bin/corvane-docs ]]; then
  out=$(cd "$WORK" && env -u CORVANE_PACKAGE_DIR PATH=/nonexistent "$PREFIX/bin/corvane-docs" 2>&1) || true
  readme=${out#Opened bundled README: }
  [[ $out == "Opened bundled README: "* && $(readlink -f "$readme") == $(readlink -f "$PREFIX/share/corvane/README.md") ]] \
    && ok "installed programs find their data in share/corvane" || bad "installed programs find their data in share/corvane" "$out"
fi

ssh_opts=(--host "$SSH_HOST" --port "$SSH_PORT" --user "$SSH_KEY_USER" --key "$SSH_KEY"
  --known-hosts "$SSH_KNOWN_HOSTS" --host-key-policy reject)
status=0
out=$("$CORVANE" run "${ssh_opts[@]}" echo packaged-run-ok\; exit 3 2>"$WORK/run.err") || status=$?
if [[ $out == packaged-run-ok && $status == 3 ]]; then
  ok "corvane run against the test sshd: output and remote status"
else
  bad "corvane run against the test sshd: output and remote status" "status $status, stdout '$out', stderr: $(cat "$WORK/run.err")"
fi

# The man page: rendered without a warning, version filled in, every
# subcommand that --help lists documented and completed.
MANPAGE=$PREFIX/share/man/man1/corvane.1
check "man page renders without warnings" bash -c "groff -man -Tutf8 -ww -z '$MANPAGE' 2>&1 | { ! grep .; }"
grep -q "Corvane $VERSION" "$MANPAGE" && ! grep -q '@[A-Z_]*@' "$MANPAGE" && ok "man page carries version $VERSION" \
  || bad "man page carries version $VERSION" "$(head -3 "$MANPAGE")"
COMPLETION=$PREFIX/share/bash-completion/completions/corvane
subcommands=$("$CORVANE" --help | awk '/^Subcommands:/ {on=1; next} on && /^  [a-z]/ {print $1}')
undocumented=()
for s in $subcommands; do
  grep -q "^\.B ${s//-/\\\\-}\$" "$MANPAGE" || undocumented+=("man:$s")
  grep -qw -- "$s" "$COMPLETION" || undocumented+=("completion:$s")
done
[[ -n $subcommands && ${#undocumented[@]} == 0 ]] && ok "man page and completion cover every subcommand ($(echo $subcommands | wc -w))" \
  || bad "man page and completion cover every subcommand" "not covered: ${undocumented[*]:-no subcommands read from --help}"
# Options are checked too but only reported: a new option should not hold
# the build back until its documentation catches up.
for s in $subcommands; do
  for o in $("$CORVANE" "$s" --help 2>/dev/null | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    [[ $o == --help ]] && continue
    grep -q -- "${o//-/\\\\-}" "$MANPAGE" || echo "note: man page does not mention $s $o"
    grep -q -- "$o" "$COMPLETION" || echo "note: completion does not offer $s $o"
  done
done

complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
           _corvane; ((${#COMPREPLY[@]} == 0)) || printf "%s\n" "${COMPREPLY[@]}"' _ "$COMPLETION" "$@" 2>/dev/null | sort | tr '\n' ' '
}
cases=(
  "corvane st|store-credential stream "
  "corvane run --host-key-policy r|reject "
  "corvane push --rec|--recursive "
  "corvane run --host h ls --|"
  "corvane keygen --b|--bits "
)
for c in "${cases[@]}"; do
  words=${c%%|*} want=${c#*|}
  # shellcheck disable=SC2086
  got=$(complete_words $words)
  [[ $got == "$want" ]] && ok "completion: $words" || bad "completion: $words" "got '$got', want '$want'"
done

# --- building against the package ------------------------------------------
if cmake -S "$REPO_DIR/examples/consumer" -B "$WORK/consumer" -DCMAKE_PREFIX_PATH="$PREFIX" \
     -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_BUILD_TYPE=Release >"$WORK/consumer.log" 2>&1 &&
   cmake --build "$WORK/consumer" >>"$WORK/consumer.log" 2>&1; then
  found=$(sed -n 's/^corvane_DIR:PATH=//p' "$WORK/consumer/CMakeCache.txt")
  [[ $found == "$LIBDIR/cmake/corvane" ]] && ok "examples/consumer builds with find_package(corvane 0.19)" \
    || bad "examples/consumer builds with find_package(corvane 0.19)" "found corvane in $found, not in the package"
  status=0
  out=$("$WORK/consumer/corvane-consumer" -p "$SSH_PORT" -i "$SSH_KEY" -k "$SSH_KNOWN_HOSTS" \
        "$SSH_KEY_USER@$SSH_HOST" 'echo consumer-ok; exit 4' 2>"$WORK/consumer.err") || status=$?
  [[ $out == consumer-ok && $status == 4 ]] && ok "consumer runs a command on the test sshd" \
    || bad "consumer runs a command on the test sshd" "status $status, stdout '$out', stderr: $(cat "$WORK/consumer.err")"
else
  bad "examples/consumer builds with find_package(corvane 0.19)" "$(tail -30 "$WORK/consumer.log")"
fi

# The version file keeps to 0.19.x.
cat >"$WORK/version.cmake" <<EOF
set(PACKAGE_FIND_VERSION 0.20)
set(PACKAGE_FIND_VERSION_MAJOR 0)
set(PACKAGE_FIND_VERSION_MINOR 20)
set(PACKAGE_FIND_VERSION_COUNT 2)
include("$LIBDIR/cmake/corvane/corvaneConfigVersion.cmake")
if(PACKAGE_VERSION_COMPATIBLE)
  message(FATAL_ERROR "0.20 accepted by \${PACKAGE_VERSION}")
endif()
EOF
if cmake -P "$WORK/version.cmake" >"$WORK/version.log" 2>&1
then ok "find_package(corvane 0.20) refuses $VERSION"; else bad "find_package(corvane 0.20) refuses $VERSION" "$(cat "$WORK/version.log")"; fi

export PKG_CONFIG_PATH=$LIBDIR/pkgconfig
pc_version=$(pkg-config --modversion corvane 2>&1) && [[ $pc_version == "$VERSION" ]] \
  && ok "pkg-config --modversion corvane is $VERSION" || bad "pkg-config --modversion corvane is $VERSION" "$pc_version"
# shellcheck disable=SC2046
if c++ -o "$WORK/consumer-pc" "$REPO_DIR/examples/consumer/main.cpp" $(pkg-config --cflags --libs corvane) \
     -Wl,-rpath,"$LIBDIR" >"$WORK/pc.log" 2>&1; then
  out=$("$WORK/consumer-pc" -p "$SSH_PORT" -i "$SSH_KEY" -k "$SSH_KNOWN_HOSTS" "$SSH_KEY_USER@$SSH_HOST" echo pc-ok 2>"$WORK/pc.err") \
    && [[ $out == pc-ok ]] && ok "consumer built with pkg-config runs" || bad "consumer built with pkg-config runs" "stdout '$out', stderr: $(cat "$WORK/pc.err")"
else
  bad "consumer builds with pkg-config" "$(cat "$WORK/pc.log")"
fi

echo
echo "package: ${passed} passed, ${#failures[@]} failed"
((${#failures[@]} == 0))
