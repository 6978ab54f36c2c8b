// Encoder unit: the encoder and stream settings and the encoder session. The daemon log
// is defined here too (declared in log.h).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>

#include "audio.h"
#include "qxMFCEnc.h"

// ---- Encoder and stream settings (written by "ENC=," commands on the TV thread) -------
extern std::atomic<int> trBitrate;
extern std::atomic<int> trQSCodeMax;
extern std::atomic<int> trQSCodeMin;
extern std::atomic<int> trFrameQp;
extern std::atomic<int> trFrameQp_P;
extern std::atomic<int> trFrameQp_B;
extern std::atomic<int> send_packet_logo_cnt;
extern std::atomic<int> skip_fps;
extern std::atomic<int> UDP_mode;
extern std::atomic<int> UDP_packet_size;
extern std::atomic<int> UDP_packet_delay;

// ---- Encoder session ------------------------------------------------------------------
// Session state: 0 off, 1 on, 2 restart requested, negative stop requested.
extern std::atomic<int> g_enc_on;
// MP4 file to record into; empty: stream only. Written by the control server before
// OpenMFC, on the TV thread.
extern char MFC_Record_Filename[128];
// Send thread mode: 1 idle, 2 consume the send queue.
extern std::atomic<unsigned char> bSaveThreadMode;

// Session lock. Its holder owns the encoder and the session state of sender.h (the held
// frame, the parameter sets, the frame counter): the camera thread in EncodeMFC, which only
// tries it and so never waits; the TV thread in OpenMFC and CloseMFC; the send thread once
// at its end. It is never held while waiting for another thread.
extern pthread_mutex_t g_session_mutex;

struct v4lcap_buffer;

// Opens and initialises the encoder, then announces the session's settings; session lock
// held (TV thread at a start, camera thread at a restart). 0, or -1.
int Open_MFC_decive();
// TV thread, after asking for a stop: waits until the camera thread has carried it out
// (g_enc_on back to 0), at most `timeout_ms`. True when no stop is pending.
bool WaitEncoderStopped(int timeout_ms);
// Starts a session (TV thread). Returns 0 or non-zero on failure.
int OpenMFC(bool audio);
// Why the last OpenMFC that returned 0 could not create its recording (the session then
// streams without it): the errno that MP4_Create left, -1 when it left none, and 0 when
// that start created its file or was given no name. TV thread (the control server).
int RecordingCreateError();
// Ends a session's audio, file hand-over and stream state (TV thread).
void CloseMFC();
// The encoder step of every captured frame, whatever the session state (camera thread).
// The frame's capture buffer stays dequeued until it returns.
void EncodeMFC(v4lcap_buffer* frame);
// One audio capture step (audio thread).
void RecordMFC();

// ---- The encoder, the audio capture and the AAC encoder (built in this order) ------------
extern qxMFCEnc g_mfc;
extern qxTinyAlsa g_talsa;
extern vexa_aac g_aac;
