// The simulated cameras "/dev/video0" and "/dev/video1" of the SoC's camera interface.
//
// They register themselves with the device-call seam when the program starts and speak the
// V4L2 requests of drivers/camera.h (linux/videodev2.h and the board's private controls and
// modes), matched by whole request number (a record of another size, such as a 32-bit ARM
// build's on this host, is refused with ENOTTY):
//   QUERYCAP (capture, streaming), G/S_INPUT (inputs 0 and 1), G/S_FMT (NV12 or RGB4,
//   even sizes 16..4096, field none; the image size is the NV12 layout of drivers/camera.h),
//   REQBUFS (mmap memory, at most VEXA_SIM_VIDEO<N>_MAX_BUFFERS buffers from the physical
//   arena), QUERYBUF (the mmap offset is the buffer's physical address), mmap, S_CTRL with
//   the private ids 0x08000001 / 0x08000002 (value = buffer index in, physical Y / CbCr
//   address out), QBUF, DQBUF (EAGAIN when no frame is ready on a non-blocking descriptor),
//   STREAMON, STREAMOFF, G/S_PARM (extendedmode 1..120 frames per second; 98 tilt off,
//   99 tilt with reserved[0..1] = X, Y; 97 tilt2 with reserved[0..3] = X, Y, X0, Y0 and
//   capability = reverse; 100 test-save; 0 nothing). Anything else: ENOTTY.
//
// While streaming, a producer thread paced at the set frame rate fills only buffers that
// are queued, with the test picture (camera number and frame number = the buffer's
// sequence) or frames of a raw file, and makes the descriptor (an eventfd) readable while
// a filled buffer waits. Ticks with no queued buffer are dropped and still counted, so the
// sequence numbers show the gap. Settings and fault switches: settings.h.
//
// One instance at a time may own a camera's buffers (another's REQBUFS gets EBUSY), as
// with the board's driver. Closing the descriptor stops the stream and frees its number;
// mapped buffers stay valid until unmapped.
#pragma once

#include <cstdint>
#include <vector>

#include "drivers/camera.h"

namespace vexa::sim {

constexpr uint32_t kMaxFps = 120;

// What a camera was told and did since the program started (or the last reset), so tests
// can check what the daemon set. Read with camera_record().
struct CameraRecord {
    int opens = 0;
    int input = -1;
    uint32_t width = 0, height = 0, pixelformat = 0, sizeimage = 0;
    uint32_t reqbufs_asked = 0, reqbufs_granted = 0;
    uint32_t reqbufs_reserved0 = 0;  // the board's first reserved word (byte 12)
    uint32_t reqbufs_flags = 0;      // the host header's flags byte at byte 16
    uint32_t fps = 30;
    int tilt_mode = -1;  // last of 98, 99, 97
    uint32_t tilt[4] = {0, 0, 0, 0};
    uint32_t tilt_reverse = 0;
    int testsave = 0;                  // test-save requests seen
    std::vector<uint32_t> parm_modes;  // every extendedmode received, in order
    int mapped = 0;                    // buffer mappings alive now
    uint64_t frames_filled = 0, frames_dropped = 0;
    bool streaming = false;
};

// A copy of camera `n`'s record (n is 0 or 1); thread-safe.
CameraRecord camera_record(int n);
void reset_camera_record(int n);

}  // namespace vexa::sim
