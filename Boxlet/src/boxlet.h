/* The recording API of the MP4 library: the only functions the media daemon calls.
 * A recorder handle comes from MP4_Create and is passed to the other three; NULL means that
 * no recording exists (also when the file cannot be created). MP4_Close finishes the file
 * and destroys the writer; the handle is not used again. The library takes no lock: one
 * thread at a time calls these for a handle. No C++ exception leaves these functions. */
#ifndef BOXLET_BOXLET_H
#define BOXLET_BOXLET_H

#ifdef __cplusplus
extern "C" {
#endif

/* A new recording in the player format: movie and video time scale (1000: milliseconds),
 * frame rate, and the audio values of the player trailer. */
void* MP4_Create(const char* path, int width, int height, int timeScale, double fps,
                 int audioBitRate, int sampleRate, int channels);
/* One H.264 Annex-B access unit (start codes included), duration in the time scale; a
 * negative duration means the frame duration of the frame rate. */
void MP4_AddVideoSample(void* handle, unsigned char* data, int length, int duration);
/* One or more ADTS AAC frames; duration 1024. */
void MP4_AddAudioSample(void* handle, unsigned char* data, int length, int duration);
/* Finishes the file and frees the handle. 0 when the whole recording reached the file, -1
 * when a write failed (a full disk, an I/O error): the file then holds the samples up to
 * the last one that was written whole, finished as far as the space allowed, and errno is
 * the system's cause (ENOSPC, EIO; EIO when it gave none). */
int MP4_Close(void* handle);

#ifdef __cplusplus
}
#endif

#endif /* BOXLET_BOXLET_H */
