#!/usr/bin/env bash
# Builds Corvane, starts a throwaway OpenSSH server on loopback and drives
# corvane against it. Run as root on a fresh Debian 12 machine.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
STATE_DIR=$PWD/build/demo-server

scripts/deps.sh
cmake -S . -B build
cmake --build build -j"$(nproc)"

trap 'scripts/test-servers.sh stop "$STATE_DIR" || true' EXIT
env_file=$(scripts/test-servers.sh start --minimal "$STATE_DIR")
echo "demo server ready; its addresses, users and keys are in $env_file"

if [[ -x build/examples/corvane-demo ]]; then
  build/examples/corvane-demo "$env_file"
else
  build/src/cli/corvane --version
fi
