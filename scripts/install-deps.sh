#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs; only what is missing.
set -euo pipefail

PKGS=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # base
  zlib1g-dev
  # media
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev libx264-dev
  libavdevice-dev
  # the courseware converter runs the command-line ffmpeg (and ffprobe)
  ffmpeg
  libisal-dev libjerasure-dev
  # sound
  libpulse-dev pulseaudio pulseaudio-utils libasound2-dev
  # web
  libcurl4-openssl-dev libjsoncpp-dev libcpp-httplib-dev curl openssl
  # update lists: Ed25519 signatures and SHA-256 digests
  libssl-dev
  # FTP server of the tests
  python3-pyftpdlib
  # remembered passwords: the secret store, and a private one for tests
  libsecret-1-dev gnome-keyring dbus libudev-dev
  # window stacking order from the X server
  libxcb1-dev
  # a left-button click at the pointer (pen tablet in mapped mode)
  libxcb-xtest0-dev
  # screen grabs through shared memory, the cursor image, input shapes
  libxcb-shm0-dev libxcb-xfixes0-dev libxcb-shape0-dev
  # printing
  libcups2-dev cups cups-client cups-bsd ghostscript poppler-utils
  # documents to page pictures: the office suite without a display, its
  # document fonts (office metrics), and the PDF renderer
  libreoffice-core-nogui libreoffice-writer-nogui libreoffice-impress-nogui libreoffice-calc-nogui
  fonts-crosextra-carlito fonts-crosextra-caladea libpoppler-cpp-dev
  # GUI (Qt 6), fonts for looks checks, an X server for tests that need one
  qt6-base-dev qt6-base-dev-tools fontconfig fonts-liberation2 fonts-wqy-microhei
  # Qt's own texts in Chinese; the placeholder skin's icons (Adwaita's SVGs,
  # drawn into the skin at build time)
  qt6-translations-l10n qt6-svg-dev adwaita-icon-theme
  xvfb xauth
  # tests inject tablet events through Qt's window-system interface
  qt6-base-private-dev
  # scripts/bench-start.sh drives the program on a private X server; a
  # window manager for the window-fit test and for walking the program
  xdotool openbox
  # the program as the desktop's handler of its links
  xdg-utils desktop-file-utils
  # embedded pages
  qt6-webengine-dev
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
