#!/usr/bin/env bash
# Builds vexactl and runs its main job on the simulated appliance: the daemon starts under
# a scratch appliance root with a TV on its HDMI cable, the real client sends it a few
# commands, the cable is pulled and plugged in again, the log is shown, a copy of what the
# TV shows is saved as ./tv.png, and "close" stops the daemon.
set -euo pipefail
start_dir=$PWD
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

# The TV on the simulated HDMI cable: a real TV's EDID.
export VEXA_SIM_EDID="$PWD/tests/daemon/fixtures/edid/hdmi_dc36-8614b96a8d.bin"
echo "== appliance root: $VEXA_ROOT"
"$bin/vexactl" >"$daemon_out" 2>&1 &
daemon_pid=$!
for _ in $(seq 50); do
    grep -q -- "--> Wait Exit Signal" "$daemon_out" 2>/dev/null && break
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
sim() {
    echo "\$ vexa-sim $*"
    "$bin/vexa-sim" "$@"
}
sim tv unplug                # the HDMI cable pulled ...
sleep 0.5
sim tv plug                  # ... and plugged in again: the TV reconnects, the EDID is read again
run res 1                    # back to 1280x720
run still=off                # the LCD's user interface again
run mix                      # over the camera picture
# What the TV shows now: the simulator looks at it 4 times a second.
picture="$VEXA_ROOT/sim/tv.png"
sleep 1
cp "$picture" "$start_dir/tv.png"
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
echo
echo "== the TV picture: $start_dir/tv.png"
echo "   (a copy of $picture before the close: the simulated TV's picture while the"
echo "   daemon runs, rewritten whenever it changes; the request trace is sim/tv-trace.txt)"
