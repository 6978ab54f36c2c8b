// TV output: the video layer (NV12 pictures by physical address) and the mixer modes.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "qxHdmi.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// What a mixer mode change does, from one mode to another: the steps in the order
// overlay on, overlay off, window 0 off, window 0 on, then the video layer's priority.
enum : uint8_t { kOverlayOn = 1, kOverlayOff = 2, kFrameOff = 4, kFrameOn = 8 };
struct ModeChange {
    uint8_t steps;
    bool high_priority;
};
constexpr ModeChange kModeChange[4][4] = {
    // to mix, ui, cam, player
    {{0, false}, {kOverlayOff, false}, {kFrameOff, true}, {kFrameOff, true}},  // from mix
    {{kOverlayOn, false},
     {0, false},
     {kOverlayOn | kFrameOff, true},
     {kOverlayOn | kFrameOff, true}},                                             // ui
    {{kFrameOn, false}, {kOverlayOff | kFrameOn, false}, {0, false}, {0, true}},  // cam
    {{kFrameOn, false}, {kOverlayOff | kFrameOn, false}, {0, true}, {0, false}},  // player
};

uint32_t RoundUp16(int value) {
    return (static_cast<uint32_t>(value) + 15u) & ~15u;
}

}  // namespace

bool qxHdmi::OverlayAccepts(int mode, int from_camera) const {
    switch (mode) {
        case MIX_MODE:
        case CAM_MODE:
            return from_camera != 0;
        case PLAYER_MODE:
            return from_camera == 0;
        default:
            return false;
    }
}

bool qxHdmi::PlayPictureFits(const v4lcap_buffer& picture) const {
    const uint64_t y_bytes = uint64_t(RoundUp16(m_src.width)) * uint32_t(m_src.height);
    const uint64_t c_bytes = y_bytes / 2;
    const uint64_t y = picture.phys_y;
    const uint64_t c = picture.phys_cbcr;
    if (y == 0 || c == 0) return false;
    if (y + y_bytes > (uint64_t(1) << 32) || c + c_bytes > (uint64_t(1) << 32)) return false;
    return c >= y + y_bytes || y >= c + c_bytes;
}

int qxHdmi::OverlayFlush(v4lcap_buffer* picture, int from_camera) {
    // While the TV is down (a connect sleeps with the lock let go), without the lock.
    if (m_connected.Get() != 1) return OverlayAccepts(m_mix_mode.load(), from_camera) ? -2 : 0;
    Guard guard(m_lock);
    if (!OverlayAccepts(m_mix_mode.load(), from_camera)) return 0;
    if (m_connected.Get() != 1) return -2;
    if (picture == nullptr) return -1;
    // A picture handed over by another program names its memory by number only: refuse
    // one whose planes wrap past 4 GiB or overlap before the video layer reads it.
    if (!from_camera && !PlayPictureFits(*picture)) {
        std::printf("TV-V PLAY picture refused: Y %#x CbCr %#x (%dx%d)\n", picture->phys_y,
                    picture->phys_cbcr, m_src.width, m_src.height);
        return -1;
    }

    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_PRIVATE;
    m_src_fmt.phys_y = picture->phys_y;
    m_src_fmt.phys_cbcr = picture->phys_cbcr;
    m_src_fmt.pix = {};
    m_src_fmt.pix.width = RoundUp16(m_src.width);
    m_src_fmt.pix.height = RoundUp16(m_src.height);
    m_src_fmt.pix.pixelformat = V4L2_PIX_FMT_NV12;
    m_src_fmt.pix.field = V4L2_FIELD_NONE;
    static_assert(sizeof(m_src_fmt) <= sizeof(fmt.fmt.raw_data), "fits the format union");
    std::memcpy(fmt.fmt.raw_data, &m_src_fmt, sizeof(m_src_fmt));
    if (xioctl(m_vl_fd, VIDIOC_S_FMT, &fmt) == -1) {
        std::printf("TV-V VIDIOC_S_FMT-Private Failed! %d\n", errno);
        return -1;
    }
    if (m_overlay_started) return 0;

    m_crop = {};
    m_crop.type = V4L2_BUF_TYPE_PRIVATE;
    m_crop.c = {0, 0, static_cast<uint32_t>(m_src.width), static_cast<uint32_t>(m_src.height)};
    if (xioctl(m_vl_fd, VIDIOC_S_CROP, &m_crop) == -1) {
        std::printf("TV-V VIDIOC_S_CROP Failed! %d\n", errno);
        return -1;
    }
    m_win.w = {m_dst.left, m_dst.top, static_cast<uint32_t>(m_dst.width),
               static_cast<uint32_t>(m_dst.height)};
    m_fbuf.fmt.priv = TVOUT_LAYER_PRIORITY_LOW;
    if (xioctl(m_vl_fd, VIDIOC_S_FBUF, &m_fbuf) == -1) {
        std::printf("TV-V VIDIOC_S_FBUF Failed! %d\n", errno);
        return -1;
    }
    m_win.global_alpha = 255;
    v4l2_format overlay{};
    overlay.type = V4L2_BUF_TYPE_VIDEO_OVERLAY;
    overlay.fmt.win = m_win;
    if (xioctl(m_vl_fd, VIDIOC_S_FMT, &overlay) == -1) {
        std::printf("TV-V VIDIOC_S_FMT-Overlay Failed! %d\n", errno);
        return -1;
    }
    int on = 1;
    if (xioctl(m_vl_fd, VIDIOC_OVERLAY, &on) == -1) {
        std::printf("TV-V VIDIOC_OVERLAY Start Failed! %d\n", errno);
        return -1;
    }
    m_overlay_started = 1;
    return 0;
}

int qxHdmi::OverlayOn() {
    Guard guard(m_lock);
    m_overlay_started = 0;
    return 0;
}

int qxHdmi::OverlayOff() {
    Guard guard(m_lock);
    m_overlay_started = 0;
    if (m_vl_fd >= 0) {
        int off = 0;
        xioctl(m_vl_fd, VIDIOC_OVERLAY, &off);
    }
    return 0;
}

int qxHdmi::OverPrio(int high) {
    Guard guard(m_lock);
    if (m_vl_fd < 0) return -1;
    m_win.w = {m_dst.left, m_dst.top, static_cast<uint32_t>(m_dst.width),
               static_cast<uint32_t>(m_dst.height)};
    m_fbuf.fmt.priv = high ? TVOUT_LAYER_PRIORITY_HIGH : TVOUT_LAYER_PRIORITY_LOW;
    if (xioctl(m_vl_fd, VIDIOC_S_FBUF, &m_fbuf) == -1) {
        std::printf("TV-V VIDIOC_S_FBUF Failed! %d\n", errno);
        return -1;
    }
    return 0;
}

int qxHdmi::SetMixMode(int mode) {
    Guard guard(m_lock);
    if (mode < MIX_MODE || mode > PLAYER_MODE || mode == m_mix_mode) return 0;
    const int prev = m_mix_mode.load();
    std::printf("Mode Change prev:%d, new:%d\n", prev, mode);
    m_mix_mode = mode;
    // Without a TV there is nothing to switch: the next Connect sets every layer up for
    // the stored mode.
    if (m_connected.Get() != 1) return 0;
    const ModeChange& change = kModeChange[prev][mode];
    if (change.steps & kOverlayOn) OverlayOn();
    if (change.steps & kOverlayOff) OverlayOff();
    if (change.steps & kFrameOff) FrameOff(0);
    if (change.steps & kFrameOn) FrameOn(0);
    OverPrio(change.high_priority ? 1 : 0);
    return 0;
}
