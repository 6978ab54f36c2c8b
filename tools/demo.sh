#!/usr/bin/env bash
# Builds vexactl and runs its main job on the simulated appliance: the daemon starts under
# a scratch appliance root, the real client sends it a few commands, a receiver takes a few
# seconds of its stream (decoded by ffmpeg), a hot-plug event is injected, the log is shown,
# and "close" stops the daemon.
set -euo pipefail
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

echo "== appliance root: $VEXA_ROOT"
# The daemon works in the appliance root, so recordings land there.
(cd "$VEXA_ROOT" && exec "$bin/vexactl") >"$daemon_out" 2>&1 &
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
run ENC=on+clip.mp4          # a recording start (in the appliance root), finished by "close"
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
