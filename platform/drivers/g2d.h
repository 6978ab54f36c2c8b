// The board's 2D blitter driver ("/dev/g2d"): one request, a copy between two pictures given
// by physical address, scaled from the source to the destination rectangle. Included by the
// TV output unit (daemon/qxHdmi_window.cpp) and the simulated blitter (platform/sim/g2d.cpp);
// abi.h has the convention.
//
// The request number is the board driver's own, taken as it is (its size bits, 64, do not
// describe the record). The record carries its parts inline, with no pointers, so it has
// one layout on every ABI.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drivers/abi.h"

// Argument: pointer to a g2d_blit; the copy is done when the request returns.
constexpr unsigned long G2D_BITBLT_BLIT = 0xC0404600;

constexpr uint32_t G2D_OP_COPY = 2;
constexpr uint32_t G2D_SCALE_ON = 2;
constexpr uint32_t G2D_ADDR_PHYSICAL = 1;
constexpr uint32_t G2D_FMT_ARGB8888 = 1;  // 4 bytes a pixel, blue first in memory
constexpr uint32_t G2D_ORDER_AXRGB = 0;

struct g2d_rect {
    uint32_t x;
    uint32_t y;
    uint32_t w;
    uint32_t h;
};
static_assert(sizeof(g2d_rect) == 16);

// Where a plane lies: address type (G2D_ADDR_PHYSICAL), address, size in bytes, and two
// cache words (1 cacheable, 0 not pinned).
struct g2d_addr {
    uint32_t type;
    uint32_t start;
    uint32_t size;
    uint32_t cacheable;
    uint32_t pinnable;
};
static_assert(sizeof(g2d_addr) == 20 && offsetof(g2d_addr, start) == 4);

// A picture: its plane (a one-plane format names it twice), size, stride in bytes, pixel
// order and colour format.
struct g2d_image {
    g2d_addr plane;
    g2d_addr plane2;
    uint32_t width;
    uint32_t height;
    uint32_t stride;
    uint32_t order;
    uint32_t format;
};
static_assert(sizeof(g2d_image) == 60 && offsetof(g2d_image, plane2) == 20 &&
              offsetof(g2d_image, width) == 40 && offsetof(g2d_image, stride) == 48 &&
              offsetof(g2d_image, format) == 56);

struct g2d_scale {
    uint32_t mode;  // G2D_SCALE_ON
    uint32_t factor;
    uint32_t src_w;
    uint32_t src_h;
    uint32_t dst_w;
    uint32_t dst_h;
};
static_assert(sizeof(g2d_scale) == 24);

// Destination pixels outside [left, right) x [top, bottom) are left alone.
struct g2d_clip {
    uint32_t left;
    uint32_t top;
    uint32_t right;
    uint32_t bottom;
};
static_assert(sizeof(g2d_clip) == 16);

struct g2d_blit {
    uint32_t op;  // G2D_OP_COPY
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
static_assert(sizeof(g2d_blit) == 212 && offsetof(g2d_blit, scale) == 12 &&
              offsetof(g2d_blit, clip) == 36 && offsetof(g2d_blit, src) == 52 &&
              offsetof(g2d_blit, dst) == 112 && offsetof(g2d_blit, src_rect) == 172 &&
              offsetof(g2d_blit, dst_rect) == 188 && offsetof(g2d_blit, has_mask) == 204 &&
              offsetof(g2d_blit, has_tmp) == 208);
