// Encoder unit: daemon log, encoder settings and the encoder session.
#include "mfc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "approot.h"
#include "sender.h"
#include "streamsock.h"
#include "vthr.h"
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
pthread_mutex_t g_session_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr int kRecordingCloseWaitMs = 10000;

int fps_cnt = 0;         // position in the skip cycle (camera thread)
int g_record_error = 0;  // RecordingCreateError (TV thread)

// Notified when a stop has been carried out.
std::mutex g_session_cond_mutex;
std::condition_variable g_session_cond;

// Session lock held: the encoder's part of a stop (the camera thread's, or the session
// control's when no frame came to do it).
void StopEncoder() {
    g_mfc.close_device();
    if (bSaveThreadMode.load() > 1) {
        bSaveThreadMode = 1;  // the send thread writes what is queued and closes the file
        WakeSendThread();
    }
    PrintLog("====>> Encoding Stop : nSendQueueRear:%d, nSendQueueFront:%d", nSendQueueRear.load(),
             nSendQueueFront.load());
    WriteLog("\r\n");
    {
        std::lock_guard<std::mutex> lock(g_session_cond_mutex);
        int on = g_enc_on.load();
        while (on < 0 && !g_enc_on.compare_exchange_weak(on, 0)) {
        }
    }
    g_session_cond.notify_all();
}

bool g_size_logged = false;  // a frame of another size was logged (camera thread)

// Camera thread, session lock held: whether this frame, of the size the camera thread
// hands on, fits the encoder. One that does not is never encoded: the codec reads a
// frame of its own size at the frame's addresses, past the end of a smaller one and
// sheared across a larger one. A stream-only session follows the camera to the size now
// asked for by restarting its encoder; a recording keeps its size (a change is refused
// while one is open), so what it meets is a camera not yet back at that size.
bool FitsEncoder() {
    const int idx = g_capture_res_idx.load();
    if (idx < 0 || idx > 5) return true;  // frames not from the camera thread
    const qxResolution& r = g_resolution[idx];
    if (r.width == g_mfc.width() && r.height == g_mfc.height()) {
        g_size_logged = false;
        return true;
    }
    if (hmp4.load() == nullptr && idx == g_resolution_idx.load()) {
        int on = 1;
        if (g_enc_on.compare_exchange_strong(on, 2))
            PrintLog("==>> The camera is at %dx%d: the encoder restarts at that size", r.width,
                     r.height);
    } else if (!g_size_logged) {
        g_size_logged = true;
        PrintLog("-> Frames of %dx%d not encoded: the encoder is at %dx%d", r.width, r.height,
                 g_mfc.width(), g_mfc.height());
    }
    return false;
}

// Camera thread, session lock held: encodes all the ring holds, run by run (at 15 frames a
// second one run is less than a frame's worth), and hands the ADTS frames on as one unit;
// what does not fit waits in the encoder for the next frame. At most a second of the ring
// is taken per frame, so silence owed for a long capture gap never holds up the camera.
void DrainAudio() {
    if (g_talsa.queue_size() <= 0) return;  // no capture in this session
    unsigned char local[4100];              // 4 bytes for the frame header, then ADTS frames
    constexpr int kRoom = sizeof local - 4;
    int used = 0;
    for (int taken = 0;;) {
        int n = 0;
        unsigned char* run = taken < qxTinyAlsa::kRingSize ? g_talsa.read(&n) : nullptr;
        if (run == nullptr) n = 0;
        used += g_aac.compress(run, n, local + 4 + used, kRoom - used);
        if (run == nullptr) break;
        taken += n;
    }
    if (used > 0) SendToSocket(3, local, static_cast<unsigned>(used) + 4);
}

// Camera thread, session lock held: one frame of a running session.
void EncodeFrame(v4lcap_buffer* frame) {
    bool skip = !FitsEncoder();
    int cycle = skip ? 0 : skip_fps.load();
    if (cycle > 0) {
        skip = fps_cnt != 0;
        ++fps_cnt;
        if (skip && fps_cnt > cycle) fps_cnt = 0;
    }
    if (!skip) {
        int queued = SendQueueCount();
        bool recording = hmp4.load() != nullptr;
        if ((!recording && queued > 5) || (recording && queued > nSendQueueSize / 2)) {
            skip = true;
            PrintLog("-> Skip, nSendQueue(%d/%d), nSendQueueSpace:%d, nSendThreadStatus:%d",
                     nSendQueueRear.load(), nSendQueueFront.load(), queued,
                     nSendThreadStatus.load());
        }
    }
    if (!skip) {
        _ENC_OMX_DATA out{};
        if (g_mfc.encode(frame, &out) == 0 && out.data != nullptr) {
            int type = (out.flags & ENC_FLAG_CODEC_CONFIG) ? 0
                       : (out.flags & ENC_FLAG_SYNC_FRAME) ? 1
                                                           : 2;
            SendToSocket(type, out.data, out.data_len);
        }
    }
    DrainAudio();
    if (g_enc_on.load() > 1) {
        PrintLog("==== Encoding Finish ====");
        g_mfc.close_device();
        Open_MFC_decive();  // on failure the state stays 2: tried again at the next frame
    }
}

}  // namespace

