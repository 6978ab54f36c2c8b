// The HDMI TV output (the global g_Hdmi): TV output device, TV window 0 fed from
// composition buffers, and the TV video layer that shows NV12 pictures by physical address.
//
// What the TV shows, by mixer mode (qx_mixer_mode):
//   mix     window 0 (still image or LCD picture) and the video layer (camera frames)
//   ui      window 0 only
//   cam     the video layer only (camera frames), window buffers released
//   player  the video layer only, showing "PLAY[" pictures
//
// Threads: Connect, Disconnect, SetMixMode and Close run on the TV thread; FrameFlush on
// the TV thread (while no camera streams) and on the camera thread; OverlayFlush on the
// camera thread (camera frames) and the TV thread ("PLAY[" pictures). Every public
// operation holds the object's lock for its whole run, so a Disconnect never pulls the
// descriptors or the composition buffers from under a flush; only Connect lets it go over
// its two waits for the TV (about a second), while the TV is still down. The flushes look at
// the connected flag (and the mixer mode) before taking the lock and return at once while
// the TV is down, and a flush that takes the lock during a connect finds it down too, so the
// camera thread never waits out a connect.
//
// The still images (g_still_buf, written by the TV thread) are read by FrameFlush; a still
// block is g_still_bsize bytes, as LoadBMP hands it out for that capacity.
#pragma once

#include <linux/fb.h>
#include <linux/videodev2.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "drivers/tvfb.h"
#include "drivers/tvout.h"
#include "v4lio.h"
#include "vthr.h"

// TV mixer mode, set by the commands "mix", "ui", "cam" and "player".
enum qx_mixer_mode { MIX_MODE = 0, UI_MODE = 1, CAM_MODE = 2, PLAYER_MODE = 3 };

// One composition buffer of a TV window: the driver's record and, once mapped, where it
// lies in the daemon (the record's mmap offset is replaced by this address).
struct qxTvBuffer {
    tvfb_cm_buf rec;
    void* mapped;
};

// A picture's place: left, top, width, height and a bits-per-pixel word.
struct qxTvRect {
    int left;
    int top;
    int width;
    int height;
    int bpp;
};

class qxHdmi {
public:
    static constexpr int kWindows = 2;
    static constexpr int kBuffers = 4;  // 0..2 the ring for scaled pictures, 3 the still
    static constexpr int kStillBuffer = 3;
    static constexpr int kRingBuffers = 3;

    qxHdmi();
    // Closes every descriptor and frees the four still buffers (g_still_buf).
    virtual ~qxHdmi();
    qxHdmi(const qxHdmi&) = delete;
    qxHdmi& operator=(const qxHdmi&) = delete;

    // Brings the TV up at row `resolution_idx` of g_resolution; 0 or -1. A failed Connect
    // leaves nothing open and nothing mapped.
    int Connect(int resolution_idx);
    // Takes the TV down; 0.
    int Disconnect();
    // Opens and configures the TV output device; 0 or -1.
    int Open();
    // Closes every descriptor (composition buffers still mapped are unmapped first); 0.
    int Close();
    // Allocates, maps and shows / releases the composition buffers of a window; 0 or -1.
    // FrameOn on a window whose buffers exist keeps them and shows them again.
    int FrameOn(int window);
    int FrameOff(int window);
    // Refreshes the window with the still image or the LCD picture; data and length are
    // not used. 0, -1 on a driver failure, -2 when not connected.
    int FrameFlush(int window, void* data, unsigned int length, int from_camera);
    // Shows an NV12 picture on the video layer; 0, -1, or -2 when not connected. Only the
    // physical addresses of `picture` are used; the picture must stay in place until the
    // next flush. A picture not from the camera is refused (-1) unless its planes, at the
    // TV size, fit the 32-bit address space without overlapping.
    int OverlayFlush(v4lcap_buffer* picture, int from_camera);
    // The next accepted OverlayFlush configures and starts the video layer; 0.
    int OverlayOn();
    // Stops the video layer; 0.
    int OverlayOff();
    // Video layer priority: 12 when `high`, else 9. 0 or -1.
    int OverPrio(int high);
    // Changes the mixer mode (qx_mixer_mode); 0.
    int SetMixMode(int mode);
    // Cable state: 1 connected, another value not, -1 when the detector cannot be read.
    int GetHPDStatus();
    // The next ring buffer (0..2) of a window.
    int GetTVBufIndex(int window);
    // Not used by the daemon's own operations.
    int Test();
    int PaintGreen(int);

    bool IsConnected() { return m_connected.Get() == 1; }
    int MixMode();

private:
    int OpenDevice(const char* path, int* fd);
    void CloseDevice(int* fd);
    // Everything Connect may have set up, released whatever state it is in.
    void ReleaseAll();
    bool WindowReady(int window) const;
    void UnmapWindow(int window, bool* failed);
    int ShowAddress(int window, uint32_t phys, int shown);
    int Blit(uint32_t src_phys, int src_w, int src_h, const qxTvBuffer& dst);
    bool OverlayAccepts(int mode, int from_camera) const;
    bool PlayPictureFits(const v4lcap_buffer& picture) const;

    int m_tv_fd = -1;                   // "/dev/video16"
    int m_lcd_fd = -1;                  // "/dev/graphics/fb0"
    int m_win_fd[kWindows] = {-1, -1};  // "/dev/graphics/fb10", "/dev/graphics/fb11"
    int m_vl_fd = -1;                   // "/dev/video20"
    int m_spare_fd = -1;                // never opened; closed with the others
    int m_g2d_fd = -1;                  // "/dev/g2d"
    uint32_t m_hdcp = 0;
    v4l2_std_id m_std = V4L2_STD_1080P_60;
    uint32_t m_output_type = V4L2_OUTPUT_TYPE_DIGITAL;
    int m_output_index = 0;
    std::atomic<int> m_mix_mode{MIX_MODE};  // written under the lock, read also without
    qxTvBuffer m_buf[kWindows][kBuffers] = {};
    int m_ring[kWindows] = {0, 0};
    uint32_t m_lcd_phys = 0;
    int m_bpp[kWindows] = {32, 32};
    int m_flush_cnt[kWindows] = {0, 0};
    int m_lcd_w = 1280;
    int m_lcd_h = 720;
    tvout_src_fmt m_src_fmt = {};
    v4l2_crop m_crop = {};
    v4l2_framebuffer m_fbuf = {};
    v4l2_window m_win = {};
    qxTvRect m_src = {};
    qxTvRect m_dst = {};
    int m_overlay_started = 0;
    int m_resolution_idx;
    qxAtomic<int> m_connected{0};
    // Not in the driver's view: whether Connect holds a DDC reference for Disconnect to
    // give back, and the lock every public operation holds.
    bool m_edid_held = false;
    std::recursive_mutex m_lock;
};
