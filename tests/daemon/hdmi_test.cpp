// The TV output (qxHdmi) against the simulated TV-out stack: connect and its failures, the
// window refresh with the LCD picture and still images, the video layer, the mixer modes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "drivers/camera.h"
#include "libddc.h"
#include "qxHdmi.h"
#include "sim/ddc.h"
#include "sim/physmem.h"
#include "sim/tv.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using vexa::sim::PhysArena;
using vexa::sim::tv_record;

// Connect's fixed pauses (the detector's 500 ms, the 500 ms before the LCD) take no time here.
const bool kFast = ::setenv("VEXA_SLEEP_SCALE", "0", 1) == 0;

// The trailing slash matters, because Edid appends the bare file name to this string.
const std::string kFixtures = std::string(VEXA_SOURCE_DIR) + "/tests/daemon/fixtures/edid/";

// Reads the whole file as raw bytes. A fixture that cannot be opened gives an empty vector, not an
// error, so a wrong name only shows up later in the test that uses it.
std::vector<uint8_t> Edid(const std::string& name) {
    std::ifstream in(kFixtures + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Physical address of composition buffer `n` of window 0, from the arena's owners.
uint32_t WindowBuffer(int n) {
    for (const auto& a : PhysArena::board().allocations())
        if (a.owner == "fb10 buf " + std::to_string(n)) return a.phys;
    // Zero stands for "not allocated". ExpectAllReleased relies on it to prove that buffer 0 is
    // gone.
    return 0;
}

// Finds the LCD frame buffer by its owner name, as WindowBuffer does, and gives 0 when no such
// block exists.
uint32_t LcdPhys() {
    for (const auto& a : PhysArena::board().allocations())
        if (a.owner == "fb0 LCD") return a.phys;
    return 0;
}

uint32_t Pixel(uint32_t phys, size_t index) {
    uint32_t v;
    // The requested length runs from the start of the buffer through the wanted pixel. Index
    // 921599 asks for 3686400 bytes, exactly one 1280x720 buffer of 4-byte pixels, so an index
    // past the end asks for more than the buffer holds.
    std::memcpy(&v, PhysArena::board().translate(phys, uint32_t(index + 1) * 4, "test") + index * 4,
                4);
    return v;
}

// Nothing of the stack is open or mapped, and no composition buffer is left allocated.
void ExpectAllReleased() {
    // One snapshot serves all the checks below, so they describe the same moment.
    vexa::sim::TvRecord r = tv_record();
    for (const auto* d : {&r.video16, &r.video20, &r.fb0, &r.fb10, &r.fb11, &r.g2d, &r.hpd}) {
        EXPECT_EQ(d->open_now, 0);
        EXPECT_EQ(d->mappings, 0);
    }
    EXPECT_EQ(r.buffers[0], 0);
    EXPECT_EQ(r.cleared_while_mapped, 0u);
    EXPECT_EQ(WindowBuffer(0), 0u);
}

// Sets the fault rule "DEVICE RULES" (a device of the stack, then its rules).
void SetFault(const std::string& spec) {
    // Splits at the first blank: "video16 VIDIOC_S_STD:EINVAL" becomes device "video16" and rule
    // "VIDIOC_S_STD:EINVAL". The ASSERT below only leaves this helper, so the calling test carries
    // on after a rejected rule, though it is marked as failed.
    const size_t blank = spec.find(' ');
    ASSERT_TRUE(vexa::sim::set_tv_faults(spec.substr(0, blank), spec.substr(blank + 1))) << spec;
}

// A still picture as LoadBMP hands it out: a g_still_bsize block of one ARGB colour.
unsigned char* StillOf(uint32_t argb) {
    // The block comes from malloc, so whoever replaces the picture must release it with free. The
    // fill writes four bytes at a time and therefore needs g_still_bsize to be a multiple of 4.
    auto* p = static_cast<unsigned char*>(std::malloc(g_still_bsize));
    for (int i = 0; i < g_still_bsize; i += 4) std::memcpy(p + i, &argb, 4);
    return p;
}

// Gives each test a plugged-in TV with a known EDID, no fault rules and no still picture. The
// simulator and the still globals are shared by the whole process, so SetUp resets them instead of
// trusting the previous test.
class HdmiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without the zero sleep scale the connects below would wait out their real pauses, so the
        // test stops here.
        ASSERT_TRUE(kFast);
        vexa::sim::clear_tv_faults();
        vexa::sim::set_sim_edid(Edid("hdmi_dc36-8614b96a8d.bin"));
        std::string error;
        ASSERT_TRUE(vexa::sim::tv_plug("", &error)) << error;
        g_still_cnt = 0;
        g_still_old = nullptr;
    }
    void TearDown() override {
        // Runs even when an ASSERT ended the test early. Many tests have disconnected by then, so
        // Disconnect has to accept being called again.
        hdmi_.Disconnect();
        vexa::sim::clear_tv_faults();
    }
    // Returns the result of the connect and leaves what it printed in out_, replacing the text of
    // the previous call. It must not run while a capture is already active, since googletest
    // allows one stdout capture at a time.
    int Connect(int idx) {
        CaptureStdout();
        int rc = hdmi_.Connect(idx);
        out_ = GetCapturedStdout();
        return rc;
    }
    // An NV12 picture of the TV size in board memory, as the camera or a player hands it.
    v4lcap_buffer Picture(uint32_t w, uint32_t h) {
        // Both planes share one allocation, with the chroma address derived from the luma address.
        // The block is not released by the tests, so the addresses stay valid for the rest of the
        // run.
        uint32_t phys = PhysArena::board().allocate(nv12_picture_size(w, h), "test picture");
        EXPECT_NE(phys, 0u);
        v4lcap_buffer b{};
        b.phys_y = phys;
        b.phys_cbcr = phys + nv12_cbcr_offset(w, h);
        return b;
    }

    qxHdmi hdmi_;
    std::string out_;
};

