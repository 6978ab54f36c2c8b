// Thread frame of the daemon: the start-up and shut-down of its threads, the SIGINT
// handler, the two synchronisation classes and the shared daemon state.
//
// Shared state is global. The run and camera flags are qxAtomic<int>; every other shared
// integer is a std::atomic, written by one thread at a time (see each comment) and
// published before the flag or message type that announces it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

// Scoped lock of a mutex it does not own.
class qxLock {
public:
    explicit qxLock(pthread_mutex_t* mutex) : m_mutex(mutex) { pthread_mutex_lock(m_mutex); }
    virtual ~qxLock() { pthread_mutex_unlock(m_mutex); }
    qxLock(const qxLock&) = delete;
    qxLock& operator=(const qxLock&) = delete;

private:
    pthread_mutex_t* m_mutex;
};

// A value guarded by a mutex of its own. Only a single load or store is protected.
template <typename T>
class qxAtomic {
public:
    explicit qxAtomic(T value) {
        pthread_mutex_init(&m_mutex, nullptr);
        qxLock lock(&m_mutex);
        m_value = value;
    }
    virtual ~qxAtomic() { pthread_mutex_destroy(&m_mutex); }
    qxAtomic(const qxAtomic&) = delete;
    qxAtomic& operator=(const qxAtomic&) = delete;

    T Get() {
        qxLock lock(&m_mutex);
        return m_value;
    }
    void Set(T value) {
        qxLock lock(&m_mutex);
        m_value = value;
    }
    // Stores `value` unless the current value is `keep`; returns the value now in force.
    T SetUnless(T keep, T value) {
        qxLock lock(&m_mutex);
        if (m_value != keep) m_value = value;
        return m_value;
    }
    // Stores `value` only when the current value is `expected`; true when it did.
    bool CompareAndSet(T expected, T value) {
        qxLock lock(&m_mutex);
        if (m_value != expected) return false;
        m_value = value;
        return true;
    }

private:
    T m_value{};
    pthread_mutex_t m_mutex;
};

// Run state: 0 run, 1 exit, 2 camera reopen requested, 3 camera message pending.
enum { kRunState = 0, kExitState = 1, kReopenState = 2, kCamMsgState = 3 };
extern qxAtomic<int> g_OnSIGNAL;
// The run state's writers (docs/daemon-threads.md); each wakes WaitRunState. The camera
// command queue below sets 2, 3 and 0 through them.
// Stores `state` unless an exit (1) was requested. Returns the state now in force.
int SetRunState(int state);
// `state` replaces `expected` only (an exit set meanwhile stays). True when it did.
bool ChangeRunState(int expected, int state);
// ThreadMain: the daemon ends.
void RequestExit();

