// The stream sender and the recording feed with hand-made units: frame headers, the
// parameter-set record, what a recording receives, the send queue when full, the UDP
// datagram layouts, and each stream socket with a receiver of the test's own. Every test
// runs in a network namespace of its own (ports 6565 and 6567, 192.168.0.x).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "approot.h"
#include "mfc.h"
#include "sender.h"
#include "streamsock.h"

namespace {

// How long a wait for what the send path does at once may last: a hang guard only, generous
// for a loaded machine and the sanitizers; waits end as soon as what they wait for is there.
constexpr int kHangMs = 60000;

using Bytes = std::vector<unsigned char>;

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF, 0xE5, 0x84};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};

// A frame buffer as the encoder hands it over: start code, then the payload.
Bytes Unit(const Bytes& payload) {
    Bytes u = {0, 0, 0, 1};
    u.insert(u.end(), payload.begin(), payload.end());
    return u;
}
Bytes Unit(size_t payload, unsigned char seed) {
    Bytes p(payload);
    for (size_t i = 0; i < payload; ++i) p[i] = static_cast<unsigned char>(seed + i * 7);
    return Unit(p);
}
Bytes Header() {
    Bytes u = Unit(kSps);
    Bytes pps = Unit(kPps);
    u.insert(u.end(), pps.begin(), pps.end());
    return u;
}
void Send(int type, Bytes u) {
    SendToSocket(type, u.data(), static_cast<unsigned>(u.size()));
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}
// What a stream receiver gets for a unit: the 5-byte header, then the payload.
Bytes Framed(unsigned char kind, const Bytes& unit) {
    Bytes head(5);
    WriteStreamFrameHeader(head.data(), kind, static_cast<unsigned>(unit.size() - 4));
    return Cat({head, Bytes(unit.begin() + 4, unit.end())});
}
Bytes Svhead() {
    return Cat({{0, 0, 0, 0, 10}, kSps, {0, 0, 0, 0, 4}, kPps});
}

std::string ReadLog() {
    std::ifstream in(vexa::appliance_path("/data/misc/vexa.log"), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
int Count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}
template <typename Pred>
bool Within(int ms, Pred pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// ---- Receivers of the test's own --------------------------------------------------------
int Listen(int port, int backlog = 4) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ::listen(fd, backlog);
    return fd;
}
int ListenZorn(int backlog = 4) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = vexa::appliance_path("/dev/socket/zorn");
    ::unlink(path.c_str());
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ::listen(fd, backlog);
    return fd;
}
int ConnectZorn() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s",
                  vexa::appliance_path("/dev/socket/zorn").c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    return fd;
}
int AcceptWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return -1;
    return ::accept(fd, nullptr, nullptr);
}
int ConnectTcp(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}
// Everything the peer sends until it has been quiet for `quiet_ms`.
Bytes ReadAll(int fd, int quiet_ms = 100) {
    Bytes all;
    unsigned char buf[65536];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, quiet_ms) == 1) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        all.insert(all.end(), buf, buf + n);
    }
    return all;
}
int BindUdp(const char* group = nullptr) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kStreamPort);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    if (group != nullptr) {
        ip_mreq m{};
        m.imr_multiaddr.s_addr = ::inet_addr(group);
        m.imr_interface.s_addr = ::inet_addr("192.168.0.1");
        EXPECT_EQ(::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
    }
    return fd;
}
// The `want` datagrams the case sends, however late they come, then any more that follow
// them closely.
std::vector<Bytes> Datagrams(int fd, size_t want) {
    std::vector<Bytes> all;
    unsigned char buf[65536];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, all.size() < want ? kHangMs : 200) == 1) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) break;
        all.emplace_back(buf, buf + n);
    }
    return all;
}