TEST_F(HdmiTest, ConnectsAtEveryRowTheTvCanShowAndRefusesTheRest) {
    struct Row {
        int idx;
        int rc;
        uint64_t std;
        uint32_t width, height;
    };
    // Indices 0 to 4 are accepted and the neighbours on both sides are refused. Rows 3 and 4 share
    // one TV standard and differ only in window width, 720 against 640, so the standard alone
    // cannot tell them apart.
    const Row rows[] = {{0, 0, V4L2_STD_1080P_60, 1920, 1080},
                        {1, 0, V4L2_STD_720P_60, 1280, 720},
                        {2, 0, V4L2_STD_576P_50_16_9, 720, 576},
                        {3, 0, V4L2_STD_480P_60_16_9, 720, 480},
                        {4, 0, V4L2_STD_480P_60_16_9, 640, 480},
                        {5, -1, 0, 0, 0},
                        {6, -1, 0, 0, 0},
                        {-1, -1, 0, 0, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.idx);
        ASSERT_EQ(Connect(row.idx), row.rc);
        vexa::sim::TvRecord r = tv_record();
        if (row.rc != 0) {
            // The comparison covers the entire output, so a refused index must not get as far as
            // printing the output type or a buffer line.
            EXPECT_EQ(out_, "INVALID Resolution Required!!\n");
            EXPECT_FALSE(hdmi_.IsConnected());
            ExpectAllReleased();
            continue;
        }
        EXPECT_TRUE(hdmi_.IsConnected());
        EXPECT_EQ(r.std, row.std);
        EXPECT_EQ(r.output, 3);  // the HDMI RGB output (type 12) of the driver's list
        EXPECT_EQ(r.hdcp, 0u);
        EXPECT_TRUE(r.audio);
        // Four buffers are allocated and each is mapped once. Buffers 0 to 2 form the refresh ring
        // and buffer 3 takes the still pictures, as the refresh tests below show.
        EXPECT_EQ(r.buffers[0], 4);
        EXPECT_EQ(r.fb10.mappings, 4);
        EXPECT_FALSE(r.window0_blank);
        EXPECT_EQ(r.window0_width, row.width);
        EXPECT_EQ(r.window0_height, row.height);
        // Connect leaves buffer 1 on show, while the first scaled refresh afterwards goes to
        // buffer 0.
        EXPECT_EQ(r.window0_shown, WindowBuffer(1));
        for (const auto* d : {&r.video16, &r.video20, &r.fb0, &r.fb10, &r.fb11, &r.g2d})
            EXPECT_EQ(d->open_now, 1);
        // The cable detector is opened only for the query and must be closed again while the TV
        // stays connected.
        EXPECT_EQ(r.hpd.open_now, 0);
        // Each pixel takes 4 bytes, so a 1920x1080 window asks for 8294400 bytes and a 640x480 one
        // for 1228800.
        const std::string size = std::to_string(row.width * row.height * 4);
        // The {4} demands four request and buffer line pairs in a row, one per window buffer. The
        // virtual address prints as (nil), which is how glibc shows a null pointer. The LCD line
        // keeps 1280,720 for every row because the panel does not follow the TV size.
        EXPECT_TRUE(std::regex_search(
            out_, std::regex("^Output Type is :12\n(TV-F\\[0\\] Alloc Request size:" + size +
                             "\nTV-F\\[0\\] CM BUF\\(\\d\\) phys:0x[0-9a-f]+, virt:\\(nil\\), "
                             "off:0x[0-9a-f]+ start:0x[0-9a-f]+ len:" +
                             size + "\n){4}LCD FB phys:[0-9a-f]+ \\(1280,720\\) \n$")))
            << out_;
        EXPECT_EQ(hdmi_.Disconnect(), 0);
        EXPECT_FALSE(hdmi_.IsConnected());
        ExpectAllReleased();
    }
}

