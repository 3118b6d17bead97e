#!/bin/sh
# Installs the Debian 12 packages needed to build, run and test the application.
# Safe to run again: it does nothing when every package is already there.
set -eu

PACKAGES="
build-essential cmake pkg-config git
libgtest-dev libgmock-dev libbenchmark-dev
libopencv-core-dev libopencv-imgproc-dev
libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libx264-dev
python3.11 python3.11-dev
qt6-base-dev qt6-tools-dev libqt6opengl6-dev qt6-l10n-tools qt6-translations-l10n libgl-dev
libicu-dev
ffmpeg libimage-exiftool-perl mediainfo
gstreamer1.0-tools gstreamer1.0-plugins-base-apps gstreamer1.0-plugins-good gstreamer1.0-libav
xvfb xauth xdotool imagemagick x11-utils locales
clang libclang-rt-14-dev llvm-14
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        SUDO=sudo
    else
        echo "install-deps: missing packages:$missing; run this script as root" >&2
        exit 1
    fi
else
    SUDO=""
fi

echo "install-deps: installing$missing"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
# shellcheck disable=SC2086
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
