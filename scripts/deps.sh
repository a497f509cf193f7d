#!/usr/bin/env bash
# Installs every Debian package needed to build Corvane and run its tests.
# Idempotent: apt is only touched when a package is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git
  libssh-dev libspdlog-dev libfmt-dev nlohmann-json3-dev libcli11-dev libpcre2-dev
  libserialport-dev libgtest-dev googletest libbenchmark-dev libcurl4-openssl-dev libssl-dev
  openssh-server openssh-client dropbear-bin sudo iproute2 procps python3 socat hyperfine
  libsecret-1-dev gnome-keyring dbus libsecret-tools
  vsftpd curl openssl
  file groff-base
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine64
  qtbase5-dev libqt5svg5-dev libvterm-dev xvfb xdotool x11-utils imagemagick
  fonts-noto-color-emoji fonts-symbola fonts-dejavu-core
  clang libclang-rt-14-dev
  xterm htop vim less fonts-wqy-zenhei
)

if [[ $(id -u) -eq 0 ]]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1; then
  SUDO=(sudo)
else
  echo "deps.sh: not root and sudo is not available" >&2
  exit 1
fi

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [[ $status == installed ]] || missing+=("$pkg")
done

if ((${#missing[@]} == 0)); then
  echo "deps.sh: all ${#PACKAGES[@]} packages already installed"
  exit 0
fi

echo "deps.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --no-install-recommends "${missing[@]}"
