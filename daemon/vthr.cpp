// Thread frame: ThreadMain, the thread entries, the SIGINT handler, shared state.
#include "vthr.h"

#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "clock.h"
#include "log.h"
#include "mfc.h"
#include "sender.h"

qxAtomic<int> g_OnSIGNAL(0);

const qxResolution g_resolution[7] = {{1920, 1080}, {1280, 720},  {720, 576}, {720, 480},
                                      {640, 480},   {2560, 1920}, {-1, -1}};
std::atomic<int> g_resolution_idx{1};
std::atomic<int> g_capture_res_idx{-1};

std::atomic<int> g_msg_type{0};
std::atomic<int> g_mix_mode{0};
std::atomic<int> g_cam_msg{0};
std::atomic<int> g_cam_idx{0};
std::atomic<int> g_cam_dual_open_mode{0};
std::atomic<int> g_cam_preset_flag{0};
std::atomic<int> g_cam_tilt_on{0};
std::atomic<int> g_cam_tilt_x{0};
std::atomic<int> g_cam_tilt_y{0};
std::atomic<int> g_cam_tilt_x0{0};
std::atomic<int> g_cam_tilt_y0{0};
std::atomic<uint8_t> g_cam_tilt_rvs{0};
std::atomic<int> g_cam_fps{60};

unsigned char* g_still_buf[4];
std::atomic<int> g_still_cnt{0};
unsigned char* g_still_old;
const int g_still_bsize = 3686400;

namespace {

pthread_t g_hpd_thread;
pthread_t g_camin_thread;
pthread_t g_audrecord_thread;

sem_t g_sem;
pthread_mutex_t g_sync_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_sync_cond = PTHREAD_COND_INITIALIZER;
bool g_sync_started = false;  // guarded by g_sync_mutex; guards against spurious wake-ups

// The new thread's first act: confirm its start to the creator.
void ConfirmStart() {
    qxLock lock(&g_sync_mutex);
    g_sync_started = true;
    pthread_cond_signal(&g_sync_cond);
}

// Creator side, called with g_sync_mutex held.
void WaitStarted() {
    while (!g_sync_started) pthread_cond_wait(&g_sync_cond, &g_sync_mutex);
    g_sync_started = false;
}

// Creates the camera thread under SCHED_FIFO at the lowest priority; where the host
// refuses real-time scheduling, under default scheduling with a log line.
int CreateCameraThread() {
    pthread_attr_t attr;
    PrepareCamInThreadAttr(&attr);
    int rc = pthread_create(&g_camin_thread, &attr, CamInThread, nullptr);
    pthread_attr_destroy(&attr);
    if (rc == EPERM) {
        PrintLog("Cam In Thread SCHED_FIFO refused (%s), default", std::strerror(rc));
        rc = pthread_create(&g_camin_thread, nullptr, CamInThread, nullptr);
    }
    return rc;
}

// A failed start-up: stops and joins what was started, in the shut-down order.
int StopStarted(int started, bool send_started) {
    RequestExit();
    if (send_started) StopRecodingThread();
    if (started >= 1) pthread_join(g_hpd_thread, nullptr);
    if (started >= 2) pthread_join(g_camin_thread, nullptr);
    if (started >= 3) pthread_join(g_audrecord_thread, nullptr);
    return -1;
}

}  // namespace