bool WaitEncoderStopped(int timeout_ms) {
    std::unique_lock<std::mutex> lock(g_session_cond_mutex);
    return vexa::wait_until_us(g_session_cond, lock, vexa::monotonic_us() + timeout_ms * 1000LL,
                               [] { return g_enc_on.load() >= 0; });
}

int Open_MFC_decive() {
    if (g_mfc.open_device() != 0) {
        PrintLog("====> It is failed to run open_device() for H264 encoding");
        return -1;
    }
    if (g_mfc.init_device() != 0) {
        PrintLog("====> It is failed to run init_device() for H264 encoding");
        return -1;
    }
    // On, unless a stop was asked for meanwhile (a restart on the camera thread).
    int on = g_enc_on.load();
    while (on >= 0 && !g_enc_on.compare_exchange_weak(on, 1)) {
    }
    if (send_packet_logo_cnt.load() <= 0) send_packet_logo_cnt = 1;
    PrintLog("==== Encoding Start ====");
    PrintLog("ENC=,bitrate=%d", trBitrate.load());
    PrintLog("ENC=,qscodemin=%d", trQSCodeMin.load());
    PrintLog("ENC=,qscodemax=%d", trQSCodeMax.load());
    PrintLog("ENC=,frameqp=%d", trFrameQp.load());
    PrintLog("ENC=,frameqp_p=%d", trFrameQp_P.load());
    PrintLog("ENC=,frameqp_b=%d", trFrameQp_B.load());
    PrintLog("ENC=,log=%d", send_packet_logo_cnt.load());
    PrintLog("ENC=,skip=%d", skip_fps.load());
    PrintLog("ENC=,udp=%d", UDP_mode.load());
    PrintLog("ENC=,udelay=%d", UDP_packet_delay.load());
    PrintLog("ENC=,usize=%d", UDP_packet_size.load());
    return 0;
}

int OpenMFC(bool audio) {
    if (audio) {
        // Results not examined: a session whose audio failed simply has no audio.
        g_aac.init(44100, 2, 32000, 0);
        g_talsa.open_device();
    }
    qxLock lock(&g_session_mutex);
    if (SendThreadEnded() || hmp4.load() != nullptr) {
        PrintLog("==>> No session while the send thread %s",
                 SendThreadEnded() ? "has ended" : "still closes the last recording");
        return -1;
    }
    g_record_error = 0;
    int rc = Open_MFC_decive();
    if (rc != 0) return rc;
    nSendThreadStatus = 0;
    MFC_Record_FrameV_Count = 0;
    RequestQueueFlush();  // what an earlier session left never reaches this one
    if (MFC_Record_Filename[0] != '\0') {
        int idx = g_resolution_idx.load();
        double rate = g_cam_fps.load() > 30 ? 60.0 : 30.0;
        errno = 0;
        void* h = RecorderOps().Create(MFC_Record_Filename, g_resolution[idx].width,
                                       g_resolution[idx].height, 1000, rate, 32000, 44100, 2);
        if (h == nullptr) g_record_error = errno != 0 ? errno : -1;
        PrintLog("==>> The file creation is %s for MP4(H264/AAC) recoding",
                 h != nullptr ? "success" : "fail");
        if (h != nullptr) StartRecording(h, MFC_Record_Filename);
    } else if (UDP_mode.load() != 0) {
        bSaveThreadMode = 2;  // the send thread paces the datagrams
        WakeSendThread();
    }
    return 0;
}

int RecordingCreateError() {
    return g_record_error;
}

void CloseMFC() {
    g_talsa.close_device();
    {
        qxLock lock(&g_session_mutex);
        // A session still running (the daemon's end) is stopped; a stop no frame came to
        // carry out is carried out here.
        int on = g_enc_on.load();
        while (on > 0 && !g_enc_on.compare_exchange_weak(on, -on)) {
        }
        if (g_enc_on.load() < 0) StopEncoder();
        if (bSaveThreadMode.load() > 1) {
            bSaveThreadMode = 1;
            WakeSendThread();
        }
        // The last video frame's duration is unknown: it is never recorded.
        ReleaseHeldFrame();
        MFC_Record_FrameV_Count = 0;
        send_packet_logo_cnt = 0;
        g_svhead_len = 0;
        g_svhead.clear();
        g_send_step = 0;
    }
    // The send thread closes the file; a start must never find the old writer.
    if (!WaitRecordingClosed(kRecordingCloseWaitMs))
        PrintLog("==>> The recording is still being closed");
}

void EncodeMFC(v4lcap_buffer* frame) {
    if (g_enc_on.load() == 0) return;
    // The session control holds the encoder right now: this frame goes without it.
    if (pthread_mutex_trylock(&g_session_mutex) != 0) return;
    int on = g_enc_on.load();
    if (on > 0)
        EncodeFrame(frame);
    else if (on < 0)
        StopEncoder();
    pthread_mutex_unlock(&g_session_mutex);
}

void RecordMFC() {
    g_talsa.record();  // waits while no capture is open
}
