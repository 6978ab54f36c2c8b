// Camera unit: the camera flags, the snapshot request and the camera thread body.
#include "cam.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "fio.h"
#include "hdmi.h"
#include "log.h"
#include "mfc.h"

qxAtomic<int> g_CamSubSignal(0);
qxAtomic<int> L_OnCamIn(0);
qxAtomic<int> g_OnBMP(0);

namespace {

// ---- Snapshot request ------------------------------------------------------------------

// The waiting slot, guarded by the mutex; g_OnBMP mirrors g_waiting, so that
// the shared flag (vthr.h) can be read without the mutex.
pthread_mutex_t g_snapshot_mutex = PTHREAD_MUTEX_INITIALIZER;
SnapshotRequest g_snapshot = {{0}, -1, 0};
bool g_waiting = false;

void Answer(int fd, const char* text) {
    ssize_t rc = ::send(fd, text, std::strlen(text) + 1, MSG_NOSIGNAL);
    (void)rc;
    ::close(fd);
}

// Takes the waiting request out of the slot, if any; the caller owns its connection. An
// empty slot is left alone: the control server's destructor gives up at process exit,
// when g_OnBMP (built after it) is already gone.
SnapshotRequest TakeWaitingLocked() {
    SnapshotRequest taken = {{0}, -1, 0};
    if (!g_waiting) return taken;
    taken = g_snapshot;
    g_snapshot = {{0}, -1, 0};
    g_waiting = false;
    g_OnBMP.Set(0);
    return taken;
}

// ---- Camera thread ---------------------------------------------------------------------

constexpr int kWaitSec = 5;      // a frame must come within this
constexpr int kRetrySec = 3;     // pause between failed pre-check attempts
constexpr int kDrainFrames = 4;  // stale frames dropped after a (re)start
constexpr int kMaxEmptyDequeues = 60;
constexpr int kEmptyDequeueWaitMs = 15;

int DefaultFrameFlush(int window, void* data, unsigned int length, int from_camera) {
    return g_Hdmi.FrameFlush(window, data, length, from_camera);
}
int DefaultOverlayFlush(v4lcap_buffer* frame, int from_camera) {
    return g_Hdmi.OverlayFlush(frame, from_camera);
}
int DefaultSave(const char* path, unsigned int width, unsigned int height, void* nv12) {
    return SaveNV12toBMPFile(path, width, height, nv12);
}

CamInOps g_ops = CamInDefaultOps();

int g_precheck_attempts = 0;  // failed pre-check attempts since a device last opened
bool g_streamed = false;      // the thread has streamed since it started
int g_logged_preset = 0;      // the preset flag last logged

// The camera settings in force: those of the thread's start, then of each reopen and
// camera switch it carried out. The control server stores the new values before the
// command that carries them is queued; frames keep coming from the devices these
// settings opened until then.
struct CamSettings {
    int res_idx;
    int dual;
    int cam_idx;
};
CamSettings g_in_force = {1, 0, 0};

void Adopt(const CameraCommand& c) {
    if (c.kind == kCamReopen) g_in_force = {c.res_idx, c.dual, c.cam_idx};
    if (c.kind == kCamSelect) g_in_force.cam_idx = c.cam_idx;
}

bool IsOpen(const V4LCapture& cam) {
    return cam.GetDevHandle() >= 0;
}

// Un-map and close (a device that never started streaming).
void ReleaseCapture(V4LCapture& cam) {
    cam.uninit_device();
    cam.close_device();
}

// Stop, un-map and close, when open.
void CloseCapture(V4LCapture& cam) {
    if (!IsOpen(cam)) return;
    cam.stop_stream();
    ReleaseCapture(cam);
}

// The device, input and resolution a capture object must be on in the current mode.
struct Wanted {
    const char* path;
    int input;
    int res_idx;
};

Wanted WantedFor(const V4LCapture& cam) {
    static const char* const kPath[2] = {"/dev/video0", "/dev/video1"};
    const int res = g_in_force.res_idx;
    if (&cam == &g_WriteBack) return {kPath[1], 1, res};
    if (g_in_force.dual == 1) return {kPath[0], 0, res};
    const int idx = g_in_force.cam_idx == 1 ? 1 : 0;
    return {kPath[idx], idx, res};
}

bool Matches(const V4LCapture& cam, const Wanted& w) {
    return std::strcmp(cam.GetDevName(), w.path) == 0 && cam.GetInput() == w.input &&
           cam.GetResolutionId() == w.res_idx;
}

// Opens, configures and starts one capture object; 0, or -1 (closed again) on failure.
int StartCapture(V4LCapture& cam, const Wanted& w) {
    if (cam.open_device(w.path) != 0) return -1;
    if (cam.init_device(w.input, w.res_idx, V4L2_PIX_FMT_NV12) != 0) {
        ReleaseCapture(cam);
        return -1;
    }
    if (cam.set_fps(g_cam_fps.load()) != 0) std::puts("CAM FPS Setting Failed!");
    if (cam.start_stream() != 0) {
        ReleaseCapture(cam);
        return -1;
    }
    return 0;
}

// The capture object frames are taken from, chosen again for every frame by the settings
// in force (a device the mode has not opened is never waited on).
V4LCapture& Source() {
    return g_in_force.dual == 1 && g_in_force.cam_idx != 0 ? g_WriteBack : g_CamIn;
}

// The buffer kept out of its driver's queue while tilt is on, with the device it came
// from (in dual mode the next frame may come from the other one).
struct HeldBuffer {
    V4LCapture* cam = nullptr;
    int index = -1;

