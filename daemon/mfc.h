// Encoder unit: the daemon log, the encoder and stream settings, and the encoder session.
//
// The log functions keep no state and take no lock; any thread may call them. Each line
// is appended with one write to a file opened for appending, so lines of two threads
// never overwrite each other.
#pragma once

#include <atomic>
#include <cstddef>

// Appends "<sec>.<msec> <text>\r\n" to "/data/misc/vexa.log" (created when missing).
// A text that would make the line longer than 1024 bytes is cut to fit.
void WriteLog(const char* text);

// Copies the current log to "/data/misc/vexa_old.log" and empties the current log. The
// current log is emptied only after the copy was written whole, so the previous log is
// never lost: on any failure both files stay as they were.
void BackupLog();

// Replaces the content of `path`: a length of 0 writes one log line built from `data`
// (a NUL-terminated text), otherwise the first `length` bytes of `data`.
void WriteLog2(const char* path, const void* data, size_t length);

// Builds the log line for `text` at the given clock reading into `line` (capacity at least
// 1024); returns its length. Exposed for tests.
size_t FormatLogLine(char* line, long sec, long usec, const char* text);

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

// Starts a session (TV thread). Returns 0 or non-zero on failure.
int OpenMFC(bool audio);
// Ends a session's audio, file hand-over and stream state (TV thread).
void CloseMFC();
// One audio capture step (audio thread).
void RecordMFC();
struct v4lcap_buffer;
// Per captured frame, on the camera thread, whatever the session state.
void EncodeMFC(v4lcap_buffer* frame);
