#!/usr/bin/env bash
# Builds vexactl and runs it on the simulated appliance under a scratch appliance root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/demo -j"$(nproc)" >/dev/null
echo "built: build/demo/bin/vexactl"
