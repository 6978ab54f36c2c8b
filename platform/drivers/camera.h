// The board's camera interface driver ("/dev/video0", "/dev/video1"): V4L2 capture with
// the private controls and parameters the daemon relies on, and the picture layout of its
// buffers. Included by the capture unit and by the simulated cameras (abi.h: convention).
#pragma once

#include <linux/videodev2.h>

#include <cstddef>
#include <cstdint>

#include "drivers/abi.h"

// ---- Private controls (VIDIOC_S_CTRL) ------------------------------------------------------
// value = buffer index in; the driver returns the buffer's physical address in the value,
// a signed 32-bit word (addresses at or above 2 GiB come back negative).
constexpr uint32_t V4L2_CID_PADDR_Y = 0x08000001;
constexpr uint32_t V4L2_CID_PADDR_CBCR = 0x08000002;

// ---- VIDIOC_S_PARM, capture type: the meaning lies in parm.capture.extendedmode -----------
// Other values: frames per second. The tilt modes carry X, Y, X0, Y0 in
// parm.capture.reserved[0..3] (tilt: X and Y only) and, for tilt2, the reverse flag in
// parm.capture.capability.
constexpr uint32_t V4L2_MODE_TILT2 = 97;
constexpr uint32_t V4L2_MODE_TILT_OFF = 98;
constexpr uint32_t V4L2_MODE_TILT = 99;
constexpr uint32_t V4L2_MODE_TESTSAVE = 100;
constexpr int V4L2_TILT_X = 0, V4L2_TILT_Y = 1, V4L2_TILT_X0 = 2, V4L2_TILT_Y0 = 3;

// ---- VIDIOC_REQBUFS -------------------------------------------------------------------------
// The board's record has two reserved words after the memory type; the driver reads the
// first, which the daemon sets to 1. This host's header names that word `capabilities`.
constexpr uint32_t V4L2_REQBUFS_RESERVED0 = 1;

// ---- Buffer picture layout (NV12) -----------------------------------------------------------
// Y (w × h, rows of w bytes), then the interleaved CbCr plane (w × h/2) at the Y size rounded
// up to 64 KiB. Consumers of mapped memory find CbCr by this rule; consumers of physical
// addresses use the address the driver returns for V4L2_CID_PADDR_CBCR.
constexpr uint32_t nv12_cbcr_offset(uint32_t w, uint32_t h) {
    return (w * h + 0xFFFFu) & ~0xFFFFu;
}
constexpr uint32_t nv12_picture_size(uint32_t w, uint32_t h) {
    return nv12_cbcr_offset(w, h) + w * h / 2;
}
static_assert(nv12_cbcr_offset(1280, 720) == 0xF0000 && nv12_picture_size(640, 480) == 0x75800);

// ---- Layout of the standard records used (board ABI, and this host) ------------------------
static_assert(sizeof(v4l2_capability) == 104 && offsetof(v4l2_capability, card) == 16 &&
              offsetof(v4l2_capability, bus_info) == 48 &&
              offsetof(v4l2_capability, capabilities) == 84);
static_assert(sizeof(v4l2_control) == 8 && offsetof(v4l2_control, value) == 4);
static_assert(sizeof(v4l2_requestbuffers) == 20 && offsetof(v4l2_requestbuffers, count) == 0 &&
              offsetof(v4l2_requestbuffers, type) == 4 &&
              offsetof(v4l2_requestbuffers, memory) == 8 &&
              offsetof(v4l2_requestbuffers, capabilities) == 12);
static_assert(sizeof(v4l2_captureparm) == 40 && offsetof(v4l2_captureparm, capability) == 0 &&
              offsetof(v4l2_captureparm, timeperframe) == 8 &&
              offsetof(v4l2_captureparm, extendedmode) == 16 &&
              offsetof(v4l2_captureparm, reserved) == 24);
static_assert(sizeof(v4l2_streamparm) == 204 && offsetof(v4l2_streamparm, parm) == 4);
static_assert(sizeof(v4l2_pix_format) == 48 && offsetof(v4l2_pix_format, pixelformat) == 8 &&
              offsetof(v4l2_pix_format, field) == 12 && offsetof(v4l2_pix_format, sizeimage) == 20);
// The format union holds a window record with pointers: 8-aligned on a 64-bit host.
static_assert(sizeof(v4l2_format) == (vexa::abi::kIlp32 ? 204 : 208) &&
              offsetof(v4l2_format, fmt) == (vexa::abi::kIlp32 ? 4 : 8));
// The buffer record holds a timeval and a pointer-sized union: both widen on a 64-bit host.
static_assert(sizeof(v4l2_buffer) == (vexa::abi::kIlp32 ? 68 : 88) &&
              offsetof(v4l2_buffer, flags) == 12 &&
              offsetof(v4l2_buffer, timestamp) == (vexa::abi::kIlp32 ? 20 : 24) &&
              offsetof(v4l2_buffer, sequence) == (vexa::abi::kIlp32 ? 44 : 56) &&
              offsetof(v4l2_buffer, memory) == (vexa::abi::kIlp32 ? 48 : 60) &&
              offsetof(v4l2_buffer, m) == (vexa::abi::kIlp32 ? 52 : 64) &&
              offsetof(v4l2_buffer, length) == (vexa::abi::kIlp32 ? 56 : 72));
// The request numbers encode their record's size: a record of another layout never matches.
static_assert(_IOC_SIZE(VIDIOC_QUERYCAP) == sizeof(v4l2_capability) &&
              _IOC_SIZE(VIDIOC_S_FMT) == sizeof(v4l2_format) &&
              _IOC_SIZE(VIDIOC_REQBUFS) == sizeof(v4l2_requestbuffers) &&
              _IOC_SIZE(VIDIOC_QUERYBUF) == sizeof(v4l2_buffer) &&
              _IOC_SIZE(VIDIOC_S_CTRL) == sizeof(v4l2_control) &&
              _IOC_SIZE(VIDIOC_S_PARM) == sizeof(v4l2_streamparm));
