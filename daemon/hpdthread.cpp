// TV thread body: the start-up logo, the TV connection and the control server's passes.
#include <cstdio>

#include "approot.h"
#include "clock.h"
#include "fio.h"
#include "hdmi.h"
#include "mfc.h"
#include "vthr.h"

namespace {

// Hands a "PLAY[" picture to the video layer; only the physical addresses are set.
v4lcap_buffer s_play_buffer;

}  // namespace

int DoHPDProcess() {
    // Start-up logo as the first still image.
    if (LoadBMP(vexa::appliance_path("/data/misc/logo.bmp").c_str(), &g_still_buf[0],
                g_still_bsize) != 0)
        LoadBMP(vexa::appliance_path("/data/logo.bmp").c_str(), &g_still_buf[0], g_still_bsize);
    g_still_cnt = g_still_buf[0] != nullptr ? 1 : 0;

    if (g_hpd.Open() != 0) return -1;
    for (;;) {
        // A TV that is absent or refused stays disconnected; every flush then does nothing.
        g_Hdmi.Connect(g_resolution_idx.load());
        g_cam_preset_flag = 0;
        const char* preset = nullptr;
        while (preset == nullptr) {
            if (L_OnCamIn.Get() == 0) g_Hdmi.FrameFlush(0, nullptr, 0, 0);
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
                    case 4:
                        if (const PlayData* play = g_hpd.GetPlayData()) {
                            // Values 4 and 5 of the command (counted from 1).
                            s_play_buffer.phys_y = play->value[3];
                            s_play_buffer.phys_cbcr = play->value[4];
                            g_Hdmi.OverlayFlush(&s_play_buffer, 0);
                        }
                        break;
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
                        PostCameraCommand(FrameRateCommand());
                        break;
                    case 6:
                        PostCameraCommand(TiltCommand());
                        break;
                    default:
                        break;
                }
            }
        }
        g_Hdmi.Disconnect();
        PostCameraCommand(ReopenCommand());
        // The camera thread takes the reopen (and closes its device) before the TV comes
        // back; the 300 ms are the bound of that wait.
        WaitRunState(300, [](int) { return !CameraReopenPending(); });
        std::puts(preset);
    }
}
