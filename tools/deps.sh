#!/usr/bin/env bash
# Installs the Debian packages the build, the demo and the tests need (as root), if missing.
set -euo pipefail
packages=(
    cmake make g++ clang lld libclang-rt-14-dev clang-format
    libgtest-dev libgmock-dev libbenchmark-dev
    libvo-aacenc-dev libasound2-dev libx264-dev
    ffmpeg python3-pil imagemagick iproute2 util-linux procps
    libimage-exiftool-perl mediainfo atomicparsley
    # The Windows build of Airloader and its runs under wine in a virtual X display.
    g++-mingw-w64-x86-64-posix wine wine64 fonts-wine xvfb xdotool x11-utils
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # Wait for the package lock rather than fail when another install runs.
    apt-get -o DPkg::Lock::Timeout=900 update -qq
    apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
fi
