#!/usr/bin/env bash
# vsftpd on 127.0.0.1 for the FTP tests: plain FTP and explicit TLS (AUTH TLS)
# on one port, passive (fixed port range) and active data connections, a local
# user and anonymous login with a writable upload folder.
#
#   scripts/servers/vsftpd.sh start|stop|check STATE_DIR
#
# Files live in STATE_DIR/vsftpd: vsftpd.conf, the self-signed certificate
# (made here with openssl, for IP 127.0.0.1 and localhost), the pid, the log,
# the anonymous root and the local user's home. `start` prints the FTP_* keys.
# Must run as root: it creates the system user cvt-ftp and vsftpd starts as root.
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin

FTP_USER=cvt-ftp
# Distinctive, so that a test can look for it in log lines.
FTP_PASS='Ftp-cvt.pass9'

REPO_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cmd=${1:-}
state=${2:?usage: vsftpd.sh start|stop|check STATE_DIR}
mkdir -p "$state"
dir=$(cd "$state" && pwd)/vsftpd
log() { printf 'vsftpd.sh: %s\n' "$*" >&2; }

running() { [[ -f $dir/pid ]] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; }

# One free control port and a free run of 40 passive ports, below the
# kernel's ephemeral range.
pick_ports() {
  python3 - <<'PY'
import random, socket
rng = random.SystemRandom()
def free(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port)); return True
    except OSError:
        return False
    finally:
        s.close()
while True:
    ctl = rng.randrange(20000, 31000)
    base = rng.randrange(20000, 31000)
    span = range(base, base + 40)
    if ctl not in span and free(ctl) and all(free(p) for p in span):
        print(ctl, base, base + 39); break
PY
}

env_lines() {
  local port; port=$(sed -n 's/^listen_port=//p' "$dir/vsftpd.conf")
  cat <<EOT
FTP_HOST=127.0.0.1
FTP_PORT=$port
FTP_USER=$FTP_USER
FTP_PASS=$FTP_PASS
FTP_CA=$dir/cert.pem
FTP_ROOT=$(cat "$dir/home.path")
FTP_ANON_ROOT=$dir/anon
FTP_LOG=$dir/vsftpd.log
FTP_DROPPER_PORT=$(cat "$dir/dropper.port")
EOT
}

# tests/ftp_dropper.py: an FTP server that breaks transfers off half-way.
dropper_running() { [[ -f $dir/dropper.pid ]] && kill -0 "$(cat "$dir/dropper.pid")" 2>/dev/null; }
start_dropper() {
  dropper_running && return 0
  rm -f "$dir/dropper.port"
  nohup python3 "$REPO_DIR/tests/ftp_dropper.py" "$dir/dropper.port" >"$dir/dropper.log" 2>&1 </dev/null &
  echo $! >"$dir/dropper.pid"
  for _ in $(seq 50); do [[ -s $dir/dropper.port ]] && return 0; sleep 0.1; done
  log "the dropper did not start: $(cat "$dir/dropper.log")"
  exit 1
}

start() {
  command -v vsftpd >/dev/null || { log "vsftpd is not installed (scripts/deps.sh)"; exit 1; }
  mkdir -p "$dir"
  start_dropper
  if running; then env_lines; return 0; fi

  # The local user; its home is the test area (FTP_ROOT). vsftpd enters it
  # as that user, so it lives under STATE_DIR only when the user can reach
  # that folder (a checkout under /root, for one, is closed to it).
  id "$FTP_USER" >/dev/null 2>&1 || useradd -M -d "$dir/home" -s /bin/sh "$FTP_USER"
  printf '%s:%s\n' "$FTP_USER" "$FTP_PASS" | chpasswd
  local home=$dir/home
  runuser -u "$FTP_USER" -- test -x "$dir" || home=/srv/$FTP_USER-$(printf '%s' "$dir" | md5sum | cut -c1-8)
  mkdir -p "$home"
  chown "$FTP_USER:" "$home"
  chmod 755 "$home"
  if [[ $(getent passwd "$FTP_USER" | cut -d: -f6) != "$home" ]]; then
    usermod -d "$home" "$FTP_USER" || log "cannot move the home of $FTP_USER to $home"
  fi
  echo "$home" >"$dir/home.path"

  # Anonymous: a root that the ftp account cannot write (vsftpd insists),
  # with a writable "upload" folder inside.
  id ftp >/dev/null 2>&1 || useradd -r -M -d /srv/ftp -s /usr/sbin/nologin ftp
  mkdir -p "$dir/anon/upload" "$dir/empty"
  chown root:root "$dir/anon" "$dir/empty"
  chmod 755 "$dir/anon" "$dir/empty"
  chown ftp: "$dir/anon/upload"
  chmod 755 "$dir/anon/upload"
  echo "welcome" >"$dir/anon/welcome.txt"
  chmod 644 "$dir/anon/welcome.txt"

  if [[ ! -f $dir/cert.pem ]]; then
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=127.0.0.1" \
      -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
      -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
    chmod 600 "$dir/key.pem"
  fi

  local ctl lo hi
  read -r ctl lo hi <<<"$(pick_ports)"
  cat >"$dir/vsftpd.conf" <<EOT
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$ctl
background=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
secure_chroot_dir=$dir/empty
pam_service_name=vsftpd
local_enable=YES
write_enable=YES
local_umask=022
anonymous_enable=YES
no_anon_password=YES
anon_root=$dir/anon
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_other_write_enable=YES
anon_umask=022
pasv_enable=YES
pasv_min_port=$lo
pasv_max_port=$hi
pasv_address=127.0.0.1
port_enable=YES
connect_from_port_20=NO
ssl_enable=YES
allow_anon_ssl=YES
force_local_logins_ssl=NO
force_local_data_ssl=NO
force_anon_logins_ssl=NO
force_anon_data_ssl=NO
require_ssl_reuse=YES
rsa_cert_file=$dir/cert.pem
rsa_private_key_file=$dir/key.pem
max_clients=100
max_per_ip=100
idle_session_timeout=600
data_connection_timeout=120
xferlog_enable=YES
vsftpd_log_file=$dir/vsftpd.log
log_ftp_protocol=YES
EOT
  : >"$dir/vsftpd.log"
  nohup vsftpd "$dir/vsftpd.conf" >"$dir/stdout.log" 2>&1 </dev/null &
  echo $! >"$dir/pid"
  local i
  for i in $(seq 50); do
    if check; then env_lines; return 0; fi
    running || break
    sleep 0.1
  done
  log "vsftpd did not start: $(cat "$dir/stdout.log" 2>/dev/null)"
  exit 1
}

stop() {
  if running; then
    local pid; pid=$(cat "$dir/pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  if dropper_running; then kill "$(cat "$dir/dropper.pid")" 2>/dev/null || true; fi
  rm -f "$dir/pid" "$dir/dropper.pid"
}

# The greeting on the control port.
check() {
  [[ -f $dir/vsftpd.conf ]] && dropper_running || return 1
  local port; port=$(sed -n 's/^listen_port=//p' "$dir/vsftpd.conf")
  python3 - "$port" <<'PY'
import socket, sys
try:
    with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2) as s:
        sys.exit(0 if s.recv(64).startswith(b"220") else 1)
except OSError:
    sys.exit(1)
PY
}

case $cmd in
  start) start ;;
  stop) stop ;;
  check) check ;;
  *) echo "usage: $0 start|stop|check STATE_DIR" >&2; exit 2 ;;
esac