// A stream connection that `listener` takes now begins with the parameter sets, then the
// next I-frame; the receiver then leaves.
void ExpectNewConnectionStreams(int listener, unsigned char seed) {
    int rx = AcceptWithin(listener, kHangMs);
    ASSERT_GE(rx, 0);
    Bytes i = Unit(60, seed);
    Send(1, i);
    EXPECT_EQ(ReadAll(rx), Cat({Svhead(), Framed(kKindI, i)}));
    ::close(rx);
}

// ---- A recorder of the test's own ---------------------------------------------------------
struct Sample {
    bool video;
    Bytes data;
    int duration;
};
struct FakeRecorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Sample> samples;
    int closes = 0;
    bool hold_audio = false;  // the next audio sample blocks until released
    bool held = false;
};
FakeRecorder* g_fake = nullptr;

void Add(void*, bool video, unsigned char* data, int length, int duration) {
    std::unique_lock<std::mutex> lock(g_fake->m);
    g_fake->samples.push_back({video, Bytes(data, data + length), duration});
    if (!video && g_fake->hold_audio) {
        g_fake->held = true;
        g_fake->cv.notify_all();
        g_fake->cv.wait(lock, [] { return !g_fake->hold_audio; });
    }
}
qxRecorderOps FakeOps() {
    return qxRecorderOps{
        [](const char*, int, int, int, double, int, int, int) -> void* { return g_fake; },
        [](void* h, unsigned char* d, int l, int t) { Add(h, true, d, l, t); },
        [](void* h, unsigned char* d, int l, int t) { Add(h, false, d, l, t); },
        [](void*) {
            std::lock_guard<std::mutex> lock(g_fake->m);
            ++g_fake->closes;
            return 0;
        }};
}

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::mkdir(vexa::appliance_path("/data").c_str(), 0755);
        ::mkdir(vexa::appliance_path("/data/misc").c_str(), 0755);
        ::mkdir(vexa::appliance_path("/dev").c_str(), 0755);
        ::mkdir(vexa::appliance_path("/dev/socket").c_str(), 0755);
        g_fake = &fake_;
        SetRecorderOps(FakeOps());
    }
    void TearDown() override {
        if (thread_started_) StopThread();
        CloseClientSocket();
        ReleaseHeldFrame();
        g_svhead_len = 0;
        MFC_Record_FrameV_Count = 0;
        bSaveThreadMode = 1;
        g_send_step = 0;
        g_svsock = -1;
        UDP_mode = 0;
        UDP_packet_size = 1510;
        SetRecorderOps(qxRecorderDefaultOps());
        g_fake = nullptr;
    }
    void StartThread() {
        ASSERT_EQ(StartRecodingThread(&thread_), 0);
        thread_started_ = true;
    }
    void StopThread() {
        StopRecodingThread();
        pthread_join(thread_, nullptr);
        thread_started_ = false;
    }
    // A recording session whose first I-frame is taken: header, I, P.
    // The recording and its mode are handed over as the daemon does, as one pair: a send
    // thread that saw the handle with the idle mode would close the recording at once.
    void StartRecording() {
        ::StartRecording(g_fake);
        Send(0, Header());
        Send(1, Unit(40, 1));
        Send(2, Unit(30, 2));
    }
    std::vector<Sample> Samples() {
        std::lock_guard<std::mutex> lock(fake_.m);
        return fake_.samples;
    }

    FakeRecorder fake_;
    pthread_t thread_{};
    bool thread_started_ = false;
};