TEST_F(HdmiTest, SinksWithoutHdmiOrWithoutEdidStillConnect) {
    struct Sink {
        const char* edid;  // nullptr: nothing answers on the DDC bus
        const char* text;
    };
    // The "Not Supported" message ends without a newline, so the output type follows it on the
    // same line and both are matched as one string.
    const Sink sinks[] = {
        {"base_only-ba9c19c5a8.bin", "HDMI mode Not SupportedOutput Type is :12\n"},
        {"dvi_ext-1bac2910ff.bin", "HDMI mode Not SupportedOutput Type is :12\n"},
        {nullptr, "EDIDRead() failed!\n"},
    };
    for (const Sink& sink : sinks) {
        SCOPED_TRACE(sink.edid ? sink.edid : "no EDID");
        vexa::sim::set_sim_edid(sink.edid ? std::optional(Edid(sink.edid)) : std::nullopt);
        ::unsetenv("VEXA_SIM_EDID");
        ASSERT_EQ(Connect(1), 0);
        EXPECT_NE(out_.find(sink.text), std::string::npos) << out_;
        EXPECT_NE(out_.find("Output Type is :12\n"), std::string::npos);
        hdmi_.Disconnect();
    }
    // Every reference the connects took on the DDC bus was given back.
    CaptureStdout();
    // The complaint is the wanted result here: it shows that no reference is left to close. A
    // connect that kept one would make this call find the bus still available.
    DDCClose();
    EXPECT_EQ(GetCapturedStdout(), "DDCClose: I2C_DDC is not available!!!!");
}

TEST_F(HdmiTest, WithoutCableNothingStaysOpen) {
    vexa::sim::tv_unplug();
    EXPECT_EQ(Connect(1), -1);
    EXPECT_NE(out_.find("HDMI Cable is not connected!\n"), std::string::npos) << out_;
    EXPECT_FALSE(hdmi_.IsConnected());
    ExpectAllReleased();
    // A flush on a disconnected output gives -2, which keeps "not connected" apart from the -1 of
    // a failed request.
    EXPECT_EQ(hdmi_.FrameFlush(0, nullptr, 0, 0), -2);
    CaptureStdout();
    DDCClose();
    EXPECT_EQ(GetCapturedStdout(), "DDCClose: I2C_DDC is not available!!!!");
}