// ---- Commands to the camera thread ---------------------------------------------------------
// Every accepted frame-rate, tilt, resolution and camera change reaches the camera thread
// through this queue, in the order given, however long the camera thread takes to come
// round. Each entry carries its values: frame rate and tilt (g_cam_msg's numbers), the
// camera a dual-mode switch selects, and the camera settings a reopen opens (resolution,
// mode, camera); a reopen right behind another is one, with the newer settings. The camera
// thread takes its settings only from here, never from the globals the control server is
// writing. The run state tells the camera thread what is at the front: 2 a reopen, 3 a
// message (frame rate, tilt, camera switch), 0 none.
enum { kCamFrameRate = 1, kCamTilt = 2, kCamReopen = 3, kCamSelect = 4 };
struct CameraCommand {
    int kind;
    int fps;
    int tilt_on, tilt_x, tilt_y, tilt_x0, tilt_y0;
    uint8_t tilt_rvs;
    int res_idx, dual, cam_idx;  // reopen: all three; camera switch: cam_idx
    uint64_t seq;                // set by PostCameraCommand: 1, 2, ... in the order given
};
constexpr int kCameraCommandsMax = 64;
// The commands as the control server left the globals: the frame rate, the tilt, the
// camera settings of a reopen, the camera of a dual-mode switch.
CameraCommand FrameRateCommand();
CameraCommand TiltCommand();
CameraCommand ReopenCommand();
CameraCommand SelectCameraCommand();
// Control server: whether one more frame-rate, tilt or camera-switch command can be queued
// (at most kCameraCommandsMax wait); a reopen always can.
bool CameraCommandRoom();
// TV thread: queues `c` behind those waiting and sets the run state for the front (never
// over an exit). False, and nothing queued, for a message when the queue is full.
bool PostCameraCommand(const CameraCommand& c);
// Camera thread: the command at the front, left there until CameraCommandDone; false when
// none waits.
bool PeekCameraCommand(CameraCommand* out);
// Camera thread: the front command has been carried out (a reopen once its device is
// closed). The run state becomes the next one's, or 0 (an exit stays). `done`, when given,
// receives the entry taken off, as it was then (a reopen with the settings joined last).
void CameraCommandDone(CameraCommand* done = nullptr);
// TV thread: whether a reopen waits or is being carried out.
bool CameraReopenPending();
// The number of the last command queued (0 none yet), and of the last one carried out: what
// was asked before a snapshot request is in the frame that answers it.
uint64_t CameraCommandsPosted();
uint64_t CameraCommandsDone();
// Waits until pred(run state) holds or `ms` milliseconds passed (a time-out, not scaled);
// returns the run state then. Any thread.
int WaitRunState(int64_t ms, bool (*pred)(int state));

// Rows of the resolution table, ended by -1,-1.
struct qxResolution {
    int width;
    int height;
};
extern const qxResolution g_resolution[7];
// Row of g_resolution in use (main, control server).
extern std::atomic<int> g_resolution_idx;
// Row of the frames the camera thread hands on, -1 before its first open (camera thread;
// read by the encoder step on the same thread).
extern std::atomic<int> g_capture_res_idx;

// Camera unit flags: 1 while the camera thread streams; 3 when it applied a message;
// 1 while a snapshot request waits for the next frame (the request itself: cam.h).
extern qxAtomic<int> g_CamSubSignal;
extern qxAtomic<int> L_OnCamIn;
extern qxAtomic<int> g_OnBMP;

// Control commands -> TV thread -> camera thread.
extern std::atomic<int> g_msg_type;  // 1 res, 2 camera, 3 mixer, 4 play, 5 fps, 6 tilt
extern std::atomic<int> g_mix_mode;  // 0 mix, 1 ui, 2 cam, 3 player
extern std::atomic<int> g_cam_msg;   // the message the camera thread applied last: 1 fps, 2 tilt
extern std::atomic<int> g_cam_idx;
extern std::atomic<int> g_cam_dual_open_mode;
extern std::atomic<int> g_cam_preset_flag;  // 1 resolution change, 2 camera change, 0 done
extern std::atomic<int> g_cam_tilt_on;      // 0 off, 1 tilt, 2 tilt2
extern std::atomic<int> g_cam_tilt_x;
extern std::atomic<int> g_cam_tilt_y;
extern std::atomic<int> g_cam_tilt_x0;
extern std::atomic<int> g_cam_tilt_y0;
extern std::atomic<uint8_t> g_cam_tilt_rvs;
extern std::atomic<int> g_cam_fps;

// Still images (BMP picture buffers); the newest of g_still_cnt loads is shown. Written
// on the TV thread only.
extern unsigned char* g_still_buf[4];
extern std::atomic<int> g_still_cnt;
extern unsigned char* g_still_old;
extern const int g_still_bsize;

// Runs the threads until SIGINT or "close". Returns 0 after a normal end, -1 when the
// start-up failed (threads already started were stopped and joined).
int ThreadMain();

// Attributes of the camera thread: SCHED_FIFO at its lowest priority, set explicitly.
// The caller destroys them.
void PrepareCamInThreadAttr(pthread_attr_t* attr);

void* HpdDetectThread(void*);
void* CamInThread(void*);
void* AudRecordThread(void*);
void sig_int(int);

// Thread bodies of the later units.
int DoHPDProcess();
int DoCamInProcess();