TEST_F(StreamTest, FrameHeadersCarryKindAndLength) {
    struct Case {
        unsigned char kind;
        unsigned payload;
        Bytes send, stream;
    } cases[] = {
        {kKindI, 0x12345, {0, 0x09, 0x23, 0x45}, {0, 0, 0x09, 0x23, 0x45}},
        {kKindP, 10, {0, 0, 0, 10}, {0, 0, 0, 0, 10}},
        {kKindAudio, 0x7FFFF, {0, 0x17, 0xFF, 0xFF}, {0, 0, 0x17, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        Bytes send(4), stream(5);
        WriteSendFrameHeader(send.data(), c.kind, c.payload);
        WriteStreamFrameHeader(stream.data(), c.kind, c.payload);
        EXPECT_EQ(send, c.send) << c.payload;
        EXPECT_EQ(stream, c.stream) << c.payload;
    }
}

TEST_F(StreamTest, StreamHeaderFillsTheParameterSetRecord) {
    Send(0, Header());
    EXPECT_EQ(g_svhead_len, 24);
    EXPECT_EQ(Bytes(g_svhead.begin(), g_svhead.begin() + g_svhead_len), Svhead());
    std::string log = ReadLog();
    EXPECT_EQ(
        Count(log, "-> H264 Sequence Parameter (10 bytes) : 67 42 C0 1E DA 02 80 BF E5 84\r\n"), 1);
    EXPECT_EQ(Count(log, "-> H264 Picture Parameter (4 bytes) : 68 CE 3C 80\r\n"), 1);

    // A set of 300 bytes no longer fits a one-byte length: its header states it in full.
    Bytes big(300, 0x42);
    big[0] = 0x67;
    Send(0, Cat({Unit(big), Unit(kPps)}));
    ASSERT_EQ(g_svhead_len, 300 + 4 + 10);
    EXPECT_EQ(Bytes(g_svhead.begin(), g_svhead.begin() + 5), (Bytes{0, 0, 0, 0x01, 0x2C}));
    EXPECT_EQ(Bytes(g_svhead.begin() + 305, g_svhead.begin() + 310), (Bytes{0, 0, 0, 0, 4}));
}

TEST_F(StreamTest, RecordingGetsParameterSetsInTheFirstSampleAndTimedFrames) {
    StartThread();
    ::StartRecording(g_fake);
    Send(2, Unit(20, 9));  // before the session's first I-frame: not recorded
    Send(0, Header());
    Send(3, Unit(8, 0xA0));  // before the second video frame: not recorded
    Bytes idr = Unit(40, 1);
    Send(1, idr);
    Send(3, Unit(8, 0xA1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the I-frame lasts >= 30 ms
    Bytes p1 = Unit(30, 2);
    Send(2, p1);
    Bytes audio = Unit(8, 0xA2);
    Send(3, audio);
    Send(2, Unit(30, 3));  // holds p1's successor, never recorded: its duration is unknown
    bSaveThreadMode = 1;
    ASSERT_TRUE(WaitRecordingClosed(kHangMs));

    std::vector<Sample> s = Samples();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_TRUE(s[0].video);
    EXPECT_EQ(s[0].data, Cat({Unit(kSps), Unit(kPps), idr}));
    EXPECT_GE(s[0].duration, 30);
    EXPECT_FALSE(s[1].video);
    EXPECT_EQ(s[1].data, Bytes(audio.begin() + 4, audio.end()));
    EXPECT_EQ(s[1].duration, 1024);
    EXPECT_TRUE(s[2].video);
    EXPECT_EQ(s[2].data, p1);
    EXPECT_GE(s[2].duration, 0);
    EXPECT_EQ(fake_.closes, 1);
    std::string log = ReadLog();
    EXPECT_LT(log.find("--> Start MP4 Close()"), log.find("--> Finish MP4 Close()"));
}

TEST_F(StreamTest, FullQueueDropsNewUnitsAndAStopStillWritesWhatWasQueued) {
    unsigned dropped = nSendQueueDrop.load();
    StartThread();
    fake_.hold_audio = true;
    StartRecording();
    Send(3, Unit(8, 0));
    {
        std::unique_lock<std::mutex> lock(fake_.m);
        ASSERT_TRUE(fake_.cv.wait_for(lock, std::chrono::milliseconds(kHangMs),
                                      [this] { return fake_.held; }));
    }
    // The sample being written keeps its slot: 198 more fit, the rest are dropped.
    for (int i = 1; i <= 250; ++i) Send(3, Unit(8, static_cast<unsigned char>(i)));
    EXPECT_EQ(nSendQueueDrop.load() - dropped, 52u);
    EXPECT_EQ(SendQueueCount(), 199);
    bSaveThreadMode = 1;  // stop while the recorder is busy
    {
        std::lock_guard<std::mutex> lock(fake_.m);
        fake_.hold_audio = false;
    }
    fake_.cv.notify_all();
    ASSERT_TRUE(WaitRecordingClosed(kHangMs));

    std::vector<Sample> s = Samples();
    ASSERT_EQ(s.size(), 1u + 1u + 198u);  // the I-frame, the held audio, the queued ones
    Bytes first = Unit(8, 0);
    EXPECT_EQ(s[1].data, Bytes(first.begin() + 4, first.end()));
    for (int i = 1; i <= 198; ++i) {
        Bytes expect = Unit(8, static_cast<unsigned char>(i));
        EXPECT_EQ(s[1 + i].data, Bytes(expect.begin() + 4, expect.end())) << i;
    }
    EXPECT_EQ(fake_.closes, 1);
    std::string log = ReadLog();
    EXPECT_EQ(Count(log, "-> Send queue full ("), 1);
}

TEST_F(StreamTest, SendThreadEndFinishesTheRecording) {
    StartThread();
    StartRecording();
    Send(2, Unit(30, 3));
    StopThread();
    EXPECT_TRUE(SendThreadEnded());
    EXPECT_EQ(hmp4.load(), nullptr);
    EXPECT_EQ(bSaveThreadMode.load(), 1);
    std::vector<Sample> s = Samples();
    ASSERT_EQ(s.size(), 2u);  // I and the first P; the last P is held
    EXPECT_EQ(fake_.closes, 1);
    EXPECT_NE(ReadLog().find("=> CamSaveProcess() exit -> nSendQueueRear:"), std::string::npos);
}

TEST_F(StreamTest, PacedDatagramsOverlapByTheirHeadByte) {
    int rx = BindUdp();
    UDP_mode = 7;
    ASSERT_EQ(OpenClientSocket(), 0);
    EXPECT_NE(ReadLog().find("int OpenClientSocket() Sock UDP Connect(6565) is OK => 192.168.0.7"),
              std::string::npos);
    StartThread();
    bSaveThreadMode = 2;  // UDP queue mode
    WakeSendThread();
    Send(0, Header());
    Bytes idr = Unit(3000 - 12 - kSps.size() - kPps.size(), 5);  // 3000 bytes with the sets
    Send(1, idr);
    std::vector<Bytes> got = Datagrams(rx, 2);
    ASSERT_EQ(got.size(), 2u);
    Bytes entry = Cat({{0, 0x08, 0x0B, 0xB4},
                       kSps,
                       {0, 0, 0, 1},
                       kPps,
                       {0, 0, 0, 1},
                       Bytes(idr.begin() + 4, idr.end())});
    ASSERT_EQ(entry.size(), 3000u);
    Bytes first(entry.begin(), entry.begin() + 1510);
    first[0] = 0x80;
    Bytes second(entry.begin() + 1509, entry.end());
    second[0] = 0x42;
    EXPECT_EQ(got[0], first);
    EXPECT_EQ(got[1], second);
    ::close(rx);
}

TEST_F(StreamTest, PacerPassesOverAudioQueuedWithoutAFrame) {
    int rx = BindUdp();
    UDP_mode = 7;
    ASSERT_EQ(OpenClientSocket(), 0);
    StartThread();
    bSaveThreadMode = 2;  // UDP queue mode
    WakeSendThread();
    Send(0, Header());
    Send(1, Unit(100, 1));
    Send(2, Unit(50, 2));  // from the second frame on, audio is queued too
    ASSERT_EQ(Datagrams(rx, 2).size(), 2u);
    // More audio than the camera thread lets queue before it skips frames, and no frame:
    // never sent in this mode, it must not stay queued.
    for (int i = 0; i < 10; ++i) Send(3, Unit(8, static_cast<unsigned char>(i)));
    EXPECT_TRUE(Within(kHangMs, [] { return SendQueueCount() == 0; }))
        << SendQueueCount() << " entries left";
    Bytes p = Unit(50, 3);
    Send(2, p);
    std::vector<Bytes> got = Datagrams(rx, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Cat({{0xC0, 0, 0, 50}, Bytes(p.begin() + 4, p.end())}));
    ::close(rx);
}

TEST_F(StreamTest, DirectDatagramsCarryTheHeaderOnceAndCountByOne) {
    int rx = BindUdp();
    UDP_mode = 7;
    ASSERT_EQ(OpenClientSocket(), 0);
    Bytes unit = Unit(2996, 3);  // 3000 bytes
    Send(2, unit);
    std::vector<Bytes> got = Datagrams(rx, 2);
    ASSERT_EQ(got.size(), 2u);
    Bytes first = Cat({{0x80, 0x00, 0x0B, 0xB4}, Bytes(unit.begin() + 4, unit.begin() + 1510)});
    Bytes second = Cat({{0x41}, Bytes(unit.begin() + 1510, unit.end())});
    EXPECT_EQ(got[0], first);
    EXPECT_EQ(got[1], second);
    ::close(rx);
}

TEST_F(StreamTest, UdpDestinationsByMode) {
    struct Case {
        int mode;
        const char* dest;
        const char* group;
        int broadcast;
    } cases[] = {
        {7, "192.168.0.7", nullptr, 0},
        {-1, "192.168.0.255", nullptr, 1},
        {255, "224.0.0.1", "224.0.0.1", 0},
    };
    for (const Case& c : cases) {
        int rx = BindUdp(c.group);
        UDP_mode = c.mode;
        ASSERT_EQ(OpenClientSocket(), 0) << c.mode;
        char dest[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &serv_addr.sin_addr, dest, sizeof dest);
        EXPECT_STREQ(dest, c.dest);
        EXPECT_EQ(ntohs(serv_addr.sin_port), kStreamPort);
        int fd = g_svsock.load(), v = -1;
        socklen_t len = sizeof v;
        ::getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &v, &len);
        EXPECT_EQ(v, c.broadcast) << c.mode;
        if (c.mode == 255) {
            unsigned char loop = 1, ttl = 0;
            len = sizeof loop;
            ::getsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, &len);
            len = sizeof ttl;
            ::getsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len);
            EXPECT_EQ(loop, 0);
            EXPECT_EQ(ttl, 1);
        }
        const unsigned char probe[] = {0x80 | 0x40, 1, 2, 3};
        EXPECT_EQ(StreamDatagram(probe, sizeof probe), 4);
        std::vector<Bytes> got = Datagrams(rx, 1);
        ASSERT_EQ(got.size(), 1u) << c.mode;
        EXPECT_EQ(got[0], Bytes(probe, probe + 4));
        CloseClientSocket();
        ::close(rx);
    }
}

TEST_F(StreamTest, TcpClientGetsParameterSetsThenWholeUnitsFromTheFirstIFrame) {
    int server = Listen(kStreamPort);
    ASSERT_EQ(OpenClientSocket(), 0);
    int rx = AcceptWithin(server, kHangMs);
    ASSERT_GE(rx, 0);
    Send(0, Header());     // the record goes out at once; the header unit is skipped
    Send(2, Unit(20, 1));  // before the first I-frame: skipped
    Bytes i1 = Unit(100, 2), a1 = Unit(12, 3), p1 = Unit(50, 4), i2 = Unit(90, 5);
    Send(1, i1);
    Send(3, a1);
    Send(2, p1);
    // A payload the header cannot state is not sent; the stream waits for an I-frame.
    Send(2, Unit(0x80000, 6));
    Send(2, Unit(20, 7));
    Send(1, i2);
    Bytes got = ReadAll(rx);
    EXPECT_EQ(got, Cat({Svhead(), Framed(kKindI, i1), Framed(kKindAudio, a1), Framed(kKindP, p1),
                        Framed(kKindI, i2)}));
    EXPECT_EQ(
        Count(ReadLog(), "-> packet size(524288) is overflow => not sent (limit 524287 bytes)"), 1);
    ::close(rx);
    ::close(server);
}

TEST_F(StreamTest, ServerClientGetsParameterSetsFirstAndWaitsForAnIFrame) {
    Send(0, Header());  // the session's header came before the server opened
    ASSERT_EQ(OpenClientSocket2(), 0);
    Send(2, Unit(20, 1));  // no client yet: waits 20 ms
    EXPECT_NE(ReadLog().find("VEXA No echo requests for 20000 usecs...Server still alive"),
              std::string::npos);
    int rx = ConnectTcp(kServerPort);
    Send(2, Unit(20, 2));  // accepted now; this unit is not sent on it
    EXPECT_GT(g_svsock.load(), 0);
    Send(2, Unit(20, 3));
    Bytes i1 = Unit(60, 4);
    Send(1, i1);
    EXPECT_EQ(ReadAll(rx), Cat({Svhead(), Framed(kKindI, i1)}));
    std::string log = ReadLog();
    EXPECT_NE(log.find("-> VEXA accept() is called"), std::string::npos);
    EXPECT_NE(log.find("-> VEXA take connection from address 127.0.0.1 port "), std::string::npos);
    EXPECT_NE(log.find("==> VEXA Connection is accepted."), std::string::npos);
    ::close(rx);
}

TEST_F(StreamTest, ZornIsRetriedAtEveryUnitAndAReceiverThatLeavesIsReplaced) {
    Send(0, Header());
    Send(2, Unit(20, 1));
    Send(2, Unit(20, 2));
    EXPECT_EQ(Count(ReadLog(), "-> ZORN connection is fail"), 1);  // logged once
    EXPECT_EQ(g_svsock.load(), -2);

    int zorn = ListenZorn();
    Send(2, Unit(20, 3));  // connects; not sent on the new connection
    EXPECT_EQ(Count(ReadLog(), "-> ZORN connection is OK"), 1);
    ExpectNewConnectionStreams(zorn, 4);  // the receiver leaves mid-stream
    ASSERT_TRUE(Within(kHangMs, [] {
        Send(2, Unit(20, 5));
        return Count(ReadLog(), "-> Connection is closed.") == 1;
    }));
    // The same call reconnected: the next receiver starts with the parameter sets.
    ExpectNewConnectionStreams(zorn, 6);
    ::close(zorn);
}

TEST_F(StreamTest, ZornWinsOverUdpAndKeepsStreamFraming) {
    int zorn = ListenZorn();
    UDP_mode = 7;
    ASSERT_EQ(OpenClientSocket(), 0);
    int rx = AcceptWithin(zorn, kHangMs);
    ASSERT_GE(rx, 0);
    Send(0, Header());
    UDP_mode = 9;  // a later setting does not change the open socket's framing
    Bytes i1 = Unit(60, 4);
    Send(1, i1);
    EXPECT_EQ(ReadAll(rx), Cat({Svhead(), Framed(kKindI, i1)}));
    ::close(rx);
    ::close(zorn);
}

TEST_F(StreamTest, SlowReceiverCostsSkippedUnitsThenADisconnect) {
    int server = Listen(kStreamPort);
    ASSERT_EQ(OpenClientSocket(), 0);
    int rx = AcceptWithin(server, kHangMs);
    ASSERT_GE(rx, 0);
    // Before anything is sent: the receiver's last progress (whatever the machine's pace
    // until the skip) cannot come earlier.
    const auto start = std::chrono::steady_clock::now();
    Send(0, Header());
    Bytes frame = Unit(200000, 1);
    // The receiver reads nothing: once the socket and the backlog are full, units are
    // skipped, whole, and the sender never blocks.
    ASSERT_TRUE(Within(kHangMs, [&] {
        Send(1, frame);
        return g_stream_skipped.load() > 0;
    }));
    EXPECT_EQ(Count(ReadLog(), "-> Skip, the receiver is slow ("), 1);
    // After kStallMs without progress the receiver is dropped.
    ASSERT_TRUE(Within(kStallMs + kHangMs, [&] {
        Send(2, Unit(100, 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return g_svsock.load() < 0;
    }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kStallMs - 1000));
    std::string log = ReadLog();
    EXPECT_NE(log.find("-> The receiver took nothing for "), std::string::npos);
    EXPECT_EQ(Count(log, "-> Connection is closed."), 1);
    // What did arrive is a sequence of whole I-frames (a skip never cut one), up to the
    // one the disconnect cut.
    Bytes got = ReadAll(rx);
    ASSERT_GE(got.size(), static_cast<size_t>(g_svhead_len));
    Bytes whole = Framed(kKindI, frame);
    int units = 0;
    size_t at = static_cast<size_t>(g_svhead_len);
    for (; at + whole.size() <= got.size(); at += whole.size(), ++units)
        ASSERT_TRUE(std::equal(whole.begin(), whole.end(), got.begin() + at)) << units;
    EXPECT_GT(units, 0);
    EXPECT_LT(got.size() - at, whole.size());
    ::close(rx);
    ::close(server);
}

// Receivers whose queue of connections is full (they have stopped accepting): the connect
// fails at once, as if nobody listened, and the next attempt after the receiver took one
// connects. A connect that waited would hang here (the hang guard ends the program).
TEST_F(StreamTest, ReceiverWithAFullQueueFailsTheConnectAtOnce) {
    ::alarm(120);
    int zorn = ListenZorn(0);    // room for one waiting connection
    int filler = ConnectZorn();  // takes it
    Send(0, Header());
    Send(2, Unit(20, 1));  // the camera thread's reconnect
    Send(2, Unit(20, 2));
    EXPECT_EQ(Count(ReadLog(), "-> ZORN connection is fail"), 1);
    EXPECT_EQ(g_svsock.load(), -2);
    ::close(AcceptWithin(zorn, kHangMs));  // room again
    Send(2, Unit(20, 3));
    EXPECT_EQ(Count(ReadLog(), "-> ZORN connection is OK"), 1);
    ExpectNewConnectionStreams(zorn, 4);
    ::close(filler);
    ::close(zorn);
    CloseClientSocket();

    // The session control's TCP client: no stream while the queue is full, then one.
    int server = Listen(kStreamPort, 0);
    int tcp_filler = ConnectTcp(kStreamPort);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(OpenClientSocket(), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "int OpenClientSocket() Sock Connect Error\n");
    EXPECT_LT(g_svsock.load(), 0);
    ::close(AcceptWithin(server, kHangMs));
    ASSERT_EQ(OpenClientSocket(), 0);
    int tcp_rx = AcceptWithin(server, kHangMs);
    EXPECT_GE(tcp_rx, 0);
    ::alarm(0);
    ::close(tcp_rx);
    ::close(tcp_filler);
    ::close(server);
}

TEST_F(StreamTest, CloseWithNothingOpenOnlyResetsTheStatistics) {
    g_maxpacketsize = 7;
    g_maxGOPsize = 9;
    CloseClientSocket();
    EXPECT_EQ(g_maxpacketsize.load(), 0);
    EXPECT_EQ(g_maxGOPsize.load(), 0);
    EXPECT_EQ(g_svsock.load(), -1);
    EXPECT_EQ(g_clsock.load(), -1);
}

}  // namespace
