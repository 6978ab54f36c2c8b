// Camera unit: the camera thread (capture -> TV, snapshot, encoder), the snapshot request it
// answers, and the unit's loops and remapper that no command starts.
//
// The camera thread owns g_CamIn and g_WriteBack while it runs; UnInit touches them only
// after the thread has been joined. It talks to the other threads only through the run
// state g_OnSIGNAL (vthr.h), the command globals, L_OnCamIn, g_CamSubSignal and the
// snapshot request below.
#pragma once

#include "v4lio.h"
#include "vthr.h"

// ---- Snapshot request (bmp=) ----------------------------------------------------------
// The path and the connection waiting for the answer travel together, and the request
// has one owner at a time: the control server until it posts it, the waiting slot (with
// g_OnBMP 1) until the camera thread takes it or it is given up, then the taker, which
// answers and closes the connection. So an answer can only ever reach its own client.
struct SnapshotRequest {
    char BMPFile[256];  // snapshot file path, used as given
    int res_sockfd;     // connection waiting for the answer, -1 none
    uint64_t after;     // the camera commands queued before it (vthr.h), carried out first
};

// Control server (TV thread): posts a request for `path` answered on connection `fd`. A
// request still waiting is given up first. A path of 256 characters or more does not
// fit: false, and nothing is taken (the caller still owns `fd`).
bool PostSnapshotRequest(const char* path, int fd);
// Answers a waiting request "Save BMP Fail\n" and closes its connection; nothing when
// none waits. Control server (a new connection, its close), camera thread (no frame comes).
void GiveUpSnapshotRequest();
// Camera thread: takes the waiting request whose path is not empty, once the camera
// commands queued before it have been carried out; false when none. A request with an
// empty path stays where it is (it is never answered by a frame).
bool TakeSnapshotRequest(SnapshotRequest* out);
// Answers a taken request with "Save BMP OK\n" (result 0) or "Save BMP Fail\n", with the
// terminating NUL, and closes its connection.
void AnswerSnapshotRequest(SnapshotRequest* request, int result);

// ---- Camera thread --------------------------------------------------------------------
// The thread body: -1 when the capture cannot be opened at all, 0 when it ends on run
// state 1 or after a buffer record without memory.
int DoCamInProcess();
// Opens, configures and starts the device(s) of the current mode until a first frame is
// seen; 0, or -1 when a device cannot be opened, configured or started.
int DoCamInPreCheck();

// Pauses `ms` (scaled like every pause of the protocol), cut short by the exit: false when
// the run state is 1, so no pause holds up the daemon's end.
bool SleepUnlessExit(int ms);

// What the camera thread calls for each frame; tests put their own in (SetCamInOps) to
// see every hand-off. The defaults are g_Hdmi's flushes, the image library and the
// encoder session.
struct CamInOps {
    int (*FrameFlush)(int window, void* data, unsigned int length, int from_camera);
    int (*OverlayFlush)(v4lcap_buffer* frame, int from_camera);
    int (*SaveNV12toBMPFile)(const char* path, unsigned int width, unsigned int height, void* nv12);
    void (*EncodeMFC)(v4lcap_buffer* frame);
};
CamInOps CamInDefaultOps();
// Call only while the camera thread is not running.
void SetCamInOps(const CamInOps& ops);

// ---- Facilities of the unit that no command starts -------------------------------------
// Test camera loop on g_CamTest ("/dev/video1", RGB4, two buffers) while the main camera
// streams camera 0; ends on run state 1.
int DoOCamTestProcess();
int DoCamTestPreCheck();
// Audio loop: RecordMFC until run state 1.
int DoAudioRecordProcess();
// Software tilt for the current resolution: builds the position map and the output
// planes (Init_TiltPos), then remaps each frame into them (Do_Tilt). Camera thread only.
void Init_TiltPos(int x, int y);
void Do_Tilt(unsigned char* y_plane, unsigned char* cbcr_plane);
// The remapped Y and CbCr planes of the last Do_Tilt, nullptr while the remap is off.
const unsigned char* TiltOutput(int plane);
