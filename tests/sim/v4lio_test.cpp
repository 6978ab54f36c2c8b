// The daemon's V4L2 capture on the simulated cameras: frames, texts and return codes.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <cstring>
#include <memory>
#include <regex>

#include "approot.h"
#include "vthr.h"
#include "sim/camera.h"
#include "sim/physmem.h"
#include "sim/state.h"
#include "sim/testpicture.h"
#include "sim_fixture.h"
#include "v4lio.h"

using vexa::sim::camera_record;
using vexa::sim::CameraRecord;
using vexa::sim::FrameStamp;
using vexa::sim::PhysArena;

namespace {

// Drives V4LCapture against simulated cameras and compares its return codes, printed text and
// picture bytes, and the camera's own record, with fixed expectations. A capture goes through
// open_device, init_device and start_stream, then repeats wait_poll, get_que, get_buffer and
// put_que, and ends with stop_stream, uninit_device and close_device. The fixture owns the
// captures and shuts them down in TearDown, so a test that stops halfway still gives its camera
// back. Simulator settings are read when a device is opened, so a test sets them before that. The
// camera records and the memory arena live outside the captures and can be read after a device is
// closed.
double since_ms(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

class Capture : public simtest::SimTest {
protected:
    // A test may have closed a capture already, or never got it fully open, so the return codes
    // are ignored here. The arena's violations are counted after the captures are gone, so that a
    // bad access during the shutdown counts too.
    void TearDown() override {
        for (auto& c : cams_) {
            c->stop_stream();
            c->uninit_device();
            c->close_device();
        }
        cams_.clear();
        EXPECT_EQ(PhysArena::board().violations(), 0u);
        simtest::SimTest::TearDown();
    }
    // The captures sit behind unique_ptr, so a reference handed out stays good when a later call
    // makes the vector grow.
    V4LCapture& cam() {
        cams_.push_back(std::make_unique<V4LCapture>());
        return *cams_.back();
    }
    std::vector<std::unique_ptr<V4LCapture>> cams_;
};

// Both cameras at once, at two rows of the table: paced frames of the right camera with
// increasing numbers, and the physical addresses show the bytes of the mapping.
class CaptureAt : public Capture, public ::testing::WithParamInterface<int> {};

TEST_P(CaptureAt, BothCamerasDeliverTheirOwnPacedFrames) {
    const int idx = GetParam();
    const uint32_t w = g_resolution[idx].width, h = g_resolution[idx].height;
    const int fps = 30, frames = 12;
    // The old log is removed first, so the log lines checked further down can only come from this
    // run.
    ASSERT_TRUE(vexa::make_parent_dirs("/data/misc/vexa.log"));
    ::unlink(vexa::appliance_path("/data/misc/vexa.log").c_str());
    V4LCapture* cams[2] = {&cam(), &cam()};
    for (int n = 0; n < 2; ++n) {
        std::string path = "/dev/video" + std::to_string(n);
        // An ASSERT inside the lambda leaves the lambda, not the test, so the checks below still
        // run on what was printed up to then.
        std::string out = simtest::printed([&] {
            ASSERT_EQ(cams[n]->open_device(path.c_str()), 0);
            ASSERT_EQ(cams[n]->init_device(n, idx, V4L2_PIX_FMT_NV12), 0);
        });
        EXPECT_NE(out.find("VIDEO_QUERYCAP name:Simulated camera " + std::to_string(n) +
                           " bus:platform:sim-camera." + std::to_string(n) + " cap:"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("==> V4L2_CAP_VIDEO_CAPTURE, V4L2_CAP_STREAMING\n"), std::string::npos);
        EXPECT_NE(out.find("VIDIOC_S_INPUT => ret:0, m_cap_id:" + std::to_string(n) + "\n"),
                  std::string::npos);
        char fmt[128];
        // Type 1 is V4L2_BUF_TYPE_VIDEO_CAPTURE and field 1 is V4L2_FIELD_NONE. 3231564e is the
        // NV12 code in hex: the letters N, V, 1, 2 are 4e, 56, 31, 32, with the first in the
        // lowest byte.
        std::snprintf(fmt, sizeof fmt,
                      "VIDIOC_S_FMT => type:1, w:%u, h:%u, pf:3231564e, field:1, img_size:%u\n", w,
                      h, nv12_picture_size(w, h));
        EXPECT_NE(out.find(fmt), std::string::npos) << out;
        // Index 3 is the last of the four buffers, so this line shows that the mapping reached the
        // end. Lengths and addresses are matched by shape only.
        EXPECT_TRUE(std::regex_search(
            out,
            std::regex(
                "Init_mmap idx:3 len:[0-9a-f]+ addr:0x[0-9a-f]+ \\(0x[0-9a-f]+,0x[0-9a-f]+\\)\n")))
            << out;
        EXPECT_EQ(cams[n]->set_fps(fps), 0);
        ASSERT_EQ(cams[n]->start_stream(), 0);
    }
    PhysArena& arena = PhysArena::board();
    const auto start = std::chrono::steady_clock::now();
    uint32_t last[2] = {0, 0};
    int got[2] = {0, 0};
    while ((got[0] < frames || got[1] < frames) && since_ms(start) < 60000) {  // hang guard
        for (int n = 0; n < 2; ++n) {
            // A camera that has its 12 frames is left alone, and one with nothing ready is passed
            // over so that the other is still served.
            if (got[n] >= frames || cams[n]->wait_poll(0) != 0) continue;
            int i = cams[n]->get_que();
            if (i == V4L_ERR_NOBUF) continue;
            ASSERT_GE(i, 0);
            v4lcap_buffer* b = cams[n]->get_buffer(i);
            ASSERT_NE(b, nullptr);
            FrameStamp st;
            const auto* y = static_cast<const uint8_t*>(b->start);
            ASSERT_TRUE(vexa::sim::read_stamp(y, w, h, 1, &st));
            EXPECT_EQ(st.camera, n);
            // The first frame has nothing to be compared with. Later numbers must grow but may
            // skip, so a frame missed by a slow run does no harm.
            if (got[n] > 0) {
                EXPECT_GT(st.frame, last[n]);
            }
            last[n] = st.frame;
            EXPECT_EQ(b->offset, b->phys_y);
            EXPECT_EQ(b->phys_cbcr, b->phys_y + nv12_cbcr_offset(w, h));
            // NV12 has half as many CbCr bytes as Y bytes: at 640x480 that is 307200 of Y and
            // 153600 of CbCr. Both planes are looked up by physical address and must match the
            // mapped bytes.
            const uint8_t* py = arena.translate(b->phys_y, w * h, "test Y");
            const uint8_t* pc = arena.translate(b->phys_cbcr, w * h / 2, "test CbCr");
            ASSERT_TRUE(py && pc);
            EXPECT_EQ(std::memcmp(py, y, w * h), 0);
            EXPECT_EQ(std::memcmp(pc, y + nv12_cbcr_offset(w, h), w * h / 2), 0);
            EXPECT_EQ(pc[0], vexa::sim::kTestCb[n]);
            // The buffer goes back only after the comparisons, because the camera may fill it
            // again from then on. Four buffers have to serve 12 frames, so without this step the
            // stream would run dry.
            ASSERT_EQ(cams[n]->put_que(i), 0);
            ++got[n];
        }
        usleep(2000);
    }
    // The set-up lines went to the daemon log as well.
    std::ifstream log(vexa::appliance_path("/data/misc/vexa.log"));
    std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    // The log ends its lines with CR LF where the console has a bare LF.
    EXPECT_NE(logged.find(" VIDIOC_S_INPUT => ret:0, m_cap_id:1\r\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find(" ==> V4L2_CAP_VIDEO_CAPTURE, V4L2_CAP_STREAMING\r\n"),
              std::string::npos);
    EXPECT_EQ(logged.find("Init_mmap"), std::string::npos);  // console only
    EXPECT_EQ(got[0], frames);
    EXPECT_EQ(got[1], frames);
    // Twelve frames have eleven gaps: 11 * 1000 / 30 is about 367 ms, and 90 percent of that, 330
    // ms, is the least time accepted.
    EXPECT_GE(since_ms(start), (frames - 1) * 1000.0 / fps * 0.9);  // paced, not faster
    EXPECT_EQ(camera_record(0).fps, uint32_t(fps));
    CameraRecord r = camera_record(1);
    EXPECT_EQ(r.input, 1);
    EXPECT_EQ(r.reqbufs_reserved0, 1u);  // the board's first reserved word...
    EXPECT_EQ(r.reqbufs_flags, 0u);      // ...not the host header's flags byte
    // The shutdown is done by hand here to check its return codes. TearDown makes the same calls
    // again on the closed devices.
    for (V4LCapture* c : cams) {
        EXPECT_EQ(c->stop_stream(), 0);
        EXPECT_EQ(c->uninit_device(), 0);
        EXPECT_EQ(c->close_device(), 0);
        EXPECT_EQ(c->GetDevHandle(), -1);
    }
    EXPECT_TRUE(arena.allocations().empty());
}

// The test names carry the picture size, so row 4 shows up as 640x480.
INSTANTIATE_TEST_SUITE_P(Rows, CaptureAt, ::testing::Values(1, 4), [](const auto& info) {
    const qxResolution& r = g_resolution[info.param];
    return std::to_string(r.width) + "x" + std::to_string(r.height);
});

// What each failure prints and returns.
struct FailureCase {
    const char* name;
    // Pairs of name and value, handed to set before the device is opened.
    std::vector<std::pair<const char*, const char*>> settings;
    int resolution;
    // init_device is not run after a failed open, so a row with open_rc -1 has init_rc 0.
    int open_rc, init_rc;
    // An empty string means that the output is not searched.
    const char* text;
    // Text that must be missing from the output; null skips the check.
    const char* not_text = nullptr;
};

// GoogleTest finds this overload by the argument's type; without it a failure would show the row
// as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class Failure : public Capture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failure, PrintsItsTextAndFails) {
    const FailureCase& c = GetParam();
    for (auto& s : c.settings) set(s.first, s.second);
    V4LCapture& v = cam();
    int open_rc = 0, init_rc = 0;
    std::string out = simtest::printed([&] {
        open_rc = v.open_device("/dev/video0");
        if (open_rc == 0) init_rc = v.init_device(0, c.resolution, V4L2_PIX_FMT_NV12);
    });
    EXPECT_EQ(open_rc, c.open_rc);
    EXPECT_EQ(init_rc, c.init_rc);
    if (*c.text) {
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
    }
    if (c.not_text) {
        EXPECT_EQ(out.find(c.not_text), std::string::npos) << out;
    }
    // Both calls must return 0 however far the set-up got, even after a failed open, so a caller
    // can clean up the same way each time.
    EXPECT_EQ(v.uninit_device(), 0);
    EXPECT_EQ(v.close_device(), 0);
    // Whatever failed, nothing stays mapped and the camera's memory is back in the arena.
    EXPECT_EQ(camera_record(0).mapped, 0);
    EXPECT_TRUE(PhysArena::board().allocations().empty());
}

// In the capability rows 0x1 is video capture and 0x04000000 is streaming, so each row lacks one
// of the two. NoStreaming is recognised by its capability word and by the missing ==> line. The
// last row expects success after several EINTR failures, so the repeats have to happen inside
// V4LCapture.
const FailureCase kFailures[] = {
    {"RegularFile", {{"VEXA_SIM_VIDEO0_NODE", "regular"}}, 1, -1, 0, "/dev/video0 is no device\n"},
    {"Absent",
     {{"VEXA_SIM_VIDEO0_NODE", "absent"}},
     1,
     -1,
     0,
     "Cannot identify '/dev/video0': 2, No such file or directory\n"},
    {"OneBuffer",
     {{"VEXA_SIM_VIDEO0_MAX_BUFFERS", "1"}},
     1,
     0,
     -1,
     "Insufficient buffer memory on /dev/video0\n"},
    {"NotV4L2",
     {{"VEXA_SIM_VIDEO0_FAIL", "QUERYCAP:EINVAL"}},
     1,
     0,
     -1,
     "/dev/video0 is no V4L2 device\n"},
    {"QueryCapError", {{"VEXA_SIM_VIDEO0_FAIL", "QUERYCAP:EIO"}}, 1, 0, -1, "VIDIOC_QUERYCAP\n"},
    {"NoCapture",
     {{"VEXA_SIM_VIDEO0_CAPS", "0x04000000"}},
     1,
     0,
     -1,
     "/dev/video0 is no video capture device\n"},
    {"NoStreaming", {{"VEXA_SIM_VIDEO0_CAPS", "0x1"}}, 1, 0, -1, "cap:80000001\n", "==>"},
    {"Input",
     {{"VEXA_SIM_VIDEO0_FAIL", "S_INPUT:EINVAL"}},
     1,
     0,
     -1,
     "VIDIOC_S_INPUT => ret:-1, m_cap_id:0\n"},
    {"NoMmap",
     {{"VEXA_SIM_VIDEO0_FAIL", "REQBUFS:EINVAL"}},
     1,
     0,
     -1,
     "/dev/video0 does not support memory mapping\n"},
    {"ReqbufsError", {{"VEXA_SIM_VIDEO0_FAIL", "REQBUFS:ENOMEM"}}, 1, 0, -1, "VIDIOC_REQBUFS\n"},
    {"QueryBuf", {{"VEXA_SIM_VIDEO0_FAIL", "QUERYBUF@2"}}, 1, 0, -1, "VIDIOC_QUERYBUF\n"},
    {"Mmap", {{"VEXA_SIM_VIDEO0_FAIL", "MMAP@1:ENOMEM"}}, 1, 0, -1, "mmap\n"},
    {"PaddrY", {{"VEXA_SIM_VIDEO0_FAIL", "PADDR_Y@0"}}, 1, 0, -1, "VIDIOC_S_CTRL PADDR_Y-ERROR\n"},
    {"PaddrCb",
     {{"VEXA_SIM_VIDEO0_FAIL", "PADDR_CB@2"}},
     1,
     0,
     -1,
     "VIDIOC_S_CTRL PADDR_CB-ERROR\n"},
    // The format is refused, the set-up goes on, and buffers of the old size are refused.
    {"FormatRefused",
     {{"VEXA_SIM_VIDEO0_FAIL", "S_FMT:EINVAL"}},
     1,
     0,
     -1,
     "ERROR VIDIOC_S_FMT-CAPTURE:22\nInit_mmap idx:0 len:75800 is shorter than the picture "
     "(160800)\n"},
    {"BadRow", {}, 6, 0, -1, "Bad resolution index 6\n"},
    {"InterruptedRequestsRepeat",
     {{"VEXA_SIM_VIDEO0_FAIL", "QUERYCAP:EINTR*3,S_FMT:EINTR*2"}},
     1,
     0,
     0,
     ""},
};

INSTANTIATE_TEST_SUITE_P(Texts, Failure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

class Streaming : public Capture {
protected:
    // Settings must be in place before this call, since it opens the device. The set-up text is
    // swallowed, so a later capture of the output holds just what the test itself causes. Row 4
    // gives 640x480 pictures.
    V4LCapture& started(const char* path = "/dev/video0", int input = 0) {
        V4LCapture& v = cam();
        std::string out = simtest::printed([&] {
            EXPECT_EQ(v.open_device(path), 0);
            EXPECT_EQ(v.init_device(input, 4, V4L2_PIX_FMT_NV12), 0);
            EXPECT_EQ(v.start_stream(), 0);
        });
        return v;
    }
};

TEST_F(Streaming, NoFrameYetIsMinusFourWithoutText) {
    set("VEXA_SIM_VIDEO0_STALL", "1");
    V4LCapture& v = started();
    int rc = 0;
    EXPECT_EQ(simtest::printed([&] { rc = v.get_que(); }), "");
    EXPECT_EQ(rc, -4);
}

TEST_F(Streaming, SilentDeviceTimesOutAfterTheWait) {
    set("VEXA_SIM_VIDEO0_STALL", "1");
    V4LCapture& v = started();
    const auto start = std::chrono::steady_clock::now();
    int rc = 0;
    std::string out = simtest::printed([&] { rc = v.wait_poll(2); });
    EXPECT_EQ(rc, -3);
    // The argument of wait_poll is in seconds; 50 ms of the 2000 are allowed for clock and timer
    // rounding.
    EXPECT_GE(since_ms(start), 1950);
    EXPECT_EQ(out, "ERR(/dev/video0):No data in 10 secs..\n");
    out = simtest::printed([&] { rc = v.wait_event(100); });
    EXPECT_EQ(rc, -1);
    // Searching backwards from position 0 is a starts-with test; the rest of the line is left
    // open.
    EXPECT_EQ(out.rfind("select timeout : ", 0), 0u) << out;
}

TEST_F(Streaming, ParameterRequestsTakeAgainAsSuccess) {
    V4LCapture& v = started();
    struct Case {
        const char* fail;
        int rc;
        const char* text;
    } cases[] = {{"S_PARM:EAGAIN", 0, ""}, {"S_PARM:EIO", -1, "VIDIOC_S_PARM\n"}, {"", 0, ""}};
    for (const Case& c : cases) {
        // Settings are read at open: reopen the device for each case.
        set("VEXA_SIM_VIDEO0_FAIL", c.fail);
        v.stop_stream();
        v.uninit_device();
        v.close_device();
        // The stream is not started again: the three parameter requests below are made on a device
        // that is set up but idle.
        std::string quiet = simtest::printed([&] {
            ASSERT_EQ(v.open_device("/dev/video0"), 0);
            ASSERT_EQ(v.init_device(0, 4, V4L2_PIX_FMT_NV12), 0);
        });
        int rcs[3];
        std::string out = simtest::printed([&] {
            rcs[0] = v.set_fps(15);
            rcs[1] = v.set_tilt(1, 3, 4, 0, 0, 0);
            rcs[2] = v.set_testsave();
        });
        for (int rc : rcs) EXPECT_EQ(rc, c.rc) << c.fail;
        std::string want;
        // Each of the three requests reports for itself, so with EIO the text is expected three
        // times in a row.
        for (int i = 0; i < 3; ++i) want += c.text;
        EXPECT_EQ(out, want) << c.fail;
    }
    // The last case injects no failure, so its requests are in the record whatever happened to the
    // earlier ones.
    CameraRecord r = camera_record(0);
    EXPECT_EQ(r.fps, 15u);
    EXPECT_EQ(r.tilt_mode, 99);
    EXPECT_EQ(r.tilt[0], 3u);
    EXPECT_EQ(r.tilt[1], 4u);
    EXPECT_EQ(r.testsave, 1);
}

TEST_F(Streaming, TiltModesSendTheirWords) {
    // The record outlives a device, so it is cleared of what earlier tests sent.
    vexa::sim::reset_camera_record(0);
    V4LCapture& v = started();
    EXPECT_EQ(v.set_tilt(2, 10, 20, 30, 40, 1), 0);
    CameraRecord r = camera_record(0);
    // The mode is translated on its way to the camera: 2 goes out as 97 with all four words and
    // the reverse flag, 0 as 98, and 1, in the test above, as 99.
    EXPECT_EQ(r.tilt_mode, 97);
    EXPECT_EQ(std::vector<uint32_t>(r.tilt, r.tilt + 4), (std::vector<uint32_t>{10, 20, 30, 40}));
    EXPECT_EQ(r.tilt_reverse, 1u);
    EXPECT_EQ(v.set_tilt(0, 7, 8, 9, 9, 1), 0);
    r = camera_record(0);
    EXPECT_EQ(r.tilt_mode, 98);
    // Mode 0 sends zeros in place of the 7, 8, 9, 9 and the reverse flag it was given.
    EXPECT_EQ(std::vector<uint32_t>(r.tilt, r.tilt + 4), (std::vector<uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ(r.tilt_reverse, 0u);
    EXPECT_EQ(v.set_tilt(5, 1, 1, 1, 1, 1), 0);
    EXPECT_EQ(camera_record(0).parm_modes.back(), 0u);  // only the type set
}

TEST_F(Streaming, ReopenWaitsOnTheNewDescriptor) {
    V4LCapture& v = started();
    // Waiting once before the close makes sure that the old descriptor has really been used for
    // polling, so a leftover of it would show after the reopen.
    ASSERT_EQ(v.wait_poll(2), 0);
    const int old = v.GetDevHandle();
    v.stop_stream();
    v.uninit_device();
    v.close_device();
    // Keep the old number taken, so the reopen gets another one.
    std::vector<int> holders;
    // open returns the lowest free number, so the holders climb until one lands on the old
    // descriptor. If 5 and 7 are free and the old one was 7, two opens are enough.
    while (holders.size() < 64 && (holders.empty() || holders.back() < old))
        holders.push_back(::open("/dev/null", O_RDONLY));
    ASSERT_EQ(holders.back(), old);
    std::string out = simtest::printed([&] {
        ASSERT_EQ(v.open_device("/dev/video0"), 0);
        ASSERT_EQ(v.init_device(0, 4, V4L2_PIX_FMT_NV12), 0);
        ASSERT_EQ(v.start_stream(), 0);
    });
    EXPECT_NE(v.GetDevHandle(), old);
    EXPECT_EQ(v.wait_poll(2), 0);
    EXPECT_GE(v.get_que(), 0);
    for (int fd : holders) ::close(fd);
}

TEST_F(Streaming, BufferIndexesOutsideTheTableNameNoBuffer) {
    V4LCapture& v = started();
    // Four buffers are mapped, so the valid indexes are 0 to 3, and both neighbours of that range
    // are tried.
    EXPECT_EQ(v.get_buffer(-1), nullptr);
    EXPECT_EQ(v.get_buffer(4), nullptr);
    EXPECT_NE(v.get_buffer(3), nullptr);
}

TEST_F(Streaming, EveryBufferIsReleasedEvenAfterOneRefuses) {
    set("VEXA_SIM_VIDEO0_FAIL", "MUNMAP@1");
    V4LCapture& v = started();
    EXPECT_EQ(camera_record(0).mapped, 4);
    // The refusal of one buffer makes the result -1 but must not end the loop: of four mappings
    // three are released and one stays.
    std::string out = simtest::printed([&] { EXPECT_EQ(v.uninit_device(), -1); });
    EXPECT_EQ(out, "munmap\n");
    EXPECT_EQ(camera_record(0).mapped, 1);  // only the one that refused
    EXPECT_EQ(v.get_buffer(0), nullptr);
}

TEST_F(Streaming, DescriptorZeroCountsAsOpen) {
    // Standard input is kept under another number while descriptor 0 is given up, and is put back
    // at the end.
    const int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    ::close(0);
    // Not captured: capturing would take descriptor 0 for its file. The simulator's state
    // writer opens its file after each change (a device's open and close among them): the
    // state is written first, so that the writer has nothing to write while the device
    // opens. Another thread (the sanitizer's own pipes) may still hold descriptor 0 for a
    // moment: the open is made again until it gets 0. (The simulator's control server waits
    // for connections without holding a descriptor number, or it would hold 0 throughout.)
    V4LCapture* opened = nullptr;
    // With a pause of 10 ms after each miss, the 1000 attempts last about 10 seconds at the least
    // before the test gives up.
    for (int attempt = 0; attempt < 1000 && !opened; ++attempt) {
        V4LCapture& c = cam();
        vexa::sim::flush_state();
        ASSERT_EQ(c.open_device("/dev/video0"), 0);
        if (c.GetDevHandle() == 0) {
            opened = &c;
        } else {
            ASSERT_EQ(c.close_device(), 0);
            usleep(10000);
        }
    }
    ASSERT_NE(opened, nullptr) << "descriptor 0 was never free";
    V4LCapture& v = *opened;
    ASSERT_EQ(v.init_device(0, 4, V4L2_PIX_FMT_NV12), 0);
    ASSERT_EQ(v.start_stream(), 0);
    EXPECT_EQ(v.wait_poll(2), 0);
    EXPECT_GE(v.get_que(), 0);
    EXPECT_EQ(v.stop_stream(), 0);
    EXPECT_EQ(v.uninit_device(), 0);
    EXPECT_EQ(v.close_device(), 0);
    // F_GETFD fails on a closed descriptor, so -1 proves that number 0 was really closed.
    EXPECT_EQ(::fcntl(0, F_GETFD), -1);  // closed, not left open as "not a descriptor"
    EXPECT_FALSE(camera_record(0).streaming);
    ::dup2(saved, 0);
    ::close(saved);
}

TEST_F(Streaming, TestCameraTakesTwoRgbBuffers) {
    V4LCapture& v = cam();
    std::string out = simtest::printed([&] {
        ASSERT_EQ(v.open_device("/dev/video1"), 0);
        ASSERT_EQ(v.init_device(0, 4, V4L2_PIX_FMT_RGB32), 0);
        ASSERT_EQ(v.start_stream(), 0);
    });
    // RGB32 asks for two buffers where the NV12 set-up maps four, so index 2 is already outside
    // the table.
    EXPECT_EQ(camera_record(1).reqbufs_asked, 2u);
    EXPECT_EQ(v.get_buffer(2), nullptr);
    ASSERT_EQ(v.wait_poll(2), 0);
    int i = v.get_que();
    ASSERT_GE(i, 0);
    FrameStamp st;
    // The 4 is the number of bytes per RGB32 pixel; the NV12 test passes 1 for its Y plane.
    ASSERT_TRUE(
        vexa::sim::read_stamp(static_cast<uint8_t*>(v.get_buffer(i)->start), 640, 480, 4, &st));
    EXPECT_EQ(st.camera, 1);
}

}  // namespace
