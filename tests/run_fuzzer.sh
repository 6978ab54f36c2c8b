#!/usr/bin/env bash
# Runs a libFuzzer binary for a bounded time:
#   run_fuzzer.sh BIN SECONDS WORKDIR [SEEDDIR [LIBFUZZER-FLAG...]]
# (an empty SEEDDIR for none), e.g. -max_len=2048 to keep the inputs small.
set -eu
bin=$1 seconds=$2 work=$3 seeds=${4:-}
shift $(($# < 4 ? $# : 4))
rm -rf "$work" && mkdir -p "$work"
[ -n "$seeds" ] && [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
root=$(mktemp -d "${TMPDIR:-/tmp}/vexa-fuzz.XXXXXX")
trap 'rm -rf "$root"' EXIT
export VEXA_ROOT="$root"
# -timeout is the wall-clock time one input may take before it counts as a hang: generous,
# so an input that takes a second on a quiet machine is not one on a busy one.
"$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=60 -print_final_stats=1 "$@" "$work"
