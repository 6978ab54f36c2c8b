// Send thread frame and stream-socket entry points.
//
// The send queue, the MP4 feed and the UDP pacer are not part of this build yet: with no
// session able to start, the thread only keeps its idle round.
#include "sender.h"

#include <cstdio>

#include "clock.h"
#include "log.h"
#include "vthr.h"

pthread_t g_camsave_thread;
std::atomic<unsigned char> bCamSaveThreadOn{0};

namespace {
pthread_mutex_t g_record_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_record_cond = PTHREAD_COND_INITIALIZER;
bool g_record_started = false;  // guarded by g_record_mutex
int nSendQueueRear = 0;
int nSendQueueFront = 0;
}  // namespace

void* CamSaveThread(void*) {
    {
        qxLock lock(&g_record_mutex);
        bCamSaveThreadOn = 1;
        g_record_started = true;
        pthread_cond_signal(&g_record_cond);
    }
    while (bCamSaveThreadOn.load() != 0) {
        // Idle round: no recording is open and the queue is empty.
        vexa::sleep_ms(100);
    }
    PrintLog("=> CamSaveProcess() exit -> nSendQueueRear:%d, nSendQueueFront:%d", nSendQueueRear,
             nSendQueueFront);
    return nullptr;
}

int StartRecodingThread(pthread_t* thread) {
    qxLock lock(&g_record_mutex);
    if (pthread_create(thread, nullptr, CamSaveThread, nullptr) != 0) {
        std::puts("Cam Save Thread Creation Error!");
        return -1;
    }
    while (!g_record_started) pthread_cond_wait(&g_record_cond, &g_record_mutex);
    g_record_started = false;
    return 0;
}

void StopRecodingThread() {
    bCamSaveThreadOn = 0;
    vexa::sleep_ms(100);
}

int OpenClientSocket() {
    return -1;
}
int OpenClientSocket2() {
    return -1;
}
void CloseClientSocket() {}
