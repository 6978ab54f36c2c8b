// The camera thread on the simulated cameras: frames in order to the TV and the encoder,
// snapshots, camera messages, reopens, camera switches, stalls and vanishing nodes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "approot.h"
#include "cam.h"
#include "sim/camera.h"
#include "sim/physmem.h"
#include "sim/testpicture.h"

using vexa::sim::camera_record;
using vexa::sim::FrameStamp;

namespace {

using Clock = std::chrono::steady_clock;

// The protocol's pauses (3 s between attempts, 15 ms between empty dequeues) at a tenth;
// time-outs (a frame within 5 s) stay as they are.
const bool kShortPauses = (::setenv("VEXA_SLEEP_SCALE", "0.1", 1), true);
// How long a wait for what the thread does may last: a hang guard only, generous for a
// loaded machine and the sanitizers; waits end as soon as what they wait for is there.
constexpr double kHang = 60;
// The thread's own wait for a frame: an exit must not wait it out.
constexpr double kFrameWait = 5;

// ---- What the camera thread handed on, frame by frame ------------------------------------

struct Seen {
    int camera;
    uint32_t frame;
    const void* start;
};

struct Recorder {
    std::mutex mutex;
    std::vector<Seen> encoded;
    int misordered = 0;  // a hand-off out of order or with the wrong arguments
    bool flushed = false;
    v4lcap_buffer* shown = nullptr;
} g_rec;

FrameStamp StampOf(const void* y_plane) {
    FrameStamp st;
    for (int w : {640, 720, 1280, 1920})
        if (vexa::sim::read_stamp(static_cast<const uint8_t*>(y_plane), w, 16, 1, &st)) break;
    return st;
}

int RecFrameFlush(int window, void* data, unsigned int length, int from_camera) {
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    if (window != 0 || data != nullptr || length != 0 || from_camera != 1 || g_rec.flushed)
        ++g_rec.misordered;
    g_rec.flushed = true;
    return -2;
}

int RecOverlayFlush(v4lcap_buffer* frame, int from_camera) {
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    if (!g_rec.flushed || from_camera != 1) ++g_rec.misordered;
    g_rec.shown = frame;
    return -2;
}

// Held by a test: the camera thread stops in the encoder step of its next frame.
std::mutex g_encode_gate;
std::atomic<bool> g_at_gate{false};

void RecEncodeMFC(v4lcap_buffer* frame) {
    g_at_gate = true;
    { std::lock_guard<std::mutex> gate(g_encode_gate); }
    g_at_gate = false;
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    if (frame != g_rec.shown) ++g_rec.misordered;
    FrameStamp st = StampOf(frame->start);
    g_rec.encoded.push_back({st.camera, st.frame, frame->start});
    g_rec.flushed = false;
    g_rec.shown = nullptr;
}

size_t Encoded() {
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    return g_rec.encoded.size();
}

std::vector<Seen> EncodedSince(size_t from) {
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    return std::vector<Seen>(g_rec.encoded.begin() + static_cast<long>(from), g_rec.encoded.end());
}

bool WaitFor(const std::function<bool()>& done, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// Frames encoded from now until `count` more came (or the hang guard ran out).
std::vector<Seen> NextFrames(size_t count, double seconds = kHang) {
    const size_t from = Encoded();
    WaitFor([&] { return Encoded() >= from + count; }, seconds);
    return EncodedSince(from);
}

// ---- The fixture ---------------------------------------------------------------------

class CamThread : public ::testing::Test {
protected:
    void SetUp() override {
        for (int n = 0; n < 2; ++n) {
            for (const char* what : {"NODE", "STALL", "FAIL", "MAX_BUFFERS"})
                ::unsetenv(("VEXA_SIM_VIDEO" + std::to_string(n) + "_" + what).c_str());
            vexa::sim::reset_camera_record(n);
        }
        for (CameraCommand c; PeekCameraCommand(&c);) CameraCommandDone();
        g_OnSIGNAL.Set(kRunState);
        L_OnCamIn.Set(0);
        g_CamSubSignal.Set(0);
        g_resolution_idx = 4;  // 640x480
        g_cam_fps = 60;
        g_cam_idx = 0;
        g_cam_dual_open_mode = 0;
        g_cam_preset_flag = 0;
        g_cam_msg = 0;
        g_cam_tilt_on = g_cam_tilt_x = g_cam_tilt_y = g_cam_tilt_x0 = g_cam_tilt_y0 = 0;
        g_cam_tilt_rvs = 0;
        {
            std::lock_guard<std::mutex> lock(g_rec.mutex);
            g_rec.encoded.clear();
            g_rec.misordered = 0;
            g_rec.flushed = false;
            g_rec.shown = nullptr;
        }
        CamInOps ops = CamInDefaultOps();
        ops.FrameFlush = RecFrameFlush;
        ops.OverlayFlush = RecOverlayFlush;
        ops.EncodeMFC = RecEncodeMFC;
        SetCamInOps(ops);
        vexa::make_parent_dirs("/data/misc/vexa.log");
        // Standard output goes to a file the test reads while the thread prints.
        out_path_ = vexa::appliance_path("/cam_thread.out");
        std::fflush(stdout);
        saved_stdout_ = ::dup(STDOUT_FILENO);
        int fd = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }

    void TearDown() override {
        Stop();
        const std::string printed = Out();
        ::dup2(saved_stdout_, STDOUT_FILENO);
        ::close(saved_stdout_);
        // The failure messages went to the file too.
        if (HasFailure()) std::fprintf(stderr, "%s", printed.c_str());
        SetCamInOps(CamInDefaultOps());
        for (int n = 0; n < 2; ++n) {
            vexa::sim::CameraRecord r = camera_record(n);
            EXPECT_EQ(r.mapped, 0) << "camera " << n << " buffers left mapped";
            EXPECT_FALSE(r.streaming) << "camera " << n << " left streaming";
        }
        EXPECT_EQ(vexa::sim::PhysArena::board().violations(), 0u);
        EXPECT_EQ(L_OnCamIn.Get(), 0);
        std::lock_guard<std::mutex> lock(g_rec.mutex);
        EXPECT_EQ(g_rec.misordered, 0);
    }

    void Start() {
        thread_ = std::thread([this] { rc_ = DoCamInProcess(); });
    }
    bool Streaming(double seconds = kHang) {
        return WaitFor([] { return L_OnCamIn.Get() == 1; }, seconds);
    }
    // Asks the thread to end as ThreadMain does; returns the seconds it took.
    double Stop() {
        double took = 0;
        if (thread_.joinable()) {
            const auto t = Clock::now();
            RequestExit();
            thread_.join();
            took = std::chrono::duration<double>(Clock::now() - t).count();
        }
        out_ = Out();
        return took;
    }
    // Everything printed so far.
    std::string Out() const {
        std::fflush(stdout);
        std::ifstream f(out_path_);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    bool WaitPrinted(const std::string& text, double seconds) const {
        return WaitFor([&] { return Out().find(text) != std::string::npos; }, seconds);
    }
    // What the TV thread does after a resolution or camera command; returns once the
    // thread streams again (it leaves streaming before it takes the request).
    void Reopen() {
        ASSERT_TRUE(PostCameraCommand(ReopenCommand()));
        ASSERT_TRUE(
            WaitFor([] { return g_OnSIGNAL.Get() == kRunState && L_OnCamIn.Get() == 1; }, kHang));
    }
    // What the control server does for CAM=N between the two open cameras of dual mode.
    void Select(int camera) {
        g_cam_idx = camera;
        ASSERT_TRUE(PostCameraCommand(SelectCameraCommand()));
        ASSERT_TRUE(WaitFor([] { return g_OnSIGNAL.Get() == kRunState; }, kHang));
    }
    // What the TV thread does after a frame-rate (1) or tilt (2) command.
    void Message(int msg) {
        ASSERT_TRUE(PostCameraCommand(msg == kCamFrameRate ? FrameRateCommand() : TiltCommand()));
        ASSERT_TRUE(WaitFor([] { return g_OnSIGNAL.Get() == kRunState; }, kHang));
        EXPECT_EQ(g_cam_msg.load(), msg);
    }
    bool Printed(const std::string& text) const { return out_.find(text) != std::string::npos; }

    std::thread thread_;
    int rc_ = 99;
    std::string out_path_;
    int saved_stdout_ = -1;
    std::string out_;  // what was printed, once the thread ended
};

// Every frame goes, in this order, to the TV window refresh, the video layer and the
// encoder, once, in capture order; the exit within a frame releases every buffer.
TEST_F(CamThread, FramesFlowInOrderAndExitReleasesEverything) {
    Start();
    ASSERT_TRUE(Streaming());
    std::vector<Seen> seen = NextFrames(30);
    ASSERT_GE(seen.size(), 30u);
    std::set<const void*> buffers;
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].camera, 0);
        if (i > 0) {
            EXPECT_GT(seen[i].frame, seen[i - 1].frame) << "frame " << i;
        }
        buffers.insert(seen[i].start);
    }
    EXPECT_EQ(buffers.size(), 4u);  // all four buffers cycle
    vexa::sim::CameraRecord r = camera_record(0);
    EXPECT_EQ(r.opens, 1);
    EXPECT_EQ(r.input, 0);
    EXPECT_EQ(r.width, 640u);
    EXPECT_EQ(r.fps, 60u);
    EXPECT_EQ(camera_record(1).opens, 0);
    EXPECT_LT(Stop(), kFrameWait);
    EXPECT_EQ(rc_, 0);
    EXPECT_TRUE(Printed("===> Run IN Camera... \n")) << out_;
    EXPECT_TRUE(Printed("Cam(/dev/video0) Open is successed\n")) << out_;
    EXPECT_TRUE(Printed("Run Time:")) << out_;
}

