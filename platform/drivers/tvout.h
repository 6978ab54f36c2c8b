// The board's HDMI TV output driver ("/dev/video16") and its video layer ("/dev/video20"):
// the private requests, TV standards, output types and the video layer's private source
// format, and the standard V4L2 records they take. Included by the TV output unit
// (daemon/qxHdmi*) and by the simulated TV-out stack (platform/sim/tvout.cpp); abi.h has
// the convention.
//
// The private request numbers are the board driver's own, taken as they are: their size
// bits do not describe the argument (given here for each), so they are not built from a
// record. The standard requests (QUERYCAP, S_STD/G_STD, ENUMOUTPUT, S_OUTPUT/G_OUTPUT,
// S_FMT, S_CROP, S_FBUF, OVERLAY, STREAMON/OFF) are the uapi header's.
#pragma once

#include <linux/videodev2.h>

#include <cstddef>
#include <cstdint>

#include "drivers/abi.h"

// ---- TV output "/dev/video16" ---------------------------------------------------------------

// HDCP on or off. Argument: pointer to a uint32_t flag (0 off).
constexpr unsigned long VIDIOC_HDCP_ENABLE = 0xC0045664;
// Starts the HDMI audio path. Argument: pointer to a uint32_t (1).
constexpr unsigned long VIDIOC_INIT_AUDIO = 0x80045667;

// TV standards (v4l2_std_id values), by the TV's line count.
constexpr v4l2_std_id V4L2_STD_480P_60_16_9 = 0x04000000;
constexpr v4l2_std_id V4L2_STD_576P_50_16_9 = 0x06000000;
constexpr v4l2_std_id V4L2_STD_720P_60 = 0x08000000;
constexpr v4l2_std_id V4L2_STD_1080P_60 = 0x0A000000;

// Output types listed by VIDIOC_ENUMOUTPUT (v4l2_output.type), after the uapi's 1..3.
constexpr uint32_t V4L2_OUTPUT_TYPE_DIGITAL = 10;
constexpr uint32_t V4L2_OUTPUT_TYPE_HDMI = 11;
constexpr uint32_t V4L2_OUTPUT_TYPE_HDMI_RGB = 12;
constexpr uint32_t V4L2_OUTPUT_TYPE_DVI = 13;

// ---- Video layer "/dev/video20" -------------------------------------------------------------

// Its source format and crop use the buffer type V4L2_BUF_TYPE_PRIVATE (v4l2_format.type,
// v4l2_crop.type); its window on the TV uses V4L2_BUF_TYPE_VIDEO_OVERLAY.
static_assert(V4L2_BUF_TYPE_PRIVATE == 128 && V4L2_BUF_TYPE_VIDEO_OVERLAY == 3);

// Layer priority, in v4l2_framebuffer.fmt.priv of VIDIOC_S_FBUF: the TV graphics window 0
// lies at 10, so 12 puts the video above it and 9 below.
constexpr uint32_t TVOUT_LAYER_PRIORITY_LOW = 9;
constexpr uint32_t TVOUT_LAYER_PRIORITY_HIGH = 12;
constexpr uint32_t TVOUT_WINDOW_PRIORITY = 10;

// The board's V4L2 pixel format record: the eight words of its kernel's header.
struct tvout_pix_format {
    uint32_t width;
    uint32_t height;
    uint32_t pixelformat;
    uint32_t field;
    uint32_t bytesperline;
    uint32_t sizeimage;
    uint32_t colorspace;
    uint32_t priv;
};
static_assert(sizeof(tvout_pix_format) == 32);

// The video layer's source: an NV12 picture by physical address, in the first bytes of
// v4l2_format.fmt (raw_data) of a VIDIOC_S_FMT with type V4L2_BUF_TYPE_PRIVATE. Y rows are
// pix.width bytes apart; the interleaved CbCr plane (half height) lies at phys_cbcr. The
// driver reads only the rows the crop rectangle covers (before a crop: as many as the TV
// has lines).
struct tvout_src_fmt {
    uint32_t phys_y;
    uint32_t phys_cbcr;
    tvout_pix_format pix;
};
static_assert(sizeof(tvout_src_fmt) == 40 && offsetof(tvout_src_fmt, phys_cbcr) == 4 &&
              offsetof(tvout_src_fmt, pix) == 8 && offsetof(tvout_src_fmt, pix.width) == 8 &&
              offsetof(tvout_src_fmt, pix.height) == 12 &&
              offsetof(tvout_src_fmt, pix.pixelformat) == 16 &&
              offsetof(tvout_src_fmt, pix.field) == 20 && offsetof(tvout_src_fmt, pix.priv) == 36);
static_assert(sizeof(tvout_src_fmt) <= sizeof(v4l2_format::fmt.raw_data));

// ---- Layout of the standard records used (board ABI, and this host) -------------------------
static_assert(sizeof(v4l2_std_id) == 8);
static_assert(sizeof(v4l2_output) == 72 && offsetof(v4l2_output, type) == 36 &&
              offsetof(v4l2_output, std) == 48);
static_assert(sizeof(v4l2_crop) == 20 && offsetof(v4l2_crop, c) == 4);
static_assert(sizeof(v4l2_rect) == 16 && offsetof(v4l2_rect, width) == 8);
// v4l2_framebuffer.base is a pointer, v4l2_window.clips and .bitmap too.
static_assert(offsetof(v4l2_framebuffer, base) == 8 &&
              offsetof(v4l2_framebuffer, fmt) == (vexa::abi::kIlp32 ? 12 : 16) &&
              offsetof(v4l2_framebuffer, fmt.priv) == (vexa::abi::kIlp32 ? 40 : 44) &&
              sizeof(v4l2_framebuffer) == (vexa::abi::kIlp32 ? 44 : 48));
static_assert(offsetof(v4l2_window, w) == 0 && offsetof(v4l2_window, field) == 16 &&
              offsetof(v4l2_window, clips) == 24 &&
              offsetof(v4l2_window, global_alpha) == (vexa::abi::kIlp32 ? 36 : 48) &&
              sizeof(v4l2_window) == (vexa::abi::kIlp32 ? 40 : 56));
static_assert(_IOC_SIZE(VIDIOC_S_FMT) == sizeof(v4l2_format) &&
              _IOC_SIZE(VIDIOC_S_CROP) == sizeof(v4l2_crop) &&
              _IOC_SIZE(VIDIOC_S_FBUF) == sizeof(v4l2_framebuffer) &&
              _IOC_SIZE(VIDIOC_ENUMOUTPUT) == sizeof(v4l2_output) &&
              _IOC_SIZE(VIDIOC_S_STD) == sizeof(v4l2_std_id) &&
              _IOC_SIZE(VIDIOC_OVERLAY) == sizeof(int) &&
              _IOC_SIZE(VIDIOC_S_OUTPUT) == sizeof(int));
