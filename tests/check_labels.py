#!/usr/bin/python3
"""Every test of a build carries an area label, so that `ctest -L <area>` selects it, and
every GoogleTest case carries `unit`. Lists the tests that do not, and fails.

Run as: check_labels.py CTEST BUILD_DIR AREA...
"""
import json
import subprocess
import sys


def main():
    ctest, build, areas = sys.argv[1], sys.argv[2], set(sys.argv[3:])
    r = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"], capture_output=True,
                       text=True, timeout=120)
    if r.returncode != 0:
        print("ctest --show-only: status %d: %s" % (r.returncode, r.stderr))
        return 1
    tests = json.loads(r.stdout)["tests"]
    bad = []
    for t in tests:
        labels = next((p["value"] for p in t.get("properties", []) if p["name"] == "LABELS"), [])
        if not areas.intersection(labels):
            bad.append("%s: no area label (%s)" % (t["name"], ", ".join(labels) or "no labels"))
        gtest = any(arg.startswith("--gtest_filter=") for arg in t.get("command", []))
        if gtest and "unit" not in labels:
            bad.append("%s: a GoogleTest case without unit (%s)" % (t["name"], ", ".join(labels)))
    for line in bad:
        print(line)
    print("%d tests, %d label faults" % (len(tests), len(bad)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