TEST_F(HdmiTest, AFailedConnectLeavesNothingOpenOrMapped) {
    struct Case {
        const char* fault;
        int rc;
        const char* text;
    };
    // Each row breaks one step of Connect. Only the VIDIOC_G_OUTPUT and VIDIOC_INIT_AUDIO rows
    // expect 0: those failures are reported but do not stop the connect. The number in the
    // messages is errno, 5 for EIO and 22 for the EINVAL that its rule names. A failing detector
    // is treated like a missing cable.
    const Case cases[] = {
        {"video16 OPEN", -1, "Cannot open '/dev/video16': 5, Input/output error\n"},
        {"video16 VIDIOC_HDCP_ENABLE", -1, "V4L2 device HDCP_ENABLE to FALSE\n"},
        {"video16 VIDIOC_QUERYCAP", -1, "VIDIOC_QUERYCAP\n"},
        {"video16 VIDIOC_S_STD:EINVAL", -1, "VIDIOC_S_STD failed 22\n"},
        {"video16 VIDIOC_G_STD", -1, "VIDIOC_G_STD failed 5\n"},
        {"video16 VIDIOC_ENUMOUTPUT", -1, "no matched output type [type : 0x0000000c]\n"},
        {"video16 VIDIOC_S_OUTPUT", -1, "TV-V VIDIOC_S_OUTPUT failed 5\n"},
        {"video16 VIDIOC_G_OUTPUT", 0, "TV-V VIDIOC_G_OUTPUT failed 5\n"},
        {"HPD OPEN", -1, "HPD open(-1) Failed !\nHDMI Cable is not connected!\n"},
        {"HPD HPD_GET_STATE", -1,
         "HPD HPD_GET_STATE ioctl Failed !\nHDMI Cable is not connected!\n"},
        {"video20 OPEN", -1, "Cannot open '/dev/video20': 5, Input/output error\n"},
        {"fb10 OPEN", -1, "Cannot open '/dev/graphics/fb10': 5, Input/output error\n"},
        {"fb11 OPEN", -1, "Cannot open '/dev/graphics/fb11': 5, Input/output error\n"},
        {"g2d OPEN", -1, "Cannot open '/dev/g2d': 5, Input/output error\n"},
        {"video16 VIDIOC_INIT_AUDIO", 0, "TV-C VIDIOC_INIT_AUDIO Failed! 5\n"},
        {"fb0 OPEN", -1, "Cannot open '/dev/graphics/fb0': 5, Input/output error\n"},
        {"fb10 TVFB_CM_ALLOC*1", -1, "TV-F[0] TVFB_CM_ALLOC Failed! 5\n"},
        {"fb10 MMAP:ENOMEM*1", -1, ""},  // perror's line goes to standard error
        {"fb0 LCDFB_GET_FB_PHY_ADDR", -1, "TV-F[0] LCDFB_GET_FB_PHY_ADDR Failed(5)!\n"},
        {"fb0 FBIOGET_VSCREENINFO", -1, "TV-F[0] FBIOGET_VSCREENINFO Failed(5)!\n"},
        {"fb10 TVFB_WIN_SET_ADDR", -1, "TV-F[0] FB_WIN_SET_ADDR Failed! 5\n"},
        {"fb10 FBIOPUT_VSCREENINFO", -1, "TV-F[0] FB_PUT_VSCREENINFO Failed! 5\n"},
        {"fb10 TVFB_WIN_POSITION", -1, "TV-F[0] FB_WIN_POSITION Failed! 5\n"},
        {"fb10 FBIOBLANK*1", -1, "TV-F[0] FBIOBLANK-UNBLOCK Failed! 5\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        SetFault(c.fault);
        ASSERT_EQ(Connect(1), c.rc);
        // An empty text is found in any output, so the MMAP row checks only the return code and
        // the release.
        EXPECT_NE(out_.find(c.text), std::string::npos) << out_;
        EXPECT_EQ(hdmi_.IsConnected(), c.rc == 0);
        // A failed Connect has already cleaned up by itself while the rule was active, and no
        // Disconnect follows to help it. For the rows that connect, the rules go first so that
        // Disconnect runs without faults.
        vexa::sim::clear_tv_faults();
        if (c.rc == 0) hdmi_.Disconnect();
        ExpectAllReleased();
    }
    // A connect after the failures works, and the DDC references stayed balanced.
    ASSERT_EQ(Connect(1), 0);
    hdmi_.Disconnect();
    CaptureStdout();
    DDCClose();
    EXPECT_EQ(GetCapturedStdout(), "DDCClose: I2C_DDC is not available!!!!");
}

TEST_F(HdmiTest, RefreshShowsTheLcdDirectlyOrScaledIntoTheRing) {
    ASSERT_EQ(Connect(1), 0);  // TV 1280x720 = LCD 1280x720
    EXPECT_EQ(hdmi_.FrameFlush(0, nullptr, 0, 0), 0);
    // With equal sizes the window points straight at LCD memory, so there is nothing to copy and
    // the blit count stays at zero.
    EXPECT_EQ(tv_record().window0_shown, LcdPhys());
    EXPECT_EQ(tv_record().blits, 0u);
    hdmi_.Disconnect();

    ASSERT_EQ(Connect(0), 0);  // TV 1920x1080: each refresh blits into the next ring buffer
    const uint32_t ui_top_left = Pixel(LcdPhys(), 0);
    const uint64_t before = tv_record().blits;
    for (int pass = 0; pass < 4; ++pass) {
        EXPECT_EQ(hdmi_.FrameFlush(0, nullptr, 0, 0), 0);
        // The ring has three places: passes 0 to 3 show buffers 0, 1, 2 and 0 again. Buffer 3 is
        // not part of it.
        EXPECT_EQ(tv_record().window0_shown, WindowBuffer(pass % 3)) << pass;
        // Scaling up keeps the colour of the top left corner, so this pixel proves that the blit
        // really filled the buffer now on show.
        EXPECT_EQ(Pixel(WindowBuffer(pass % 3), 0), ui_top_left);
    }
    EXPECT_EQ(tv_record().blits - before, 4u);
    EXPECT_EQ(tv_record().refused_addresses, 0u);
}

TEST_F(HdmiTest, TheCameraRefreshesOneFrameInThree) {
    // The 1080p mode is needed for the counting, because at 1280x720 a refresh shows the LCD
    // directly and makes no blit.
    ASSERT_EQ(Connect(0), 0);
    const uint64_t before = tv_record().blits;
    // The last argument marks the call as coming from the camera. Skipped frames return 0 as well,
    // so only the blit count tells them from refreshed ones.
    for (int frame = 0; frame < 7; ++frame) EXPECT_EQ(hdmi_.FrameFlush(0, nullptr, 0, 1), 0);
    EXPECT_EQ(tv_record().blits - before, 3u);         // frames 0, 3 and 6
    EXPECT_EQ(hdmi_.FrameFlush(0, nullptr, 0, 0), 0);  // the TV thread's do not count
    EXPECT_EQ(tv_record().blits - before, 4u);
}

TEST_F(HdmiTest, TheNewestStillIsCopiedAtEveryRefresh) {
    ASSERT_EQ(Connect(1), 0);
    g_still_buf[0] = StillOf(0xFF102030);
    g_still_cnt = 1;
    CaptureStdout();
    EXPECT_EQ(hdmi_.FrameFlush(0, nullptr, 0, 0), 0);
    const std::string out = GetCapturedStdout();
    char pointer[32];
    // Formatting the pointer with %p here gives the same spelling as the C library uses in the
    // expected lines.
    std::snprintf(pointer, sizeof pointer, "%p", static_cast<void*>(g_still_buf[0]));
    // This is the full signature as the compiler spells it, so changing the parameters of
    // FrameFlush changes the expected text too.
    const std::string name = "int qxHdmi::FrameFlush(int, void*, unsigned int, int)";
    EXPECT_EQ(out, name + " Still on BMP-(0) : " + pointer + "\n" + name +
                       " Still on BMP=(0) : " + pointer + "\n");
    EXPECT_EQ(tv_record().window0_shown, WindowBuffer(3));
    // The last pixel, index 921599, shows that the copy reached the end of the buffer and not just
    // its first rows.
    EXPECT_EQ(Pixel(WindowBuffer(3), 1280 * 720 - 1), 0xFF102030u);

    // Copied again at the next refresh, without a line: a picture drawn over it is replaced.
    std::memset(PhysArena::board().translate(WindowBuffer(3), 4, "test"), 0, 4);
    CaptureStdout();
    EXPECT_EQ(hdmi_.FrameFlush(0, nullptr, 0, 0), 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(Pixel(WindowBuffer(3), 0), 0xFF102030u);

    // A still count naming an empty buffer.
    g_still_cnt = 2;
    CaptureStdout();
    // The picture index is the count minus one, so a count of 2 selects entry 1, which this test
    // has not filled. The refresh must report it and not read through a null pointer.
    hdmi_.FrameFlush(0, nullptr, 0, 0);
    EXPECT_NE(GetCapturedStdout().find(name + " Error, Still BMP(1)n"), std::string::npos);
    // still=off: the LCD again.
    g_still_cnt = 0;
    hdmi_.FrameFlush(0, nullptr, 0, 0);
    EXPECT_EQ(tv_record().window0_shown, LcdPhys());
}

TEST_F(HdmiTest, StillRefreshStaysInsideEveryBufferWhenSizesDiffer) {
    struct Sizes {
        uint32_t lcd_w, lcd_h;
        int tv_idx;
        uint32_t tv_w;
    };
    // LCD larger than a still block and than the TV; LCD smaller than the TV; LCD = TV.
    const Sizes cases[] = {
        {1920, 1080, 1, 1280}, {640, 480, 0, 1920}, {1280, 720, 3, 720}, {720, 480, 3, 720}};
    for (const Sizes& c : cases) {
        SCOPED_TRACE(std::to_string(c.lcd_w) + "x" + std::to_string(c.lcd_h));
        // The panel size has to change before Connect, which queries the LCD screen information
        // while it sets up.
        vexa::sim::set_lcd_size_for_test(c.lcd_w, c.lcd_h);
        ASSERT_EQ(Connect(c.tv_idx), 0);
        // Releases the picture of the previous pass; free accepts a null pointer if there was
        // none.
        std::free(g_still_buf[0]);
        g_still_buf[0] = StillOf(0xFF405060);
        g_still_cnt = 1;
        // The new block may land at the address just freed, so the remembered pointer is dropped
        // along with the old picture.
        g_still_old = nullptr;
        CaptureStdout();
        EXPECT_EQ(hdmi_.FrameFlush(0, nullptr, 0, 0), 0);
        GetCapturedStdout();
        // Takes whichever buffer is on show, since the path through the refresh depends on the two
        // sizes.
        const uint32_t shown = tv_record().window0_shown;
        EXPECT_EQ(Pixel(shown, 0), 0xFF405060u);
        // The last pixel of the first TV row must carry the still colour too. In the 640x480 case
        // that is pixel 1919, far beyond the width of the LCD.
        EXPECT_EQ(Pixel(shown, c.tv_w - 1), 0xFF405060u);
        EXPECT_EQ(tv_record().refused_addresses, 0u);
        EXPECT_EQ(PhysArena::board().violations(), 0u);
        hdmi_.Disconnect();
    }
}

TEST_F(HdmiTest, TheVideoLayerTakesWhatTheModeShows) {
    ASSERT_EQ(Connect(0), 0);
    v4lcap_buffer frame = Picture(1920, 1080);
    struct Case {
        int mode;
        int from_camera;
        bool shown;
    };
    // Camera frames pass in MIX_MODE and CAM_MODE, player frames only in PLAYER_MODE, and UI_MODE
    // takes neither. The last row returns to MIX_MODE with a camera frame, so the layer is running
    // for the checks after the loop.
    const Case cases[] = {{MIX_MODE, 1, true},     {MIX_MODE, 0, false},   {UI_MODE, 1, false},
                          {UI_MODE, 0, false},     {CAM_MODE, 1, true},    {CAM_MODE, 0, false},
                          {PLAYER_MODE, 1, false}, {PLAYER_MODE, 0, true}, {MIX_MODE, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.from_camera));
        CaptureStdout();
        hdmi_.SetMixMode(c.mode);
        GetCapturedStdout();
        // Read after the mode change, so that requests made by the switch itself are not counted
        // as the frame's.
        const uint64_t before = tv_record().video20.requests;
        // An ignored frame also returns 0. Only the unchanged request count shows that the layer
        // never saw it.
        EXPECT_EQ(hdmi_.OverlayFlush(&frame, c.from_camera), 0);
        EXPECT_EQ(tv_record().video20.requests > before, c.shown);
    }
    vexa::sim::TvRecord r = tv_record();
    EXPECT_TRUE(r.overlay);
    EXPECT_EQ(r.layer_y, frame.phys_y);
    EXPECT_EQ(r.layer_cbcr, frame.phys_cbcr);
    EXPECT_EQ(r.layer_width, 1920u);
    EXPECT_EQ(r.layer_height, 1088u);  // rounded up to 16
    // The crop keeps the true height of 1080, so the 8 padding lines of the 1088-line layer are
    // not displayed.
    EXPECT_EQ(r.crop_width, 1920u);
    EXPECT_EQ(r.crop_height, 1080u);
    EXPECT_EQ(r.layer_window_width, 1920u);
    EXPECT_EQ(r.layer_window_height, 1080u);
    EXPECT_EQ(r.refused_addresses, 0u);
    hdmi_.Disconnect();
    EXPECT_EQ(hdmi_.OverlayFlush(&frame, 1), -2);
}

TEST_F(HdmiTest, MixerModesSwitchWindowAndLayer) {
    ASSERT_EQ(Connect(1), 0);
    v4lcap_buffer frame = Picture(1280, 720);
    // The layer must already be running before the first step, as the table starts from a mixed
    // picture of window and video.
    ASSERT_EQ(hdmi_.OverlayFlush(&frame, 1), 0);
    struct Step {
        int mode;
        const char* text;
        int buffers;
        bool blank;
        bool overlay;  // after one camera frame
        uint32_t priority;
    };
    // The rows build on each other: each "prev" is the mode the row before left behind, and the
    // first one is the mode after Connect. Leaving the window out of the picture frees its four
    // buffers, and bringing it back allocates them again. Mode 7 returns 0 but is not stored,
    // which the last row proves by still reporting prev:2.
    const Step steps[] = {
        {CAM_MODE, "Mode Change prev:0, new:2\n", 0, true, true, 12},
        {MIX_MODE, "Mode Change prev:2, new:0\n", 4, false, true, 9},
        {UI_MODE, "Mode Change prev:0, new:1\n", 4, false, false, 9},
        {MIX_MODE, "Mode Change prev:1, new:0\n", 4, false, true, 9},
        {PLAYER_MODE, "Mode Change prev:0, new:3\n", 0, true, true, 12},
        {CAM_MODE, "Mode Change prev:3, new:2\n", 0, true, true, 12},
        {CAM_MODE, "", 0, true, true, 12},
        {7, "", 0, true, true, 12},
        {UI_MODE, "Mode Change prev:2, new:1\n", 4, false, false, 9},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.text);
        CaptureStdout();
        EXPECT_EQ(hdmi_.SetMixMode(s.mode), 0);
        // Only the start is compared, because allocation lines may follow the mode line. For the
        // rows with an empty text this comparison therefore holds whatever was printed.
        EXPECT_EQ(GetCapturedStdout().substr(0, std::strlen(s.text)), s.text);
        hdmi_.OverlayFlush(&frame, 1);
        vexa::sim::TvRecord r = tv_record();
        EXPECT_EQ(r.buffers[0], s.buffers);
        EXPECT_EQ(r.fb10.mappings, s.buffers);
        EXPECT_EQ(r.window0_blank, s.blank);
        EXPECT_EQ(r.overlay, s.overlay);
        // UI_MODE shows no video layer, so the priority in its rows is not compared.
        if (s.mode != UI_MODE) {
            EXPECT_EQ(r.priority, s.priority);
        }
    }
}

