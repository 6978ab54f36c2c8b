// The simulated TV-out stack of the SoC and the TV on its HDMI cable.
//
// Devices (each registered with the device-call seam at program start; driver interfaces
// in platform/tvout.h, tvfb.h, g2d.h, hpd.h; request numbers matched whole):
//   "/dev/video16"        TV output: QUERYCAP (video output), VIDIOC_HDCP_ENABLE,
//                         VIDIOC_INIT_AUDIO, S_STD/G_STD (480p, 576p, 720p, 1080p ids),
//                         ENUMOUTPUT (0 analog, 1 digital 10, 2 HDMI 11, 3 HDMI RGB 12,
//                         4 DVI 13), S_OUTPUT/G_OUTPUT, STREAMON/STREAMOFF.
//   "/dev/video20"        video layer: QUERYCAP (overlay), S_FMT with the private type
//                         (tvout_src_fmt: NV12 by physical address) or the overlay type
//                         (window rectangle, global alpha), S_CROP, S_FBUF (priority in
//                         fmt.priv), OVERLAY on/off.
//   "/dev/graphics/fb0"   LCD framebuffer: LCDFB_GET_FB_PHY_ADDR, FBIOGET_VSCREENINFO. Its
//                         picture is VEXA_SIM_LCD_IMAGE (PNG) scaled to the LCD, or a
//                         built-in user interface (opaque bars, see-through middle).
//   "/dev/graphics/fb10", "fb11"  TV windows 0 and 1: TVFB_CM_ALLOC (zeroed buffers from
//                         the physical arena; the mmap offset is the physical address),
//                         mmap, TVFB_CM_CLEAR, TVFB_WIN_SET_ADDR, FBIOPUT/GET_VSCREENINFO,
//                         TVFB_WIN_POSITION, FBIOBLANK.
//   "/dev/g2d"            blitter: G2D_BITBLT_BLIT, ARGB8888 copy scaled nearest-neighbour.
//   "/dev/HPD"            hot-plug detector: HPD_GET_STATE.
// Anything else: ENOTTY. Every physical address a device is handed is checked against the
// arena; outside a live allocation the request fails with EFAULT, the refusal is counted
// here and in the arena (so `vexa-physmem --check` fails).
//
// What the TV shows ("$VEXA_ROOT/sim/tv.png", RGB, the size of the TV standard set): black
// unless a sink is on the cable and the TV output has a standard and an output selected.
// On black, in rising priority: the video layer (when OVERLAY is on: its crop of the NV12
// source, converted with BT.601 limited-range coefficients and scaled nearest-neighbour to
// its window rectangle, blended by its global alpha) at its priority (9 or 12), and TV
// window 0 (when not blanked: the ARGB8888 picture at its address, its own size, at its
// position, blended pixel by pixel by its alpha) at priority 10. Window 1 is not shown.
// The composer looks at most 4 times a second and writes the picture (whole, then renamed
// into place) only when it changed. The request trace is "$VEXA_ROOT/sim/tv-trace.txt".
//
// Published state (state.h, "$VEXA_ROOT/sim/state.json"): an entry per device path with the
// common counts (open, mappings, arena_violations, faults_fired; frames_delivered = blits
// for "/dev/g2d") and requests, failed, opens, plus: "/dev/video16" standard, output, hdcp,
// audio; "/dev/video20" overlay, priority, source; "/dev/graphics/fb10"/"fb11" buffers,
// blank, shown. The entry "tv": cable, showing, picture (the size of the last tv.png),
// frames_delivered (pictures written), refused_addresses.
//
// Settings (environment): VEXA_SIM_HDMI "plugged" (default) or "unplugged", the cable at
// start; VEXA_SIM_EDID (ddc.h) the EDID of the TV at start; VEXA_SIM_LCD_SIZE "WxH"
// (default 1280x720); VEXA_SIM_LCD_IMAGE a PNG for the LCD; VEXA_SIM_<DEVICE>_FAIL
// (VIDEO16, VIDEO20, FB0, FB10, FB11, G2D, HPD) fault rules "REQUEST[:ERRNO][*COUNT]"
// (faults.h), REQUEST a request name as the trace writes it (TVFB_CM_ALLOC, VIDIOC_S_FMT,
// HPD_GET_STATE, ...) or OPEN, MMAP, MUNMAP.
//
// Run-time control (vexa-sim): "tv unplug", "tv plug [EDID-FILE]" (the cable, the EDID on
// "/dev/i2c-2" and the hot-plug uevent change together), "lcd IMAGE" (a PNG).
//
// Thread-safety: every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexa::sim {

struct DevCounts {
    int opens = 0;     // opens since the start
    int open_now = 0;  // descriptors open now
    int mappings = 0;  // mappings alive now
    uint64_t requests = 0;
    uint64_t failed = 0;  // requests that returned an error
};

struct TvRecord {
    bool cable = false;
    bool showing = false;  // a picture, not black, is on the TV
    uint32_t width = 0, height = 0;
    DevCounts video16, video20, fb0, fb10, fb11, g2d, hpd;
    uint64_t std = 0;  // TV output: standard, selected output, HDCP flag, audio started
    int output = -1;
    uint32_t hdcp = 0;
    bool audio = false;
    int buffers[2] = {0, 0};  // composition buffers allocated per window
    bool window0_blank = true;
    uint32_t window0_shown = 0;  // physical address shown
    uint32_t window0_width = 0, window0_height = 0;
    bool overlay = false;  // video layer: on, priority, source, crop and window sizes
    uint32_t priority = 0;
    uint32_t layer_y = 0, layer_cbcr = 0;
    uint32_t layer_width = 0, layer_height = 0;
    uint32_t crop_width = 0, crop_height = 0;
    uint32_t layer_window_width = 0, layer_window_height = 0;
    uint32_t refused_addresses = 0;
    uint32_t cleared_while_mapped = 0;
    uint64_t blits = 0;
    uint64_t pictures = 0;
};

TvRecord tv_record();

// Pulls the cable: the detector reads 0, the DDC bus stops answering, and the uevent
// "HDMI_STATE=offline" goes to the daemon.
void tv_unplug();
// Plugs a TV in: with `edid_path` empty the TV of before (or of the start-up settings),
// else a TV answering with that EDID file. Sends "HDMI_STATE=online". False with *error
// ("PATH: cause", ddc.h read_edid_file) when the file cannot be read or is no EDID file;
// then nothing changes.
bool tv_plug(const std::string& edid_path, std::string* error);
// The EDID the TV on the cable answers with; nullopt when no TV answers.
std::optional<std::vector<uint8_t> > tv_edid();

// Replaces the LCD picture with a PNG file (scaled to the LCD size). False with *error
// ("PATH: cause").
bool lcd_set_image(const std::string& path, std::string* error);

// "$VEXA_ROOT/sim/tv.png".
std::string tv_picture_path();
// Composes and writes the TV picture now if it changed (tests; the composer does it by
// itself). True when a picture was written.
bool tv_write_picture_now();

// Test hooks. Replace the fault rules of one device ("video16", "video20", "fb0", "fb10",
// "fb11", "g2d", "HPD"; VEXA_SIM_<DEVICE>_FAIL syntax; false for an unknown device), or of
// all; give the LCD another size: its memory is allocated again, with the built-in
// picture, at its next use (no LCD descriptor may be open).
bool set_tv_faults(const std::string& device, const std::string& rules);
void clear_tv_faults();
void set_lcd_size_for_test(uint32_t width, uint32_t height);

}  // namespace vexa::sim
