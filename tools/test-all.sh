#!/usr/bin/env bash
# Builds and runs every test: the ordinary build with warnings as errors, the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer, bounded fuzz runs, the Windows build
# of Airloader with its runs under wine, the board build for 32-bit ARM, the simulator build
# for ARM with its tests under qemu-user, and the format check.
# Soaks (label "soak") are left out: ctest --test-dir build/ci -L soak runs them.
# Each section prints its wall time at its end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
jobs=$(nproc)
# Most tests wait on the simulated appliance's own pace (cameras at their frame rate, fixed
# pauses of the programs) far more than they compute: twice as many tests as cores keep the
# cores busy. The fuzz runs compute throughout and take one core each.
test_jobs=$((jobs * 2))

section() {
    if [ -n "${section_name:-}" ]; then
        echo "-- $section_name: $((SECONDS - section_start)) s"
    fi
    section_name=$1
    section_start=$SECONDS
    [ -n "$section_name" ] && echo "== $section_name =="
    return 0
}
# Debug information as line tables only: backtraces and sanitizer reports keep their files
# and lines, and the builds take a third less time than with full debug information.
lines=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
       -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

section "build and test"
cmake -S . -B build/ci -DVEXA_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "${lines[@]}" >/dev/null
cmake --build build/ci -j"$jobs"
ctest --test-dir build/ci -j"$test_jobs" --output-on-failure -LE soak

section "sanitizers"
cmake -S . -B build/asan -DVEXA_WERROR=ON -DVEXA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 >/dev/null
cmake --build build/asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/asan -j"$test_jobs" --output-on-failure -LE "nosan|soak"

section "thread sanitizer"
# The daemon and the simulator built with clang under ThreadSanitizer, only what the tests
# labelled threads need (target vexa-threads). A report ends its process at once, so its test
# fails; every report is also written to a file, and any file there fails the section (a
# helper process whose status no test looks at cannot hide one).
tsan_reports=$PWD/build/tsan/reports
rm -rf "$tsan_reports" && mkdir -p "$tsan_reports"
CC=clang CXX=clang++ cmake -S . -B build/tsan -DVEXA_TSAN=ON -DVEXA_WERROR=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
cmake --build build/tsan -j"$jobs" --target vexa-threads
tsan_rc=0
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$tsan_reports/report" \
    ctest --test-dir build/tsan -j"$test_jobs" --output-on-failure -L threads -LE soak || tsan_rc=$?
if compgen -G "$tsan_reports/*" >/dev/null; then
    echo "ThreadSanitizer reports:"
    cat "$tsan_reports"/*
    tsan_rc=1
fi
[ "$tsan_rc" -eq 0 ]

section "fuzz (bounded)"
# Only the fuzz targets: the programs of this build are run by no test of it.
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DVEXA_FUZZ=ON -DVEXA_WERROR=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "${lines[@]}" >/dev/null
cmake --build build/fuzz -j"$jobs" --target vexa-fuzzers
ctest --test-dir build/fuzz -j"$jobs" --output-on-failure -L fuzz

section "windows build and wine"
# Airloader.exe with mingw-w64, warnings as errors, then its runs under wine (label wine).
cmake -S . -B build/win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DVEXA_WERROR=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "${lines[@]}" >/dev/null
cmake --build build/win -j"$jobs"
ctest --test-dir build/win -j"$jobs" --output-on-failure

section "board build (VEXA_BOARD, 32-bit ARM)"
# For the board's ARM (EABI5, hard float), whose deliverables are checked; the record
# layouts are asserted as they compile.
arm=(-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake -DVEXA_WERROR=ON)
cmake -S . -B build/arm-board "${arm[@]}" -DVEXA_BOARD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "${lines[@]}" >/dev/null
cmake --build build/arm-board -j"$jobs"
bash tests/arm/check_board_build.sh build/arm-board/bin

section "ARM build, tests under qemu-user"
# The simulator build for ARM at -O1 without debug information (half the compile time).
# VEXA_ARM_TESTS holds the ctest selection; the default is every test that qemu-user can run
# but the end-to-end runs in network namespaces of their own (label netns).
cmake -S . -B build/arm "${arm[@]}" -DVEXA_BENCH=OFF -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1 >/dev/null
cmake --build build/arm -j"$jobs"
read -r -a arm_tests <<<"${VEXA_ARM_TESTS:--LE noqemu|soak|netns}"
ctest --test-dir build/arm -j"$test_jobs" --output-on-failure "${arm_tests[@]}"

section "format"
git ls-files -z '*.cpp' '*.h' '*.hpp' '*.c' | xargs -0 -r clang-format --dry-run --Werror
echo "format: ok"
section ""
