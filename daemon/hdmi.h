// HDMI unit: the control server and uevent listener g_hpd, the TV output g_Hdmi, and the
// TV thread body DoHPDProcess.
#pragma once

#include "qxDetector.h"

// TV output. The TV-out stack is not part of this build yet: it behaves as on a board
// whose TV-out devices are missing (Connect fails, every flush reports "not connected").
// Called from the TV thread (Connect, Disconnect, SetMixMode, Close) and the camera thread
// (flushes).
class qxHdmi {
public:
    qxHdmi() = default;
    virtual ~qxHdmi() { Close(); }
    int Connect(int resolution_idx);
    int Disconnect();
    int Close();
    int SetMixMode(int mode);
    // -2: not connected.
    int FrameFlush(int window, unsigned char* data, int length, bool from_camera);

private:
    int m_connected = 0;
    int m_mix_mode = 0;
};

extern qxDetector g_hpd;
extern qxHdmi g_Hdmi;
