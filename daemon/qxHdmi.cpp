// TV output: connect and disconnect, the TV output device and the hot-plug detector.
#include "qxHdmi.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "devcall.h"
#include "devopen.h"
#include "drivers/hpd.h"
#include "libedid.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

constexpr const char kTvOutput[] = "/dev/video16";
constexpr const char kVideoLayer[] = "/dev/video20";
constexpr const char kLcdFb[] = "/dev/graphics/fb0";
constexpr const char kWindowFb[qxHdmi::kWindows][20] = {"/dev/graphics/fb10", "/dev/graphics/fb11"};
constexpr const char kBlitter[] = "/dev/g2d";
constexpr const char kHpd[] = "/dev/HPD";
// Upper bound of the VIDIOC_ENUMOUTPUT search in Open: indexes 0 to 255 are asked for, and
// reaching 256 counts as no match.
constexpr int kMaxOutputs = 256;

// The TV standard for a TV height; 0 when the TV cannot show it.
v4l2_std_id StandardForHeight(int height) {
    // Connect treats the 0 of the default branch as a refusal, so a height added to g_resolution
    // also needs a case here.
    switch (height) {
        case 480:
            return V4L2_STD_480P_60_16_9;
        case 576:
            return V4L2_STD_576P_50_16_9;
        case 720:
            return V4L2_STD_720P_60;
        case 1080:
            return V4L2_STD_1080P_60;
        default:
            return 0;
    }
}

}  // namespace

qxHdmi::qxHdmi() : m_resolution_idx(g_resolution_idx.load()) {}

// Close comes first: it waits for the lock, so a flush still running ends before the still buffers
// are freed.
qxHdmi::~qxHdmi() {
    Close();
    for (auto& buf : g_still_buf) {
        std::free(buf);
        buf = nullptr;
    }
}

int qxHdmi::MixMode() {
    Guard guard(m_lock);
    return m_mix_mode;
}

// Writes *fd only on success, so after a failure the member keeps its old value and the release
// code can still trust it.
int qxHdmi::OpenDevice(const char* path, int* fd) {
    int opened = OpenCharDevice(path, O_RDWR | O_NONBLOCK);
    if (opened == -1) return -1;
    *fd = opened;
    return 0;
}

// Accepts a descriptor that is already -1 and leaves -1 behind, so repeated closes do nothing.
void qxHdmi::CloseDevice(int* fd) {
    if (*fd >= 0) vexa::dev::dev_close(*fd);
    *fd = -1;
}

