// The address of a local socket file at a path of any length.
//
// A socket address holds a path of at most 107 bytes. A longer one is reached through its
// directory: the directory is opened and the address names the file as
// "/proc/self/fd/N/NAME", which the kernel resolves as it would the path itself, so bind()
// makes the socket file in that directory and connect() and sendto() reach it there. The
// directory stays open while the object lives: use the address before it goes.
//
// Callable from any thread; each object is one thread's.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

namespace vexa {

class LocalAddress {
public:
    explicit LocalAddress(const std::string& path);
    ~LocalAddress();
    LocalAddress(const LocalAddress&) = delete;
    LocalAddress& operator=(const LocalAddress&) = delete;

    // False with errno set (ENAMETOOLONG, or why the directory did not open).
    bool ok() const { return len_ > 0; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
    socklen_t size() const { return len_; }
    // The path the address names (the one given, or its form through the directory).
    const char* path() const { return addr_.sun_path; }

private:
    sockaddr_un addr_{};
    socklen_t len_ = 0;
    int dir_ = -1;
};

}  // namespace vexa
