// Send queue, stream sender and recording feed; the send thread (see sender.h).
#include "sender.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "boxlet.h"
#include "clock.h"
#include "log.h"
#include "mfc.h"
#include "streamsock.h"
#include "vthr.h"

pthread_t g_camsave_thread;
std::atomic<unsigned char> bCamSaveThreadOn{0};

std::vector<unsigned char> g_svhead;
int g_svhead_len = 0;
int MFC_Record_FrameV_Count = 0;

std::atomic<int> g_maxpacketsize{0};
std::atomic<int> g_maxGOPsize{0};

std::atomic<short> nSendQueueFront{0};
std::atomic<short> nSendQueueRear{0};
std::atomic<int> nSendThreadStatus{0};
std::atomic<unsigned> nSendQueueDrop{0};
std::atomic<void*> hmp4{nullptr};

namespace {

// Queue slots: between rear and front the send thread's, elsewhere the camera thread's.
unsigned char* pSendQueue[nSendQueueSize];
int nSendQueueFrameTick[nSendQueueSize];
unsigned nSendQueueLength[nSendQueueSize];  // whole entry, header included
std::atomic<short> nSendQueueSkip{0};
std::atomic<int> g_flush_to{-1};  // a front value: discard the entries before it

// Held frame and session statistics: session lock (camera thread).
unsigned char* pLastFrame = nullptr;
unsigned nLastFrameSize = 0;
unsigned nLastFrameMaxSize = 0;
int64_t nLastFrameTime = 0;
std::vector<unsigned char> g_sps;
std::vector<unsigned char> g_pps;
bool g_queue_gap = false;  // a video unit was lost: queue nothing but an I-frame next
unsigned g_drop_run = 0;   // units dropped since the queue last took one
int g_totsnd = 0;
int g_totsnd_audio = 0;
int g_GOPcnt = 0;

pthread_mutex_t g_record_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_record_cond = PTHREAD_COND_INITIALIZER;
bool g_record_started = false;  // guarded by g_record_mutex

// Wakes the send thread: a new entry, a mode change, a stop.
std::mutex g_send_mutex;
std::condition_variable g_send_cond;
bool g_send_wake = false;
// hmp4 cleared by the send thread.
std::condition_variable g_closed_cond;
std::atomic<bool> g_send_ended{false};
// The open recording's file name (g_send_mutex) and the samples written to it (send thread).
std::string g_rec_path;
unsigned g_rec_samples = 0;

qxRecorderOps g_recorder = qxRecorderDefaultOps();

bool Verbose() {
    return send_packet_logo_cnt.load() > 0;
}

short Next(int i) {
    return static_cast<short>(i + 1 == nSendQueueSize ? 0 : i + 1);
}

int Distance(int from, int to) {
    return (to - from + nSendQueueSize) % nSendQueueSize;
}

bool QueueMode() {
    return bSaveThreadMode.load() > 1;
}

bool Recording() {
    return hmp4.load() != nullptr;
}

// Camera thread. Hands `buf` to the queue; false when the queue is full (the buffer
// stays the caller's).
bool QueueEntry(unsigned char* buf, unsigned length, int tick) {
    short front = nSendQueueFront.load(std::memory_order_relaxed);
    short next = Next(front);
    if (next == nSendQueueRear.load(std::memory_order_acquire)) {
        nSendQueueDrop.fetch_add(1);
        if (g_drop_run++ == 0) {
            PrintLog("-> Send queue full (%d/%d): units are dropped until it drains",
                     nSendQueueRear.load(), front);
        }
        return false;
    }
    if (g_drop_run > 0) {
        PrintLog("-> Send queue drained: %u units dropped", g_drop_run);
        g_drop_run = 0;
    }
    pSendQueue[front] = buf;
    nSendQueueFrameTick[front] = tick;
    nSendQueueLength[front] = length;
    nSendQueueFront.store(next, std::memory_order_release);
    WakeSendThread();
    return true;
}

// Camera thread. A video entry for the queue; in the UDP queue mode a unit the datagram
// heads cannot state is refused (the recording takes any length). False: not queued, the
// buffer stays the caller's.
bool QueueVideo(unsigned char* buf, unsigned length, int tick) {
    if (!Recording() && length - 4 > kMaxUnitPayload) {
        PrintLog("-> packet size(%u) is overflow => not sent (limit %u bytes)", length - 4,
                 kMaxUnitPayload);
        return false;
    }
    return QueueEntry(buf, length, tick);
}

int DurationMs(int64_t now, int64_t then) {
    int64_t d = now - then;
    return d < 0 ? 0 : d > INT_MAX ? INT_MAX : static_cast<int>(d);
}

void RaiseTo(std::atomic<int>* value, int candidate) {
    int cur = value->load();
    while (candidate > cur && !value->compare_exchange_weak(cur, candidate)) {
    }
}

// UDP queue mode: the held frame goes on the queue at once, without a duration.
void QueueHeldAtOnce() {
    if (!QueueVideo(pLastFrame, nLastFrameSize, 0)) {
        std::free(pLastFrame);
        g_queue_gap = true;
    }
    pLastFrame = nullptr;
    nLastFrameMaxSize = 0;
}

// Takes a video frame of the started session (types 1 and 2).
void TakeVideo(const unsigned char* buf, unsigned size, unsigned char kind) {
    int64_t now = vexa::monotonic_ms();
    bool queue_mode = QueueMode();
    if (queue_mode && g_queue_gap && kind != kKindI) {
        // Its reference was lost; the held frame waits for the next I-frame, so its
        // duration covers the gap.
        nSendQueueDrop.fetch_add(1);
        return;
    }
    if (pLastFrame != nullptr && queue_mode) {
        if (!QueueVideo(pLastFrame, nLastFrameSize, DurationMs(now, nLastFrameTime))) {
            // Full: the held frame stays held and this one is dropped with its successors
            // up to the next I-frame.
            g_queue_gap = true;
            return;
        }
        pLastFrame = nullptr;
        nLastFrameMaxSize = 0;
    }
    if (nLastFrameMaxSize < size) {
        std::free(pLastFrame);
        pLastFrame = static_cast<unsigned char*>(std::malloc(size));
        nLastFrameMaxSize = pLastFrame != nullptr ? size : 0;
    }
    if (pLastFrame != nullptr) {
        std::memcpy(pLastFrame, buf, size);
        WriteSendFrameHeader(pLastFrame, kind, size - 4);
        nLastFrameSize = size;
        if (kind == kKindI) g_queue_gap = false;
        if (queue_mode && !Recording()) QueueHeldAtOnce();
    }
    nLastFrameTime = now;
    ++MFC_Record_FrameV_Count;
}

// The first I-frame of a session: one unit with the parameter sets in front.
void StartWithIFrame(const unsigned char* buf, unsigned size) {
    size_t s = g_sps.size(), p = g_pps.size();
    size_t total = s + p + size + 8;
    if (total > UINT_MAX) return;
    auto* frame = static_cast<unsigned char*>(std::malloc(total));
    if (frame == nullptr) return;  // the session waits for the next I-frame
    static const unsigned char kStart[4] = {0, 0, 0, 1};
    unsigned char* at = frame + 4;
    std::memcpy(at, g_sps.data(), s);
    at += s;
    std::memcpy(at, kStart, 4);
    std::memcpy(at + 4, g_pps.data(), p);
    at += 4 + p;
    std::memcpy(at, kStart, 4);
    std::memcpy(at + 4, buf + 4, size - 4);
    WriteSendFrameHeader(frame, kKindI, static_cast<unsigned>(total - 4));
    std::free(pLastFrame);
    pLastFrame = frame;
    nLastFrameMaxSize = nLastFrameSize = static_cast<unsigned>(total);
    g_queue_gap = false;
    RequestQueueFlush();
    if (QueueMode() && !Recording()) QueueHeldAtOnce();
    nLastFrameTime = vexa::monotonic_ms();
    MFC_Record_FrameV_Count = 1;
}

void LogBytes(const char* title, const unsigned char* data, size_t n) {
    std::string line = title;
    char hex[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, " %02X", data[i]);
        line += hex;
    }
    PrintLog("%s", line.c_str());
}