void PrepareCamInThreadAttr(pthread_attr_t* attr) {
    pthread_attr_init(attr);
    sched_param param{};
    pthread_attr_getschedparam(attr, &param);
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    // Explicit: the thread must not inherit the creator's policy.
    pthread_attr_setinheritsched(attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(attr, SCHED_FIFO);
    pthread_attr_setschedparam(attr, &param);
}

namespace {
std::mutex g_run_mutex;
std::condition_variable g_run_cond;

void RunStateChanged() {
    // Taken so a waiter between its check and its wait cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(g_run_mutex);
    g_run_cond.notify_all();
}
}  // namespace

int SetRunState(int state) {
    int now = g_OnSIGNAL.SetUnless(kExitState, state);
    RunStateChanged();
    return now;
}

bool ChangeRunState(int expected, int state) {
    bool changed = expected != kExitState && g_OnSIGNAL.CompareAndSet(expected, state);
    if (changed) RunStateChanged();
    return changed;
}

void RequestExit() {
    g_OnSIGNAL.Set(kExitState);
    RunStateChanged();
}

namespace {
// The camera commands; the run state is written under this lock too, so it always names the
// front command.
std::mutex g_cam_cmd_mutex;
std::deque<CameraCommand> g_cam_cmds;
uint64_t g_cam_cmd_posted = 0;  // the last number given
uint64_t g_cam_cmd_done = 0;    // the number of the last entry taken off

// g_cam_cmd_mutex held.
int StateForFront() {
    if (g_cam_cmds.empty()) return kRunState;
    return g_cam_cmds.front().kind == kCamReopen ? kReopenState : kCamMsgState;
}
}  // namespace

CameraCommand FrameRateCommand() {
    CameraCommand c{};
    c.kind = kCamFrameRate;
    c.fps = g_cam_fps.load();
    return c;
}

CameraCommand TiltCommand() {
    CameraCommand c{};
    c.kind = kCamTilt;
    c.tilt_on = g_cam_tilt_on.load();
    c.tilt_x = g_cam_tilt_x.load();
    c.tilt_y = g_cam_tilt_y.load();
    c.tilt_x0 = g_cam_tilt_x0.load();
    c.tilt_y0 = g_cam_tilt_y0.load();
    c.tilt_rvs = g_cam_tilt_rvs.load();
    return c;
}

CameraCommand ReopenCommand() {
    CameraCommand c{};
    c.kind = kCamReopen;
    c.res_idx = g_resolution_idx.load();
    c.dual = g_cam_dual_open_mode.load();
    c.cam_idx = g_cam_idx.load();
    return c;
}

CameraCommand SelectCameraCommand() {
    CameraCommand c{};
    c.kind = kCamSelect;
    c.cam_idx = g_cam_idx.load();
    return c;
}

bool CameraCommandRoom() {
    std::lock_guard<std::mutex> lock(g_cam_cmd_mutex);
    return g_cam_cmds.size() < size_t{kCameraCommandsMax};
}

bool PostCameraCommand(const CameraCommand& c) {
    {
        std::lock_guard<std::mutex> lock(g_cam_cmd_mutex);
        // A reopen still waiting at the back (or being carried out: the camera thread takes
        // its settings only as it takes it off) covers this one too, with the newer settings.
        const bool same_reopen =
            c.kind == kCamReopen && !g_cam_cmds.empty() && g_cam_cmds.back().kind == kCamReopen;
        // A full queue refuses messages, never a reopen (the TV changes with it): one more
        // reopen at most, since the next ones join it.
        if (!same_reopen && c.kind != kCamReopen && g_cam_cmds.size() >= size_t{kCameraCommandsMax})
            return false;
        CameraCommand entry = c;
        entry.seq = ++g_cam_cmd_posted;
        if (same_reopen)
            g_cam_cmds.back() = entry;
        else
            g_cam_cmds.push_back(entry);
        g_OnSIGNAL.SetUnless(kExitState, StateForFront());
    }
    RunStateChanged();
    return true;
}

bool PeekCameraCommand(CameraCommand* out) {
    std::lock_guard<std::mutex> lock(g_cam_cmd_mutex);
    if (g_cam_cmds.empty()) return false;
    *out = g_cam_cmds.front();
    return true;
}

void CameraCommandDone(CameraCommand* done) {
    {
        std::lock_guard<std::mutex> lock(g_cam_cmd_mutex);
        if (!g_cam_cmds.empty()) {
            if (done != nullptr) *done = g_cam_cmds.front();
            g_cam_cmd_done = g_cam_cmds.front().seq;
            g_cam_cmds.pop_front();
        }
        g_OnSIGNAL.SetUnless(kExitState, StateForFront());
    }
    RunStateChanged();
}

bool CameraReopenPending() {
    std::lock_guard<std::mutex> lock(g_cam_cmd_mutex);
    for (const CameraCommand& c : g_cam_cmds)
        if (c.kind == kCamReopen) return true;
    return false;
}

uint64_t CameraCommandsPosted() {
    std::lock_guard<std::mutex> lock(g_cam_cmd_mutex);
    return g_cam_cmd_posted;
}

uint64_t CameraCommandsDone() {
    std::lock_guard<std::mutex> lock(g_cam_cmd_mutex);
    return g_cam_cmd_done;
}

int WaitRunState(int64_t ms, bool (*pred)(int state)) {
    std::unique_lock<std::mutex> lock(g_run_mutex);
    int state = g_OnSIGNAL.Get();
    vexa::wait_until_us(g_run_cond, lock, vexa::monotonic_us() + ms * 1000, [&] {
        state = g_OnSIGNAL.Get();
        return pred(state);
    });
    return state;
}

void sig_int(int) {
    static const char kExiting[] = "-->Do Exiting !!!!\n";
    static const char kFailed[] = "sem_post failed!\n";
    ssize_t rc = ::write(STDERR_FILENO, kExiting, sizeof kExiting - 1);
    if (sem_post(&g_sem) != 0) {
        rc = ::write(STDERR_FILENO, kFailed, sizeof kFailed - 1);
        _exit(1);
    }
    (void)rc;
}

void* HpdDetectThread(void*) {
    ConfirmStart();
    DoHPDProcess();
    std::puts("==> HDP Detect Exit");
    return nullptr;
}

void* CamInThread(void*) {
    ConfirmStart();
    DoCamInProcess();
    std::puts("==> Cam In Exit");
    return nullptr;
}

void* AudRecordThread(void*) {
    ConfirmStart();
    while (g_OnSIGNAL.Get() != kExitState) RecordMFC();
    std::puts("==> AudRecord Exit");
    return nullptr;
}

int ThreadMain() {
    if (sem_init(&g_sem, 0, 0) != 0) {
        std::puts("sem_init failed!");
        return -1;
    }
    struct sigaction sa {};
    sa.sa_handler = sig_int;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    if (sigaction(SIGINT, &sa, nullptr) != 0) {
        std::puts("Signal Set Error");
        return -1;
    }
    // A client that gave up before its answer must not end the daemon.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);

    pthread_mutex_lock(&g_sync_mutex);
    if (pthread_create(&g_hpd_thread, nullptr, HpdDetectThread, nullptr) != 0) {
        pthread_mutex_unlock(&g_sync_mutex);
        std::puts("HDP Thread Creation Error!");
        return StopStarted(0, false);
    }
    WaitStarted();
    if (CreateCameraThread() != 0) {
        pthread_mutex_unlock(&g_sync_mutex);
        std::puts("Cam In Thread Creation Error!");
        return StopStarted(1, false);
    }
    WaitStarted();
    if (pthread_create(&g_audrecord_thread, nullptr, AudRecordThread, nullptr) != 0) {
        pthread_mutex_unlock(&g_sync_mutex);
        std::puts("Aud Record Thread Creation Error!");
        return StopStarted(2, false);
    }
    WaitStarted();
    pthread_mutex_unlock(&g_sync_mutex);
    if (StartRecodingThread(&g_camsave_thread) != 0) return StopStarted(3, false);

    std::puts("--> Wait Exit Signal");
    vexa::sleep_ms(1000);
    while (sem_wait(&g_sem) != 0 && errno == EINTR) {
    }

    // Printed before the exit is requested: a thread that sees the request at once would
    // otherwise print its exit line ahead of this one.
    std::puts("--> Wait Join ");
    RequestExit();
    StopRecodingThread();
    pthread_join(g_hpd_thread, nullptr);
    pthread_join(g_camin_thread, nullptr);
    pthread_join(g_camsave_thread, nullptr);
    pthread_join(g_audrecord_thread, nullptr);
    std::puts("=========Thread Main Exit=============");
    return 0;
}
