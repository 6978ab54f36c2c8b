// Stream sockets: opening and closing them, getting a connection, and sending units with
// the stream framing (TCP, "zorn") or the datagram framing (UDP).
#include "streamsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "clock.h"
#include "cutils/sockets.h"
#include "log.h"
#include "mfc.h"
#include "sender.h"
#include "vthr.h"

std::atomic<int> g_svsock{-1};
std::atomic<int> g_clsock{-1};
sockaddr_in serv_addr;
std::atomic<int> g_send_step{0};
std::atomic<int> nWaitConnectionCount{0};
std::atomic<unsigned> g_stream_skipped{0};

namespace {

constexpr const char* kZorn = "zorn";
constexpr int kAcceptWaitUs = 20000;
// How long the session control waits at most for a TCP receiver to take the connection.
constexpr int kConnectWaitMs = 1000;

pthread_mutex_t g_stream_mutex = PTHREAD_MUTEX_INITIALIZER;

// Guarded by g_stream_mutex: how the open socket frames units, and what a stream
// connection still has to send.
bool g_udp = false;
std::vector<unsigned char> g_pending;  // bytes accepted for the receiver, not yet sent
size_t g_pending_sent = 0;
int64_t g_progress_ms = 0;  // last time the receiver took bytes (or the backlog began)
int64_t g_backlog_ms = 0;   // when the connection last had nothing held back
unsigned g_skip_run = 0;    // units skipped in the current slow spell

bool Verbose() {
    return send_packet_logo_cnt.load() > 0;
}

// A stream connection: non-blocking, and with the server socket's send buffer, so what a
// slow receiver leaves behind stays small and shows as lag (kMaxLagMs) within moments.
void PrepareStream(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int size = kStreamSendBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// Stream lock held. Publishes `fd` as the stream socket with the given framing, closing one
// still open in its place; every new connection starts with the parameter sets.
void Adopt(int fd, bool udp) {
    g_udp = udp;
    g_send_step = 0;
    g_pending.clear();
    g_pending_sent = 0;
    g_skip_run = 0;
    int old = g_svsock.exchange(fd);
    if (old > 0) ::close(old);
}

// A connection to "zorn" that never waits: a receiver whose queue is full (it has stopped
// accepting) fails it at once, like one that is not there.
int ConnectZorn() {
    return socket_local_client(kZorn, ANDROID_SOCKET_NAMESPACE_RESERVED,
                               SOCK_STREAM | SOCK_NONBLOCK);
}

// Stream lock held. Closes the stream socket and leaves `state` (-1 or -2) in its place.
void Drop(int state) {
    int fd = g_svsock.exchange(state);
    if (fd > 0) ::close(fd);
    g_pending.clear();
    g_pending_sent = 0;
}

void CloseConnection() {
    PrintLog("-> Connection is closed.");
    Drop(-1);
}

size_t Backlog() {
    return g_pending.size() - g_pending_sent;
}

// Stream lock held. Sends what waits; false when the connection failed (it is closed).
bool FlushPending() {
    while (Backlog() > 0) {
        ssize_t n = ::send(g_svsock.load(), g_pending.data() + g_pending_sent, Backlog(),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            g_pending_sent += static_cast<size_t>(n);
            g_progress_ms = vexa::monotonic_ms();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int64_t idle = vexa::monotonic_ms() - g_progress_ms;
            if (idle < kStallMs) return true;
            PrintLog("-> The receiver took nothing for %d ms", static_cast<int>(idle));
        } else {
            PrintLog("-> Sending Body Error %s %d, bcnt:%d", "error", static_cast<int>(n),
                     static_cast<int>(g_pending_sent));
        }
        CloseConnection();
        return false;
    }
    g_pending.clear();
    g_pending_sent = 0;
    return true;
}

// Stream lock held. True when the receiver cannot keep up: new units are skipped.
bool Lagging() {
    if (Backlog() == 0) return false;
    return Backlog() > kStreamBacklog || vexa::monotonic_ms() - g_backlog_ms > kMaxLagMs;
}

// Stream lock held, nothing waiting. Sends head and body as far as the socket takes them
// and keeps the rest, so a unit always goes out whole. False when the connection failed.
bool Emit(const unsigned char* head, size_t head_len, const unsigned char* body, size_t body_len) {
    iovec iov[2] = {{const_cast<unsigned char*>(head), head_len},
                    {const_cast<unsigned char*>(body), body_len}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = body_len > 0 ? 2 : 1;
    ssize_t n;
    do {
        n = ::sendmsg(g_svsock.load(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        PrintLog("-> Sending Head Error => %d", static_cast<int>(n));
        CloseConnection();
        return false;
    }
    size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
    if (sent < head_len + body_len) {
        g_backlog_ms = vexa::monotonic_ms();
        if (sent < head_len) g_pending.insert(g_pending.end(), head + sent, head + head_len);
        size_t from = sent > head_len ? sent - head_len : 0;
        g_pending.insert(g_pending.end(), body + from, body + body_len);
        g_progress_ms = vexa::monotonic_ms();
    }
    return true;
}

// Stream lock held. One unit with the stream framing.
void SendStreamUnit(int type, const unsigned char* buf, unsigned size, bool skipped) {
    if (skipped) return;  // a skipped unit never closes the connection
    unsigned payload = size - 4;
    if (payload > kMaxUnitPayload) {
        // A frame header cannot state this length: the unit is not sent, and the stream
        // waits for the next I-frame so the receiver never decodes a broken chain.
        PrintLog("-> packet size(%u) is overflow => not sent (limit %u bytes)", payload,
                 kMaxUnitPayload);
        if (type != 3) g_send_step = 1;
        return;
    }
    if (Lagging()) {
        // The receiver is slow: skip whole units; a skipped video unit makes the stream
        // wait for the next I-frame.
        g_stream_skipped.fetch_add(1);
        if (g_skip_run++ == 0) {
            PrintLog("-> Skip, the receiver is slow (%zu bytes waiting)", Backlog());
        }
        if (type != 3) g_send_step = 1;
        return;
    }
    if (g_skip_run > 0) {
        PrintLog("-> Receiver caught up after %u skipped units", g_skip_run);
        g_skip_run = 0;
    }
    unsigned char head[5];
    WriteStreamFrameHeader(head, type == 3 ? kKindAudio : type == 1 ? kKindI : kKindP, payload);
    if (Backlog() > 0) {
        g_pending.insert(g_pending.end(), head, head + 5);
        g_pending.insert(g_pending.end(), buf + 4, buf + size);
        if (!FlushPending()) return;
    } else if (!Emit(head, 5, buf + 4, payload)) {
        return;
    }
    // A large unit rarely fits the socket at once: a receiver that keeps up takes the rest
    // within a moment, so it need not wait for the next unit.
    int64_t until = vexa::monotonic_ms() + kFlushWaitMs;
    while (Backlog() > 0) {
        int left = static_cast<int>(until - vexa::monotonic_ms());
        if (left <= 0) break;
        pollfd p{g_svsock.load(), POLLOUT, 0};
        if (::poll(&p, 1, left) <= 0 || !FlushPending()) break;
    }
}

// Stream lock held. One unit as UDP datagrams of at most UDP_packet_size bytes, each
// behind its FragmentHead; the first carries bytes 1 to 3 of the SendFrameHeader.
void SendDatagrams(int type, unsigned char* buf, unsigned size) {
    unsigned payload = size - 4;
    if (payload > kMaxUnitPayload) {
        PrintLog("-> packet size(%u) is overflow => not sent (limit %u bytes)", payload,
                 kMaxUnitPayload);
        return;
    }
    WriteSendFrameHeader(buf, type == 3 ? kKindAudio : type == 1 ? kKindI : kKindP, payload);
    unsigned piece = static_cast<unsigned>(UDP_packet_size.load()) - 1;
    unsigned counter = 0;
    for (unsigned p = 1; p < size;) {
        unsigned n = size - p < piece ? size - p : piece;
        unsigned char head = static_cast<unsigned char>(counter);
        if (p == 1) head |= 0x80;
        if (p + n >= size) head |= 0x40;
        if (Verbose()) {
            PrintLog("-> sendto() => head:%02x, offset:%u/%u, data_size:%u", head, p, size, n);
        }
        // The head goes in front of the piece without touching the caller's bytes.
        iovec iov[2] = {{&head, 1}, {buf + p, n}};
        msghdr msg{};
        msg.msg_name = &serv_addr;
        msg.msg_namelen = sizeof serv_addr;
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        ssize_t rc = ::sendmsg(g_svsock.load(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)rc;  // direct datagrams are not retried
        counter = (counter + 1) & 0x3F;
        p += n;
    }
}

// Stream lock held. The first failure of "zorn" is logged once.
void TryZorn() {
    int fd = ConnectZorn();
    if (fd < 1) {
        if (fd >= 0) ::close(fd);
        int expected = -1;
        if (g_svsock.compare_exchange_strong(expected, -2)) PrintLog("-> ZORN connection is fail");
        return;
    }
    PrepareStream(fd);
    Adopt(fd, false);
    PrintLog("-> ZORN connection is OK");
}

// Stream lock held. Waits up to 20 ms for one client of the server socket.
void TryAccept(int server) {
    pollfd p{server, POLLIN, 0};
    int ready = ::poll(&p, 1, kAcceptWaitUs / 1000);
    if (ready == 0) {
        char text[96];
        std::snprintf(text, sizeof text, "VEXA No echo requests for %ld usecs...Server still alive",
                      static_cast<long>(kAcceptWaitUs));
        WriteLog(text);
        if (nWaitConnectionCount.fetch_add(1) + 1 > 30) std::puts(text);
        return;
    }
    if (ready < 0) return;
    if ((p.revents & POLLIN) == 0) {
        PrintLog("-> VEXA No requests in FD_ISSET()");
        return;
    }
    PrintLog("-> VEXA accept() is called");
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(server, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        PrintLog("-> VEXA accept() is error");
        return;
    }
    char addr[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
    PrintLog("-> VEXA take connection from address %s port %d.", addr, ntohs(peer.sin_port));
    PrintLog("==> VEXA Connection is accepted.");
    linger lg{1, 0};  // a close resets the connection
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    PrepareStream(fd);
    Adopt(fd, false);
}

// A socket option of the UDP socket; on failure its text is printed and logged.
bool SetOption(int fd, int level, int name, const void* value, socklen_t len, const char* text) {
    if (::setsockopt(fd, level, name, value, len) == 0) return true;
    PrintLog("%s", text);
    return false;
}

int OpenUdp(const char* fn) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd <= 0) {
        std::perror("socket UDP error :");
        if (fd == 0) ::close(fd);
        return -1;
    }
    int mode = UDP_mode.load();
    bool ok = true;
    int zero = 0, one = 1;
    if (mode == 255) {
        ok = SetOption(fd, SOL_SOCKET, SO_DONTROUTE, &zero, sizeof zero,
                       "socket setting SO_DONTROUTE") &&
             SetOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &zero, sizeof zero,
                       "socket setting IP_MULTICAST_LOOP") &&
             SetOption(fd, IPPROTO_IP, IP_MULTICAST_TTL, &one, sizeof one,
                       "socket setting IP_MULTICAST_TTL");
    } else if (mode < 0) {
        ok = SetOption(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one,
                       "socket setting SO_BROADCAST");
    }
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(kStreamPort);
    if (ok && mode == 255) {
        in_addr itf{};
        itf.s_addr = ::inet_addr("192.168.0.1");
        ok = SetOption(fd, IPPROTO_IP, IP_MULTICAST_IF, &itf, sizeof itf,
                       "socket setting IP_MULTICAST_IF");
        dest.sin_addr.s_addr = ::inet_addr("224.0.0.1");
    } else {
        char host[32];
        std::snprintf(host, sizeof host, "192.168.0.%d", mode < 0 ? 255 : mode);
        dest.sin_addr.s_addr = ::inet_addr(host);
    }
    if (!ok) {
        ::close(fd);
        return -1;
    }
    char dotted[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &dest.sin_addr, dotted, sizeof dotted);
    PrintLog("%s Sock UDP Connect(%d) is OK => %s", fn, kStreamPort, dotted);
    qxLock lock(&g_stream_mutex);
    serv_addr = dest;
    Adopt(fd, true);
    return 0;
}

// Connects the non-blocking `fd` to `dest`, waiting at most kConnectWaitMs for the receiver
// to take it: one that does not (its queue is full) fails it like one that refuses it.
bool ConnectWithin(int fd, const sockaddr_in& dest) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) return false;
    int64_t until = vexa::monotonic_ms() + kConnectWaitMs;
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
        int left = static_cast<int>(until - vexa::monotonic_ms());
        if (left <= 0) return false;
        ready = ::poll(&p, 1, left);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t len = sizeof error;
    return ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

int OpenTcp(const char* fn) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd <= 0) {
        std::printf("%s Socket Open Error\n", fn);
        if (fd == 0) ::close(fd);
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo("127.0.0.1", nullptr, &hints, &found) != 0 || found == nullptr) {
        std::printf("%s Socket Host Error\n", fn);
        ::close(fd);
        return -1;
    }
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    dest.sin_port = htons(kStreamPort);
    ::freeaddrinfo(found);
    if (!ConnectWithin(fd, dest)) {
        std::printf("%s Sock Connect Error\n", fn);
        ::close(fd);
        return -1;
    }
    std::printf("%s Sock TCP Connect(%d) is OK\n", fn, kStreamPort);
    PrepareStream(fd);
    qxLock lock(&g_stream_mutex);
    serv_addr = dest;
    Adopt(fd, false);
    return 0;
}

}  // namespace