void AppendSet(std::vector<unsigned char>* record, const unsigned char* data, size_t n) {
    unsigned char head[5];
    WriteStreamFrameHeader(head, kKindP, static_cast<unsigned>(n));
    record->insert(record->end(), head, head + 5);
    record->insert(record->end(), data, data + n);
}

// The stream header: SPS and PPS, each behind a start code; the PPS's is found from the end.
void TakeStreamHeader(const unsigned char* buf, unsigned size) {
    int d = -1;
    for (int i = static_cast<int>(size) - 3; i >= 1; --i) {
        if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 0) {
            d = i;
            break;
        }
    }
    if (d < 5 || static_cast<unsigned>(d) + 4 >= size) return;  // not two parameter sets
    const unsigned char* sps = buf + 4;
    size_t s = static_cast<size_t>(d) - 4;
    const unsigned char* pps = buf + d + 4;
    size_t p = size - static_cast<unsigned>(d) - 4;
    if (s > kMaxUnitPayload || p > kMaxUnitPayload) return;
    char title[64];
    std::snprintf(title, sizeof title,
                  "-> H264 Sequence Parameter (%d bytes) :", static_cast<int>(s));
    LogBytes(title, sps, s);
    std::snprintf(title, sizeof title,
                  "-> H264 Picture Parameter (%d bytes) :", static_cast<int>(p));
    LogBytes(title, pps, p);
    g_sps.assign(sps, sps + s);
    g_pps.assign(pps, pps + p);
    g_svhead.clear();
    AppendSet(&g_svhead, sps, s);
    AppendSet(&g_svhead, pps, p);
    g_svhead_len = static_cast<int>(g_svhead.size());
}