    void GiveBack() {
        if (cam != nullptr && IsOpen(*cam)) cam->put_que(index);
        cam = nullptr;
        index = -1;
    }
};

// Leaves streaming: the held buffer goes back, and the TV thread takes over the refresh.
void StopStreaming(HeldBuffer& held) {
    held.GiveBack();
    L_OnCamIn.Set(0);
}

void LogPreset(int flag) {
    if (flag == 2)
        PrintLog("=>> Preset : CAM change begin");
    else if (flag == 1)
        PrintLog("=>> Preset : RES change begin");
    else if (flag == 0)
        PrintLog("=>> Preset : Done");
}

// Applies a frame-rate or tilt message to g_CamIn, where the settings go whichever device
// frames come from.
void ApplyCameraMessage(const CameraCommand& c, HeldBuffer& held) {
    if (c.kind == kCamFrameRate) {
        g_CamIn.set_fps(c.fps);
    } else if (c.kind == kCamTilt) {
        g_CamIn.set_tilt(c.tilt_on, c.tilt_x, c.tilt_y, c.tilt_x0, c.tilt_y0, c.tilt_rvs);
        if (c.tilt_on == 0) held.GiveBack();
    }
    g_cam_msg = c.kind;
    g_CamSubSignal.Set(3);
}

// The snapshot of this frame, when one was asked for. A frame waited for before a camera
// change in dual mode is of the camera no longer selected: the request waits for the next.
void TakeSnapshot(const V4LCapture& source, v4lcap_buffer* frame) {
    if (&source != &Source()) return;
    SnapshotRequest request;
    if (!TakeSnapshotRequest(&request)) return;
    std::printf(" Save NV12 to BMP File is :%s\n", request.BMPFile);
    // The size the buffers were made for: g_resolution_idx may already name the next one.
    const qxResolution& r = g_resolution[source.GetResolutionId()];
    const int rc = g_ops.SaveNV12toBMPFile(request.BMPFile, static_cast<unsigned>(r.width),
                                           static_cast<unsigned>(r.height), frame->start);
    AnswerSnapshotRequest(&request, rc);
}

// How a pass of the capture ended: a reopen asked for (taken from the command queue), a
// capture error, the exit.
enum class PassEnd { Reopen, Failed, Exit };

// The per-frame loop of one open of the capture.
PassEnd StreamFrames() {
    HeldBuffer held;
    int frames = 0, empty = 0;
    const int64_t start = vexa::monotonic_us();
    for (;;) {
        const int preset = g_cam_preset_flag.load();
        if (preset != g_logged_preset) {
            g_logged_preset = preset;
            LogPreset(preset);
        }
        const int state = g_OnSIGNAL.Get();
        if (state == kExitState) {
            std::printf("Run Time:%.2f / %d\n", (vexa::monotonic_us() - start) / 1000.0, frames);
            StopStreaming(held);
            return PassEnd::Exit;
        }
        if (state != kRunState) {
            // The commands in the order given; a reopen ends the pass, and what came after
            // it waits for the next one.
            CameraCommand c;
            while (PeekCameraCommand(&c)) {
                if (c.kind == kCamReopen) {
                    StopStreaming(held);
                    if (g_in_force.dual == 0) CloseCapture(g_CamIn);
                    std::puts("[CAM-IN] Changed-go Preset !");
                    return PassEnd::Reopen;
                }
                if (c.kind == kCamSelect)
                    Adopt(c);  // dual mode: both devices stream, the next frame is the other's
                else
                    ApplyCameraMessage(c, held);
                CameraCommandDone();
            }
        }

        V4LCapture& source = Source();
        bool failed = source.wait_poll(kWaitSec) != 0;
        int index = -1;
        if (!failed) {
            index = source.get_que();
            if (index < 0) {
                if (++empty <= kMaxEmptyDequeues) {
                    vexa::sleep_ms(kEmptyDequeueWaitMs);
                    continue;
                }
                failed = true;
            }
        }
        if (failed) {
            StopStreaming(held);
            // The device that failed is reopened, whichever one it is.
            CloseCapture(source);
            std::puts("[CAM-IN]Wait Error, Do Reopen !");
            GiveUpSnapshotRequest();  // its frame is not coming
            return PassEnd::Failed;
        }
        empty = 0;
        v4lcap_buffer* frame = source.get_buffer(index);
        if (frame == nullptr || frame->start == nullptr) {
            std::printf(
                "Buffer is NULL(%p,%p)\n", static_cast<void*>(frame),
                frame ? reinterpret_cast<void*>(static_cast<uintptr_t>(frame->offset)) : nullptr);
            StopStreaming(held);
            return PassEnd::Exit;
        }

        g_ops.FrameFlush(0, nullptr, 0, 1);
        g_ops.OverlayFlush(frame, 1);
        TakeSnapshot(source, frame);
        g_ops.EncodeMFC(frame);
        if (g_cam_tilt_on.load() != 0) {
            held.GiveBack();
            held = HeldBuffer{&source, index};
        } else {
            source.put_que(index);
        }
        ++frames;
    }
}

}  // namespace

