#!/usr/bin/env bash
# Runs one test command under a fresh appliance root, removed afterwards.
set -u
root=$(mktemp -d "${TMPDIR:-/tmp}/vexa-root.XXXXXX")
export VEXA_ROOT="$root"
"$@"
rc=$?
if [ $rc -ne 0 ] && [ -n "${VEXA_KEEP_ROOT:-}" ]; then
    echo "appliance root kept at $root" >&2
else
    rm -rf "$root"
fi
exit $rc
