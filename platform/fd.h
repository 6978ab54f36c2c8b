// Descriptor helpers shared by the appliance programs: a holder that closes on scope exit,
// a write that does not stop at a short count, and the opening of a file to be read whole.
//
// Plain functions of their arguments; callable from any thread.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vexa {

// Owns one descriptor (-1: none) and closes it when it goes out of scope.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor (if any) and takes on `fd`.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now; false when close itself reports a failure (data may not have reached
    // the file).
    bool close() {
        int fd = release();
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_ = -1;
};

// Writes all `length` bytes, going on after short writes and signals. False when a write
// fails (errno tells why) or writes nothing.
inline bool WriteAll(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::write(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Opens a regular file for reading (blocking reads, close-on-exec) and gives its size. A FIFO
// is refused, not waited on. -1 when it cannot, with `cause` in the system's words ("No such
// file or directory", "Is a directory", "Permission denied", ...) or "not a regular file" for
// a FIFO, a device or a socket.
int OpenRegular(const char* path, uint64_t* size, std::string* cause);

}  // namespace vexa
