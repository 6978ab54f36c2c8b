#!/usr/bin/env bash
# Installs the Debian packages the build, the demo and the tests need (as root), if missing.
set -euo pipefail
packages=(
    cmake make g++ clang lld libclang-rt-14-dev clang-format
    # llvm-symbolizer, so that sanitizer reports of the clang builds name functions and lines.
    llvm-14
    libgtest-dev libgmock-dev libbenchmark-dev
    # The image library's benchmark compares with libyuv (the library itself never links it).
    libyuv-dev
    libvo-aacenc-dev libasound2-dev libx264-dev
    ffmpeg python3-pil imagemagick iproute2 util-linux procps
    # The TV picture of the simulated appliance, and the reference EDID decoder.
    libpng-dev edid-decode
    libimage-exiftool-perl mediainfo atomicparsley
    # Kills and failures injected at a tool's system calls.
    strace
    # Files from another muxer, and a second demuxer to open what the MP4 library writes.
    gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
    # The Windows build of Airloader and its runs under wine in a virtual X display.
    g++-mingw-w64-x86-64-posix wine wine64 fonts-wine xvfb xdotool x11-utils
)

# The board's 32-bit ARM builds: the cross compiler, the ARM libraries through multiarch,
# the ARM C and C++ run-time that qemu-user runs the ARM tests on, file/binutils to check
# the deliverables.
packages+=(
    g++-arm-linux-gnueabihf qemu-user-static file binutils
    libvo-aacenc-dev:armhf libasound2-dev:armhf libx264-dev:armhf
    libgtest-dev:armhf libgmock-dev:armhf libc6:armhf libstdc++6:armhf libpng-dev:armhf
)
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
fi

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
