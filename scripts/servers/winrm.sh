#!/usr/bin/env bash
# The WinRM test server of tests/winrm_server: WS-Management over HTTP (NTLM
# with sealed bodies) and HTTPS (certificate from a CA made here), with test
# accounts whose fake PowerShell answers per scenario. The account
# WINRM_SSHD_USER starts an sshd on WINRM_SSHD_PORT when it receives the
# OpenSSH-enable script (a copy of the main test sshd's configuration).
#
#   scripts/servers/winrm.sh start|stop|check STATE_DIR
set -euo pipefail

CMD=${1:?start|stop|check}
STATE_DIR=${2:?STATE_DIR}
mkdir -p "$STATE_DIR"
STATE_DIR=$(cd "$STATE_DIR" && pwd)
DIR=$STATE_DIR/winrm
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
SERVER=$ROOT/tests/winrm_server/server.py
SSHD_USER=cvt-key

log() { printf 'winrm: %s\n' "$*" >&2; }

free_ports() {
  python3 - "$1" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
}

stop() {
  if [[ -s $DIR/server.pid ]]; then
    local pid
    pid=$(<"$DIR/server.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$DIR/server.pid"
  fi
  if [[ -s $DIR/sshd.pid ]]; then
    kill "$(<"$DIR/sshd.pid")" 2>/dev/null || true
    rm -f "$DIR/sshd.pid"
  fi
}

check() {
  [[ -s $DIR/ports ]] || return 1
  local http https
  read -r http https <"$DIR/ports"
  # An unauthenticated request must be answered with 401 and a Negotiate offer.
  curl -s -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:$http/wsman" | grep -q 401 &&
    curl -s -o /dev/null -w '%{http_code}' --cacert "$DIR/ca.pem" -X POST \
      "https://127.0.0.1:$https/wsman" | grep -q 401
}

make_certs() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Corvane WinRM test CA" \
    -keyout "$DIR/ca.key" -out "$DIR/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$DIR/server.key" -out "$DIR/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$DIR/san.ext"
  openssl x509 -req -in "$DIR/server.csr" -CA "$DIR/ca.pem" -CAkey "$DIR/ca.key" \
    -CAcreateserial -days 3650 -extfile "$DIR/san.ext" -out "$DIR/server.pem" 2>/dev/null
}

start() {
  stop
  rm -rf "$DIR"
  mkdir -p "$DIR"
  make_certs
  local http https sshd_port pass
  read -r http https sshd_port < <(free_ports 3)
  echo "$http $https" >"$DIR/ports"
  # A fresh password per run; it only guards this throwaway server.
  pass="$(head -c 12 /dev/urandom | base64 | tr -d '/+=')-W'n \$1"
  python3 - "$DIR/users.json" "$pass" "$SSHD_USER" <<'PY'
import json, sys
path, password, sshd_user = sys.argv[1:]
users = [{"domain": "CORP", "user": "alice", "scenario": "ok"}]
users += [{"domain": "", "user": s, "scenario": s} for s in
          ("echo", "twostatus", "nostatus", "witherror", "longok", "longfail", "exitcode", "badbytes")]
users.append({"domain": "", "user": sshd_user, "scenario": "sshd"})
for u in users:
    u["password"] = password
with open(path, "w") as f:
    json.dump(users, f)
PY
  chmod 600 "$DIR/users.json"
  local template=$STATE_DIR/etc/sshd_main.conf
  python3 "$SERVER" --http-port "$http" --https-port "$https" --cert "$DIR/server.pem" \
    --key "$DIR/server.key" --users "$DIR/users.json" --state-dir "$DIR" \
    --sshd-template "$template" --sshd-port "$sshd_port" --pidfile "$DIR/server.pid" \
    >"$DIR/server.log" 2>&1 &
  for _ in $(seq 50); do check && break; sleep 0.1; done
  check || { log "the WinRM test server does not answer (see $DIR/server.log)"; exit 1; }
  echo "WINRM_HOST=127.0.0.1"
  echo "WINRM_PORT=$http"
  echo "WINRM_HTTPS_PORT=$https"
  echo "WINRM_CA=$DIR/ca.pem"
  echo "WINRM_USER=alice"
  echo "WINRM_DOMAIN=CORP"
  echo "WINRM_PASS=$pass"
  echo "WINRM_SSHD_USER=$SSHD_USER"
  echo "WINRM_SSHD_PORT=$sshd_port"
}

case $CMD in
  start) start ;;
  stop) stop ;;
  check) check ;;
  *) echo "usage: $0 start|stop|check STATE_DIR" >&2; exit 2 ;;
esac
