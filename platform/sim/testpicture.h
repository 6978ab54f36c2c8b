// What the simulated cameras show: the stamped test picture, and raw YUV frames from a file.
//
// The test picture moves (stripes that scroll and a bar that slides, one step per frame)
// and carries a stamp in its first 16 rows: 64 cells across the width, each a bit, that
// name the camera and the frame number, so a test can read back which frame it got and
// from which camera. The chroma plane is one colour per camera.
//
// Pure functions of their arguments; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drivers/camera.h"  // the NV12 layout of the capture buffers

namespace vexa::sim {

// A tightly packed 4:2:0 frame as a raw file holds it (NV12 or planar YUV).
constexpr size_t raw420_size(uint32_t w, uint32_t h) {
    return size_t(w) * h * 3 / 2;
}

// The chroma of each camera's test picture.
constexpr uint8_t kTestCb[2] = {96, 200};
constexpr uint8_t kTestCr[2] = {200, 96};

struct FrameStamp {
    int camera = -1;
    uint32_t frame = 0;
};

// Draws the test picture into an NV12 picture (planes may be apart, as in a capture buffer).
// Pictures narrower than 64 pixels carry no stamp.
void draw_test_nv12(uint8_t* y, uint8_t* cbcr, int w, int h, int camera, uint32_t frame);

// The same picture as 32-bit pixels (the "RGB4" format), grey with the stamp.
void draw_test_rgb32(uint8_t* pixels, int w, int h, int camera, uint32_t frame);

// Reads the stamp from a Y plane (bytes_per_pixel 1) or 32-bit pixels (4); false when the
// picture carries none (wrong picture, or damaged).
bool read_stamp(const uint8_t* pixels, int w, int h, int bytes_per_pixel, FrameStamp* out);

// One raw frame of `kind` ("nv12", or planar "yuv": Y, then Cb, then Cr) of w × h into the
// NV12 planes `y` and `cbcr`. `src` holds raw420_size(w, h) bytes.
enum class RawKind { Nv12, Yuv420 };
void raw_to_nv12(RawKind kind, const uint8_t* src, int w, int h, uint8_t* y, uint8_t* cbcr);

}  // namespace vexa::sim