// The request and its connection are one record: a taken request is answered on its own
// connection even when a new one was posted meanwhile, which waits for the next frame.
TEST(SnapshotRequest, HasOneOwnerAtATime) {
    int a[2], b[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    ASSERT_TRUE(PostSnapshotRequest("/a.bmp", a[1]));
    EXPECT_EQ(g_OnBMP.Get(), 1);
    SnapshotRequest taken;
    ASSERT_TRUE(TakeSnapshotRequest(&taken));
    EXPECT_STREQ(taken.BMPFile, "/a.bmp");
    EXPECT_EQ(g_OnBMP.Get(), 0);
    ASSERT_TRUE(PostSnapshotRequest("/b.bmp", b[1]));  // the taken one is not given up
    AnswerSnapshotRequest(&taken, 0);
    char buf[32];
    EXPECT_EQ(std::string(buf, ::recv(a[0], buf, sizeof buf, 0)), std::string("Save BMP OK\n", 13));
    EXPECT_EQ(::recv(a[0], buf, sizeof buf, 0), 0);
    EXPECT_EQ(::recv(b[0], buf, sizeof buf, MSG_DONTWAIT), -1);  // b still waits
    GiveUpSnapshotRequest();
    EXPECT_EQ(std::string(buf, ::recv(b[0], buf, sizeof buf, 0)),
              std::string("Save BMP Fail\n", 15));
    EXPECT_EQ(g_OnBMP.Get(), 0);
    EXPECT_FALSE(TakeSnapshotRequest(&taken));
    // An empty path is never taken by a frame; it waits until given up.
    int c[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, c), 0);
    ASSERT_TRUE(PostSnapshotRequest("", c[1]));
    EXPECT_FALSE(TakeSnapshotRequest(&taken));
    GiveUpSnapshotRequest();
    EXPECT_GT(::recv(c[0], buf, sizeof buf, 0), 0);
    EXPECT_FALSE(PostSnapshotRequest(std::string(256, 'p').c_str(), c[0]));
    for (int fd : {a[0], b[0], c[0]}) ::close(fd);
}