// ---- Snapshot request ------------------------------------------------------------------

bool PostSnapshotRequest(const char* path, int fd) {
    if (std::strlen(path) >= sizeof g_snapshot.BMPFile) return false;
    SnapshotRequest replaced;
    const uint64_t after = CameraCommandsPosted();
    {
        qxLock lock(&g_snapshot_mutex);
        replaced = TakeWaitingLocked();
        std::memcpy(g_snapshot.BMPFile, path, std::strlen(path) + 1);
        g_snapshot.res_sockfd = fd;
        g_snapshot.after = after;
        g_waiting = true;
        g_OnBMP.Set(1);
    }
    if (replaced.res_sockfd >= 0) Answer(replaced.res_sockfd, "Save BMP Fail\n");
    return true;
}

void GiveUpSnapshotRequest() {
    SnapshotRequest given_up;
    {
        qxLock lock(&g_snapshot_mutex);
        given_up = TakeWaitingLocked();
    }
    if (given_up.res_sockfd >= 0) Answer(given_up.res_sockfd, "Save BMP Fail\n");
}

bool TakeSnapshotRequest(SnapshotRequest* out) {
    const uint64_t done = CameraCommandsDone();
    qxLock lock(&g_snapshot_mutex);
    if (!g_waiting || g_snapshot.BMPFile[0] == '\0') return false;
    // The frame must show what was asked before it: a camera switch, a reopen.
    if (done < g_snapshot.after) return false;
    *out = TakeWaitingLocked();
    return true;
}

void AnswerSnapshotRequest(SnapshotRequest* request, int result) {
    if (request->res_sockfd >= 0)
        Answer(request->res_sockfd, result == 0 ? "Save BMP OK\n" : "Save BMP Fail\n");
    request->res_sockfd = -1;
}