int qxHdmi::Connect(int resolution_idx) {
    // A unique_lock because the lock is dropped around the two waits. The mutex is recursive, so
    // Open and Close can take it again below, but for the same reason a caller already holding it
    // would keep it locked through the waits.
    std::unique_lock<std::recursive_mutex> guard(m_lock);
    // A connect always starts from nothing, so a second Connect cannot leak the first.
    if (m_connected.Get() == 1 || m_tv_fd >= 0) ReleaseAll();

    m_resolution_idx = resolution_idx;
    // The range check must come before the table is indexed; rows 0 to 5 are accepted. A refused
    // row returns with nothing open, though an earlier connection has already been released.
    const bool row_ok = resolution_idx >= 0 && resolution_idx < 6;
    const v4l2_std_id std = row_ok ? StandardForHeight(g_resolution[resolution_idx].height) : 0;
    if (std == 0) {
        std::puts("INVALID Resolution Required!!");
        return -1;
    }
    m_std = std;
    const int width = g_resolution[resolution_idx].width;
    const int height = g_resolution[resolution_idx].height;

    // The choice starts at plain HDMI and the EDID steps below can only move it to HDMI_RGB. A
    // failed EDID read does not end the connect.
    m_output_type = V4L2_OUTPUT_TYPE_HDMI;
    m_src = {0, 0, width, height, 32};
    m_dst = {0, 0, width, height, 32};

    if (!EDIDOpen()) {
        std::puts("EDIDInit() failed!");
        m_output_type = V4L2_OUTPUT_TYPE_HDMI_RGB;
    }
    m_edid_held = true;
    if (!EDIDRead()) {
        std::puts("EDIDRead() failed!");
        if (!EDIDClose()) std::puts("EDIDClose() failed!");
        // The reference was given back just above; clearing the flag keeps ReleaseAll and
        // Disconnect from closing it again.
        m_edid_held = false;
        m_output_type = V4L2_OUTPUT_TYPE_HDMI_RGB;
    }
    HDMIVideoParameter video{};
    video.mode = kHDMIModeHDMI;
    if (EDIDHDMIModeSupport(&video)) {
        video.colorSpace = kColorSpaceYCbCr444;
        if (EDIDColorSpaceSupport(&video)) m_output_type = V4L2_OUTPUT_TYPE_HDMI_RGB;
        video.colorSpace = kColorSpaceRGB;
        if (EDIDColorSpaceSupport(&video)) m_output_type = V4L2_OUTPUT_TYPE_HDMI_RGB;
    } else {
        // DVI is asked about only when the HDMI mode is not supported.
        video.mode = kHDMIModeDVI;
        if (EDIDHDMIModeSupport(&video)) m_output_type = V4L2_OUTPUT_TYPE_HDMI_RGB;
    }
    std::printf("Output Type is :%d\n", static_cast<int>(m_output_type));

    // Open reads m_std and m_output_type, so both must be settled by now.
    if (Open() != 0) {
        ReleaseAll();
        return -1;
    }
    m_connected.Set(0);
    // The waits for the TV run without the lock: the flushes find the TV down and return,
    // instead of waiting them out. Nothing but this thread touches what Connect sets up
    // until the TV is marked connected.
    guard.unlock();
    const int cable = GetHPDStatus();
    guard.lock();
    // Only 1 goes on; the -1 of an unreadable detector ends the connect just as a missing cable
    // does.
    if (cable != 1) {
        std::puts("HDMI Cable is not connected!");
        ReleaseAll();
        return -1;
    }
    // Opening stops at the first failure and ReleaseAll closes those already open. The blitter is
    // skipped when a descriptor is held, which would otherwise be overwritten and leak.
    if (OpenDevice(kVideoLayer, &m_vl_fd) != 0 || OpenDevice(kWindowFb[0], &m_win_fd[0]) != 0 ||
        OpenDevice(kWindowFb[1], &m_win_fd[1]) != 0 ||
        (m_g2d_fd < 0 && OpenDevice(kBlitter, &m_g2d_fd) != 0)) {
        ReleaseAll();
        return -1;
    }
    // A failure here is only reported; the picture comes up regardless.
    uint32_t audio = 1;
    if (xioctl(m_tv_fd, VIDIOC_INIT_AUDIO, &audio) == -1)
        std::printf("TV-C VIDIOC_INIT_AUDIO Failed! %d\n", errno);

    guard.unlock();
    vexa::sleep_ms(500);
    guard.lock();
    if (OpenDevice(kLcdFb, &m_lcd_fd) != 0 || OverlayOn() != 0 || FrameOn(0) != 0) {
        ReleaseAll();
        return -1;
    }
    // Set last, because the flushes test this flag without the lock and must not see 1 before the
    // window and the video layer are prepared.
    m_connected.Set(1);
    return 0;
}

// The flag drops first so new flushes turn back early. The window and the layer are stopped while
// their descriptors are still open, and their results are ignored so that Close is reached.
int qxHdmi::Disconnect() {
    Guard guard(m_lock);
    m_connected.Set(0);
    FrameOff(0);
    OverlayOff();
    if (m_edid_held) EDIDClose();
    m_edid_held = false;
    Close();
    return 0;
}

// Takes no lock itself; Connect calls it with the lock held. The tests let it run after a partial
// connect: with no cable, for example, the window and layer are still closed, so only the EDID
// reference and the TV output are released.
void qxHdmi::ReleaseAll() {
    m_connected.Set(0);
    if (m_win_fd[0] >= 0) FrameOff(0);
    if (m_vl_fd >= 0 && m_overlay_started) OverlayOff();
    if (m_edid_held) EDIDClose();
    m_edid_held = false;
    Close();
}