// Sends a snapshot request; returns the answer (with its NUL) once the connection closes.
std::string Snapshot(const std::string& path) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return "socketpair";
    timeval tv{static_cast<time_t>(kHang), 0};
    ::setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!PostSnapshotRequest(path.c_str(), pair[1])) ::close(pair[1]);
    std::string answer;
    char buf[64];
    for (ssize_t n; (n = ::recv(pair[0], buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
    ::close(pair[0]);
    return answer;
}

// Width, height and the stamp of a 32-bit top-down BMP snapshot.
struct BmpSnap {
    int32_t width = 0, height = 0;
    FrameStamp stamp;
};
BmpSnap ReadSnapshot(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    BmpSnap s;
    if (data.size() < 54) return s;
    std::memcpy(&s.width, &data[18], 4);
    std::memcpy(&s.height, &data[22], 4);
    if (s.width <= 0 || data.size() < 54 + size_t(s.width) * 16 * 4) return s;
    std::vector<uint8_t> luma(size_t(s.width) * 16);
    for (size_t i = 0; i < luma.size(); ++i) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&data[54 + i * 4]);  // B, G, R
        luma[i] = static_cast<uint8_t>((25 * p[0] + 129 * p[1] + 66 * p[2] + 128) / 256 + 16);
    }
    vexa::sim::read_stamp(luma.data(), s.width, 16, 1, &s.stamp);
    return s;
}