void IFrameStatistics(unsigned size) {
    if (g_totsnd > 0) RaiseTo(&g_maxGOPsize, g_totsnd);
    if (send_packet_logo_cnt.load() >= -4 || SendQueueCount() >= nSendQueueSize / 2) {
        send_packet_logo_cnt.fetch_sub(1);
        PrintLog("-> I:%d/%d, GOP(%d):%d/%d, Aud:%d, Queue(S:%d):%d/%d", static_cast<int>(size),
                 g_maxpacketsize.load(), g_GOPcnt, g_totsnd, g_maxGOPsize.load(), g_totsnd_audio,
                 nSendQueueSkip.exchange(0), nSendQueueFront.load(), nSendQueueRear.load());
    }
    g_totsnd_audio = 0;
    g_GOPcnt = 1;
    g_totsnd = 0;
}

// ---- Send thread ---------------------------------------------------------------------------

// Waits until woken or `timeout_ms` passed.
void WaitWork(int timeout_ms) {
    std::unique_lock<std::mutex> lock(g_send_mutex);
    g_send_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] { return g_send_wake; });
    g_send_wake = false;
}

void FreeSlot(int i) {
    std::free(pSendQueue[i]);
    pSendQueue[i] = nullptr;
}

// Send thread: frees the entries before `to` (a front value seen earlier). Entries before
// it may already be gone: then there is nothing older to discard. True when any was freed.
bool DiscardBefore(int to) {
    int rear = nSendQueueRear.load();
    int front = nSendQueueFront.load(std::memory_order_acquire);
    if (Distance(rear, to) > Distance(rear, front)) return false;
    for (int i = rear; i != to; i = Next(i)) FreeSlot(i);
    nSendQueueRear.store(static_cast<short>(to), std::memory_order_release);
    return rear != to;
}

