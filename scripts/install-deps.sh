#!/usr/bin/env bash
# Installs every Debian package the project builds, runs and tests with, then the page's npm packages.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libbrotli-dev libsecret-1-dev
  # international host names in links, read as browsers read them
  libicu-dev
  libgmime-3.0-dev libidn2-dev libical-dev libcurl4-openssl-dev zlib1g-dev
  # the engine's allocator
  libmimalloc-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev llvm
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools at-spi2-core
  librsvg2-bin desktop-file-utils appstream
  python3 curl ca-certificates fonts-dejavu-core dovecot-imapd pst-utils python3-olefile fd-find pff-tools libemail-outlook-message-perl
  python3-flufl.bounce libpython3.11-testsuite
  # msgconvert needs it and only recommends it; xwininfo lists the windows the end-to-end tests see
  libemail-address-perl x11-utils
  # a real drag and drop onto the window in the end-to-end tests: a GTK drag source moved by xdotool
  xdotool python3-gi gir1.2-gtk-3.0
  # the independent reader the calendar tests judge by
  python3-icalendar
  # a font for Chinese, Japanese and Korean text in PDF and PNG, and the PDF readers the tests judge by
  fonts-noto-cjk poppler-utils
  # emoji in PDF and PNG: outlines cairo draws as text on either surface (a colour font's bitmaps
  # come out of a PDF as pictures, which no reader finds as text)
  fonts-symbola
  # a browser's HTML parser, the judge of the HTML pages' titles
  python3-html5lib
  # the pictures' reader: the real-file sweep compares PNGs with an older engine's by their pixels
  python3-pil
  # the engine benchmark's peer that indexes a mailbox (mu index)
  maildir-utils
)
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)
command -v npm >/dev/null 2>&1 || packages+=(npm)

export DEBIAN_FRONTEND=noninteractive
sudo_if_needed apt-get update
sudo_if_needed apt-get install -y --no-install-recommends "${packages[@]}"

if [ -f "$here/ui/package-lock.json" ]; then
  (cd "$here/ui" && npm ci --no-audit --no-fund)
fi
