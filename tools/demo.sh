#!/usr/bin/env bash
# Builds vexactl and runs its main job on the simulated appliance: the daemon starts under
# a scratch appliance root with a TV on its HDMI cable, the real client sends it a few
# commands, a receiver takes a few seconds of its stream (decoded by ffmpeg), a recording is
# made, the cable is pulled and plugged in again, a copy of what the TV shows is saved as
# ./tv.png, "close" stops the daemon, its output and log are shown and ffprobe sums up the
# recording. The appliance root is removed at the end, so the output names it only as
# $VEXA_ROOT; the last line is the path of ./tv.png.
set -euo pipefail
start_dir=$PWD
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/demo -j"$(nproc)" >/dev/null
bin=$PWD/build/demo/bin

export VEXA_ROOT
VEXA_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/vexa-demo.XXXXXX")
daemon_out="$VEXA_ROOT/daemon.out"
cleanup() {
    if [ -n "${daemon_pid:-}" ] && kill -0 "$daemon_pid" 2>/dev/null; then kill "$daemon_pid"; fi
    rm -rf "$VEXA_ROOT"
}
trap cleanup EXIT
# Prints its input with the scratch root written as $VEXA_ROOT: nothing in it outlives the demo.
root_pattern=$(printf '%s' "$VEXA_ROOT" | sed 's/[]|[\.*^$/]/\\&/g')
hide_root() { sed "s|$root_pattern|\$VEXA_ROOT|g"; }

# The TV on the simulated HDMI cable: a real TV's EDID.
export VEXA_SIM_EDID="$PWD/tests/daemon/fixtures/edid/hdmi_dc36-8614b96a8d.bin"
echo "== appliance root: a scratch directory, written \$VEXA_ROOT below, removed at the end"
# The daemon works in the appliance root, so recordings land there.
(cd "$VEXA_ROOT" && exec "$bin/vexactl") >"$daemon_out" 2>&1 &
daemon_pid=$!
for _ in $(seq 100); do
    # The control socket opens on the TV thread, just after the start line.
    grep -q -- "--> Wait Exit Signal" "$daemon_out" 2>/dev/null &&
        [ -S "$VEXA_ROOT/dev/socket/vexa" ] && break
    sleep 0.1
done

run() {
    echo "\$ vexactl $*" | hide_root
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

# Streaming: an independent receiver listens on the local socket "zorn", the daemon streams
# a few seconds to it, and what arrived is checked and decoded by ffmpeg.
rx="$VEXA_ROOT/stream"
/usr/bin/python3 tests/daemon/stream_receiver.py zorn "$VEXA_ROOT/dev/socket/zorn" --out "$rx" \
    --report "$rx/report.json" --ready "$rx.ready" --decode --seconds 60 &
rx_pid=$!
for _ in $(seq 100); do [ -e "$rx.ready" ] && break; sleep 0.1; done
run ENC=on                   # a session: H.264 and AAC to "zorn"
sleep 3                      # ... a few seconds of it
run ENC=off
wait "$rx_pid" || true
echo "== what the receiver got on \"zorn\""
/usr/bin/python3 - "$rx/report.json" <<'EOF'
import json, sys
c = json.load(open(sys.argv[1]))["connections"][0]
u, v, a = c["units"], c.get("video", {}), c.get("audio", {})
print("units: %d I-frames, %d P-frames, %d audio blocks after the parameter sets; %d bytes; "
      "framing errors: %s" % (u["I"], u["P"], u["audio"], c["bytes"], c["errors"] or "none"))
print("ffmpeg decodes: %s %sx%s, %s frames; %s %s Hz, %s channels"
      % (v.get("codec_name"), v.get("width"), v.get("height"), v.get("nb_read_frames"),
         a.get("codec_name"), a.get("sample_rate"), a.get("channels")))
EOF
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
run ENC=on+clip.mp4          # a recording (in the appliance root), finished by "close"
sleep 2                      # ... a couple of seconds of it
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
hide_root <"$daemon_out"
echo
echo "== the daemon's log"
tr -d '\r' <"$VEXA_ROOT/data/misc/vexa.log" | hide_root
echo
if [ -s "$VEXA_ROOT/clip.mp4" ]; then
    echo "== the recording (ffprobe)"
    ffprobe -v error -show_entries format=duration,size:stream=codec_name,width,height,r_frame_rate,sample_rate,channels,nb_frames \
        -of default=noprint_wrappers=1 "$VEXA_ROOT/clip.mp4"
else
    echo "== no recording was made (see the log above)"
fi
echo
echo "== what the simulated TV showed just before the close, copied to:"
echo "$start_dir/tv.png"