// Send thread: carries out a flush request. True when entries were discarded.
bool ApplyFlush() {
    int to = g_flush_to.exchange(-1, std::memory_order_acquire);
    return to >= 0 && DiscardBefore(to);
}

// Send thread: every entry up to the front into the recording.
void DrainToRecorder(void* rec) {
    int i = nSendQueueRear.load();
    while (i != nSendQueueFront.load(std::memory_order_acquire)) {
        unsigned char* e = pSendQueue[i];
        if (e != nullptr) {
            int length = static_cast<int>(nSendQueueLength[i]);
            if ((e[1] & kKindAudio) != 0) {
                g_recorder.AddAudioSample(rec, e + 4, length - 4, 1024);
            } else {
                e[0] = 0;
                e[1] = 0;
                e[2] = 0;
                e[3] = 1;
                g_recorder.AddVideoSample(rec, e, length, nSendQueueFrameTick[i]);
            }
            ++g_rec_samples;
            FreeSlot(i);
        }
        i = Next(i);
        nSendQueueRear.store(static_cast<short>(i), std::memory_order_release);
    }
}

void FreeAll() {
    int i = nSendQueueRear.load();
    int front = nSendQueueFront.load(std::memory_order_acquire);
    for (; i != front; i = Next(i)) FreeSlot(i);
    nSendQueueRear.store(static_cast<short>(front), std::memory_order_release);
}

// Send thread: writes what is still queued into the open recording, then closes it.
void CloseRecording() {
    void* rec = hmp4.load();
    if (rec == nullptr) return;
    DrainToRecorder(rec);
    PrintLog("--> Start MP4 Close()");
    int rc = g_recorder.Close(rec);
    std::string path;
    {
        std::lock_guard<std::mutex> lock(g_send_mutex);
        path.swap(g_rec_path);
    }
    // A file without a track plays nothing: it is not left behind as if it were a recording.
    // Removed before hmp4 is cleared, so a new session never meets the old file going.
    const bool empty = g_rec_samples == 0;
    g_rec_samples = 0;
    int removed = 0;
    if (empty && !path.empty()) removed = ::unlink(path.c_str()) == 0 ? 1 : -errno;
    {
        std::lock_guard<std::mutex> lock(g_send_mutex);
        hmp4 = nullptr;
    }
    g_closed_cond.notify_all();
    PrintLog("--> Finish MP4 Close()");
    if (rc != 0) PrintLog("--> The recording is incomplete: a write to the file failed");
    if (removed > 0)
        PrintLog("--> The recording %s got no frames: the file is removed", path.c_str());
    else if (removed < 0)
        PrintLog("--> The recording %s got no frames; removing the file failed: %s", path.c_str(),
                 std::strerror(-removed));
}

struct Pacer {
    bool active = false;
    int offset = 0;  // 0: at the start of an entry; else the next datagram's position + 1
    int counter = 0;
};