TEST_F(HdmiTest, FrameOnTwiceKeepsItsBuffers) {
    ASSERT_EQ(Connect(1), 0);
    const uint32_t first = WindowBuffer(0);
    CaptureStdout();
    // The window is already on after Connect. A second FrameOn must succeed without allocating,
    // since replacing the buffers would lose track of four mapped ones.
    EXPECT_EQ(hdmi_.FrameOn(0), 0);
    EXPECT_EQ(GetCapturedStdout().find("Alloc Request"), std::string::npos);
    EXPECT_EQ(WindowBuffer(0), first);
    EXPECT_EQ(tv_record().buffers[0], 4);
    EXPECT_EQ(tv_record().fb10.mappings, 4);
}

TEST_F(HdmiTest, AFailingStepOfFrameOffStillReleasesEverything) {
    struct Case {
        const char* fault;
        const char* text;
    };
    // Each row fails one of the two requests. The exact output shows that the other step still ran
    // without an error of its own.
    const Case cases[] = {{"fb10 FBIOBLANK", "TV-F[0] FBIOBLANK-FB_BLANK_POWERDOWN Failed! 5\n"},
                          {"fb10 TVFB_CM_CLEAR", "TV-F[0] TVFB_CM_CLEAR:-1 Failed! 5\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_EQ(Connect(1), 0);
        SetFault(c.fault);
        CaptureStdout();
        EXPECT_EQ(hdmi_.FrameOff(0), -1);
        EXPECT_EQ(GetCapturedStdout(), c.text);
        // The rule has to go before Disconnect, so that buffers the failed FrameOff could not
        // clear can be released now.
        vexa::sim::clear_tv_faults();
        // Checked before Disconnect, so the unmapping is the work of FrameOff itself despite its
        // -1.
        EXPECT_EQ(tv_record().fb10.mappings, 0);
        hdmi_.Disconnect();
        ExpectAllReleased();
    }
}

TEST_F(HdmiTest, PlayPicturesAreCheckedBeforeTheLayerSeesThem) {
    ASSERT_EQ(Connect(1), 0);
    hdmi_.SetMixMode(PLAYER_MODE);
    const v4lcap_buffer good = Picture(1280, 720);
    const uint32_t y_bytes = 1280 * 720;
    struct Case {
        uint32_t y, cbcr;
        int rc;
        bool reaches_layer;
    };
    // The first five rows are decided by arithmetic on the addresses alone. In the wrapping row
    // 0xFFFF0000 plus 921600 bytes of luma exceeds 32 bits, and in the overlapping row the chroma
    // starts 460800 bytes into the luma. The last two pass that check and are refused only by the
    // layer.
    const Case cases[] = {
        {good.phys_y, good.phys_cbcr, 0, true},
        {0, good.phys_cbcr, -1, false},
        {good.phys_y, 0, -1, false},
        {0xFFFF0000, 0x1000, -1, false},                      // the Y plane wraps past 4 GiB
        {good.phys_y, good.phys_y + y_bytes / 2, -1, false},  // the planes overlap
        {good.phys_cbcr, good.phys_y, -1, true},              // apart, but Y runs past the picture
        {0x1000, 0x1000 + y_bytes, -1, true},                 // well-formed, but not board memory
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.y) + "," + std::to_string(c.cbcr));
        v4lcap_buffer play{};
        play.phys_y = c.y;
        play.phys_cbcr = c.cbcr;
        const uint64_t before = tv_record().video20.requests;
        const uint32_t refused = tv_record().refused_addresses;
        CaptureStdout();
        EXPECT_EQ(hdmi_.OverlayFlush(&play, 0), c.rc);
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(tv_record().video20.requests > before, c.reaches_layer);
        // rfind with position 0 succeeds only at the very start, so the refusal must be the first
        // thing printed.
        if (c.rc != 0 && !c.reaches_layer) {
            EXPECT_EQ(out.rfind("TV-V PLAY picture refused: Y ", 0), 0u) << out;
        }
        // These addresses reach the driver, which answers with errno 14, EFAULT. The count is
        // compared with the value from before the call because it keeps growing through the table.
        if (c.rc != 0 && c.reaches_layer) {
            EXPECT_EQ(out, "TV-V VIDIOC_S_FMT-Private Failed! 14\n");
            EXPECT_EQ(tv_record().refused_addresses, refused + 1);
        }
    }
}

