// The HDMI TV output (the global g_Hdmi): TV output device, TV window 0 fed from
// composition buffers, and the TV video layer that shows NV12 pictures by physical address.
//
// Threads: Connect, Disconnect, SetMixMode and Close run on the TV thread; FrameFlush on
// the TV thread (while no camera streams) and on the camera thread; OverlayFlush on the
// camera thread (camera frames) and the TV thread ("PLAY[" pictures). Every public
// operation holds the object's lock for its whole run, so a Disconnect never pulls the
// descriptors from under a flush; the flushes look at the connected flag first and return
// -2 at once while the TV is down, so the camera thread never waits out a connect.
#pragma once

#include <cstdint>
#include <mutex>

#include "v4lio.h"
#include "vthr.h"

// TV mixer mode, set by the commands "mix", "ui", "cam" and "player".
enum qx_mixer_mode { MIX_MODE = 0, UI_MODE = 1, CAM_MODE = 2, PLAYER_MODE = 3 };

class qxHdmi {
public:
    qxHdmi();
    // Closes every descriptor and frees the four still buffers (g_still_buf).
    virtual ~qxHdmi();
    qxHdmi(const qxHdmi&) = delete;
    qxHdmi& operator=(const qxHdmi&) = delete;

    // Brings the TV up at row `resolution_idx` of g_resolution; 0 or -1.
    int Connect(int resolution_idx);
    // Takes the TV down; 0.
    int Disconnect();
    // Opens and configures the TV output device; 0 or -1.
    int Open();
    // Closes every descriptor; 0.
    int Close();
    // Allocates, maps and shows / releases the composition buffers of a window; 0 or -1.
    int FrameOn(int window);
    int FrameOff(int window);
    // Refreshes the window with the still image or the LCD picture; data and length are
    // not used. 0, -1 on a driver failure, -2 when not connected.
    int FrameFlush(int window, void* data, unsigned int length, int from_camera);
    // Shows an NV12 picture on the video layer; 0, -1, or -2 when not connected. Only the
    // physical addresses of `picture` are used; they must stay valid until the next flush.
    int OverlayFlush(v4lcap_buffer* picture, int from_camera);
    // The next accepted OverlayFlush configures and starts the video layer; 0.
    int OverlayOn();
    // Stops the video layer; 0.
    int OverlayOff();
    // Video layer priority: 12 when `high`, else 9.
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
    int MixMode() const { return m_mix_mode; }

private:
    std::recursive_mutex m_lock;
    int m_mix_mode = MIX_MODE;
    int m_resolution_idx;
    qxAtomic<int> m_connected{0};
};
