#!/usr/bin/python3
"""Every test of a build carries an area label, so that `ctest -L <area>` selects it, and
every GoogleTest case carries `unit`; no soak carries `threads`, so `ctest -L threads` runs
the threaded tests but the soaks; a variant of a test (its name with a prefix ending in a
dot, such as "highbase.", in front of another test's name) carries every label of that test.
Lists the tests that do not, and fails.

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
    labelled = {t["name"]: next((p["value"] for p in t.get("properties", [])
                                 if p["name"] == "LABELS"), []) for t in tests}
    for t in tests:
        labels = labelled[t["name"]]
        if not areas.intersection(labels):
            bad.append("%s: no area label (%s)" % (t["name"], ", ".join(labels) or "no labels"))
        gtest = any(arg.startswith("--gtest_filter=") for arg in t.get("command", []))
        if gtest and "unit" not in labels:
            bad.append("%s: a GoogleTest case without unit (%s)" % (t["name"], ", ".join(labels)))
        if "soak" in labels and "threads" in labels:
            bad.append("%s: a soak labelled threads" % t["name"])
        base = t["name"].split(".", 1)[1] if "." in t["name"] else None
        missing = sorted(set(labelled[base]) - set(labels)) if base in labelled else []
        if missing:
            bad.append("%s: a variant of %s without its labels %s" % (t["name"], base,
                                                                     ", ".join(missing)))
    for line in bad:
        print(line)
    print("%d tests, %d label faults" % (len(tests), len(bad)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