// Send thread: one round of the UDP pacer (one datagram at most).
void PacerRound(Pacer* pacer) {
    if (!pacer->active) {
        pacer->active = true;
        pacer->offset = 0;
    }
    nSendThreadStatus = 2;
    nSendThreadStatus = 3;
    nSendThreadStatus = 4;
    if (pacer->offset == 0) {
        int rear = nSendQueueRear.load();
        int front = nSendQueueFront.load(std::memory_order_acquire);
        int last_i = -1, first_p = -1;
        for (int i = rear; i != front; i = Next(i)) {
            const unsigned char* e = pSendQueue[i];
            if (e == nullptr) continue;
            int kind = e[1] & 0x18;
            if (kind == kKindI) last_i = i;
            if (kind == kKindP && first_p < 0) first_p = i;
        }
        int target = last_i >= 0 ? last_i : first_p;
        // Audio alone is passed over too: it is never sent in this mode, and left queued it
        // would make the camera thread skip every frame for a full queue, for good.
        for (int i = rear; i != (target < 0 ? front : target); i = Next(i)) {
            FreeSlot(i);
            nSendQueueSkip.fetch_add(1);
        }
        if (target < 0) {
            nSendQueueRear.store(static_cast<short>(front), std::memory_order_release);
            WaitWork(100);  // nothing to send: wait for the camera thread
            return;
        }
        nSendQueueRear.store(static_cast<short>(target), std::memory_order_release);
        pacer->offset = 1;
        pacer->counter = 0;
    }
    nSendThreadStatus = 5;
    int rear = nSendQueueRear.load();
    unsigned char* e = pSendQueue[rear];
    int total = static_cast<int>(nSendQueueLength[rear]);
    int p = pacer->offset - 1;
    int n = UDP_packet_size.load();
    int head = pacer->counter | (p == 0 ? 0x80 : 0);
    bool last = p + n >= total;
    if (last) {
        n = total - p;
        head |= 0x40;
    }
    e[p] = static_cast<unsigned char>(head);
    int64_t start = vexa::monotonic_ms();
    int result = StreamDatagram(e + p, static_cast<size_t>(n));
    int took = DurationMs(vexa::monotonic_ms(), start);
    if (Verbose()) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "--> Send (nRlt:%d, sTick:%d) => pos:%d/%d, len:%d, Head:%02x, "
                      "nSendQueue:%d/%d",
                      result, took, p, total, n, head, rear, nSendQueueFront.load());
        WriteLog(text);  // the log only
    }
    if (result >= 0) {
        if (last) {
            FreeSlot(rear);
            nSendQueueRear.store(Next(rear), std::memory_order_release);
            pacer->offset = 0;
        } else {
            pacer->offset = p + n;
        }
    }
    pacer->counter = (pacer->counter + 2) & 0x3F;
    int delay = UDP_packet_delay.load();
    // A datagram the socket refused is sent again next round, at most every millisecond.
    if (result < 0 && delay < 1000) delay = 1000;
    vexa::sleep_us(delay);
}

// Send thread at its end: no new recording or queue mode starts after this.
void FinishAtExit() {
    {
        qxLock lock(&g_session_mutex);
        g_send_ended = true;
        bSaveThreadMode = 1;
    }
    CloseRecording();
    FreeAll();
}

}  // namespace

void WriteSendFrameHeader(unsigned char* head, unsigned char kind, unsigned payload) {
    unsigned l = payload > kMaxUnitPayload ? kMaxUnitPayload : payload;
    head[0] = 0;
    head[1] = static_cast<unsigned char>(kind | (l >> 16));
    head[2] = static_cast<unsigned char>(l >> 8);
    head[3] = static_cast<unsigned char>(l);
}

void WriteStreamFrameHeader(unsigned char* head, unsigned char kind, unsigned payload) {
    head[0] = 0;
    WriteSendFrameHeader(head + 1, kind, payload);
}

void ReleaseHeldFrame() {
    std::free(pLastFrame);
    pLastFrame = nullptr;
    nLastFrameSize = nLastFrameMaxSize = 0;
    g_queue_gap = false;
}

int SendQueueCount() {
    return Distance(nSendQueueRear.load(), nSendQueueFront.load());
}

void RequestQueueFlush() {
    g_flush_to.store(nSendQueueFront.load(), std::memory_order_release);
}

qxRecorderOps qxRecorderDefaultOps() {
    return qxRecorderOps{MP4_Create, MP4_AddVideoSample, MP4_AddAudioSample, MP4_Close};
}

void SetRecorderOps(const qxRecorderOps& ops) {
    g_recorder = ops;
}

const qxRecorderOps& RecorderOps() {
    return g_recorder;
}

bool WaitRecordingClosed(int timeout_ms) {
    WakeSendThread();
    std::unique_lock<std::mutex> lock(g_send_mutex);
    return g_closed_cond.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [] { return hmp4.load() == nullptr; });
}

