// Fuzz target: one control command through the parser, as the server receives it.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "cam.h"
#include "mfc.h"
#include "qxDetector.h"
#include "vthr.h"

namespace {

// Runs one arbitrary message through HandleCommand on a detector whose operations are stubs that
// touch no codec, file or client socket. Afterwards it traps if a setting left its range or if the
// connection's ownership disagrees with the return value. The detector and the settings live on
// from input to input, while the camera queue and the snapshot request are emptied each time.
qxDetectorOps Inert() {
    qxDetectorOps ops{};
    ops.LoadBMP = [](const char*, unsigned char**, int) { return -1; };
    ops.CreateBMP = [](char*, long, long, long, unsigned char*) { return true; };
    ops.MergeBMP = [](char*, long, long, unsigned char*, long, long, long, long, long, long) {
        return false;
    };
    ops.FindSimilarImagePosition = [](char*, long, long, long, long, char*, long, long, long, long,
                                      long, char*) { return 0L; };
    ops.OpenMFC = [](bool) { return -1; };
    ops.RecordingCreateError = [] { return 0; };
    ops.CloseMFC = [] {};
    ops.OpenClientSocket = [] { return -1; };
    ops.OpenClientSocket2 = [] { return -1; };
    ops.CloseClientSocket = [] {};
    ops.Close = [] {};
    ops.WaitStopped = [](int) {};
    return ops;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qxDetector detector;
    static bool ready = [] {
        detector.SetOps(Inert());
        return true;
    }();
    (void)ready;
    // Non-blocking, so a reply that nobody reads cannot stall the run.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) return 0;
    char msg[qxDetector::kMsgMax];
    // Input is cut to kMsgMax - 1 bytes and the rest zeroed, so the message always ends in a zero
    // byte.
    size_t n = size < sizeof msg - 1 ? size : sizeof msg - 1;
    std::memcpy(msg, data, n);
    std::memset(msg + n, 0, sizeof msg - n);
    // Cleared so that the type checked below comes from this command and not an earlier input.
    g_msg_type = 0;
    bool kept = detector.HandleCommand(pair[1], msg, static_cast<int>(n));
    int type = g_msg_type.load();
    if (type < 0 || type > 6) __builtin_trap();
    if (g_resolution_idx.load() < 0 || g_resolution_idx.load() > 5) __builtin_trap();
    if (UDP_packet_size.load() < 2 || UDP_packet_delay.load() < 0) __builtin_trap();
    // The camera thread's part: what the command queued is carried out.
    for (CameraCommand c; PeekCameraCommand(&c);) CameraCommandDone();
    // A kept connection belongs to the snapshot request, and only then.
    SnapshotRequest request{};
    bool taken = TakeSnapshotRequest(&request);
    if (taken && std::memchr(request.BMPFile, '\0', sizeof request.BMPFile) == nullptr)
        __builtin_trap();
    if (taken && request.res_sockfd != pair[1]) __builtin_trap();
    // Both directions count: a kept connection without a request would leak, and a request on a
    // connection not kept would be left with a closed descriptor.
    if (kept != (g_OnBMP.Get() == 1 || taken)) __builtin_trap();
    if (taken) AnswerSnapshotRequest(&request, -1);
    GiveUpSnapshotRequest();  // an empty path stays waiting: closed here
    // Closed here only when the handler did not keep it; a second close could hit a reused
    // descriptor number.
    if (!kept) ::close(pair[1]);
    ::close(pair[0]);
    return 0;
}
