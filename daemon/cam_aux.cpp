// Camera unit: the test camera loop, the audio loop and the software tilt, which none of
// the daemon's commands starts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cam.h"
#include "clock.h"
#include "mfc.h"
#include "pan-tilt.h"

namespace {

// Runs a second capture device whose frames are counted and thrown away, repeats the audio step
// until exit, and keeps a software tilt built on a lookup map. The test loop waits for the main
// camera to allow it, has the pre-check open and start the device, then takes and requeues buffers
// until a reopen signal or a failed wait sends it back to waiting. For the tilt, Init_TiltPos must
// succeed before Do_Tilt changes anything, and TiltOutput then hands out the buffers Do_Tilt
// fills. The camera functions share g_CamTest, the tilt functions share g_tilt.
constexpr int kWaitSec = 5;
constexpr int kRetrySec = 3;
constexpr int kDrainFrames = 4;

int g_test_attempts = 0;  // failed test pre-check attempts since the device last opened

// A negative handle means nothing is open, so repeated calls do no harm. The stream stops before
// its buffers are released, and the descriptor goes last because both earlier steps need it.
void CloseTestCamera() {
    if (g_CamTest.GetDevHandle() < 0) return;
    g_CamTest.stop_stream();
    g_CamTest.uninit_device();
    g_CamTest.close_device();
}

// The test camera runs beside the main one only while that streams camera 0 (an index
// above 3 read unsigned counts as well).
bool MainCameraAllowsTest() {
    // An index of -1 becomes 4294967295 here and passes the test, while 1, 2 and 3 refuse it.
    const unsigned idx = static_cast<unsigned>(g_cam_idx.load());
    return L_OnCamIn.Get() == 1 && (idx == 0 || idx > 3);
}

// ---- Software tilt ---------------------------------------------------------------------

struct Tilt {
    bool on = false;
    long width = 0, height = 0;
    long* map = nullptr;  // two entries per pixel: source index, then source chroma offset
    unsigned char* y = nullptr;
    unsigned char* cbcr = nullptr;

