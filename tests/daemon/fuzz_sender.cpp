// Fuzz target: encoder outputs of any size and order through SendToSocket into the send
// queue, the recording feed and the UDP queue mode, drained by the real send thread into a
// recorder that checks every sample it gets.
//
// Input: one configuration byte (bit 0: a recording is open; bit 1: UDP queue mode), then
// records of a type byte (low 2 bits), a 16-bit little-endian length and that many bytes,
// handed over as one unit.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "approot.h"
#include "mfc.h"
#include "sender.h"

namespace {

int g_recorder_tag;

void CheckVideo(void*, unsigned char* data, int length, int duration) {
    if (length < 4 || data[0] != 0 || data[1] != 0 || data[2] != 0 || data[3] != 1 || duration < 0)
        std::abort();
}
void CheckAudio(void*, unsigned char*, int length, int duration) {
    if (length < 0 || duration != 1024) std::abort();
}

pthread_t g_thread;

// The send thread waits on the sender's conditions: it is stopped and joined before they
// are destroyed at the process's end.
void StopAtExit() {
    StopRecodingThread();
    pthread_join(g_thread, nullptr);
}

bool StartOnce() {
    ::mkdir(vexa::appliance_path("/data").c_str(), 0755);
    ::mkdir(vexa::appliance_path("/data/misc").c_str(), 0755);
    SetRecorderOps(qxRecorderOps{
        [](const char*, int, int, int, double, int, int, int) -> void* { return &g_recorder_tag; },
        CheckVideo, CheckAudio, [](void*) { return 0; }});
    UDP_packet_delay = 0;
    UDP_packet_size = 65507;
    if (StartRecodingThread(&g_thread) != 0) std::abort();
    std::atexit(StopAtExit);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = StartOnce();
    (void)started;
    if (size < 1) return 0;
    uint8_t config = data[0];
    if (config & 1) {
        hmp4 = &g_recorder_tag;
        bSaveThreadMode = 2;
    } else if (config & 2) {
        bSaveThreadMode = 2;
    }
    WakeSendThread();
    size_t at = 1;
    while (at + 3 <= size) {
        int type = data[at] & 3;
        size_t length = data[at + 1] | static_cast<size_t>(data[at + 2]) << 8;
        at += 3;
        if (length > size - at) length = size - at;
        std::vector<unsigned char> unit(data + at, data + at + length);
        SendToSocket(type, unit.data(), static_cast<unsigned>(unit.size()));
        at += length;
    }
    // The session's end, as the session control does it.
    bSaveThreadMode = 1;
    if (!WaitRecordingClosed(5000)) std::abort();
    ReleaseHeldFrame();
    MFC_Record_FrameV_Count = 0;
    g_svhead_len = 0;
    g_svhead.clear();
    return 0;
}