int OpenClientSocket() {
    static const char kFn[] = "int OpenClientSocket()";
    CloseClientSocket();
    int fd = ConnectZorn();
    if (fd > 0) {
        std::printf("\n%s => Socket Connection(ZORN) is OK\n", kFn);
        PrepareStream(fd);
        qxLock lock(&g_stream_mutex);
        Adopt(fd, false);
        return 0;
    }
    if (fd == 0) ::close(fd);
    return UDP_mode.load() == 0 ? OpenTcp(kFn) : OpenUdp(kFn);
}

int OpenClientSocket2() {
    static const char kFn[] = "int OpenClientSocket2()";
    CloseClientSocket();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd <= 0) {
        std::printf("%s Socket Open Error\n", kFn);
        if (fd == 0) ::close(fd);
        return -1;
    }
    const char* failed = nullptr;
    int size = kStreamSendBuffer, one = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(kServerPort);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
        std::printf("Unable to set uevent socket SO_SNDBUF option: %s\n", std::strerror(errno));
        failed = "";
    } else {
        // A server restarted at once must not find its port held by the last connection.
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
            failed = "Cannot Bind Network Socket";
        else if (::listen(fd, 5) != 0)
            failed = "Cannot Listen Network Socket";
    }
    if (failed != nullptr) {
        if (*failed) std::puts(failed);
        ::close(fd);
        return -1;
    }
    qxLock lock(&g_stream_mutex);
    g_clsock = fd;
    Drop(-1);
    return 0;
}

