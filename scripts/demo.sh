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

value() { grep "^$1=" "$env_file" | cut -d= -f2-; }
host=$(value SSH_HOST)
port=$(value SSH_PORT)
user=$(value SSH_KEY_USER)
key=$(value SSH_KEY_ED25519)
corvane() { build/src/cli/corvane "$@"; }
conn=(--host "$host" --port "$port" --user "$user" --key "$key")
show() { printf '\n$ corvane %s\n' "$*"; }

show info --json "${conn[@]}"
corvane info --json "${conn[@]}"
show run "${conn[@]}" uname -a
corvane run "${conn[@]}" uname -a
work=$(mktemp -d)
printf 'hello from corvane\n' > "$work/hello.txt"
show push "${conn[@]}" "$work/hello.txt" /tmp/corvane-demo-hello.txt
corvane push "${conn[@]}" "$work/hello.txt" /tmp/corvane-demo-hello.txt
show pull "${conn[@]}" /tmp/corvane-demo-hello.txt "$work/back.txt"
corvane pull "${conn[@]}" /tmp/corvane-demo-hello.txt "$work/back.txt"
show stream "${conn[@]}" --match 'login:' --stop-on-match "for i in 1 2 3; do echo boot \$i; sleep 0.2; done; echo 'target login: '; sleep 30"
corvane stream "${conn[@]}" --match 'login:' --stop-on-match \
  "for i in 1 2 3; do echo boot \$i; sleep 0.2; done; echo 'target login: '; sleep 30"
rm -rf "$work"

if [[ -x build/examples/corvane-demo ]]; then
  printf '\n$ corvane-demo (the library from C++)\n'
  build/examples/corvane-demo "$env_file"
fi
