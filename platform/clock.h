// The clock seam: every reading of time and every sleep of the appliance programs.
//
// Two clocks, never mixed:
//   - the monotonic clock (monotonic_ms/us) for durations, time-outs, pacing and expiry;
//     it never jumps when the wall clock is set;
//   - the wall clock (wall_now) for what is shown to people: log stamps, file times.
//
// Sleeps (sleep_ms/us) are the fixed pauses of the system's protocol: pacing, and the
// ordering pauses between threads. The environment variable VEXA_SLEEP_SCALE (a factor
// from 0 to 1, default 1; read once per process) shortens every one of them so tests run
// fast; it has no use on the board. Time-outs are not scaled: a wait for an answer lasts as
// long as the protocol says. A bounded wait that stands for a fixed pause (a condition
// waited on for at most the pause) takes scaled_us() of the pause.
//
// Tests of one process can move the monotonic clock forward (advance_for_test) to reach an
// expiry without waiting for it; waits in progress are not woken by that.
//
// Every function is thread-safe and callable from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vexa {

// Monotonic time since an arbitrary start (CLOCK_MONOTONIC plus any test advance).
int64_t monotonic_ms();
int64_t monotonic_us();

// The wall clock: seconds and microseconds since the epoch.
struct WallTime {
    int64_t sec;
    int32_t usec;
};
WallTime wall_now();

// The sleep factor in force (VEXA_SLEEP_SCALE; values that do not parse, or outside 0..1,
// mean 1).
double sleep_scale();
// `us` scaled by sleep_scale(), rounded down.
int64_t scaled_us(int64_t us);

// Sleeps for the scaled duration, resuming after signals until it has passed. A duration
// of 0 or less returns at once.
void sleep_ms(int64_t ms);
void sleep_us(int64_t us);

// Waits on `cv` (with `lock` held) until `pred` holds or the monotonic clock reaches
// `deadline_us`; returns pred(). The deadline is not scaled.
template <typename Pred>
bool wait_until_us(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   int64_t deadline_us, Pred pred) {
    while (!pred()) {
        int64_t left = deadline_us - monotonic_us();
        if (left <= 0) return pred();
        cv.wait_for(lock, std::chrono::microseconds(left));
    }
    return true;
}

// Test hook: moves the monotonic clock of this process forward by `ms`.
void advance_for_test(int64_t ms);

}  // namespace vexa