void CloseClientSocket() {
    qxLock lock(&g_stream_mutex);
    if (g_svsock.load() > 0) Drop(-2);
    int server = g_clsock.exchange(-1);
    if (server > 0) ::close(server);
    g_maxpacketsize = 0;
    g_maxGOPsize = 0;
}

void StreamUnit(int type, unsigned char* buf, unsigned size, bool paced) {
    if (size < 4) return;
    qxLock lock(&g_stream_mutex);
    if (g_svsock.load() <= 0) return;
    nWaitConnectionCount = 0;
    if (!g_udp && !FlushPending()) return;
    bool skipped = false;
    if (g_send_step.load() == 0) {
        if (g_udp) {
            g_send_step = 1;  // the parameter sets travel in the stream header unit itself
        } else if (g_svhead_len > 0) {
            if (Backlog() == 0) {
                if (!Emit(g_svhead.data(), static_cast<size_t>(g_svhead_len), nullptr, 0)) return;
            } else {
                g_pending.insert(g_pending.end(), g_svhead.begin(),
                                 g_svhead.begin() + g_svhead_len);
            }
            g_send_step = 1;
        } else {
            skipped = true;  // nothing goes out before the parameter sets are known
        }
    }
    if (g_send_step.load() == 1) {
        if (type == 1) {
            g_send_step = 2;
        } else {
            skipped = true;
            if (Verbose()) PrintLog("-> Skip. The first send frame is must be I-frame");
        }
    }
    if (g_udp) {
        if (!paced) SendDatagrams(type, buf, size);
        return;
    }
    SendStreamUnit(type, buf, size, skipped);
}

void StreamConnect() {
    qxLock lock(&g_stream_mutex);
    if (g_svsock.load() >= 0) return;
    int server = g_clsock.load();
    if (server < 0)
        TryZorn();
    else
        TryAccept(server);
}

int StreamDatagram(const unsigned char* data, size_t n) {
    qxLock lock(&g_stream_mutex);
    int fd = g_svsock.load();
    if (fd <= 0 || !g_udp) return 0;
    ssize_t rc = ::sendto(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT,
                          reinterpret_cast<const sockaddr*>(&serv_addr), sizeof serv_addr);
    return static_cast<int>(rc);
}
