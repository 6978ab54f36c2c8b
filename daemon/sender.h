// Send queue, stream sender and recording feed; the send thread.
//
// Every encoded unit of a session passes through SendToSocket on the camera thread: it
// gets the 4-byte frame header, video frames are held until the next one arrives (so
// their duration is known), units go on the 200-slot send queue while the send thread
// consumes it, and to the stream socket when one is connected (streamsock.h).
//
// The queue has one writer per index: the camera thread fills slots and advances the
// front; the send thread empties them and advances the rear. A full queue drops the new
// unit (counted and logged); nothing ever overwrites or frees a slot the other side owns.
// The camera thread asks the send thread to discard older entries (RequestQueueFlush)
// instead of freeing them itself.
//
// The recording handle hmp4 is set on the TV thread (OpenMFC) while the send thread is
// idle and used and closed only by the send thread. Session state (the held frame, the
// parameter-set record, the frame counter) is touched only under the session lock
// (mfc.h): by the camera thread in EncodeMFC and by the TV thread's session control.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <vector>

// ---- Frame headers ---------------------------------------------------------------------
enum : unsigned char { kKindP = 0x00, kKindI = 0x08, kKindAudio = 0x10 };
// Writes the 4-byte SendFrameHeader for `payload` bytes (at most kMaxUnitPayload).
void WriteSendFrameHeader(unsigned char* head, unsigned char kind, unsigned payload);
// Writes the 5-byte StreamFrameHeader.
void WriteStreamFrameHeader(unsigned char* head, unsigned char kind, unsigned payload);

// ---- Session state (session lock) --------------------------------------------------------
// SPS and PPS of the last stream header, each behind a 5-byte StreamFrameHeader of kind 0;
// g_svhead_len 0: no header yet.
extern std::vector<unsigned char> g_svhead;
extern int g_svhead_len;
// Video frames taken since the session start; 0 while waiting for the first I-frame.
extern int MFC_Record_FrameV_Count;
// Frees the held video frame without queueing it (its duration is unknown).
void ReleaseHeldFrame();

// ---- Statistics (camera thread; CloseClientSocket resets the two maxima) -------------------
extern std::atomic<int> g_maxpacketsize;  // largest video unit seen
extern std::atomic<int> g_maxGOPsize;     // largest g_totsnd seen at an I-frame

// ---- Send queue ------------------------------------------------------------------------
constexpr short nSendQueueSize = 200;
extern std::atomic<short> nSendQueueFront;  // camera thread
extern std::atomic<short> nSendQueueRear;   // send thread
extern std::atomic<int> nSendThreadStatus;
// Units dropped because the queue was full, since the daemon started.
extern std::atomic<unsigned> nSendQueueDrop;
// Entries queued now.
int SendQueueCount();
// Asks the send thread to discard every entry queued so far, before its next use of the
// queue. Camera thread, or the session control while the camera thread does not queue.
void RequestQueueFlush();

// ---- Recording ---------------------------------------------------------------------------
// The open MP4 writer, or null. Set by OpenMFC (send thread idle); cleared by the send
// thread after MP4_Close.
extern std::atomic<void*> hmp4;
// The recording API the send thread and OpenMFC call (defaults: the MP4 library). Tests
// put their own recorder in.
struct qxRecorderOps {
    void* (*Create)(const char* path, int width, int height, int timeScale, double fps,
                    int audioBitRate, int sampleRate, int channels);
    void (*AddVideoSample)(void* handle, unsigned char* data, int length, int duration);
    void (*AddAudioSample)(void* handle, unsigned char* data, int length, int duration);
    int (*Close)(void* handle);  // 0, or -1 when part of the recording did not reach the file
};
qxRecorderOps qxRecorderDefaultOps();
void SetRecorderOps(const qxRecorderOps& ops);
const qxRecorderOps& RecorderOps();
// TV thread (OpenMFC, no recording open): hands the send thread a new recording and the
// queue mode that writes it, as one change the send thread never sees half made. `path`
// names the file: one that gets no sample is removed at the close (logged).
void StartRecording(void* handle, const char* path = nullptr);
// TV thread: waits until the send thread has closed the recording (hmp4 null), at most
// `timeout_ms`. True when no recording is open.
bool WaitRecordingClosed(int timeout_ms);
// True once the send thread has ended: no new recording or queue mode may start.
bool SendThreadEnded();

// ---- Sender ------------------------------------------------------------------------------
// Camera thread. type 0 stream header, 1 I-frame, 2 P-frame, 3 audio; `buf` a frame buffer
// of `size` bytes (4 header bytes included). The buffer stays the caller's; its first 4
// bytes may be overwritten.
void SendToSocket(int type, unsigned char* buf, unsigned int size);
// Wakes the send thread (a mode change or a new entry).
void WakeSendThread();

// ---- Send thread -------------------------------------------------------------------------
extern pthread_t g_camsave_thread;
// Run flag of the send thread: cleared by StopRecodingThread.
extern std::atomic<unsigned char> bCamSaveThreadOn;

// Starts the send thread with its own start handshake; 0, or -1 when it could not be
// created ("Cam Save Thread Creation Error!").
int StartRecodingThread(pthread_t* thread);
// Clears the run flag and wakes the thread; the caller then joins it. Before it ends the
// thread writes what is still queued into an open recording and closes it.
void StopRecodingThread();
void* CamSaveThread(void*);