TEST_F(HdmiTest, CableStateFromTheDetector) {
    // The status needs no connected output: 1 means a cable is present, 0 that it is not, and -1
    // that the detector could not be asked.
    EXPECT_EQ(hdmi_.GetHPDStatus(), 1);
    vexa::sim::tv_unplug();
    EXPECT_EQ(hdmi_.GetHPDStatus(), 0);
    SetFault("HPD OPEN");
    CaptureStdout();
    EXPECT_EQ(hdmi_.GetHPDStatus(), -1);
    EXPECT_EQ(GetCapturedStdout(), "HPD open(-1) Failed !\n");
    EXPECT_EQ(tv_record().hpd.open_now, 0);
}

// A device that gets descriptor 0 is as open as any other.
TEST_F(HdmiTest, DescriptorZeroCountsAsOpen) {
    ::close(0);
    EXPECT_EQ(hdmi_.GetHPDStatus(), 1);  // the detector's descriptor is 0 again after it closed
    ASSERT_EQ(Connect(1), 0);            // the TV output's is 0 now
    // POSIX hands out the lowest free number, so the first device opened gets 0 here. Code that
    // tested for a descriptor greater than zero would take it for closed and leave it open at
    // Disconnect.
    EXPECT_EQ(tv_record().video16.open_now, 1);
    hdmi_.Disconnect();
    ExpectAllReleased();
}

