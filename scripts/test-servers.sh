#!/usr/bin/env bash
# Starts, stops and checks the real servers the integration tests talk to.
#
#   scripts/test-servers.sh start [--minimal] [STATE_DIR]
#   scripts/test-servers.sh stop   [STATE_DIR]
#   scripts/test-servers.sh status [STATE_DIR]
#   scripts/test-servers.sh check  [STATE_DIR]   (logs in with the OpenSSH client)
#
# STATE_DIR defaults to build/test-servers. `start` writes $STATE_DIR/env
# (KEY=VALUE lines, the value is the rest of the line, never quoted; do not
# `source` it, the password holds shell metacharacters on purpose) and prints
# its path on stdout; progress goes to stderr.
#
# Servers: the main OpenSSH sshd, an sshd limited to legacy algorithms,
# dropbear, a jump sshd with a target sshd only it can reach (inside the
# network namespace cvt-jumpnet when the kernel allows one), a port that
# accepts and stays silent, and a port with nothing listening. Everything
# listens on 127.0.0.1 except the jump sshd, which listens on its namespace's
# veth address. `--minimal` starts only the users, keys and main sshd.
#
# Further servers (FTP, WinRM, the credential vault...) are plug-ins: every
# executable scripts/servers/NAME.sh takes `start|stop|check STATE_DIR`, keeps
# its files under STATE_DIR/NAME, and on `start` prints KEY=VALUE lines that
# are added to the env file. `--minimal` starts none of them.
#
# Must run as root: it creates system users, runs sshd and sets up a netns.
set -euo pipefail
# useradd, sshd and friends live in sbin, which a non-login root shell may lack.
export PATH=$PATH:/usr/sbin:/sbin

SCRIPTS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(dirname "$SCRIPTS_DIR")

NETNS_NAME=cvt-jumpnet
VETH_HOST=cvt-jh0
VETH_NS=cvt-jn0
NET_HOST_ADDR=10.231.77.1
NET_NS_ADDR=10.231.77.2
NET_PREFIX=30

PW_USER=cvt-pw
BLANK_USER=cvt-blank
KEY_USER=cvt-key
# Holds `$`, `'` and a space so that any quoting slip on the way to the
# server shows up as a failed login.
PW_PASS="pa\$\$ w'rd-cvt7"
KEY_PASSPHRASE="cvt key pass"

DAEMONS=(main legacy dropbear jump target blackhole)

plugins() {
  local f
  for f in "$SCRIPTS_DIR"/servers/*.sh; do
    [[ -x $f ]] && printf '%s\n' "$f"
  done
  return 0
}

log() { printf 'test-servers: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

usage() {
  sed -n '2,8p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

set_paths() {
  local dir=${1:-$REPO_DIR/build/test-servers}
  [[ $dir == /* ]] || dir=$PWD/$dir
  [[ $dir =~ [[:space:]] ]] && die "STATE_DIR must not contain white space: $dir"
  STATE_DIR=$dir
  KEYS=$STATE_DIR/keys
  HOSTKEYS=$STATE_DIR/host
  ETC=$STATE_DIR/etc
  LOGS=$STATE_DIR/log
  RUN=$STATE_DIR/run
  ENV_FILE=$STATE_DIR/env
}

require_root() {
  [[ $(id -u) -eq 0 ]] || die "must run as root (creates users, runs sshd, sets up a network namespace)"
}

# ---------------------------------------------------------------- processes

# A pid file counts only while its process is alive and still one of ours
# (its command line names STATE_DIR), so a recycled pid is never signalled.
pid_of() {
  local file=$RUN/$1.pid pid
  [[ -s $file ]] || return 1
  read -r pid <"$file" || return 1
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  [[ -r /proc/$pid/cmdline ]] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$STATE_DIR" || return 1
  echo "$pid"
}

descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

# TERM, then KILL whatever is still there after a grace period.
kill_pids() {
  (($# == 0)) && return 0
  kill -TERM "$@" 2>/dev/null || true
  local i pid alive
  for ((i = 0; i < 30; i++)); do
    alive=()
    for pid in "$@"; do
      # A zombie has exited already; it waits only for init to reap it.
      [[ $(ps -o stat= -p "$pid" 2>/dev/null) == [!Z]* ]] && alive+=("$pid")
    done
    ((${#alive[@]} == 0)) && return 0
    sleep 0.1
  done
  log "killing stubborn processes: ${alive[*]}"
  kill -KILL "${alive[@]}" 2>/dev/null || true
}

# Runs a daemon in its own session with all descriptors but 0-2 closed, so it
# never holds a caller's pipe open (for example `$(test-servers.sh start)`).
# The daemon writes its own pid file once it listens.
launch() {
  local logfile=$1
  shift
  (
    local fd
    for fd in "/proc/$BASHPID/fd"/*; do
      fd=${fd##*/}
      if [[ $fd =~ ^[0-9]+$ ]] && ((fd > 2 && fd != 255)); then
        eval "exec $fd>&-" 2>/dev/null || true
      fi
    done
    exec setsid "$@" </dev/null >>"$logfile" 2>&1
  ) &
}

