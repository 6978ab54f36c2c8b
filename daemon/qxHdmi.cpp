// TV output: connect, disconnect and the flushes. The TV-out stack is not driven yet: this
// behaves as a board whose TV-out devices are missing (Connect fails, every flush reports
// "not connected").
#include "qxHdmi.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devcall.h"

using Guard = std::lock_guard<std::recursive_mutex>;

qxHdmi::qxHdmi() : m_resolution_idx(g_resolution_idx.load()) {}

qxHdmi::~qxHdmi() {
    Close();
    for (auto& buf : g_still_buf) {
        std::free(buf);
        buf = nullptr;
    }
}

int qxHdmi::Connect(int resolution_idx) {
    Guard guard(m_lock);
    m_resolution_idx = resolution_idx;
    int height =
        resolution_idx >= 0 && resolution_idx < 6 ? g_resolution[resolution_idx].height : -1;
    if (height != 480 && height != 576 && height != 720 && height != 1080) {
        std::puts("INVALID Resolution Required!!");
        return -1;
    }
    return Open();
}

int qxHdmi::Disconnect() {
    Guard guard(m_lock);
    m_connected.Set(0);
    return 0;
}

int qxHdmi::Open() {
    Guard guard(m_lock);
    const char* tv = "/dev/video16";
    struct stat st {};
    if (vexa::dev::dev_stat(tv, &st) != 0) {
        int err = errno;
        std::printf("Cannot identify '%s': %d, %s\n", tv, err, std::strerror(err));
    } else {
        std::printf("Cannot open '%s': %d, %s\n", tv, ENODEV, std::strerror(ENODEV));
    }
    return -1;
}

int qxHdmi::Close() {
    Guard guard(m_lock);
    return 0;
}

int qxHdmi::FrameOn(int) {
    return -1;
}

int qxHdmi::FrameOff(int) {
    return -1;
}

int qxHdmi::FrameFlush(int, void*, unsigned int, int) {
    return m_connected.Get() == 1 ? 0 : -2;
}

int qxHdmi::OverlayFlush(v4lcap_buffer*, int) {
    return m_connected.Get() == 1 ? 0 : -2;
}

int qxHdmi::OverlayOn() {
    return 0;
}

int qxHdmi::OverlayOff() {
    return 0;
}

int qxHdmi::OverPrio(int) {
    return 0;
}

int qxHdmi::SetMixMode(int mode) {
    Guard guard(m_lock);
    if (mode >= MIX_MODE && mode <= PLAYER_MODE) m_mix_mode = mode;
    return 0;
}

int qxHdmi::GetHPDStatus() {
    return -1;
}

int qxHdmi::GetTVBufIndex(int) {
    return 0;
}

int qxHdmi::Test() {
    return -2;
}

int qxHdmi::PaintGreen(int) {
    return -1;
}
