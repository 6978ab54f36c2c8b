// The board's framebuffer drivers: the LCD framebuffer "/dev/graphics/fb0" and the TV
// windows "/dev/graphics/fb10" (window 0) and "/dev/graphics/fb11" (window 1). Included by
// the TV output unit (daemon/qxHdmi*) and by the simulated framebuffers
// (platform/sim/tvfb.cpp); abi.h has the convention.
//
// Besides the private requests below they take the standard ones of linux/fb.h:
// FBIOGET_VSCREENINFO / FBIOPUT_VSCREENINFO (fb_var_screeninfo) and FBIOBLANK (by value,
// FB_BLANK_*). The private request numbers are the board driver's own, taken as they are:
// their size bits do not describe the argument (given here for each).
#pragma once

#include <linux/fb.h>

#include <cstddef>
#include <cstdint>

#include "drivers/abi.h"

// LCD framebuffer: the physical address of the picture it shows. Argument: pointer to a
// uint32_t that receives it.
constexpr unsigned long LCDFB_GET_FB_PHY_ADDR = 0x80044736;

// TV window: allocates one composition buffer of `length` bytes. Argument: pointer to a
// tvfb_cm_buf; the caller sets index and length, the driver fills phys, virt and offset
// (the mmap offset that maps the buffer into the caller).
constexpr unsigned long TVFB_CM_ALLOC = 0x40084BF4;
// TV window: releases every composition buffer of the window. Argument: none (0).
constexpr unsigned long TVFB_CM_CLEAR = 0x40084BF6;
// TV window: shows the picture at a physical address. Argument: the address, by value.
constexpr unsigned long TVFB_WIN_SET_ADDR = 0x400446DB;
// TV window: its position on the TV. Argument: pointer to a tvfb_win_pos.
constexpr unsigned long TVFB_WIN_POSITION = 0x400846D5;

// FBIOPUT_VSCREENINFO's activate word as the TV windows want it (forced).
constexpr uint32_t TVFB_ACTIVATE_FORCE = 128;

// One composition buffer. `virt` is the driver's own view of it (not used by the caller).
struct tvfb_cm_buf {
    uint32_t index;
    uint32_t phys;
    uint32_t virt;
    uint32_t offset;
    uint32_t length;
};
static_assert(sizeof(tvfb_cm_buf) == 20 && offsetof(tvfb_cm_buf, phys) == 4 &&
              offsetof(tvfb_cm_buf, virt) == 8 && offsetof(tvfb_cm_buf, offset) == 12 &&
              offsetof(tvfb_cm_buf, length) == 16);

struct tvfb_win_pos {
    int32_t x;
    int32_t y;
};
static_assert(sizeof(tvfb_win_pos) == 8 && offsetof(tvfb_win_pos, y) == 4);

// ---- Layout of the standard record used: all 32-bit words, one layout on every ABI ----------
static_assert(sizeof(fb_var_screeninfo) == 160 &&
              offsetof(fb_var_screeninfo, bits_per_pixel) == 24 &&
              offsetof(fb_var_screeninfo, transp) == 68 &&
              offsetof(fb_var_screeninfo, activate) == 84 &&
              offsetof(fb_var_screeninfo, height) == 88 &&
              offsetof(fb_var_screeninfo, width) == 92);
// The standard requests are plain numbers, not size-encoded.
static_assert(FBIOGET_VSCREENINFO == 0x4600 && FBIOPUT_VSCREENINFO == 0x4601 &&
              FBIOBLANK == 0x4611);
