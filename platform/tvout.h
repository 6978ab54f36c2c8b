// Driver interface of the SoC's HDMI TV output "/dev/video16" and its video layer
// "/dev/video20": the private requests, standard ids, output types and the video layer's
// private source format. Shared by the daemon (daemon/qxHdmi*) and the simulator
// (platform/sim/tvout.cpp).
//
// The standard V4L2 requests these devices take (QUERYCAP, S_STD/G_STD, ENUMOUTPUT,
// S_OUTPUT/G_OUTPUT, S_FMT, S_CROP, S_FBUF, OVERLAY, STREAMON/OFF) use the records of the
// build's linux/videodev2.h and its request numbers, as the capture devices do. The private
// request numbers are the board driver's, matched whole; their size bits are the driver's
// own and need not describe the argument, which is given here for each.
//
// Records are fixed-width, with the same layout on the board's 32-bit ARM ABI and on a
// 64-bit host (asserted below).
#pragma once

#include <linux/videodev2.h>

#include <cstddef>
#include <cstdint>

namespace vexa::tvout {

// ---- TV output "/dev/video16" ----------------------------------------------------------

// HDCP on or off. Argument: pointer to a uint32_t flag (0 off).
constexpr unsigned long VIDIOC_HDCP_ENABLE = 0xC0045664;
// Starts the HDMI audio path. Argument: pointer to a uint32_t (1).
constexpr unsigned long VIDIOC_INIT_AUDIO = 0x80045667;

// TV standards (v4l2_std_id values), by the TV's line count.
constexpr uint64_t V4L2_STD_480P_60_16_9 = 0x04000000;
constexpr uint64_t V4L2_STD_576P_50_16_9 = 0x06000000;
constexpr uint64_t V4L2_STD_720P_60 = 0x08000000;
constexpr uint64_t V4L2_STD_1080P_60 = 0x0A000000;

// Output types listed by ENUMOUTPUT (v4l2_output.type).
constexpr uint32_t kOutputTypeDigital = 10;
constexpr uint32_t kOutputTypeHdmi = 11;
constexpr uint32_t kOutputTypeHdmiRgb = 12;
constexpr uint32_t kOutputTypeDvi = 13;

// ---- Video layer "/dev/video20" --------------------------------------------------------

// The video layer's source format and crop use the buffer type V4L2_BUF_TYPE_PRIVATE
// (v4l2_format.type, v4l2_crop.type); its overlay window V4L2_BUF_TYPE_VIDEO_OVERLAY.
static_assert(V4L2_BUF_TYPE_PRIVATE == 128 && V4L2_BUF_TYPE_VIDEO_OVERLAY == 3,
              "the driver's buffer types");

// Video layer priorities (v4l2_framebuffer.fmt.priv): above window 0 at 12, below at 9.
constexpr uint32_t kLayerPriorityLow = 9;
constexpr uint32_t kLayerPriorityHigh = 12;

// The board's V4L2 pixel format record (the eight words of its kernel headers).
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
static_assert(sizeof(tvout_pix_format) == 32, "eight 32-bit words");

// The video layer's source: an NV12 picture by physical address. Carried in the first
// bytes of v4l2_format.fmt (raw_data) of a VIDIOC_S_FMT with type V4L2_BUF_TYPE_PRIVATE.
// The Y plane has `pix.width` bytes per row; the driver reads only the rows the crop
// rectangle (VIDIOC_S_CROP, same type) covers, and the CbCr plane (interleaved, half
// height) at `phys_cbcr`.
// Fits v4l2_format.fmt.raw_data (200 bytes) on every ABI.
struct tvout_src_fmt {
    uint32_t phys_y;
    uint32_t phys_cbcr;
    tvout_pix_format pix;
};
static_assert(sizeof(tvout_src_fmt) == 40, "two addresses and the pixel format");
static_assert(offsetof(tvout_src_fmt, phys_cbcr) == 4, "CbCr address second");
static_assert(offsetof(tvout_src_fmt, pix) == 8, "pixel format after the addresses");
static_assert(offsetof(tvout_src_fmt, pix.pixelformat) == 16, "pixel format word");
static_assert(offsetof(tvout_src_fmt, pix.priv) == 36, "private word last");

}  // namespace vexa::tvout