// bmp=: the next frame at the capture's own size, answered OK; an unwritable path Fail.
// A resolution already changed by the command but not yet reopened must not make the
// snapshot read past the frame.
TEST_F(CamThread, SnapshotOfTheNextFrameAtTheCaptureSize) {
    Start();
    ASSERT_TRUE(Streaming());
    const std::string dir = vexa::appliance_path("/snap");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    EXPECT_EQ(Snapshot(dir + "/a.bmp"), std::string("Save BMP OK\n", 13));
    BmpSnap a = ReadSnapshot(dir + "/a.bmp");
    EXPECT_EQ(a.width, 640);
    EXPECT_EQ(a.height, -480);
    EXPECT_EQ(a.stamp.camera, 0);
    g_resolution_idx = 0;  // the control server's res=0, before the TV thread asks a reopen
    EXPECT_EQ(Snapshot(dir + "/b.bmp"), std::string("Save BMP OK\n", 13));
    BmpSnap b = ReadSnapshot(dir + "/b.bmp");
    EXPECT_EQ(b.width, 640);
    EXPECT_EQ(b.height, -480);
    EXPECT_GT(b.stamp.frame, a.stamp.frame);
    EXPECT_EQ(Snapshot(dir + "/missing/c.bmp"), std::string("Save BMP Fail\n", 15));
    Stop();
    EXPECT_TRUE(Printed(" Save NV12 to BMP File is :" + dir + "/a.bmp\n")) << out_;
}

