#!/usr/bin/env bash
# The one command that runs every test on a fresh Debian 12 machine, as root:
# installs packages, builds, starts the real test servers, runs ctest, then
# builds ThreadSanitizer and AddressSanitizer trees and runs the concurrency
# and desktop tests there.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
REPO_DIR=$PWD
JOBS=$(nproc)
STATE_DIR=$REPO_DIR/build/test-servers
# Bounds a hung test; the whole run must stay well inside CI's limit.
TEST_TIMEOUT=${CORVANE_TEST_TIMEOUT:-300}

step() { printf '\n==== %s\n' "$*"; }

step "packages"
scripts/deps.sh

step "build"
cmake -S . -B build
cmake --build build -j"$JOBS"

failed=()

step "Windows cross build"
scripts/cross-windows.sh build/windows || failed+=("Windows cross build")

step "test servers"
trap 'scripts/test-servers.sh stop "$STATE_DIR" || true' EXIT
CORVANE_TEST_ENV=$(scripts/test-servers.sh start "$STATE_DIR")
export CORVANE_TEST_ENV
echo "CORVANE_TEST_ENV=$CORVANE_TEST_ENV"
# Proves the fixtures with the OpenSSH client before blaming the library.
fixtures_ok=1
scripts/test-servers.sh check "$STATE_DIR" || fixtures_ok=0

((fixtures_ok)) || failed+=("test server check")

step "tests"
ctest --test-dir build --output-on-failure -j2 --timeout "$TEST_TIMEOUT" || failed+=("ctest")

step "package"
# The .deb, unpacked into a temporary prefix: the tool runs, and a program
# built against it with find_package talks to the test sshd.
scripts/package-test.sh build || failed+=("package")

# A sanitizer tree builds only what its tests need: the integration tests
# (run through the filter labelled with the sanitizer's name) and the
# desktop suites (label gui).
sanitizer_tree() {
  local kind=$1 label=$2 dir=build-$2
  step "$kind tests"
  cmake -S . -B "$dir" -DCORVANE_SANITIZE="$kind" -DCORVANE_BUILD_BENCH=OFF -DCORVANE_BUILD_TESTS=ON
  if ! cmake --build "$dir" -j"$JOBS" --target corvane_integration_tests terminal_test_screen \
      terminal_test_widget corvane_gui_tests; then
    failed+=("$kind build")
    return
  fi
  local run=()
  # GCC 12's TSan runtime cannot map its shadow memory with more ASLR bits.
  local rnd_bits
  rnd_bits=$(sysctl -n vm.mmap_rnd_bits 2>/dev/null || echo 28)
  if [[ $kind == thread ]] && ((rnd_bits > 28)); then
    run=(setarch "$(uname -m)" -R)
  fi
  "${run[@]}" ctest --test-dir "$dir" --output-on-failure -j2 -L "^($label|gui)\$" \
    --timeout "$((TEST_TIMEOUT * 3))" || failed+=("ctest $kind")
}
sanitizer_tree thread tsan
sanitizer_tree address asan

step "summary"
if ((${#failed[@]})); then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "all tests passed"
