// Shared device machinery (see device.h).
#include "sim/device.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace vexa::sim {

// Readiness is an eventfd counter, a stream is one state per buffer index plus two
// first-in-first-out lists, and pacing is the absolute time of the next tick. A buffer goes round
// through queue, take, finish and dequeue. The queue never touches the descriptor, so a device has
// to call set itself when finished buffers appear or run out.
ReadyFd::ReadyFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void ReadyFd::set(bool ready) {
    // Acting only on a change keeps the counter at 0 or 1, so one read empties it.
    if (ready == ready_ || fd_ < 0) return;
    uint64_t v = 1;
    if (ready)
        (void)!::write(fd_, &v, sizeof v);
    else
        (void)!::read(fd_, &v, sizeof v);
    ready_ = ready;
}

void ReadyFd::close() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the number keeps the destructor from closing a descriptor that has since reused
    // it.
    fd_ = -1;
    ready_ = false;
}

void BufferQueue::reset(size_t count) {
    states_.assign(count, State::Dequeued);
    queued_.clear();
    done_.clear();
}

bool BufferQueue::queue(size_t index) {
    if (index >= states_.size() || states_[index] != State::Dequeued) return false;
    states_[index] = State::Queued;
    queued_.push_back(static_cast<int>(index));
    return true;
}

int BufferQueue::take() {
    if (queued_.empty()) return -1;
    int index = queued_.front();
    queued_.pop_front();
    states_[index] = State::Active;
    return index;
}

void BufferQueue::finish(size_t index) {
    // After clear() a late finish finds the buffer Dequeued and is ignored.
    if (index >= states_.size() || states_[index] != State::Active) return;
    states_[index] = State::Done;
    done_.push_back(static_cast<int>(index));
}

int BufferQueue::dequeue() {
    if (done_.empty()) return -1;
    int index = done_.front();
    done_.pop_front();
    states_[index] = State::Dequeued;
    return index;
}

void BufferQueue::clear() {
    for (State& s : states_) s = State::Dequeued;
    queued_.clear();
    done_.clear();
}

void Pacer::restart(uint32_t rate) {
    // period_us divides by the rate, so 0 becomes 1; a rate of 30 gives 33333 us.
    rate_ = rate > 0 ? rate : 1;
    next_us_ = monotonic_us() + period_us();
}

}  // namespace vexa::sim
