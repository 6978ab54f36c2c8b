// The simulated cameras' pictures (see testpicture.h).
#include "sim/testpicture.h"

#include <cstring>

namespace vexa::sim {

namespace {

// Draws the moving test picture, reads its stamp back and converts raw 4:2:0 frames to NV12. Both
// draw functions share draw_luma, which paints the word from stamp_bits as 64 light or dark cells
// above the stripes and bar. read_stamp samples those cells and rebuilds the word with the same
// function, so drawing and reading must keep one layout.
constexpr int kCells = 64;
constexpr int kStampRows = 16;
constexpr uint32_t kStampMagic = 0xA5;
constexpr uint8_t kOne = 235, kZero = 16;

// From bit 0 up: 8 bits of magic, 8 of camera, 32 of frame, 16 of check. Camera 0, frame 1 has
// check 0xFFFE and gives 0xFFFE0000000100A5.
uint64_t stamp_bits(int camera, uint32_t frame) {
    uint32_t check =
        (~(frame ^ (frame >> 16) ^ (static_cast<uint32_t>(camera) * 0x9E37u))) & 0xFFFF;
    return kStampMagic | (uint64_t(camera & 0xFF) << 8) | (uint64_t(frame) << 16) |
           (uint64_t(check) << 48);
}

// Values run from 64 to 191. Row 0 of frame 1 is 68, as row 4 was in frame 0, so the stripes move
// up four rows a frame.
uint8_t stripe(int row, uint32_t frame) {
    return uint8_t(64 + ((row + frame * 4u) & 0x7F));
}

// Fills one row of `bpp`-byte pixels with the value v (all bytes; alpha too).
void fill(uint8_t* row, int pixels, int bpp, uint8_t v) {
    std::memset(row, v, size_t(pixels) * bpp);
}

void draw_luma(uint8_t* plane, int w, int h, int bpp, int camera, uint32_t frame) {
    const size_t stride = size_t(w) * bpp;
    const int stamp_rows = w >= kCells ? (h < kStampRows ? h : kStampRows) : 0;
    const int cell = w / kCells;
    const uint64_t bits = stamp_bits(camera, frame);
    for (int r = 0; r < stamp_rows; ++r) {
        uint8_t* row = plane + r * stride;
        for (int c = 0; c < kCells; ++c)
            fill(row + size_t(c) * cell * bpp, cell, bpp, (bits >> c) & 1 ? kOne : kZero);
        // Darkens what the cells leave over: at width 720 a cell is 11 pixels, 64 cells cover 704
        // and 16 remain.
        fill(row + size_t(kCells) * cell * bpp, w - kCells * cell, bpp, kZero);
    }
    const int bar_x = int((frame * 8u) % uint32_t(w));
    // Clips the bar at the right edge: at width 720, frame 89 starts it at 712 with 8 pixels, and
    // frame 90 starts again at 0.
    const int bar_w = (w - bar_x) < 32 ? (w - bar_x) : 32;
    for (int r = stamp_rows; r < h; ++r) {
        uint8_t* row = plane + r * stride;
        fill(row, w, bpp, stripe(r, frame));
        fill(row + size_t(bar_x) * bpp, bar_w, bpp, kZero);
    }
}

}  // namespace

void draw_test_nv12(uint8_t* y, uint8_t* cbcr, int w, int h, int camera, uint32_t frame) {
    if (w <= 0 || h <= 0) return;
    draw_luma(y, w, h, 1, camera, frame);
    const uint8_t cb = kTestCb[camera & 1], cr = kTestCr[camera & 1];
    for (int x = 0; x + 1 < w; x += 2) {
        cbcr[x] = cb;
        cbcr[x + 1] = cr;
    }
    // The first chroma row is complete by now and is copied down to the others.
    for (int r = 1; r < h / 2; ++r) std::memcpy(cbcr + size_t(r) * w, cbcr, size_t(w));
}

void draw_test_rgb32(uint8_t* pixels, int w, int h, int camera, uint32_t frame) {
    if (w <= 0 || h <= 0) return;
    draw_luma(pixels, w, h, 4, camera, frame);
}

bool read_stamp(const uint8_t* pixels, int w, int h, int bytes_per_pixel, FrameStamp* out) {
    if (w < kCells || h <= 0 || (bytes_per_pixel != 1 && bytes_per_pixel != 4)) return false;
    const int cell = w / kCells;
    // Samples row 8, the middle of a full stamp, or the middle row of a shorter picture.
    const uint8_t* row =
        pixels + size_t(h < kStampRows ? h / 2 : kStampRows / 2) * w * bytes_per_pixel;
    uint64_t bits = 0;
    for (int c = 0; c < kCells; ++c) {
        if (row[(size_t(c) * cell + cell / 2) * bytes_per_pixel] >= 128) bits |= uint64_t(1) << c;
    }
    const int camera = int((bits >> 8) & 0xFF);
    const uint32_t frame = uint32_t(bits >> 16);
    // Rebuilding the word from the decoded camera and frame also verifies the check bits; `out` is
    // untouched on failure.
    if ((bits & 0xFF) != kStampMagic || bits != stamp_bits(camera, frame)) return false;
    out->camera = camera;
    out->frame = frame;
    return true;
}

void raw_to_nv12(RawKind kind, const uint8_t* src, int w, int h, uint8_t* y, uint8_t* cbcr) {
    if (w <= 0 || h <= 0) return;
    const size_t ysize = size_t(w) * h;
    std::memcpy(y, src, ysize);
    const uint8_t* chroma = src + ysize;
    if (kind == RawKind::Nv12) {
        std::memcpy(cbcr, chroma, ysize / 2);
        return;
    }
    // Planar: Cb (w/2 × h/2), then Cr; interleave into pairs.
    const int cw = w / 2, ch = h / 2;
    // For 4 × 2, Y takes bytes 0 to 7, Cb 8 and 9, Cr 10 and 11; the output takes bytes 8, 10, 9,
    // 11.
    const uint8_t* cb = chroma;
    const uint8_t* cr = chroma + size_t(cw) * ch;
    for (int r = 0; r < ch; ++r) {
        uint8_t* out = cbcr + size_t(r) * w;
        for (int c = 0; c < cw; ++c) {
            out[2 * c] = cb[size_t(r) * cw + c];
            out[2 * c + 1] = cr[size_t(r) * cw + c];
        }
    }
}

}  // namespace vexa::sim
