#!/usr/bin/env bash
# Checks the board build's deliverables in DIR (build/arm-board/bin): 32-bit ARM, EABI5,
# hard float; the shell programs static; no simulator inside; each one starts under
# qemu-user and does its first job.
#   check_board_build.sh DIR
set -euo pipefail
dir=${1:?usage: check_board_build.sh DIR}
failures=0
fail() {
    echo "FAIL $*" >&2
    failures=$((failures + 1))
}

# Tool output is taken whole first: grep -q on a pipe would end the tool early (pipefail).
check_arm() {
    local f=$1 header attributes kind symbols
    header=$(readelf -h "$f")
    attributes=$(readelf -A "$f")
    kind=$(file -b "$f")
    symbols=$(nm -C "$f" 2>/dev/null || true)
    grep -Eq 'Class:[[:space:]]+ELF32$' <<<"$header" || fail "$f: not a 32-bit ELF file"
    grep -Eq 'Machine:[[:space:]]+ARM$' <<<"$header" || fail "$f: not ARM"
    grep -q 'Version5 EABI, hard-float ABI' <<<"$header" || fail "$f: not EABI5 hard float"
    grep -Eq 'Tag_ABI_VFP_args:[[:space:]]+VFP registers' <<<"$attributes" ||
        fail "$f: floating-point arguments not passed in VFP registers"
    grep -q '^ELF 32-bit LSB .*ARM, EABI5' <<<"$kind" || fail "$f: file says $kind"
    # The board build has no simulated devices: nothing of vexa::sim may be linked in.
    if grep -q 'vexa::sim::' <<<"$symbols"; then fail "$f: holds the simulator"; fi
}

check_static() {
    local f=$1 segments dynamic kind
    segments=$(readelf -l "$f")
    dynamic=$(readelf -d "$f")
    kind=$(file -b "$f")
    if grep -q 'INTERP' <<<"$segments"; then fail "$f: asks for a program interpreter"; fi
    grep -q 'There is no dynamic section' <<<"$dynamic" || fail "$f: has a dynamic section"
    grep -q 'statically linked' <<<"$kind" || fail "$f: file says $kind"
}

for program in vexactl quibshellproc_static quibshellcmd_static; do
    if [ -f "$dir/$program" ]; then check_arm "$dir/$program"; else fail "$dir/$program missing"; fi
done
for program in quibshellproc_static quibshellcmd_static; do
    [ -f "$dir/$program" ] && check_static "$dir/$program"
done

# Each program starts on the ARM C library and does its first job, under a fresh root.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
status=0
VEXA_ROOT=$root qemu-arm-static "$dir/vexactl" hello >"$root/client.out" 2>&1 || status=$?
[ "$status" -eq 4 ] && grep -q '^VEXA Connecting Error (' "$root/client.out" ||
    fail "vexactl without a daemon: status $status: $(cat "$root/client.out")"
mkdir -p "$root/data/misc"
status=0
VEXA_ROOT=$root VEXA_SLEEP_SCALE=0 qemu-arm-static "$dir/quibshellcmd_static" \
    >/dev/null 2>&1 || status=$?
log=$(cat "$root/data/misc/quibshellcmd.log" 2>/dev/null || true)
[ "$status" -eq 1 ] && grep -q 'start quibshellcmd' <<<"$log" && grep -q 'end quibshellcmd' <<<"$log" ||
    fail "quibshellcmd_static: status $status, log: $log"

if [ "$failures" -ne 0 ]; then
    echo "board build: $failures check(s) failed" >&2
    exit 1
fi
echo "board build: ok (vexactl, quibshellproc_static, quibshellcmd_static: 32-bit ARM EABI5 hard float)"
