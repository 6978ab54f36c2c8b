// Driver interface of the SoC's framebuffers: the LCD framebuffer "/dev/graphics/fb0" and
// the TV windows "/dev/graphics/fb10" (window 0) and "/dev/graphics/fb11" (window 1).
// Shared by the daemon (daemon/qxHdmi*) and the simulator (platform/sim/tvfb.cpp).
//
// Besides the private requests below, they take the standard framebuffer requests of
// linux/fb.h: FBIOGET_VSCREENINFO / FBIOPUT_VSCREENINFO (fb_var_screeninfo, whose fields
// are all 32-bit, so one layout on every ABI) and FBIOBLANK (by value, FB_BLANK_*).
// Private request numbers are the board driver's, matched whole; their size bits are the
// driver's own and need not describe the argument, which is given here for each.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa::tvfb {

// LCD framebuffer: physical address of the picture it shows. Argument: pointer to a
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
// TV window: position of the window on the TV. Argument: pointer to a tvfb_win_pos.
constexpr unsigned long TVFB_WIN_POSITION = 0x400846D5;

// FBIOPUT_VSCREENINFO's activate word as the TV windows want it (forced).
constexpr uint32_t kActivateForce = 128;

// One composition buffer. `virt` is the driver's own view of it (not used by the caller).
struct tvfb_cm_buf {
    uint32_t index;
    uint32_t phys;
    uint32_t virt;
    uint32_t offset;
    uint32_t length;
};
static_assert(sizeof(tvfb_cm_buf) == 20, "five 32-bit words");
static_assert(offsetof(tvfb_cm_buf, phys) == 4 && offsetof(tvfb_cm_buf, offset) == 12 &&
                  offsetof(tvfb_cm_buf, length) == 16,
              "index, phys, virt, offset, length");

struct tvfb_win_pos {
    int32_t x;
    int32_t y;
};
static_assert(sizeof(tvfb_win_pos) == 8, "two 32-bit words");

}  // namespace vexa::tvfb
