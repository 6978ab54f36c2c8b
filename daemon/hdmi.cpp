// HDMI unit: g_hpd, the TV output stand-in and the TV thread body.
#include "hdmi.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "approot.h"
#include "clock.h"
#include "devcall.h"
#include "fio.h"
#include "mfc.h"
#include "vthr.h"

qxDetector g_hpd;
qxHdmi g_Hdmi;

int qxHdmi::Connect(int resolution_idx) {
    int height =
        resolution_idx >= 0 && resolution_idx < 6 ? g_resolution[resolution_idx].height : -1;
    if (height != 480 && height != 576 && height != 720 && height != 1080) {
        std::puts("INVALID Resolution Required!!");
        return -1;
    }
    const char* tv = "/dev/video16";
    struct stat st {};
    if (vexa::dev::dev_stat(tv, &st) != 0) {
        int err = errno;
        std::printf("Cannot identify '%s': %d, %s\n", tv, err, std::strerror(err));
    } else {
        std::printf("Cannot open '%s': %d, %s\n", tv, ENODEV, std::strerror(ENODEV));
    }
    m_connected = 0;
    return -1;
}

int qxHdmi::Disconnect() {
    m_connected = 0;
    return 0;
}

int qxHdmi::Close() {
    return 0;
}

int qxHdmi::SetMixMode(int mode) {
    m_mix_mode = mode;
    return 0;
}

int qxHdmi::FrameFlush(int, unsigned char*, int, bool) {
    return m_connected ? 0 : -2;
}

int DoHPDProcess() {
    // Start-up logo as the first still image.
    if (LoadBMP(vexa::appliance_path("/data/misc/logo.bmp").c_str(), &g_still_buf[0],
                g_still_bsize) != 0)
        LoadBMP(vexa::appliance_path("/data/logo.bmp").c_str(), &g_still_buf[0], g_still_bsize);
    g_still_cnt = g_still_buf[0] != nullptr ? 1 : 0;

    if (g_hpd.Open() != 0) return -1;
    for (;;) {
        g_Hdmi.Connect(g_resolution_idx.load());
        g_cam_preset_flag = 0;
        const char* preset = nullptr;
        while (preset == nullptr) {
            if (L_OnCamIn.Get() == 0) g_Hdmi.FrameFlush(0, nullptr, 0, false);
            if (g_OnSIGNAL.Get() == kExitState) {
                g_Hdmi.Disconnect();
                g_hpd.Close();
                CloseMFC();
                return 0;
            }
            int rc = g_hpd.Monitor();
            if (rc == 0) {
                if (g_hpd.OnOff() == 1) {
                    g_Hdmi.Disconnect();
                    g_Hdmi.Connect(g_resolution_idx.load());
                }
            } else if (rc == -5) {
                switch (g_msg_type.load()) {
                    case 3:
                        g_Hdmi.SetMixMode(g_mix_mode.load());
                        break;
                    case 1:
                        preset = "[HDMI] Resolution Changed-go Preset !";
                        break;
                    case 2:
                        preset = "[HDMI] CAM Changed-go Preset !";
                        break;
                    case 5:
                        g_cam_msg = 1;
                        SetRunState(kCamMsgState);
                        break;
                    case 6:
                        g_cam_msg = 2;
                        SetRunState(kCamMsgState);
                        break;
                    default:  // 4: the picture goes to the TV video layer, absent here
                        break;
                }
            }
        }
        g_Hdmi.Disconnect();
        SetRunState(kReopenState);
        vexa::sleep_ms(300);
        std::puts(preset);
    }
}