wait_ready() {
  local name=$1 logfile=$2 i
  for ((i = 0; i < 100; i++)); do
    pid_of "$name" >/dev/null && return 0
    sleep 0.1
  done
  log "$name did not come up; last lines of $logfile:"
  tail -n 20 "$logfile" >&2 || true
  die "$name failed to start"
}

# ------------------------------------------------------------------ helpers

# Distinct ports that are free on 127.0.0.1 right now, taken below the
# kernel's ephemeral range so outgoing connections do not grab them meanwhile.
free_ports() {
  python3 - "$1" <<'PY'
import random, socket, sys
count = int(sys.argv[1])
held, ports = [], []
rng = random.SystemRandom()
while len(ports) < count:
    port = rng.randrange(20000, 32000)
    if port in ports:
        continue
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        s.close()
        continue
    held.append(s)
    ports.append(port)
print(" ".join(map(str, ports)))
PY
}

ensure_user() {
  local user=$1
  if ! id -u "$user" >/dev/null 2>&1; then
    useradd -m -s /bin/bash "$user"
  fi
  usermod -s /bin/bash "$user" >/dev/null
  local home
  home=$(getent passwd "$user" | cut -d: -f6)
  mkdir -p "$home"
  chown "$user:" "$home"
  install -d -m 700 -o "$user" -g "$(id -gn "$user")" "$home/.ssh"
}

setup_users() {
  ensure_user "$PW_USER"
  ensure_user "$BLANK_USER"
  ensure_user "$KEY_USER"

  printf '%s:%s\n' "$PW_USER" "$PW_PASS" | chpasswd
  # The password user may use sudo with its password.
  if getent group sudo >/dev/null; then
    usermod -aG sudo "$PW_USER" >/dev/null
  fi
  # The key user may run two harmless commands without a password (sudo
  # tests: a NOPASSWD rule must never be sent the password).
  if [[ -d /etc/sudoers.d ]]; then
    printf '%s ALL=(root) NOPASSWD: /usr/bin/sleep, /usr/bin/id\n' "$KEY_USER" >/etc/sudoers.d/corvane-test.tmp
    chmod 0440 /etc/sudoers.d/corvane-test.tmp
    if visudo -cqf /etc/sudoers.d/corvane-test.tmp; then
      mv -f /etc/sudoers.d/corvane-test.tmp /etc/sudoers.d/corvane-test
    else
      rm -f /etc/sudoers.d/corvane-test.tmp
    fi
  fi
  passwd -d "$BLANK_USER" >/dev/null
  # `*` matches no password. sshd without PAM refuses every login, keys
  # included, to accounts locked with `!` (passwd -l), so that is not used.
  usermod -p '*' "$KEY_USER" >/dev/null

  local home
  for user in "$PW_USER" "$BLANK_USER"; do
    home=$(getent passwd "$user" | cut -d: -f6)
    rm -f "$home/.ssh/authorized_keys"
  done
  home=$(getent passwd "$KEY_USER" | cut -d: -f6)
  # Added, not replaced: the demo's server and the test servers may run side
  # by side, each with keys of its own state directory.
  local pub line
  touch "$home/.ssh/authorized_keys"
  for pub in "$KEYS/id_rsa.pub" "$KEYS/id_ed25519.pub" "$KEYS/id_ed25519_enc.pub"; do
    line=$(cat "$pub")
    grep -qxF -- "$line" "$home/.ssh/authorized_keys" || printf '%s\n' "$line" >>"$home/.ssh/authorized_keys"
  done
  chown "$KEY_USER:" "$home/.ssh/authorized_keys"
  chmod 600 "$home/.ssh/authorized_keys"
}

