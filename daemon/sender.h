// Send thread (send queue drain into the MP4 file or paced UDP datagrams) and the stream
// sockets. Started and stopped by the thread frame.
#pragma once

#include <pthread.h>

#include <atomic>

extern pthread_t g_camsave_thread;
// Run flag of the send thread: cleared by StopRecodingThread.
extern std::atomic<unsigned char> bCamSaveThreadOn;

// Starts the send thread with its own start handshake; 0, or -1 when it could not be
// created ("Cam Save Thread Creation Error!").
int StartRecodingThread(pthread_t* thread);
// Clears the run flag and waits 100 ms; the caller then joins the thread.
void StopRecodingThread();
void* CamSaveThread(void*);

// Stream sockets, used by the control server around an encoder session (TV thread).
int OpenClientSocket();
int OpenClientSocket2();
void CloseClientSocket();