// Frame-rate and tilt messages reach g_CamIn's S_PARM without a reopen and are cleared.
TEST_F(CamThread, CameraMessagesReachTheDriver) {
    Start();
    ASSERT_TRUE(Streaming());
    struct Case {
        const char* what;
        std::function<void()> set;
        int msg;
        uint32_t mode;
        std::vector<uint32_t> tilt;
        uint32_t reverse;
    };
    const Case cases[] = {
        {"fps 30", [] { g_cam_fps = 30; }, 1, 30, {}, 0},
        {"tilt",
         [] {
             g_cam_tilt_x = 100;
             g_cam_tilt_y = 50;
             g_cam_tilt_on = 1;
         },
         2,
         99,
         {100, 50, 0, 0},
         0},
        {"tilt2",
         [] {
             g_cam_tilt_x = 7;
             g_cam_tilt_y = 8;
             g_cam_tilt_x0 = 320;
             g_cam_tilt_y0 = 240;
             g_cam_tilt_rvs = 1;
             g_cam_tilt_on = 2;
         },
         2,
         97,
         {7, 8, 320, 240},
         1},
        {"tilt off",
         [] { g_cam_tilt_on = g_cam_tilt_x = g_cam_tilt_y = 0; },
         2,
         98,
         {0, 0, 0, 0},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_CamSubSignal.Set(0);
        c.set();
        Message(c.msg);
        EXPECT_EQ(g_CamSubSignal.Get(), 3);
        vexa::sim::CameraRecord r = camera_record(0);
        ASSERT_FALSE(r.parm_modes.empty());
        EXPECT_EQ(r.parm_modes.back(), c.mode);
        if (!c.tilt.empty()) {
            EXPECT_EQ(std::vector<uint32_t>(r.tilt, r.tilt + 4), c.tilt);
            EXPECT_EQ(r.tilt_reverse, c.reverse);
        }
        EXPECT_GE(NextFrames(3).size(), 3u);
    }
    EXPECT_EQ(camera_record(0).fps, 30u);
    EXPECT_EQ(camera_record(0).opens, 1);
}

// Every frame-rate, tilt and reopen command reaches the driver once, in the order given:
// sent back to back as fast as the TV thread passes them on, and while the camera thread
// is held up inside a frame (a reopen among them, and what came after it on the new device).
TEST_F(CamThread, EveryCameraCommandIsCarriedOutInTheOrderGiven) {
    Start();
    ASSERT_TRUE(Streaming());
    auto fps = [](int value) {
        g_cam_fps = value;
        return FrameRateCommand();
    };
    auto tilt = [](int on, int x, int y) {
        g_cam_tilt_on = on;
        g_cam_tilt_x = x;
        g_cam_tilt_y = y;
        return TiltCommand();
    };
    std::vector<uint32_t> want = camera_record(0).parm_modes;  // the open's frame rate
    ASSERT_EQ(want, std::vector<uint32_t>{60});
    for (int i = 0; i < 150; ++i) {
        const CameraCommand c = i % 3 == 2 ? tilt(1, i, 2 * i) : fps(i % 3 ? 15 : 30);
        ASSERT_TRUE(WaitFor(CameraCommandRoom, kHang));
        ASSERT_TRUE(PostCameraCommand(c));
        want.push_back(c.kind == kCamTilt ? 99 : static_cast<uint32_t>(c.fps));
    }
    ASSERT_TRUE(WaitFor([] { return g_OnSIGNAL.Get() == kRunState; }, kHang));
    const vexa::sim::CameraRecord r = camera_record(0);
    EXPECT_EQ(r.parm_modes, want);
    EXPECT_EQ(std::vector<uint32_t>(r.tilt, r.tilt + 4), (std::vector<uint32_t>{149, 298, 0, 0}));

    {
        std::unique_lock<std::mutex> gate(g_encode_gate);
        ASSERT_TRUE(WaitFor([] { return g_at_gate.load(); }, kHang));
        PostCameraCommand(fps(30));
        PostCameraCommand(tilt(1, 100, 50));
        g_resolution_idx = 3;  // 720x480
        PostCameraCommand(ReopenCommand());
        PostCameraCommand(fps(20));
        PostCameraCommand(tilt(0, 0, 0));
        EXPECT_EQ(g_OnSIGNAL.Get(), kCamMsgState);  // a message is first, the reopen waits
        EXPECT_TRUE(CameraReopenPending());
    }
    ASSERT_TRUE(
        WaitFor([] { return g_OnSIGNAL.Get() == kRunState && L_OnCamIn.Get() == 1; }, kHang));
    EXPECT_FALSE(CameraReopenPending());
    // 30 and the tilt on the old device; the reopen sets the frame rate in force (20); then
    // the frame rate and the tilt off on the new one.
    for (uint32_t mode : {30u, 99u, 20u, 20u, 98u}) want.push_back(mode);
    EXPECT_EQ(camera_record(0).parm_modes, want);
    EXPECT_EQ(camera_record(0).opens, 2);
    EXPECT_EQ(camera_record(0).width, 720u);
    EXPECT_GE(NextFrames(3).size(), 3u);
}

// While tilt is on one buffer stays out of the driver's queue; in dual mode it goes back to
// the device it came from, even when the next frames come from the other device.
TEST_F(CamThread, HeldTiltBufferGoesBackToItsDevice) {
    g_cam_dual_open_mode = 1;
    g_cam_idx = 1;
    Start();
    ASSERT_TRUE(Streaming());
    g_cam_tilt_on = 1;
    g_cam_tilt_x = 10;
    Message(2);
    std::set<const void*> held_on;
    for (const Seen& s : NextFrames(12)) held_on.insert(s.start);
    EXPECT_EQ(held_on.size(), 4u);  // the held buffer comes round again, one frame later
    Select(0);                      // CAM=0 in dual mode: the next frame comes from camera 0
    ASSERT_GE(NextFrames(3).size(), 3u);
    g_cam_tilt_on = 0;
    Message(2);
    Select(1);
    std::set<const void*> cam1;
    for (const Seen& s : NextFrames(16))
        if (s.camera == 1) cam1.insert(s.start);
    EXPECT_EQ(cam1.size(), 4u) << "a buffer of camera 1 never came back";
    Stop();
    EXPECT_FALSE(Printed("VIDIOC_QBUF")) << out_;
}

// res in single mode: the capture closes and reopens at the new size and logs the preset
// progress; the TV thread's reconnect then sets the flag to done.
TEST_F(CamThread, ResolutionChangeReopensAtTheNewSize) {
    Start();
    ASSERT_TRUE(Streaming());
    g_cam_preset_flag = 1;
    g_resolution_idx = 3;  // 720x480
    Reopen();
    EXPECT_EQ(camera_record(0).width, 720u);
    EXPECT_EQ(camera_record(0).opens, 2);
    g_cam_preset_flag = 0;
    std::vector<Seen> after = NextFrames(4);
    ASSERT_GE(after.size(), 4u);
    EXPECT_EQ(after.back().camera, 0);
    Stop();
    const size_t begin = out_.find("=>> Preset : RES change begin\n");
    const size_t reopen = out_.find("[CAM-IN] Changed-go Preset !\n");
    const size_t done = out_.find("=>> Preset : Done\n");
    EXPECT_NE(begin, std::string::npos) << out_;
    EXPECT_LT(begin, reopen) << out_;
    EXPECT_NE(done, std::string::npos) << out_;
    EXPECT_LT(reopen, done) << out_;
}

// Every camera switch of the protocol, in sequence: each node is opened by one capture
// object at a time, and frames come from the camera selected.
TEST_F(CamThread, CameraSwitchesNeverOpenOneNodeTwice) {
    Start();
    ASSERT_TRUE(Streaming());
    struct Step {
        const char* command;
        int dual, idx;
        bool reopen;
        int camera;
        bool streaming[2];
    };
    const Step steps[] = {
        {"CAM-1", 0, 1, true, 1, {false, true}}, {"CAM=0", 1, 0, true, 0, {true, true}},
        {"CAM=1", 1, 1, false, 1, {true, true}}, {"CAM-1", 0, 1, true, 1, {false, true}},
        {"CAM=1", 1, 1, true, 1, {true, true}},  {"CAM-0", 0, 0, true, 0, {true, false}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.command);
        g_cam_dual_open_mode = s.dual;
        g_cam_preset_flag = 2;
        if (s.reopen) {
            g_cam_idx = s.idx;
            Reopen();
        } else {
            Select(s.idx);
        }
        std::vector<Seen> seen = NextFrames(6);
        ASSERT_GE(seen.size(), 6u);
        EXPECT_EQ(seen.back().camera, s.camera);
        for (int n = 0; n < 2; ++n) EXPECT_EQ(camera_record(n).streaming, s.streaming[n]);
        g_cam_preset_flag = 0;
    }
    Stop();
    EXPECT_EQ(rc_, 0);
    EXPECT_FALSE(Printed("VIDIOC_REQBUFS")) << out_;
    EXPECT_FALSE(Printed("Precheck Failed")) << out_;
}

// CAM=1 from single mode: the control server stores dual mode and camera 1 at once, and the
// TV thread queues the reopen only after it has taken the TV down. Until the reopen is
// carried out frames keep coming from the camera that is open, never waited for on the
// second device, which is not open yet; back-to-back changes queued before the camera
// thread comes round are carried out with the settings given last.
TEST_F(CamThread, CameraChangeFromSingleModeWaitsOnNoDeviceNotOpen) {
    Start();
    ASSERT_TRUE(Streaming());
    g_cam_dual_open_mode = 1;  // CAM=1, the reopen not yet queued
    g_cam_idx = 1;
    std::vector<Seen> before = NextFrames(8);
    ASSERT_GE(before.size(), 8u);
    for (const Seen& f : before) EXPECT_EQ(f.camera, 0);
    Reopen();
    std::vector<Seen> after = NextFrames(4);
    ASSERT_GE(after.size(), 4u);
    EXPECT_EQ(after.back().camera, 1);
    EXPECT_TRUE(camera_record(0).streaming && camera_record(1).streaming);

    // CAM-0, then CAM=1, both queued while the camera thread is inside a frame: one reopen,
    // into dual mode with camera 1.
    const int opens0 = camera_record(0).opens, opens1 = camera_record(1).opens;
    {
        std::unique_lock<std::mutex> gate(g_encode_gate);
        ASSERT_TRUE(WaitFor([] { return g_at_gate.load(); }, kHang));
        g_cam_dual_open_mode = 0;
        g_cam_idx = 0;
        ASSERT_TRUE(PostCameraCommand(ReopenCommand()));
        g_cam_dual_open_mode = 1;
        g_cam_idx = 1;
        ASSERT_TRUE(PostCameraCommand(ReopenCommand()));
    }
    ASSERT_TRUE(
        WaitFor([] { return g_OnSIGNAL.Get() == kRunState && L_OnCamIn.Get() == 1; }, kHang));
    after = NextFrames(4);
    ASSERT_GE(after.size(), 4u);
    EXPECT_EQ(after.back().camera, 1);
    EXPECT_EQ(camera_record(0).opens, opens0);  // dual mode kept both devices open
    EXPECT_EQ(camera_record(1).opens, opens1);
    Stop();
    EXPECT_FALSE(Printed("No data in 10 secs")) << out_;
    EXPECT_FALSE(Printed("Wait Error")) << out_;
    EXPECT_FALSE(Printed("Precheck Failed")) << out_;
}

// Sixty empty dequeues in a row wait 15 ms each; the next one reopens the capture.
TEST_F(CamThread, RepeatedFailedDequeuesReopen) {
    ::setenv("VEXA_SIM_VIDEO0_FAIL", "DQBUF:EAGAIN*65", 1);  // the drain takes four
    Start();
    ASSERT_TRUE(WaitFor([] { return camera_record(0).opens == 2; }, kHang));
    ASSERT_TRUE(Streaming());
    ::unsetenv("VEXA_SIM_VIDEO0_FAIL");
    EXPECT_GE(NextFrames(3).size(), 3u);
    Stop();
    EXPECT_TRUE(Printed("[CAM-IN]Wait Error, Do Reopen !\n")) << out_;
}

// A camera that opens but sends nothing is retried with the attempt count; a snapshot
// asked meanwhile is answered, and the camera streams once frames come.
TEST_F(CamThread, SilentCameraIsRetriedUntilFramesCome) {
    ::setenv("VEXA_SIM_VIDEO0_STALL", "1", 1);
    Start();
    std::string answer;
    std::thread asker([&] { answer = Snapshot(vexa::appliance_path("/s.bmp")); });
    ASSERT_TRUE(WaitPrinted("Cam In Precheck Failed,(0) Do Waiting..!!\n", kHang));
    ::unsetenv("VEXA_SIM_VIDEO0_STALL");
    asker.join();
    EXPECT_EQ(answer, std::string("Save BMP Fail\n", 15));
    ASSERT_TRUE(Streaming());
    EXPECT_EQ(camera_record(0).opens, 2);
    Stop();
    EXPECT_TRUE(Printed("ERR(/dev/video0):No data in 10 secs..\n")) << out_;
}

// A node that is gone at the first start ends the thread; one that goes away after the
// camera streamed is waited for and streams again when it is back.
TEST_F(CamThread, VanishedNodeIsWaitedForAfterStreaming) {
    ::setenv("VEXA_SIM_VIDEO0_NODE", "absent", 1);
    EXPECT_EQ(DoCamInProcess(), -1);
    EXPECT_EQ(L_OnCamIn.Get(), 0);
    ::unsetenv("VEXA_SIM_VIDEO0_NODE");
    Start();
    ASSERT_TRUE(Streaming());
    ::setenv("VEXA_SIM_VIDEO0_NODE", "absent", 1);
    ASSERT_TRUE(PostCameraCommand(ReopenCommand()));
    ASSERT_TRUE(WaitPrinted("Cam In Precheck Failed,(0) Do Waiting..!!\n", kHang));
    EXPECT_EQ(L_OnCamIn.Get(), 0);
    ::unsetenv("VEXA_SIM_VIDEO0_NODE");
    ASSERT_TRUE(Streaming());
    EXPECT_GE(NextFrames(3).size(), 3u);
    Stop();
    EXPECT_TRUE(Printed("Cannot identify '/dev/video0': 2, No such file or directory\n")) << out_;
}

// An exit while the thread waits between attempts ends it without waiting the pause out.
TEST_F(CamThread, ExitDuringRetriesIsPrompt) {
    Start();
    ASSERT_TRUE(Streaming());
    ::setenv("VEXA_SIM_VIDEO0_NODE", "absent", 1);
    ASSERT_TRUE(PostCameraCommand(ReopenCommand()));
    ASSERT_TRUE(WaitPrinted("Cam In Precheck Failed,(0) Do Waiting..!!\n", kHang));
    EXPECT_LT(Stop(), kFrameWait);
    EXPECT_EQ(rc_, -1);
}

// The test camera loop runs on /dev/video1 in RGB4 with two buffers beside camera 0.
TEST_F(CamThread, TestCameraLoopRunsBesideCameraZero) {
    Start();
    int test_rc = 99;
    std::thread test([&] { test_rc = DoOCamTestProcess(); });
    ASSERT_TRUE(WaitFor([] { return camera_record(1).frames_filled > 3; }, kHang));
    vexa::sim::CameraRecord r = camera_record(1);
    EXPECT_EQ(r.pixelformat, static_cast<uint32_t>(V4L2_PIX_FMT_RGB32));
    EXPECT_EQ(r.reqbufs_asked, 2u);
    EXPECT_EQ(r.input, 0);
    Stop();
    test.join();
    EXPECT_EQ(test_rc, 0);
    EXPECT_TRUE(Printed("===> Run Test Camera... \n")) << out_;
}

// With factors 0 the software tilt is the identity: the frame's luma comes out unchanged.
TEST(SoftwareTilt, IdentityKeepsTheFrame) {
    g_resolution_idx = 4;
    g_cam_tilt_x0 = 320;
    g_cam_tilt_y0 = 240;
    std::vector<uint8_t> y(640 * 480), cbcr(640 * 240);
    vexa::sim::draw_test_nv12(y.data(), cbcr.data(), 640, 480, 1, 77);
    Do_Tilt(y.data(), cbcr.data());  // off: nothing
    EXPECT_EQ(TiltOutput(0), nullptr);
    ::testing::internal::CaptureStdout();
    Init_TiltPos(0, 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("====> Tilt Initialize(0,0)! \n===> Tilt ON len[327680,196608][", 0), 0u)
        << out;
    Do_Tilt(y.data(), cbcr.data());
    ASSERT_NE(TiltOutput(0), nullptr);
    EXPECT_EQ(std::memcmp(TiltOutput(0), y.data(), y.size()), 0);
    EXPECT_EQ(std::memcmp(TiltOutput(1), cbcr.data(), cbcr.size()), 0);
    g_cam_tilt_x0 = g_cam_tilt_y0 = 0;
}

}  // namespace
