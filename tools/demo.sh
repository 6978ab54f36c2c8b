#!/usr/bin/env bash
# Builds vexactl and runs its main job on the simulated appliance: the daemon starts under
# a scratch appliance root, the real client sends it a few commands, a hot-plug event is
# injected, the log is shown, and "close" stops the daemon.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/demo -j"$(nproc)" >/dev/null
bin=build/demo/bin

export VEXA_ROOT
VEXA_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/vexa-demo.XXXXXX")
daemon_out="$VEXA_ROOT/daemon.out"
cleanup() {
    if [ -n "${daemon_pid:-}" ] && kill -0 "$daemon_pid" 2>/dev/null; then kill "$daemon_pid"; fi
    rm -rf "$VEXA_ROOT"
}
trap cleanup EXIT

echo "== appliance root: $VEXA_ROOT"
"$bin/vexactl" >"$daemon_out" 2>&1 &
daemon_pid=$!
for _ in $(seq 100); do
    # The control socket opens on the TV thread, just after the start line.
    grep -q -- "--> Wait Exit Signal" "$daemon_out" 2>/dev/null &&
        [ -S "$VEXA_ROOT/dev/socket/vexa" ] && break
    sleep 0.1
done

run() {
    echo "\$ vexactl $*"
    set +e
    "$bin/vexactl" "$@"
    echo "(exit status $?)"
    set -e
}
run .2                       # a second daemon is refused
run res 2                    # resolution change: the TV thread reconnects
run fps=30                   # frame rate for the camera
logo="$VEXA_ROOT/data/misc/logo1.bmp"
run "bmp_c=64,48,$logo"      # picture commands answer: a new 64x48 BMP file
run "still=$logo"            # ... shown as the TV's still picture
run bmp_c=64                 # ... or a parse error
run ENC=,bitrate=3000000     # an encoder setting
run ENC=on+clip.mp4          # a recording start: no codec device on this appliance
echo "\$ vexa-uevent online    # hot-plug event from outside"
"$bin/vexa-uevent" online
sleep 0.3
run close

wait "$daemon_pid"
status=$?
daemon_pid=
echo
echo "== daemon output (status $status)"
cat "$daemon_out"
echo
echo "== $VEXA_ROOT/data/misc/vexa.log"
tr -d '\r' <"$VEXA_ROOT/data/misc/vexa.log"
