#!/usr/bin/env bash
# A real Secret Service for the credential-vault tests: a private D-Bus
# session bus with gnome-keyring-daemon on it, its keyring files under
# STATE_DIR/secret-service. Tests point DBUS_SESSION_BUS_ADDRESS at
# SECRET_SERVICE_BUS.
#
#   scripts/servers/secret-service.sh start|stop|check STATE_DIR
set -euo pipefail

CMD=${1:?start|stop|check}
STATE_DIR=${2:?STATE_DIR}
mkdir -p "$STATE_DIR"
STATE_DIR=$(cd "$STATE_DIR" && pwd)
DIR=$STATE_DIR/secret-service
BUS=$DIR/bus

log() { printf 'secret-service: %s\n' "$*" >&2; }

in_env() {
  env -i PATH="$PATH" HOME="$DIR/home" XDG_DATA_HOME="$DIR/home/.local/share" \
    XDG_RUNTIME_DIR="$DIR/run" DBUS_SESSION_BUS_ADDRESS="unix:path=$BUS" "$@"
}

stop() {
  local f pid
  for f in "$DIR"/keyring.pid "$DIR"/dbus.pid; do
    [[ -s $f ]] || continue
    pid=$(<"$f")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$f"
  done
}

check() {
  [[ -S $BUS ]] || return 1
  local value
  value=$(printf 'probe' | in_env timeout 10 secret-tool store --label=probe corvane-probe 1 &&
    in_env timeout 10 secret-tool lookup corvane-probe 1) || return 1
  [[ $value == probe ]]
}

start() {
  command -v gnome-keyring-daemon >/dev/null || { log "gnome-keyring-daemon missing"; exit 1; }
  stop
  rm -rf "$DIR"
  mkdir -p "$DIR/home" "$DIR/run"
  chmod 700 "$DIR/run"
  in_env dbus-daemon --session --fork --address="unix:path=$BUS" --print-pid=3 3>"$DIR/dbus.pid" >/dev/null
  for _ in $(seq 50); do [[ -S $BUS ]] && break; sleep 0.1; done
  # A throwaway keyring password; the keyring only lives as long as this run.
  head -c 24 /dev/urandom | base64 >"$DIR/unlock"
  chmod 600 "$DIR/unlock"
  in_env gnome-keyring-daemon --foreground --unlock --components=secrets <"$DIR/unlock" \
    >"$DIR/keyring.log" 2>&1 &
  echo $! >"$DIR/keyring.pid"
  for _ in $(seq 50); do check && break; sleep 0.2; done
  check || { log "the keyring does not answer (see $DIR/keyring.log)"; exit 1; }
  echo "SECRET_SERVICE_BUS=unix:path=$BUS"
}

case $CMD in
  start) start ;;
  stop) stop ;;
  check) check ;;
  *) echo "usage: $0 start|stop|check STATE_DIR" >&2; exit 2 ;;
esac