// The camera thread flushes while the TV thread reconnects: the lock keeps every flush on
// descriptors and buffers that exist (a flush on unmapped buffers would crash). The flusher
// pauses between frames, as a camera does, so the reconnects get the lock (a thread that
// takes it again at once can keep a waiting Disconnect out for minutes).
TEST_F(HdmiTest, FlushesFromAnotherThreadDuringReconnects) {
    ASSERT_EQ(Connect(0), 0);
    v4lcap_buffer frame = Picture(1920, 1080);
    g_still_buf[0] = StillOf(0xFF00FF00);
    g_still_cnt = 1;
    const uint32_t refused = tv_record().refused_addresses;
    std::atomic<bool> stop{false};
    std::atomic<int> refreshed{0};
    CaptureStdout();
    std::thread camera([&] {
        while (!stop) {
            // Flushes between a Disconnect and the next Connect fail by design, so only successful
            // ones are counted.
            if (hdmi_.FrameFlush(0, nullptr, 0, 0) == 0) ++refreshed;
            hdmi_.OverlayFlush(&frame, 1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int i = 0; i < 4; ++i) {
        hdmi_.Disconnect();
        // Calls the output directly, as the fixture's Connect would start a second capture. EXPECT
        // is used because leaving the test with the thread still joinable would end the process.
        // The index alternates between 1080p and 720p, so the buffers change size under the
        // flusher.
        EXPECT_EQ(hdmi_.Connect(i % 2), 0);
        // Let the other thread refresh the connected TV a few times before the next cut.
        const int target = refreshed + 3;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // hang guard
        while (refreshed < target && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The flag must be set before the join, or the flusher would never leave its loop.
    stop = true;
    camera.join();
    GetCapturedStdout();
    // Four rounds that each wait for three more refreshes give at least 12, unless the 60-second
    // guard cut one short.
    EXPECT_GE(refreshed.load(), 12);
    EXPECT_EQ(tv_record().refused_addresses, refused);
    hdmi_.Disconnect();
    ExpectAllReleased();
}

}  // namespace
