// A local receiver on "zorn" for the daemon's benchmarks: it reads the daemon's connection,
// parses the 5-byte stream frame headers and notes when each unit was complete.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "approot.h"

// Takes one connection on a background thread and cuts its byte stream into units, counting each
// and noting when it was complete. The constructor sets up the socket before starting the thread.
// A benchmark polls the count, then reads the times by unit number from 0; units past the capacity
// are counted but get no time.
class ZornReceiver {
public:
    using Clock = std::chrono::steady_clock;

    // Keeps the arrival times of the first `capacity` units.
    explicit ZornReceiver(size_t capacity) : arrived(capacity) {
        std::string path = vexa::appliance_path("/dev/socket/zorn");
        listen_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ::unlink(path.c_str());
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 1);
        thread_ = std::thread([this] { Run(); });
    }
    ~ZornReceiver() {
        ::shutdown(listen_, SHUT_RDWR);
        if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
        // The shutdowns end a blocked accept or recv, so Run returns; the descriptors stay open
        // until then because Run still uses them.
        thread_.join();
        ::close(listen_);
        if (conn_ >= 0) ::close(conn_);
    }
    ZornReceiver(const ZornReceiver&) = delete;
    ZornReceiver& operator=(const ZornReceiver&) = delete;

    std::vector<Clock::time_point> arrived;
    std::atomic<long> units{0};

private:
    void Run() {
        conn_ = ::accept(listen_, nullptr, nullptr);
        if (conn_ < 0) return;
        std::vector<unsigned char> buf(1 << 20);
        size_t have = 0, need = 5;
        bool in_head = true;
        for (;;) {
            ssize_t n = ::recv(conn_, buf.data() + have, buf.size() - have, 0);
            if (n <= 0) return;
            have += static_cast<size_t>(n);
            size_t at = 0;
            // One recv may end inside a header or carry several units, so only whole pieces are
            // taken here.
            while (have - at >= need) {
                if (in_head) {
                    const unsigned char* h = buf.data() + at;
                    // The payload length is 19 bits, high bits first: 01 02 03 gives 0x10203, or
                    // 66051. A length of 0 completes the unit without more bytes.
                    need = (static_cast<size_t>(h[2] & 7) << 16) | (h[3] << 8) | h[4];
                    at += 5;
                    in_head = false;
                } else {
                    at += need;
                    long u = units.fetch_add(1);
                    if (u < static_cast<long>(arrived.size())) arrived[u] = Clock::now();
                    need = 5;
                    in_head = true;
                }
            }
            // The unfinished piece moves to the front, where the next recv appends to it.
            std::copy(buf.begin() + at, buf.begin() + have, buf.begin());
            have -= at;
            if (!in_head && need > buf.size()) buf.resize(need);
        }
    }

    int listen_ = -1;
    std::atomic<int> conn_{-1};
    std::thread thread_;
};