void StartRecording(void* handle, const char* path) {
    {
        std::lock_guard<std::mutex> lock(g_send_mutex);
        g_rec_path = path != nullptr ? path : "";
        hmp4 = handle;
        bSaveThreadMode = 2;
        g_send_wake = true;
    }
    g_send_cond.notify_one();
}

bool SendThreadEnded() {
    return g_send_ended.load();
}

void WakeSendThread() {
    {
        std::lock_guard<std::mutex> lock(g_send_mutex);
        g_send_wake = true;
    }
    g_send_cond.notify_one();
}

void SendToSocket(int type, unsigned char* buf, unsigned int size) {
    if (buf == nullptr || size < 4) return;
    if (Verbose()) {
        PrintLog("SendToSocket(ftype:%d, bufsize:%d) => g_svsock:%d, g_send_step:%d", type,
                 static_cast<int>(size), g_svsock.load(), g_send_step.load());
    }
    int isize = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    switch (type) {
        case 0:
            TakeStreamHeader(buf, size);
            break;
        case 1:
            IFrameStatistics(size);
            RaiseTo(&g_maxpacketsize, isize);
            if (MFC_Record_FrameV_Count > 0)
                TakeVideo(buf, size, kKindI);
            else if (g_svhead_len > 0 && (QueueMode() || Recording()))
                StartWithIFrame(buf, size);
            break;
        case 2:
            ++g_GOPcnt;
            RaiseTo(&g_maxpacketsize, isize);
            if (MFC_Record_FrameV_Count > 0) TakeVideo(buf, size, kKindP);
            break;
        case 3:
            g_totsnd_audio += isize;
            if (MFC_Record_FrameV_Count > 1 && QueueMode()) {
                auto* copy = static_cast<unsigned char*>(std::malloc(size));
                if (copy != nullptr) {
                    std::memcpy(copy, buf, size);
                    WriteSendFrameHeader(copy, kKindAudio, size - 4);
                    if (!QueueEntry(copy, size, 0)) std::free(copy);
                }
            }
            break;
        default:
            return;
    }
    g_totsnd += isize;
    if (g_svsock.load() > 0) StreamUnit(type, buf, size, QueueMode());
    if (g_svsock.load() < 0) StreamConnect();
}

void* CamSaveThread(void*) {
    {
        qxLock lock(&g_record_mutex);
        bCamSaveThreadOn = 1;
        g_record_started = true;
        pthread_cond_signal(&g_record_cond);
    }
    Pacer pacer;
    while (bCamSaveThreadOn.load() != 0) {
        nSendThreadStatus = 1;
        // Seen before the mode: what an idle round frees was queued before this round, never
        // by a session that starts meanwhile.
        short front_seen = nSendQueueFront.load(std::memory_order_acquire);
        // Mode and recording as one pair (StartRecording sets both under this lock): an idle
        // mode read before a start must not close the recording that start opened.
        int mode;
        void* rec;
        {
            std::lock_guard<std::mutex> lock(g_send_mutex);
            mode = bSaveThreadMode.load();
            rec = hmp4.load();
        }
        if (ApplyFlush()) pacer.offset = 0;
        if (mode > 1 && rec != nullptr) {
            DrainToRecorder(rec);
            WaitWork(100);
        } else if (mode > 1) {
            PacerRound(&pacer);
        } else {
            // Only a recording seen with the idle mode is a stopped one; it stays in hmp4
            // until closed here, since no start is taken while one is open.
            if (rec != nullptr) CloseRecording();
            DiscardBefore(front_seen);
            pacer.active = false;
            WaitWork(100);
        }
    }
    FinishAtExit();
    PrintLog("=> CamSaveProcess() exit -> nSendQueueRear:%d, nSendQueueFront:%d",
             nSendQueueRear.load(), nSendQueueFront.load());
    return nullptr;
}

int StartRecodingThread(pthread_t* thread) {
    qxLock lock(&g_record_mutex);
    g_send_ended = false;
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
    WakeSendThread();
}