    // Also cleans up a half-finished set-up, since free accepts null; the pointers are cleared so
    // that the destructor cannot free them twice.
    void Free() {
        std::free(map);
        std::free(y);
        std::free(cbcr);
        map = nullptr;
        y = cbcr = nullptr;
        on = false;
    }
    ~Tilt() { Free(); }
};
Tilt g_tilt;

// A multiple of 65536 stays as it is: 921600 becomes 983040, which is 15 * 65536.
size_t RoundUp64K(size_t n) {
    return (n + 0xFFFF) & ~size_t{0xFFFF};
}

uint32_t Low32(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace

// Returns 0 with the stream running and a first frame waiting. A failed open, init or start gives
// up at once with -1; a wait without a frame is retried after a pause, until exit is signalled.
int DoCamTestPreCheck() {
    for (;;) {
        CloseTestCamera();
        if (g_CamTest.open_device("/dev/video1") != 0) return -1;
        if (g_CamTest.init_device(g_cam_idx.load(), g_resolution_idx.load(), V4L2_PIX_FMT_RGB32) !=
            0) {
            CloseTestCamera();
            return -1;
        }
        if (g_CamTest.start_stream() != 0) {
            g_CamTest.uninit_device();
            g_CamTest.close_device();
            return -1;
        }
        if (g_CamTest.wait_poll(kWaitSec) == 0) {
            g_test_attempts = 0;
            return 0;
        }
        std::printf("Cam Test Precheck Failed,(%d) Do Waiting..!!\n", g_test_attempts);
        CloseTestCamera();
        if (!SleepUnlessExit(kRetrySec * 1000)) return -1;
        ++g_test_attempts;
    }
}

int DoOCamTestProcess() {
    for (;;) {
        while (!MainCameraAllowsTest()) {
            if (!SleepUnlessExit(1000)) return 0;
        }
        std::puts("===> Run Test Camera... ");
        if (DoCamTestPreCheck() != 0) {
            CloseTestCamera();
            return -1;
        }
        // Drops up to four early frames before the clock starts, so they do not count in the
        // printed totals.
        for (int i = 0; i < kDrainFrames; ++i) {
            const int index = g_CamTest.get_que();
            if (index >= 0) g_CamTest.put_que(index);
        }
        const int64_t start = vexa::monotonic_us();
        int frames = 0;
        bool reopen = false;
        while (!reopen) {
            const int state = g_OnSIGNAL.Get();
            if (state == kExitState) {
                // Microseconds divided by 1000 print as milliseconds: 2500000 shows as 2500.00.
                std::printf("Run Time:%.2f / %d\n", (vexa::monotonic_us() - start) / 1000.0,
                            frames);
                CloseTestCamera();
                return 0;
            }
            if (state == kReopenState) {
                std::puts("[CAM-Test] Changed-go Preset !");
                break;
            }
            // Both values must match before the rate is applied, and both are cleared afterwards
            // so that one request is applied once.
            if (g_CamSubSignal.Get() == 3 && g_cam_msg.load() == 1) {
                g_CamTest.set_fps(g_cam_fps.load());
                g_CamSubSignal.Set(0);
                g_cam_msg = 0;
            }
            if (g_CamTest.wait_poll(kWaitSec) != 0) {
                std::puts("[CAM-IN]Wait Error, Do Reopen !");
                break;
            }
            const int index = g_CamTest.get_que();
            if (index == -1) {
                std::puts("Get Que Failed!!");
                continue;
            }
            if (index < 0) continue;  // woken without a filled buffer
            // The buffer goes straight back unread; kept buffers would leave the driver none to
            // fill.
            g_CamTest.put_que(index);
            ++frames;
        }
        CloseTestCamera();
    }
}

// The exit state is looked at between calls, so a RecordMFC call under way finishes first.
int DoAudioRecordProcess() {
    while (g_OnSIGNAL.Get() != kExitState) RecordMFC();
    return 0;
}

// The old tilt is dropped first, so a bad resolution index or a failed allocation leaves the tilt
// off, not running on the earlier map.
void Init_TiltPos(int x, int y) {
    std::printf("====> Tilt Initialize(%d,%d)! \n", x, y);
    g_tilt.Free();
    const int idx = g_resolution_idx.load();
    if (idx < 0 || idx > 5) return;
    const long w = g_resolution[idx].width, h = g_resolution[idx].height;
    // Two map entries per pixel, each a long (four bytes on the board).
    const size_t entries = static_cast<size_t>(w) * static_cast<size_t>(h) * 2;
    const size_t ysize = RoundUp64K(static_cast<size_t>(w * h));
    const size_t csize = RoundUp64K(static_cast<size_t>(w * h / 2));
    g_tilt.map = static_cast<long*>(std::malloc(entries * sizeof(long)));
    if (g_tilt.map == nullptr) {
        std::puts("====> Tilt Pos Alloc Failed ! ");
        return;
    }
    g_tilt.y = static_cast<unsigned char*>(std::malloc(ysize));
    if (g_tilt.y == nullptr) {
        std::puts("====> Tilt Buf0 Alloc Failed ! ");
        g_tilt.Free();
        return;
    }
    g_tilt.cbcr = static_cast<unsigned char*>(std::malloc(csize));
    if (g_tilt.cbcr == nullptr) {
        std::puts("====> Tilt Buf1 Alloc Failed ! ");
        g_tilt.Free();
        return;
    }
    GetCorrectPositionWithPanTilt2(g_tilt.map, w, h, x, y, g_cam_tilt_x0.load(),
                                   g_cam_tilt_y0.load(), g_cam_tilt_rvs.load() != 0);
    g_tilt.width = w;
    g_tilt.height = h;
    // Each output as its start and end (addresses in 32 bits, as the board has them).
    std::printf("===> Tilt ON len[%d,%d][%x,%x]-[%x,%x]\n", static_cast<int>(ysize),
                static_cast<int>(csize), Low32(g_tilt.y), Low32(g_tilt.y + ysize),
                Low32(g_tilt.cbcr), Low32(g_tilt.cbcr + csize));
    // Set last, once the map, both buffers and the size are in place, because Do_Tilt and
    // TiltOutput test nothing else.
    g_tilt.on = true;
}

void Do_Tilt(unsigned char* y_plane, unsigned char* cbcr_plane) {
    if (!g_tilt.on) return;
    FillPixelValueWithPanTilt_YV12(g_tilt.y, g_tilt.cbcr, y_plane, cbcr_plane, g_tilt.map,
                                   g_tilt.width, g_tilt.height, g_cam_tilt_x0.load(),
                                   g_cam_tilt_y0.load());
}

// The buffers stay owned by g_tilt: the next Init_TiltPos frees them, so a caller must not keep
// the pointer across it.
const unsigned char* TiltOutput(int plane) {
    if (!g_tilt.on) return nullptr;
    return plane == 0 ? g_tilt.y : g_tilt.cbcr;
}
