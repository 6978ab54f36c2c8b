// Encoder unit: daemon log, encoder settings and the encoder session.
#include "mfc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "approot.h"
#include "clock.h"
#include "fd.h"
#include "log.h"

namespace {

constexpr const char* kLog = "/data/misc/vexa.log";
constexpr const char* kOldLog = "/data/misc/vexa_old.log";
constexpr size_t kLineMax = 1024;
constexpr size_t kCopyPiece = 81920;

size_t BuildLine(char* line, const char* text) {
    vexa::WallTime now = vexa::wall_now();
    return FormatLogLine(line, static_cast<long>(now.sec), static_cast<long>(now.usec), text);
}

}  // namespace

size_t FormatLogLine(char* line, long sec, long usec, const char* text) {
    int head = std::snprintf(line, kLineMax, "%ld.%03ld ", sec, usec / 1000);
    if (head < 0) head = 0;
    size_t used = static_cast<size_t>(head) < kLineMax - 2 ? static_cast<size_t>(head) : 0;
    size_t room = kLineMax - 2 - used;  // CR LF at the end
    size_t n = text != nullptr ? ::strnlen(text, room) : 0;
    std::memcpy(line + used, text, n);
    used += n;
    line[used++] = '\r';
    line[used++] = '\n';
    return used;
}

void WriteLog(const char* text) {
    char line[kLineMax];
    size_t n = BuildLine(line, text);
    std::string path = vexa::appliance_path(kLog);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // One write of the whole line: an appending write is placed at the end whole.
    ssize_t rc = ::write(fd, line, n);
    (void)rc;
    ::close(fd);
}

void BackupLog() {
    std::string cur = vexa::appliance_path(kLog);
    std::string old = vexa::appliance_path(kOldLog);
    int in = ::open(cur.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    // The copy goes to a side file first, so a failed copy leaves both logs as they were.
    std::string tmp = old + ".tmp";
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        return;
    }
    bool copied = true;
    std::vector<char> piece;
    try {
        piece.resize(kCopyPiece);
    } catch (...) {
        copied = false;
    }
    while (copied) {
        ssize_t n = ::read(in, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) copied = false;
        if (n <= 0) break;
        copied = vexa::WriteAll(out, piece.data(), static_cast<size_t>(n));
    }
    if (::close(out) != 0) copied = false;
    ::close(in);
    // Only a complete copy may replace the previous log.
    if (!copied || ::rename(tmp.c_str(), old.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return;
    }
    int trunc = ::open(cur.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (trunc >= 0) ::close(trunc);
}

void WriteLog2(const char* path, const void* data, size_t length) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (length == 0) {
        char line[kLineMax];
        size_t n = BuildLine(line, static_cast<const char*>(data));
        vexa::WriteAll(fd, line, n);
    } else {
        vexa::WriteAll(fd, data, length);
    }
    ::close(fd);
}

// ---- Settings ---------------------------------------------------------------------------
std::atomic<int> trBitrate{5000000};
std::atomic<int> trQSCodeMax{50};
std::atomic<int> trQSCodeMin{22};
std::atomic<int> trFrameQp{23};
std::atomic<int> trFrameQp_P{48};
std::atomic<int> trFrameQp_B{48};
std::atomic<int> send_packet_logo_cnt{0};
std::atomic<int> skip_fps{1};
std::atomic<int> UDP_mode{0};
std::atomic<int> UDP_packet_size{1510};
std::atomic<int> UDP_packet_delay{2000};

// ---- Encoder, audio capture, AAC encoder (in this order) ---------------------------------
qxMFCEnc g_mfc;
qxTinyAlsa g_talsa;
vexa_aac g_aac;

// ---- Session ----------------------------------------------------------------------------
std::atomic<int> g_enc_on{0};
char MFC_Record_Filename[128];
std::atomic<unsigned char> bSaveThreadMode{1};

// The hardware encoder, the audio capture and the MP4 writer are not part of this build
// yet: a session start behaves as on a board without the codec device.
int OpenMFC(bool audio) {
    (void)audio;  // the audio side's result is not examined
    std::puts("MFC Open Error");
    const char* text = "====> It is failed to run open_device() for H264 encoding";
    std::puts(text);
    WriteLog(text);
    return -1;
}

void CloseMFC() {
    if (bSaveThreadMode.load() > 1) {
        bSaveThreadMode = 1;
        vexa::sleep_ms(300);
    }
    send_packet_logo_cnt = 0;
}

void RecordMFC() {
    // No audio capture is open: the step only resets the ring. Pause briefly so the audio
    // thread does not spin while no session runs.
    vexa::sleep_ms(10);
}
