// The clock seam (see clock.h).
#include "clock.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace vexa {

namespace {

// Durations come from CLOCK_MONOTONIC plus a process-wide test offset, wall time from
// CLOCK_REALTIME without it. Pauses pass through one scale factor, then sleep against the raw
// kernel clock, so a test advance moves the readings but does not shorten a sleep. The offset is a
// lone counter that publishes no other data, so relaxed atomics are enough.
std::atomic<int64_t> g_advance_us{0};

double read_scale() {
    const char* text = std::getenv("VEXA_SLEEP_SCALE");
    if (text == nullptr) return 1.0;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    // Rejects text with no number, trailing characters ("0.5x") and values out of range; the
    // negated test also catches NaN, for which both comparisons are false.
    if (end == text || *end != '\0' || !(value >= 0.0 && value <= 1.0)) return 1.0;
    return value;
}

int64_t raw_monotonic_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

int64_t monotonic_us() {
    return raw_monotonic_us() + g_advance_us.load(std::memory_order_relaxed);
}

int64_t monotonic_ms() {
    return monotonic_us() / 1000;
}

WallTime wall_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return WallTime{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec / 1000)};
}

double sleep_scale() {
    static const double scale = read_scale();
    return scale;
}

int64_t scaled_us(int64_t us) {
    if (us <= 0) return 0;
    return static_cast<int64_t>(static_cast<double>(us) * sleep_scale());
}

void sleep_us(int64_t us) {
    us = scaled_us(us);
    if (us <= 0) return;
    // An absolute deadline, so a signal that cuts the sleep short does not stretch it.
    timespec until{};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(us / 1000000);
    until.tv_nsec += static_cast<long>(us % 1000000) * 1000;
    // clock_nanosleep refuses tv_nsec of a full second or more. Both parts are below one second,
    // so one carry is enough: 900000000 + 200000000 becomes 100000000 and one more second.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_nsec -= 1000000000L;
        ++until.tv_sec;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

void sleep_ms(int64_t ms) {
    sleep_us(ms * 1000);
}

void advance_for_test(int64_t ms) {
    g_advance_us.fetch_add(ms * 1000, std::memory_order_relaxed);
}

}  // namespace vexa
