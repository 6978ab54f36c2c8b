// Camera unit: the camera flags, the snapshot hand-over and the camera thread body.
#include <cstdio>

#include "vthr.h"

qxAtomic<int> g_CamSubSignal(0);
qxAtomic<int> L_OnCamIn(0);
qxAtomic<int> g_OnBMP(0);
char g_BMPFile[256];
std::atomic<int> g_res_sockfd{-1};

// The capture loop is not part of this build yet: the thread ends as it does when the
// capture cannot be opened, and the TV thread keeps the TV refresh (L_OnCamIn stays 0).
int DoCamInProcess() {
    SetRunState(kRunState);
    L_OnCamIn.Set(0);
    std::puts("===> Run IN Camera... ");
    return -1;
}
