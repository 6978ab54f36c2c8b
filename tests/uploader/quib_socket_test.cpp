// CQuibSocket's guard: a blocking call ends after 5 s with WSAEINTR, only by its own timer.
// The times are checked only as far as no load can change them: a guarded call ends by its
// guard while the peer still holds on, not before the 5 s, and well before three times that.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "QuibSocket.h"

namespace {

// A loopback socket bound to an ephemeral port, listening with the given backlog or not.
int BoundLoopback(int backlog, sockaddr_in* addr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    *addr = sockaddr_in{};
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(addr), len) != 0 ||
        (backlog >= 0 && ::listen(fd, backlog) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listener on an ephemeral loopback port; it accepts and then does what the test says.
class Peer {
public:
    Peer() {
        sockaddr_in a;
        fd_ = BoundLoopback(4, &a);
        port_ = ntohs(a.sin_port);
    }
    ~Peer() {
        Release();
        if (worker_.joinable()) worker_.join();
        ::close(fd_);
    }
    UINT port() const { return port_; }
    // Accepts one connection, waits ms, sends text (if any), then holds the connection for
    // hold ms or until released, whichever comes first.
    void Serve(int ms, const char* text, int holdMs) {
        worker_ = std::thread([=] {
            const int c = ::accept(fd_, nullptr, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            if (text) (void)!::send(c, text, std::strlen(text), 0);
            std::unique_lock<std::mutex> lock(mutex_);
            released_cv_.wait_for(lock, std::chrono::milliseconds(holdMs),
                                  [this] { return released_; });
            ::close(c);
        });
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        released_cv_.notify_all();
    }

private:
    int fd_;
    UINT port_;
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
};

// Longer than any guarded call can take: the peer holds on until the test is done.
constexpr int kHoldMs = 60000;
// A guard of 5 s ends its call after that (less a timer's grain), and well before 15 s.
constexpr double kGuardAtLeast = 4.7, kGuardWellBefore = 15.0;

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

TEST(QuibSocket, SilentPeerEndsTheGuardedReceiveAfterFiveSeconds) {
    AfxSocketInit();
    Peer peer;
    peer.Serve(0, nullptr, kHoldMs);
    CQuibSocket s;
    ASSERT_TRUE(s.GuardedCreate());
    ASSERT_TRUE(s.Guarded([&] { return s.Connect("127.0.0.1", peer.port()); }));
    // Another timer of this thread keeps firing meanwhile: it neither cancels the call nor
    // hides the guard's own timer.
    const UINT_PTR other = SetTimer(nullptr, 0, 100, nullptr);
    char buf[16];
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.GuardedReceive(buf, sizeof buf), SOCKET_ERROR);  // not 0: the peer still holds
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(WSAEINTR));
    const double took = Seconds(t0);
    EXPECT_GE(took, kGuardAtLeast);
    EXPECT_LT(took, kGuardWellBefore);
    peer.Release();
    KillTimer(nullptr, other);
    // The guard is gone with its call: no stale WM_TIMER cancels the next one.
    MSG msg;
    EXPECT_FALSE(PeekMessage(&msg, nullptr, WM_TIMER, WM_TIMER, PM_NOREMOVE));
}

TEST(QuibSocket, AnotherTimerDoesNotCancel) {
    Peer peer;
    peer.Serve(1500, "late", 500);
    CQuibSocket s;
    ASSERT_TRUE(s.GuardedCreate());
    ASSERT_TRUE(s.Guarded([&] { return s.Connect("127.0.0.1", peer.port()); }));
    const UINT_PTR other = SetTimer(nullptr, 0, 100, nullptr);
    char buf[16] = {};
    EXPECT_EQ(s.GuardedReceive(buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "late");
    KillTimer(nullptr, other);
}

TEST(QuibSocket, UnansweredConnectEndsAfterFiveSeconds) {
    // A listener whose accept queue one connection fills drops further handshakes.
    sockaddr_in a;
    const int fd = BoundLoopback(0, &a);
    ASSERT_GE(fd, 0);
    const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    CQuibSocket s;
    ASSERT_TRUE(s.GuardedCreate());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.Guarded([&] { return s.Connect("127.0.0.1", ntohs(a.sin_port)); }));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(WSAEINTR));
    const double took = Seconds(t0);
    EXPECT_GE(took, kGuardAtLeast);
    EXPECT_LT(took, kGuardWellBefore);
    ::close(filler);
    ::close(fd);
}

TEST(QuibSocket, RefusedConnectIsNoTimeOut) {
    // A port held bound but not listening refuses connections.
    sockaddr_in a;
    const int held = BoundLoopback(-1, &a);
    ASSERT_GE(held, 0);
    CQuibSocket s;
    ASSERT_TRUE(s.GuardedCreate());
    // The refusal's own error: a call the guard had ended would give WSAEINTR.
    EXPECT_FALSE(s.Guarded([&] { return s.Connect("127.0.0.1", ntohs(a.sin_port)); }));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(WSAECONNREFUSED));
    ::close(held);
}

}  // namespace