int qxHdmi::Open() {
    Guard guard(m_lock);
    if (m_tv_fd >= 0) CloseDevice(&m_tv_fd);
    if (OpenDevice(kTvOutput, &m_tv_fd) != 0) return -1;
    auto fail = [this](const char* text) {
        std::printf("%s\n", text);
        CloseDevice(&m_tv_fd);
        return -1;
    };

    if (xioctl(m_tv_fd, VIDIOC_HDCP_ENABLE, &m_hdcp) == -1)
        return fail("V4L2 device HDCP_ENABLE to FALSE");
    v4l2_capability cap{};
    if (xioctl(m_tv_fd, VIDIOC_QUERYCAP, &cap) == -1) return fail("VIDIOC_QUERYCAP");
    if ((cap.capabilities & V4L2_CAP_VIDEO_OUTPUT) == 0) {
        std::printf("%s is no video capture device\n", kTvOutput);
        CloseDevice(&m_tv_fd);
        return -1;
    }
    if (xioctl(m_tv_fd, VIDIOC_S_STD, &m_std) == -1) {
        // errno is printed before CloseDevice, since closing may change it.
        std::printf("VIDIOC_S_STD failed %d\n", errno);
        CloseDevice(&m_tv_fd);
        return -1;
    }
    // Overwrites m_std with the standard the driver reports as set.
    if (xioctl(m_tv_fd, VIDIOC_G_STD, &m_std) == -1) {
        std::printf("VIDIOC_G_STD failed %d\n", errno);
        CloseDevice(&m_tv_fd);
        return -1;
    }
    // The index is counted here, not taken back from the driver, and the list has an end
    // even when the driver never says so.
    v4l2_output output{};
    int index = 0;
    for (;; ++index) {
        // Cleared each round so nothing from the previous entry remains. If entry 1 is the first
        // of the wanted type, the loop ends with index at 1, which VIDIOC_S_OUTPUT then selects.
        output = {};
        output.index = static_cast<uint32_t>(index);
        if (index == kMaxOutputs || xioctl(m_tv_fd, VIDIOC_ENUMOUTPUT, &output) == -1) {
            std::printf("no matched output type [type : 0x%08x]\n", m_output_type);
            CloseDevice(&m_tv_fd);
            return -1;
        }
        if (output.type == m_output_type) break;
    }
    if (xioctl(m_tv_fd, VIDIOC_S_OUTPUT, &index) == -1) {
        std::printf("TV-V VIDIOC_S_OUTPUT failed %d\n", errno);
        CloseDevice(&m_tv_fd);
        return -1;
    }
    if (xioctl(m_tv_fd, VIDIOC_G_OUTPUT, &m_output_index) == -1)
        std::printf("TV-V VIDIOC_G_OUTPUT failed %d\n", errno);
    return 0;
}

int qxHdmi::Close() {
    Guard guard(m_lock);
    // A window's buffers die with its descriptor; unmap what is still mapped.
    for (int w = 0; w < kWindows; ++w) {
        // The result is not looked at: a failed unmap must not keep the descriptors from being
        // closed.
        bool failed = false;
        UnmapWindow(w, &failed);
    }
    m_overlay_started = 0;
    for (int* fd :
         {&m_tv_fd, &m_lcd_fd, &m_win_fd[0], &m_win_fd[1], &m_vl_fd, &m_spare_fd, &m_g2d_fd})
        CloseDevice(fd);
    return 0;
}

// Touches nothing of the object: no lock, so Connect can wait in it without the lock.
int qxHdmi::GetHPDStatus() {
    int fd = vexa::dev::dev_open(kHpd, O_RDWR);
    if (fd < 0) {
        std::printf("HPD open(%d) Failed !\n", fd);
        return -1;
    }
    vexa::sleep_ms(500);
    int state = 0;
    // The result is kept in rc so the descriptor is closed on both paths before it is judged.
    int rc = xioctl(fd, HPD_GET_STATE, &state);
    vexa::dev::dev_close(fd);
    if (rc == -1) {
        std::puts("HPD HPD_GET_STATE ioctl Failed !");
        return -1;
    }
    return state;
}
