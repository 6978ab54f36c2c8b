// Inside the simulated TV-out stack: the state its devices share (TV output, video layer,
// LCD framebuffer, TV windows, blitter, hot-plug detector and the TV on the cable), the
// request trace and the fault switches. Only the files of the stack include this; the
// public view is tv.h.
//
// One mutex guards all of it (stack().mutex). Devices hold it for the bookkeeping of a
// request, never while they copy picture memory; the composer copies the state it needs
// under the mutex and reads the pictures after.
#pragma once

#include <linux/fb.h>
#include <linux/videodev2.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devcall.h"
#include "sim/device.h"
#include "sim/physmem.h"
#include "sim/state.h"
#include "sim/tv.h"
#include "drivers/tvout.h"

namespace vexa::sim::tvstack {

// Devices of the stack, in the order of the published state.
enum Dev { kTvOut, kVideoLayer, kLcd, kWindow0, kWindow1, kBlitter, kHpd, kDevCount };
extern const char* const kDevName[kDevCount];  // "video16", ..., "HPD"
extern const char* const kDevPath[kDevCount];  // "/dev/video16", ...

struct TvOutput {
    int open = 0;  // instances open
    bool std_set = false;
    uint64_t std = 0;
    int output = -1;  // selected output index
    uint32_t hdcp = 0;
    bool audio = false;
    bool streaming = false;
};

struct VideoLayer {
    int open = 0;
    bool src_set = false;
    tvout_src_fmt src{};
    bool crop_set = false;
    v4l2_rect crop{};
    bool win_set = false;
    v4l2_rect win{};
    uint8_t global_alpha = 255;
    uint32_t priority = TVOUT_LAYER_PRIORITY_LOW;
    bool overlay = false;
};

struct Window {
    int open = 0;
    std::vector<PhysAllocation> buffers;  // composition buffers allocated
    PhysAddr shown = 0;                   // TVFB_WIN_SET_ADDR
    bool var_set = false;
    fb_var_screeninfo var{};
    bool blank = true;
    int x = 0, y = 0;
};

struct Lcd {
    int open = 0;
    PhysAddr phys = 0;  // allocated at first use, kept for the process's life
    uint32_t width = 0, height = 0;
};

struct Stack {
    std::mutex mutex;
    bool cable = true;                                  // a sink on the HDMI cable
    bool cable_read = false;                            // VEXA_SIM_HDMI applied
    std::optional<std::vector<uint8_t> > plugged_edid;  // from "tv plug FILE"
    std::string edid_refusal;  // why VEXA_SIM_EDID was last refused, told once
    TvOutput out;
    VideoLayer layer;
    Window window[2];
    Lcd lcd;
    DevCounts counts[kDevCount];
    uint64_t blits = 0;
    uint32_t refused_addresses = 0;  // physical addresses refused by any device
    uint32_t cleared_while_mapped = 0;
    uint64_t pictures = 0;  // tv.png files written
    uint64_t changes = 0;   // bumped by every state change the published state shows
};

Stack& stack();

// Applies VEXA_SIM_HDMI once (call with the mutex held).
void read_cable_setting_locked(Stack& s);

// The TV size of a standard (720x480 for 480p, ...); {0, 0} for an unknown one.
struct Size {
    uint32_t width, height;
};
Size standard_size(uint64_t std);

// One line of the request trace "$VEXA_ROOT/sim/tv-trace.txt": device, request, its
// argument in words, the result. Lines that repeat one of the last few are counted
// instead of written, so the refresh passes do not flood it. Thread-safe.
void trace(Dev dev, std::string_view request, std::string_view args, int result);

// Fault rules of a device: VEXA_SIM_<DEVICE>_FAIL (VIDEO16, VIDEO20, FB0, FB10, FB11, G2D,
// HPD), the shared syntax "REQUEST[:ERRNO][*COUNT]" (faults.h) with REQUEST a request name
// as the trace writes it (TVFB_CM_ALLOC, VIDIOC_S_FMT, ...), or OPEN, MMAP, MUNMAP. Returns
// the errno the request must fail with, or 0; a firing is counted. Thread-safe.
int take_fault(Dev dev, std::string_view request);

// Checks a physical range device `dev` was handed; on failure counts it as refused (here,
// in the device's published state and in the arena). Returns the bytes or nullptr.
uint8_t* checked(Dev dev, PhysAddr phys, uint64_t length);

// The device's entry in the published state ("$VEXA_ROOT/sim/state.json").
DeviceState& published(Dev dev);
// Sets the device's own published fields from the stack (mutex held).
void publish_locked(const Stack& s, Dev dev);

// Starts the composer and the state publisher (once; called by every open of the stack).
// It looks 4 times a second and stops, after a last look, when the program ends, or with no
// look once the root is let go (stop_root_writers in approot.h).
void start_composer();

// The LCD picture: makes sure the LCD framebuffer memory exists and holds a picture (the
// image of VEXA_SIM_LCD_IMAGE, or the built-in user interface). Mutex not held.
bool ensure_lcd();

// The common part of every device instance of the stack: its descriptor, the open count
// and the accounting and trace of each request.
class StackDevice : public dev::Device {
public:
    explicit StackDevice(Dev dev);
    ~StackDevice() override;
    bool ok() const { return fd_.ok(); }
    int fd() const override { return fd_.fd(); }
    void release() override;

protected:
    // Counts and traces one request; returns `result` (0 or -errno).
    int done(std::string_view request, std::string_view args, int result);
    // The errno a fault rule fails `request` with, or 0.
    int fault(std::string_view request) { return take_fault(dev_, request); }
    Dev dev_;

private:
    ReadyFd fd_;
    bool released_ = false;
};

// stat() of a node of the stack: a character device (major 81 for the V4L2 ones, 29 for
// framebuffers, 10 otherwise).
int stat_node(Dev dev, struct stat* st);
// The open failure a fault switch asks for ("OPEN:<device name>"), or 0; counts the open.
int open_fault(Dev dev);

}  // namespace vexa::sim::tvstack
