#!/usr/bin/env bash
# Installs what Orvik needs to build, run and test on Debian 12. Idempotent: packages that are
# already present are skipped, and apt is only asked when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ninja-build
  libsqlite3-dev sqlite3 nlohmann-json3-dev libboost1.81-dev
  libcurl4-openssl-dev libzip-dev zlib1g-dev libpugixml-dev libgumbo-dev libpcre2-dev libicu-dev
  libbrotli-dev brotli libsodium-dev libsecret-1-dev libpoppler-cpp-dev libpoppler-glib-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libgtest-dev libgmock-dev libbenchmark-dev libfmt-dev
  xvfb xauth dbus-x11 dbus-daemon chromium chromium-headless-shell epubcheck zip unzip zbar-tools minisign openssl calibre
  desktop-file-utils appstream file lintian
  live-manual-epub groff ghostscript
  fonts-noto-core fonts-noto-cjk
  nodejs npm python3
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The machine may carry its own Node.js build that provides npm itself; don't fight it.
if command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == npm || "$p" == nodejs ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