// ---- Camera thread ---------------------------------------------------------------------

bool SleepUnlessExit(int ms) {
    const int64_t pause_ms = vexa::scaled_us(int64_t{ms} * 1000) / 1000;
    return WaitRunState(pause_ms, [](int state) { return state == kExitState; }) != kExitState;
}

CamInOps CamInDefaultOps() {
    return CamInOps{DefaultFrameFlush, DefaultOverlayFlush, DefaultSave, EncodeMFC};
}

void SetCamInOps(const CamInOps& ops) {
    g_ops = ops;
}

int DoCamInPreCheck() {
    for (;;) {
        // A device on other settings than the mode now asks for is closed before any
        // open, so no node is ever opened twice (a camera switch moves a node from one
        // capture object to the other) and both devices run at the new size.
        if (g_in_force.dual != 1) CloseCapture(g_WriteBack);
        for (V4LCapture* cam : {&g_WriteBack, &g_CamIn})
            if (IsOpen(*cam) && !Matches(*cam, WantedFor(*cam))) CloseCapture(*cam);

        V4LCapture* failed = nullptr;
        for (V4LCapture* cam : {&g_CamIn, &g_WriteBack}) {
            if (cam == &g_WriteBack && g_in_force.dual != 1) break;
            if (IsOpen(*cam)) continue;
            const Wanted w = WantedFor(*cam);
            if (StartCapture(*cam, w) != 0) {
                // Not retried at the first start, as on a board without the device. A
                // device that streamed before and now cannot be opened has gone away for
                // a while (unplugged, driver reset): it is waited for like a silent one.
                if (!g_streamed) return -1;
                failed = cam;
                break;
            }
            if (cam->wait_poll(kWaitSec) != 0) {
                failed = cam;
                break;
            }
            PrintLog("Cam(%s) Open is successed", w.path);
            g_precheck_attempts = 0;
        }
        if (failed == nullptr) return 0;

        std::printf("Cam In Precheck Failed,(%d) Do Waiting..!!\n", g_precheck_attempts);
        CloseCapture(*failed);
        GiveUpSnapshotRequest();  // no frame is coming for a while
        if (g_OnSIGNAL.Get() == kExitState) return -1;
        if (!SleepUnlessExit(kRetrySec * 1000)) return -1;
        ++g_precheck_attempts;
        // A reopen or camera switch given meanwhile is carried out by the next attempt (the
        // camera waited for may be the one given up); messages wait for frames.
        for (CameraCommand c;
             PeekCameraCommand(&c) && (c.kind == kCamReopen || c.kind == kCamSelect);) {
            CameraCommandDone(&c);
            Adopt(c);
        }
    }
}

int DoCamInProcess() {
    g_streamed = false;
    g_logged_preset = 0;
    g_in_force = {g_resolution_idx.load(), g_cam_dual_open_mode.load(), g_cam_idx.load()};
    PassEnd end = PassEnd::Failed;
    for (;;) {
        // A reopen taken is done now that its device is closed (the TV thread waits for
        // this), and its settings are those of the next open; what waits behind it, or an
        // exit, stays.
        if (end == PassEnd::Reopen) {
            CameraCommand done{};
            CameraCommandDone(&done);
            Adopt(done);
        }
        L_OnCamIn.Set(0);
        std::puts("===> Run IN Camera... ");
        std::fflush(stdout);
        if (DoCamInPreCheck() != 0) {
            CloseCapture(g_CamIn);
            CloseCapture(g_WriteBack);
            GiveUpSnapshotRequest();
            return -1;
        }
        g_capture_res_idx = g_in_force.res_idx;
        V4LCapture& source = Source();
        for (int i = 0; i < kDrainFrames; ++i) {
            const int index = source.get_que();
            if (index >= 0) source.put_que(index);
        }
        g_streamed = true;
        L_OnCamIn.Set(1);
        end = StreamFrames();
        if (end == PassEnd::Exit) break;
    }
    CloseCapture(g_CamIn);
    CloseCapture(g_WriteBack);
    GiveUpSnapshotRequest();
    return 0;
}
