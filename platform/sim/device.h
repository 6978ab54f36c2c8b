// Machinery the simulated devices share: the descriptor a caller polls, the buffer queue of
// a V4L2-style stream, and the pacing of a device that works at a rate.
//
// A simulated device is built from these pieces (camera.cpp is the model):
//   - a dev::DeviceNode registered with the device-call seam at program start, answering
//     stat and open for its path; per open a dev::Device whose descriptor is a ReadyFd;
//   - its requests checked against a FaultTable (faults.h) with its own request names, so
//     its fault rules read like the cameras' ("REQUEST[@INDEX][:ERRNO][*COUNT]");
//   - its counters in DeviceState::of("/dev/...") (state.h), which other processes read in
//     $VEXA_ROOT/sim/state.json;
//   - run-time changes as verbs of the control (control.h, a VerbRegistrar in its file);
//   - memory shared with other devices and processes from PhysArena (physmem.h).
//
// None of the classes below takes a lock: a device keeps them under its own mutex (the
// pacer waits on the device's condition variable with that mutex held), so one lock orders
// a device's state.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "clock.h"

namespace vexa::sim {

// The real descriptor a simulated device hands out (an eventfd), readable while the device
// has something for the caller (a filled buffer, an event), so select/poll work unchanged.
class ReadyFd {
public:
    ReadyFd();
    ~ReadyFd() { close(); }
    ReadyFd(const ReadyFd&) = delete;
    ReadyFd& operator=(const ReadyFd&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Makes the descriptor readable (true) or not (false); repeated calls change nothing.
    void set(bool ready);
    // Closes it (the number is free again at once); set() does nothing afterwards.
    void close();

private:
    int fd_ = -1;
    bool ready_ = false;
};

// The buffer states of a V4L2-style stream, by index: the caller queues a buffer, the
// device takes the oldest queued one to work on (fill or show), finishes it, and the caller
// dequeues finished buffers in order. The device keeps what a buffer holds; this keeps
// where it is.
class BufferQueue {
public:
    enum class State { Dequeued, Queued, Active, Done };

    // `count` buffers, all dequeued.
    void reset(size_t count);
    size_t size() const { return states_.size(); }
    State state(size_t index) const { return states_[index]; }
    // Queues a dequeued buffer; false for an index out of range or a buffer not dequeued.
    bool queue(size_t index);
    // The oldest queued buffer, now active; -1 when none is queued.
    int take();
    // An active buffer is finished and waits to be dequeued.
    void finish(size_t index);
    // The oldest finished buffer, now dequeued; -1 when none is finished.
    int dequeue();
    bool has_queued() const { return !queued_.empty(); }
    bool has_done() const { return !done_.empty(); }
    // Stream off: every buffer dequeued (an active one too).
    void clear();

private:
    std::vector<State> states_;
    std::deque<int> queued_, done_;
};

// Ticks at a rate (per second) on the monotonic clock. After a tick that came late by more
// than a period the count restarts from now, so a stalled device does not burst.
class Pacer {
public:
    explicit Pacer(uint32_t rate) { restart(rate); }
    // The next tick comes one period after now.
    void restart(uint32_t rate);
    uint32_t rate() const { return rate_; }
    // Waits for the next tick with `lock` (the device's mutex) held on `cv`. Returns true at
    // the tick, false when `wake` became true first.
    template <typename Pred>
    bool wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Pred wake) {
        if (wait_until_us(cv, lock, next_us_, wake)) return false;
        next_us_ += period_us();
        const int64_t now = monotonic_us();
        if (now > next_us_ + period_us()) next_us_ = now + period_us();  // fell behind
        return true;
    }

private:
    int64_t period_us() const { return int64_t{1000000} / rate_; }
    uint32_t rate_ = 1;
    int64_t next_us_ = 0;
};

}  // namespace vexa::sim
