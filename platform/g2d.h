// Driver interface of the SoC's 2D blitter "/dev/g2d": one request, a copy between two
// pictures given by physical address, scaled from the source to the destination rectangle.
// Shared by the daemon (daemon/qxHdmi_window.cpp) and the simulator (platform/sim/g2d.cpp).
//
// The request number is the board driver's, matched whole; its size bits are the driver's
// own. The record carries its parts inline (no pointers), so it has one layout on every ABI.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa::g2d {

// Argument: pointer to a g2d_blit; the driver has finished the copy when it returns.
constexpr unsigned long G2D_BITBLT_BLIT = 0xC0404600;

constexpr uint32_t kOpCopy = 2;
constexpr uint32_t kScaleOn = 2;
constexpr uint32_t kAddrPhysical = 1;
constexpr uint32_t kFormatARGB8888 = 1;  // 4 bytes a pixel, blue first in memory
constexpr uint32_t kOrderAXRGB = 0;

struct g2d_rect {
    uint32_t x;
    uint32_t y;
    uint32_t w;
    uint32_t h;
};
static_assert(sizeof(g2d_rect) == 16, "four words");

// Where a plane lies: address type (kAddrPhysical), address, size in bytes, and two
// cache words (1 cacheable, 0 not pinned).
struct g2d_addr {
    uint32_t type;
    uint32_t start;
    uint32_t size;
    uint32_t cacheable;
    uint32_t pinnable;
};
static_assert(sizeof(g2d_addr) == 20, "five words");

// A picture: its plane (the second is the first again for one-plane formats), size,
// stride in bytes, pixel order and colour format.
struct g2d_image {
    g2d_addr plane;
    g2d_addr plane2;
    uint32_t width;
    uint32_t height;
    uint32_t stride;
    uint32_t order;
    uint32_t format;
};
static_assert(sizeof(g2d_image) == 60, "two planes and five words");
static_assert(offsetof(g2d_image, width) == 40 && offsetof(g2d_image, format) == 56,
              "size after the planes");

struct g2d_scale {
    uint32_t mode;  // kScaleOn
    uint32_t factor;
    uint32_t src_w;
    uint32_t src_h;
    uint32_t dst_w;
    uint32_t dst_h;
};
static_assert(sizeof(g2d_scale) == 24, "six words");

// Destination pixels outside [left, right) x [top, bottom) are left alone.
struct g2d_clip {
    uint32_t left;
    uint32_t top;
    uint32_t right;
    uint32_t bottom;
};
static_assert(sizeof(g2d_clip) == 16, "four words");

struct g2d_blit {
    uint32_t op;  // kOpCopy
    uint32_t param;
    uint32_t global_alpha;
    g2d_scale scale;
    g2d_clip clip;
    g2d_image src;
    g2d_image dst;
    g2d_rect src_rect;
    g2d_rect dst_rect;
    uint32_t has_mask;  // 0: no mask picture
    uint32_t has_tmp;   // 0: no temporary picture
};
static_assert(sizeof(g2d_blit) == 212, "the blit record");
static_assert(offsetof(g2d_blit, scale) == 12 && offsetof(g2d_blit, clip) == 36 &&
                  offsetof(g2d_blit, src) == 52 && offsetof(g2d_blit, dst) == 112 &&
                  offsetof(g2d_blit, src_rect) == 172 && offsetof(g2d_blit, dst_rect) == 188 &&
                  offsetof(g2d_blit, has_mask) == 204,
              "blit record layout");

}  // namespace vexa::g2d
