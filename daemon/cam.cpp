// Camera unit: the camera flags, the snapshot hand-over and the camera thread body.
#include <cstdio>
#include <cstring>

#include "devcall.h"
#include "vthr.h"

qxAtomic<int> g_CamSubSignal(0);
qxAtomic<int> L_OnCamIn(0);
qxAtomic<int> g_OnBMP(0);
char g_BMPFile[256];
std::atomic<int> g_res_sockfd{-1};

// The capture loop is not part of this build yet: the thread behaves as on a board whose
// capture device cannot be opened, and ends.
int DoCamInProcess() {
    SetRunState(kRunState);
    L_OnCamIn.Set(0);
    std::puts("===> Run IN Camera... ");
    char path[32];
    std::snprintf(path, sizeof path, "/dev/video%d",
                  g_cam_dual_open_mode.load() ? 0 : g_cam_idx.load());
    struct stat st {};
    if (vexa::dev::dev_stat(path, &st) != 0) {
        int err = errno;
        std::printf("Cannot identify '%s': %d, %s\n", path, err, std::strerror(err));
    } else {
        std::printf("Cannot open '%s': %d, %s\n", path, ENODEV, std::strerror(ENODEV));
    }
    return -1;
}