generate_keys() {
  mkdir -p "$KEYS" "$HOSTKEYS"
  chmod 700 "$KEYS" "$HOSTKEYS"
  # RSA generation dominates start-up time; run the key jobs side by side.
  local jobs=()
  ssh-keygen -q -t rsa -b 3072 -N '' -C cvt-key-rsa -f "$KEYS/id_rsa" & jobs+=($!)
  ssh-keygen -q -t ed25519 -N '' -C cvt-key-ed25519 -f "$KEYS/id_ed25519" & jobs+=($!)
  ssh-keygen -q -t ed25519 -N "$KEY_PASSPHRASE" -C cvt-key-ed25519-enc \
    -f "$KEYS/id_ed25519_enc" & jobs+=($!)
  ssh-keygen -q -t ed25519 -N '' -C cvt-main -f "$HOSTKEYS/main_ed25519" & jobs+=($!)
  ssh-keygen -q -t rsa -b 3072 -N '' -C cvt-main -f "$HOSTKEYS/main_rsa" & jobs+=($!)
  ssh-keygen -q -t ed25519 -N '' -C cvt-changed -f "$HOSTKEYS/changed_ed25519" & jobs+=($!)
  ssh-keygen -q -t rsa -b 3072 -N '' -C cvt-changed -f "$HOSTKEYS/changed_rsa" & jobs+=($!)
  if [[ $MINIMAL == 0 ]]; then
    ssh-keygen -q -t ed25519 -N '' -C cvt-target -f "$HOSTKEYS/target_ed25519" & jobs+=($!)
    ssh-keygen -q -t rsa -b 3072 -N '' -C cvt-target -f "$HOSTKEYS/target_rsa" & jobs+=($!)
    dropbearkey -t ed25519 -f "$HOSTKEYS/dropbear_ed25519" >/dev/null 2>&1 & jobs+=($!)
    dropbearkey -t rsa -s 3072 -f "$HOSTKEYS/dropbear_rsa" >/dev/null 2>&1 & jobs+=($!)
  fi
  local job
  for job in "${jobs[@]}"; do
    wait "$job" || die "key generation failed"
  done
  chmod 600 "$KEYS"/id_rsa "$KEYS"/id_ed25519 "$KEYS"/id_ed25519_enc "$HOSTKEYS"/*
  chmod 644 "$KEYS"/*.pub "$HOSTKEYS"/*.pub
  if [[ $MINIMAL == 0 ]]; then
    dropbearkey -y -f "$HOSTKEYS/dropbear_ed25519" | grep '^ssh-' >"$HOSTKEYS/dropbear_ed25519.pub"
    dropbearkey -y -f "$HOSTKEYS/dropbear_rsa" | grep '^ssh-' >"$HOSTKEYS/dropbear_rsa.pub"
  fi
}

# known_hosts lines for "[host]:port" from public key files.
known_hosts_lines() {
  local host=$1 port=$2 pub
  shift 2
  for pub in "$@"; do
    awk -v pat="[$host]:$port" '{ print pat, $1, $2 }' "$pub"
  done
}

# Settings every sshd shares; the caller appends what differs.
sshd_common_config() {
  cat <<EOF
# Generated by scripts/test-servers.sh; rewritten on every start.
UsePAM no
PasswordAuthentication yes
PermitEmptyPasswords yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile .ssh/authorized_keys
StrictModes no
AllowUsers $PW_USER $BLANK_USER $KEY_USER
AllowTcpForwarding yes
GatewayPorts no
X11Forwarding no
PrintMotd no
PrintLastLog no
MaxSessions 100
MaxStartups 100:30:200
MaxAuthTries 10
AcceptEnv CORVANE_*
Subsystem sftp internal-sftp
EOF
}

write_sshd_configs() {
  mkdir -p "$ETC"
  {
    sshd_common_config
    cat <<EOF
ListenAddress 127.0.0.1:$SSH_PORT
HostKey $HOSTKEYS/main_ed25519
HostKey $HOSTKEYS/main_rsa
PidFile $RUN/main.pid
LogLevel VERBOSE
EOF
  } >"$ETC/sshd_main.conf"

  [[ $MINIMAL == 1 ]] && return 0

  {
    sshd_common_config
    cat <<EOF
ListenAddress 127.0.0.1:$LEGACY_PORT
HostKey $HOSTKEYS/main_rsa
PidFile $RUN/legacy.pid
LogLevel VERBOSE
# What old embedded targets offer, and nothing newer.
KexAlgorithms diffie-hellman-group14-sha1,diffie-hellman-group1-sha1
HostKeyAlgorithms ssh-rsa
Ciphers aes128-cbc,3des-cbc
MACs hmac-sha1
PubkeyAcceptedAlgorithms +ssh-rsa
EOF
  } >"$ETC/sshd_legacy.conf"

  {
    sshd_common_config
    cat <<EOF
ListenAddress $JUMP_HOST_ADDR:$JUMP_PORT
HostKey $HOSTKEYS/main_ed25519
HostKey $HOSTKEYS/main_rsa
PidFile $RUN/jump.pid
# DEBUG1 logs every direct-tcpip request with its target, which is how the
# tests prove a connection went through this host.
LogLevel DEBUG1
EOF
  } >"$ETC/sshd_jump.conf"

  {
    sshd_common_config
    cat <<EOF
ListenAddress 127.0.0.1:$TARGET_PORT
HostKey $HOSTKEYS/target_ed25519
HostKey $HOSTKEYS/target_rsa
PidFile $RUN/target.pid
LogLevel VERBOSE
EOF
  } >"$ETC/sshd_target.conf"
}

write_client_config() {
  # For people and benchmarks: `ssh -F $STATE_DIR/etc/ssh_config cvt-main`.
  {
    cat <<EOF
# Generated by scripts/test-servers.sh. Logs in as $KEY_USER with the ed25519 key.
Host cvt-main
  Port $SSH_PORT
EOF
    if [[ $MINIMAL == 0 ]]; then
      cat <<EOF
Host cvt-legacy
  Port $LEGACY_PORT
  KexAlgorithms diffie-hellman-group14-sha1
  HostKeyAlgorithms ssh-rsa
  Ciphers aes128-cbc
  MACs hmac-sha1
Host cvt-dropbear
  Port $DROPBEAR_PORT
Host cvt-jump
  HostName $JUMP_HOST_ADDR
  Port $JUMP_PORT
Host cvt-target
  HostName $TARGET_HOST_ADDR
  Port $TARGET_PORT
  ProxyJump cvt-jump
  UserKnownHostsFile $STATE_DIR/known_hosts_target
EOF
    fi
    cat <<EOF
Host *
  HostName 127.0.0.1
  User $KEY_USER
  IdentityFile $KEYS/id_ed25519
  IdentitiesOnly yes
  IdentityAgent none
  UserKnownHostsFile $STATE_DIR/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  UpdateHostKeys no
  BatchMode yes
  ConnectTimeout 5
  LogLevel ERROR
EOF
  } >"$ETC/ssh_config"
}

# ------------------------------------------------------------------- netns

netns_exists() { ip netns list 2>/dev/null | awk '{print $1}' | grep -qx "$NETNS_NAME"; }

teardown_netns() {
  if netns_exists; then
    local pids
    mapfile -t pids < <(ip netns pids "$NETNS_NAME" 2>/dev/null || true)
    kill_pids "${pids[@]}"
    ip netns del "$NETNS_NAME" 2>/dev/null || true
  fi
  if ip link show "$VETH_HOST" >/dev/null 2>&1; then
    ip link del "$VETH_HOST" 2>/dev/null || true
  fi
}

setup_netns() {
  teardown_netns
  {
    ip netns add "$NETNS_NAME" &&
      ip link add "$VETH_HOST" type veth peer name "$VETH_NS" &&
      ip link set "$VETH_NS" netns "$NETNS_NAME" &&
      ip addr add "$NET_HOST_ADDR/$NET_PREFIX" dev "$VETH_HOST" &&
      ip link set "$VETH_HOST" up &&
      ip -n "$NETNS_NAME" addr add "$NET_NS_ADDR/$NET_PREFIX" dev "$VETH_NS" &&
      ip -n "$NETNS_NAME" link set "$VETH_NS" up &&
      ip -n "$NETNS_NAME" link set lo up &&
      ip netns exec "$NETNS_NAME" true
  } 2>"$LOGS/netns.log"
}

# ------------------------------------------------------------------ commands

cmd_stop() {
  local name pid pids=()
  for name in "${DAEMONS[@]}"; do
    if pid=$(pid_of "$name"); then
      # Session children outlive a killed sshd listener; take them too.
      mapfile -t -O "${#pids[@]}" pids < <(descendants "$pid")
      pids+=("$pid")
    fi
  done
  kill_pids "${pids[@]}"
  local plugin
  while read -r plugin; do
    [[ -n $plugin ]] || continue
    "$plugin" stop "$STATE_DIR" >&2 || log "$(basename "$plugin") stop failed"
  done < <(plugins)
  # The namespace has one fixed name; only the run that made it removes it.
  if [[ -e $RUN/netns ]]; then
    teardown_netns
  fi
  rm -f "$RUN"/*.pid "$RUN"/*.tmp "$RUN"/netns 2>/dev/null || true
  log "stopped (${#pids[@]} processes)"
}

cmd_start() {
  require_root
  local t0=$SECONDS
  # Only the env file's path goes to stdout; every tool's chatter to stderr.
  exec 3>&1 1>&2
  cmd_stop

  # Only what this script creates is removed, never STATE_DIR itself.
  rm -rf "$KEYS" "$HOSTKEYS" "$ETC" "$LOGS" "$RUN"
  rm -f "$ENV_FILE" "$STATE_DIR"/known_hosts "$STATE_DIR"/known_hosts_changed \
    "$STATE_DIR"/known_hosts_target
  mkdir -p "$STATE_DIR" "$LOGS" "$RUN" "$ETC"
  mkdir -p /run/sshd
  chmod 755 /run/sshd

  generate_keys
  setup_users

  local ports
  read -r -a ports <<<"$(free_ports 7)"
  SSH_PORT=${ports[0]} LEGACY_PORT=${ports[1]} DROPBEAR_PORT=${ports[2]}
  JUMP_PORT=${ports[3]} TARGET_PORT=${ports[4]} BLACKHOLE_PORT=${ports[5]}
  CLOSED_PORT=${ports[6]}

  NETNS=0
  JUMP_HOST_ADDR=127.0.0.1
  TARGET_HOST_ADDR=127.0.0.1
  local in_ns=()
  if [[ $MINIMAL == 0 ]]; then
    if [[ ${CORVANE_TEST_NETNS:-1} == 0 ]]; then
      log "CORVANE_TEST_NETNS=0: jump and target both on 127.0.0.1"
    else
      if netns_exists; then
        log "taking over $NETNS_NAME from another run (its jump and target servers stop)"
      fi
      touch "$RUN/netns"
      if setup_netns; then
        NETNS=1
        JUMP_HOST_ADDR=$NET_NS_ADDR
        in_ns=(ip netns exec "$NETNS_NAME")
      else
        teardown_netns
        rm -f "$RUN/netns"
        log "no network namespace (see $LOGS/netns.log); jump and target both on 127.0.0.1"
      fi
    fi
  fi

  write_sshd_configs
  write_client_config

  local conf
  for conf in "$ETC"/sshd_*.conf; do
    /usr/sbin/sshd -t -f "$conf" || die "sshd rejects $conf"
  done

  launch "$LOGS/sshd.log" /usr/sbin/sshd -D -f "$ETC/sshd_main.conf" -E "$LOGS/sshd.log"
  if [[ $MINIMAL == 0 ]]; then
    launch "$LOGS/legacy.log" /usr/sbin/sshd -D -f "$ETC/sshd_legacy.conf" -E "$LOGS/legacy.log"
    launch "$LOGS/dropbear.log" dropbear -F -E -B -p "127.0.0.1:$DROPBEAR_PORT" \
      -r "$HOSTKEYS/dropbear_ed25519" -r "$HOSTKEYS/dropbear_rsa" -P "$RUN/dropbear.pid"
    launch "$LOGS/jump.log" "${in_ns[@]}" /usr/sbin/sshd -D -f "$ETC/sshd_jump.conf" -E "$LOGS/jump.log"
    launch "$LOGS/target.log" "${in_ns[@]}" /usr/sbin/sshd -D -f "$ETC/sshd_target.conf" -E "$LOGS/target.log"
    launch "$LOGS/blackhole.log" python3 "$SCRIPTS_DIR/blackhole.py" --host 127.0.0.1 \
      --port "$BLACKHOLE_PORT" --pidfile "$RUN/blackhole.pid"
  fi

  wait_ready main "$LOGS/sshd.log"
  if [[ $MINIMAL == 0 ]]; then
    wait_ready legacy "$LOGS/legacy.log"
    wait_ready dropbear "$LOGS/dropbear.log"
    wait_ready jump "$LOGS/jump.log"
    wait_ready target "$LOGS/target.log"
    wait_ready blackhole "$LOGS/blackhole.log"
  fi

  {
    known_hosts_lines 127.0.0.1 "$SSH_PORT" "$HOSTKEYS/main_ed25519.pub" "$HOSTKEYS/main_rsa.pub"
    if [[ $MINIMAL == 0 ]]; then
      known_hosts_lines 127.0.0.1 "$LEGACY_PORT" "$HOSTKEYS/main_rsa.pub"
      known_hosts_lines 127.0.0.1 "$DROPBEAR_PORT" "$HOSTKEYS/dropbear_ed25519.pub" "$HOSTKEYS/dropbear_rsa.pub"
      known_hosts_lines "$JUMP_HOST_ADDR" "$JUMP_PORT" "$HOSTKEYS/main_ed25519.pub" "$HOSTKEYS/main_rsa.pub"
    fi
  } >"$STATE_DIR/known_hosts"
  known_hosts_lines 127.0.0.1 "$SSH_PORT" "$HOSTKEYS/changed_ed25519.pub" "$HOSTKEYS/changed_rsa.pub" \
    >"$STATE_DIR/known_hosts_changed"
  if [[ $MINIMAL == 0 ]]; then
    {
      known_hosts_lines "$JUMP_HOST_ADDR" "$JUMP_PORT" "$HOSTKEYS/main_ed25519.pub" "$HOSTKEYS/main_rsa.pub"
      known_hosts_lines "$TARGET_HOST_ADDR" "$TARGET_PORT" "$HOSTKEYS/target_ed25519.pub" "$HOSTKEYS/target_rsa.pub"
    } >"$STATE_DIR/known_hosts_target"
  fi

  {
    echo "SSH_HOST=127.0.0.1"
    echo "SSH_PORT=$SSH_PORT"
    echo "SSH_PW_USER=$PW_USER"
    echo "SSH_PW_PASS=$PW_PASS"
    echo "SSH_BLANK_USER=$BLANK_USER"
    echo "SSH_KEY_USER=$KEY_USER"
    echo "SSH_KEY_RSA=$KEYS/id_rsa"
    echo "SSH_KEY_ED25519=$KEYS/id_ed25519"
    echo "SSH_KEY_ED25519_ENC=$KEYS/id_ed25519_enc"
    echo "SSH_KEY_ED25519_ENC_PASS=$KEY_PASSPHRASE"
    echo "SSH_KNOWN_HOSTS=$STATE_DIR/known_hosts"
    echo "SSH_KNOWN_HOSTS_CHANGED=$STATE_DIR/known_hosts_changed"
    echo "SSH_LOG=$LOGS/sshd.log"
    if [[ $MINIMAL == 0 ]]; then
      echo "LEGACY_PORT=$LEGACY_PORT"
      echo "DROPBEAR_PORT=$DROPBEAR_PORT"
      echo "JUMP_HOST=$JUMP_HOST_ADDR"
      echo "JUMP_PORT=$JUMP_PORT"
      echo "JUMP_LOG=$LOGS/jump.log"
      echo "TARGET_HOST=$TARGET_HOST_ADDR"
      echo "TARGET_PORT=$TARGET_PORT"
      echo "TARGET_KNOWN_HOSTS=$STATE_DIR/known_hosts_target"
      echo "NETNS=$NETNS"
      echo "BLACKHOLE_PORT=$BLACKHOLE_PORT"
      echo "CLOSED_PORT=$CLOSED_PORT"
    fi
    echo "STATE_DIR=$STATE_DIR"
  } >"$ENV_FILE.tmp"
  if [[ $MINIMAL == 0 ]]; then
    local plugin
    while read -r plugin; do
      [[ -n $plugin ]] || continue
      log "starting $(basename "$plugin" .sh)"
      # fd 3 is our caller's stdout: a daemon holding it would keep $(...) waiting.
      "$plugin" start "$STATE_DIR" >>"$ENV_FILE.tmp" 3>&- || die "$(basename "$plugin") start failed"
    done < <(plugins)
  fi
  mv "$ENV_FILE.tmp" "$ENV_FILE"

  if [[ $MINIMAL == 1 ]]; then
    log "started the main sshd in $((SECONDS - t0)) s"
  else
    log "started in $((SECONDS - t0)) s (netns: $NETNS)"
  fi
  echo "$ENV_FILE" >&3
}

cmd_status() {
  local name pid rc=0 any=0
  for name in "${DAEMONS[@]}"; do
    if pid=$(pid_of "$name"); then
      printf '%-10s running (pid %s)\n' "$name" "$pid"
      any=1
    elif [[ -e $RUN/$name.pid ]]; then
      printf '%-10s DEAD (stale pid file)\n' "$name"
      rc=1
    else
      printf '%-10s not running\n' "$name"
    fi
  done
  if netns_exists; then echo "netns      $NETNS_NAME present"; else echo "netns      absent"; fi
  if [[ -s $ENV_FILE ]]; then echo "env        $ENV_FILE"; fi
  ((any)) || rc=1
  return "$rc"
}

# ------------------------------------------------------------------- check

env_value() { sed -n "s/^$1=//p" "$ENV_FILE" | head -n 1; }

CHECK_FAILS=0
check_ok() { printf '  ok    %s\n' "$1"; }
check_fail() { printf '  FAIL  %s\n' "$1"; CHECK_FAILS=$((CHECK_FAILS + 1)); }

# expect 0|1 description command...: 0 = must succeed, 1 = must fail.
expect() {
  local want=$1 what=$2 out rc
  shift 2
  out=$("$@" 2>&1 </dev/null) && rc=0 || rc=$?
  if { [[ $want == 0 ]] && ((rc == 0)); } || { [[ $want == 1 ]] && ((rc != 0)); }; then
    check_ok "$what"
  else
    check_fail "$what (exit $rc): ${out//$'\n'/ | }"
  fi
}

# Logs in with the OpenSSH client and nothing from ~/.ssh, then runs
# $REMOTE_CMD (default `true`). Options given first win over the defaults
# that follow them. Password and passphrase prompts are answered by the
# askpass helper with $CVT_ASKPASS_VALUE.
try_ssh() {
  local port=$1 user=$2
  shift 2
  SSH_ASKPASS="$ETC/askpass" SSH_ASKPASS_REQUIRE=force CVT_ASKPASS_VALUE=${CVT_ASKPASS_VALUE:-} \
    ssh -F /dev/null "$@" -o UserKnownHostsFile="$STATE_DIR/known_hosts" \
    -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes -o UpdateHostKeys=no \
    -o IdentitiesOnly=yes -o IdentityAgent=none -o ConnectTimeout=5 -o LogLevel=ERROR \
    -o BatchMode=yes -l "$user" -p "$port" 127.0.0.1 "${REMOTE_CMD:-true}"
}
with_secret() {
  local secret=$1
  shift
  CVT_ASKPASS_VALUE=$secret "$@"
}

cmd_check() {
  require_root
  [[ -s $ENV_FILE ]] || die "no $ENV_FILE; run start first"
  local minimal=0
  [[ -n $(env_value LEGACY_PORT) ]] || minimal=1
  cat >"$ETC/askpass" <<'EOF'
#!/bin/sh
printf '%s\n' "$CVT_ASKPASS_VALUE"
EOF
  chmod 700 "$ETC/askpass"

  local key=(-o PreferredAuthentications=publickey)
  local pw=(-o BatchMode=no -o PreferredAuthentications=password -o PubkeyAuthentication=no
    -o NumberOfPasswordPrompts=1)
  local server name port
  local servers=("main:$(env_value SSH_PORT)")
  ((minimal)) || servers+=("dropbear:$(env_value DROPBEAR_PORT)")

  echo "checking servers in $STATE_DIR"
  for server in "${servers[@]}"; do
    name=${server%%:*} port=${server#*:}
    expect 0 "$name: $KEY_USER with the RSA key" \
      try_ssh "$port" "$KEY_USER" "${key[@]}" -i "$KEYS/id_rsa"
    expect 0 "$name: $KEY_USER with the ed25519 key" \
      try_ssh "$port" "$KEY_USER" "${key[@]}" -i "$KEYS/id_ed25519"
    expect 0 "$name: $KEY_USER with the passphrase-protected ed25519 key" \
      with_secret "$KEY_PASSPHRASE" try_ssh "$port" "$KEY_USER" "${key[@]}" -o BatchMode=no \
      -i "$KEYS/id_ed25519_enc"
    expect 1 "$name: $KEY_USER refuses a password" \
      with_secret "$PW_PASS" try_ssh "$port" "$KEY_USER" "${pw[@]}"
    expect 0 "$name: $PW_USER with its password" \
      with_secret "$PW_PASS" try_ssh "$port" "$PW_USER" "${pw[@]}"
    expect 1 "$name: $PW_USER refuses a wrong password" \
      with_secret "wrong" try_ssh "$port" "$PW_USER" "${pw[@]}"
    expect 1 "$name: $PW_USER refuses a key" \
      try_ssh "$port" "$PW_USER" "${key[@]}" -i "$KEYS/id_ed25519"
    expect 0 "$name: $BLANK_USER with an empty password" \
      try_ssh "$port" "$BLANK_USER" -o BatchMode=no -o PubkeyAuthentication=no
  done

  port=$(env_value SSH_PORT)
  local out
  out=$(printf '%s\n' "$PW_PASS" | REMOTE_CMD="sudo -S -k -p '' id -u" \
    with_secret "$PW_PASS" try_ssh "$port" "$PW_USER" "${pw[@]}" 2>&1) || true
  if [[ $out == 0 ]]; then check_ok "main: sudo with $PW_USER's password"; else check_fail "main: sudo: $out"; fi
  out=$(REMOTE_CMD="sudo -n id -u" try_ssh "$port" "$KEY_USER" "${key[@]}" -i "$KEYS/id_ed25519" 2>&1) || true
  if [[ $out == 0 ]]; then check_ok "main: sudo without a password for $KEY_USER's rule"; else check_fail "main: sudo -n: $out"; fi
  out=$(try_ssh "$port" "$KEY_USER" -o UserKnownHostsFile="$STATE_DIR/known_hosts_changed" \
    "${key[@]}" -i "$KEYS/id_ed25519" 2>&1) || true
  if [[ $out == *"HOST IDENTIFICATION HAS CHANGED"* ]]; then
    check_ok "main: known_hosts_changed is detected as a changed key"
  else
    check_fail "main: known_hosts_changed: $out"
  fi
  expect 0 "main: sftp subsystem" \
    bash -c 'echo pwd | "$@"' _ sftp -F /dev/null -o UserKnownHostsFile="$STATE_DIR/known_hosts" \
    -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes -o BatchMode=yes -i "$KEYS/id_ed25519" \
    -P "$port" -b - "$KEY_USER@127.0.0.1"

  if ((minimal)); then
    echo "$CHECK_FAILS failed"
    ((CHECK_FAILS == 0))
    return
  fi

  port=$(env_value LEGACY_PORT)
  local legacy=(-o KexAlgorithms=diffie-hellman-group14-sha1 -o HostKeyAlgorithms=ssh-rsa
    -o Ciphers=aes128-cbc -o MACs=hmac-sha1)
  expect 0 "legacy: $KEY_USER with the RSA key over group14-sha1/ssh-rsa/aes128-cbc/hmac-sha1" \
    try_ssh "$port" "$KEY_USER" "${legacy[@]}" "${key[@]}" -o PubkeyAcceptedAlgorithms=+ssh-rsa \
    -i "$KEYS/id_rsa"
  expect 0 "legacy: $KEY_USER with the ed25519 key over group1-sha1/3des-cbc" \
    try_ssh "$port" "$KEY_USER" -o KexAlgorithms=diffie-hellman-group1-sha1 -o Ciphers=3des-cbc \
    "${legacy[@]}" "${key[@]}" -i "$KEYS/id_ed25519"
  expect 0 "legacy: $PW_USER with its password" \
    with_secret "$PW_PASS" try_ssh "$port" "$PW_USER" "${legacy[@]}" "${pw[@]}"
  # The client reports a failed negotiation at INFO level.
  out=$(try_ssh "$port" "$KEY_USER" -o LogLevel=INFO "${key[@]}" -i "$KEYS/id_ed25519" 2>&1) || true
  if [[ $out == *"no matching"* ]]; then
    check_ok "legacy: a default ssh client cannot negotiate"
  else
    check_fail "legacy: a default ssh client negotiated or failed oddly: $out"
  fi

  local target_port jump_log
  target_port=$(env_value TARGET_PORT)
  jump_log=$(env_value JUMP_LOG)
  expect 0 "jump: $KEY_USER logs in on the jump host" \
    ssh -F "$ETC/ssh_config" cvt-jump true
  out=$(ssh -F "$ETC/ssh_config" cvt-target 'echo reached' 2>&1) || true
  if [[ $out == reached ]]; then
    check_ok "jump: target reached through the jump host"
  else
    check_fail "jump: target through the jump host: $out"
  fi
  if grep -q "server_request_direct_tcpip: originator .* target 127.0.0.1 port $target_port" "$jump_log"; then
    check_ok "jump: the jump host's log shows the forward to port $target_port"
  else
    check_fail "jump: no direct-tcpip line for port $target_port in $jump_log"
  fi
  if [[ $(env_value NETNS) == 1 ]]; then
    expect 1 "jump: target not reachable without the jump host" \
      ssh -F "$ETC/ssh_config" -o ProxyJump=none -o ConnectTimeout=3 cvt-target true
  else
    echo "  skip  jump: target isolation (no network namespace)"
  fi

  out=$(python3 - "$(env_value BLACKHOLE_PORT)" "$(env_value CLOSED_PORT)" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=3)
s.sendall(b"SSH-2.0-probe\r\n")
s.settimeout(1.0)
try:
    print("blackhole sent %r" % s.recv(1))
except socket.timeout:
    print("blackhole silent")
try:
    socket.create_connection(("127.0.0.1", int(sys.argv[2])), timeout=3)
    print("closed port open")
except ConnectionRefusedError:
    print("closed port refused")
PY
  )
  if [[ $out == *"blackhole silent"* ]]; then check_ok "blackhole: accepts and stays silent"; else check_fail "blackhole: $out"; fi
  if [[ $out == *"closed port refused"* ]]; then check_ok "closed port: refused"; else check_fail "closed port: $out"; fi

  if ((!minimal)); then
    local plugin
    while read -r plugin; do
      [[ -n $plugin ]] || continue
      if "$plugin" check "$STATE_DIR"; then
        check_ok "$(basename "$plugin" .sh)"
      else
        check_fail "$(basename "$plugin" .sh)"
      fi
    done < <(plugins)
  fi

  echo "$CHECK_FAILS failed"
  ((CHECK_FAILS == 0))
}

# --------------------------------------------------------------------- main

(($# >= 1)) || usage
COMMAND=$1
shift
MINIMAL=0
if [[ $COMMAND == start && ${1:-} == --minimal ]]; then
  MINIMAL=1
  shift
fi
(($# <= 1)) || usage
set_paths "${1:-}"

case $COMMAND in
  start) cmd_start ;;
  stop) require_root; cmd_stop ;;
  status) cmd_status ;;
  check) cmd_check ;;
  *) usage ;;
esac
