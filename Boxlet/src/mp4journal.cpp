// The bytes a change in place overwrites, and putting them back.
#include "mp4journal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <new>

namespace {

// pread or pwrite until the range is whole; false at an error or the end of the file.
template <typename Buffer, typename Call>
bool TransferWhole(Call call, int fd, Buffer* bytes, size_t count, u64 at) {
    while (count > 0) {
        ssize_t done = call(fd, bytes, count, static_cast<off_t>(at));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            if (done == 0) errno = EIO;
            return false;
        }
        bytes += done;
        count -= static_cast<size_t>(done);
        at += static_cast<u64>(done);
    }
    return true;
}

}  // namespace

void Mp4Journal::Begin(u64 length) {
    m_saved.clear();
    m_length = length;
    m_active = true;
}

void Mp4Journal::End() {
    m_saved.clear();
    m_active = false;
}

bool Mp4Journal::Save(int fd, u64 at, u64 count) {
    if (!m_active || at >= m_length) return true;
    u64 end = count > m_length - at ? m_length : at + count;
    if (end > static_cast<u64>(INT64_MAX)) {
        errno = EFBIG;
        return false;
    }
    u64 position = at;
    // The range that starts at or before the position, if it covers it, is kept already.
    auto next = m_saved.upper_bound(position);
    if (next != m_saved.begin()) {
        auto before = std::prev(next);
        u64 beforeEnd = before->first + before->second.size();
        if (beforeEnd > position) position = beforeEnd;
    }
    try {
        while (position < end) {
            u64 gapEnd = next != m_saved.end() && next->first < end ? next->first : end;
            if (gapEnd > position) {
                std::vector<u8> bytes(static_cast<size_t>(gapEnd - position));
                if (!TransferWhole(pread, fd, bytes.data(), bytes.size(), position)) return false;
                m_saved.emplace(position, std::move(bytes));
            }
            if (next == m_saved.end() || next->first >= end) break;
            position = next->first + next->second.size();
            ++next;
        }
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

bool Mp4Journal::Restore(int fd) {
    if (!m_active) return true;
    // The kept bytes first: what the change wrote after the old end (a movie box that may be
    // the only one left whole) goes only once the old bytes are back.
    for (const auto& range : m_saved) {
        if (!TransferWhole(pwrite, fd, range.second.data(), range.second.size(), range.first))
            return false;
    }
    return ftruncate(fd, static_cast<off_t>(m_length)) == 0;
}

u64 Mp4Journal::SavedBytes() const {
    u64 total = 0;
    for (const auto& range : m_saved) total += range.second.size();
    return total;
}
