#!/usr/bin/env bash
# Runs one test command under a fresh appliance root, removed afterwards.
set -u
root=$(mktemp -d "${TMPDIR:-/tmp}/vexa-root.XXXXXX") || {
    echo "run_in_root.sh: cannot make an appliance root under ${TMPDIR:-/tmp}" >&2
    exit 2
}
export VEXA_ROOT="$root"
"$@"
rc=$?
if [ $rc -ne 0 ] && [ -n "${VEXA_KEEP_ROOT:-}" ]; then
    echo "appliance root kept at $root" >&2
else
    rm -rf "$root"
fi
exit $rc
