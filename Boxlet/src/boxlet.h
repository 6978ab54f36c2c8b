/* The recording API of the MP4 library: the only functions the media daemon calls.
 * A recorder handle comes from MP4_Create and is passed to the other three; NULL means that
 * no recording exists (also when the file cannot be created). MP4_Close finishes the file
 * and destroys the writer; the handle is not used again. The library takes no lock: one
 * thread at a time calls these for a handle. */
#ifndef BOXLET_BOXLET_H
#define BOXLET_BOXLET_H

#ifdef __cplusplus
extern "C" {
#endif

void* MP4_Create(const char* path, int width, int height, int timeScale, double fps,
                 int audioBitRate, int sampleRate, int channels);
/* One H.264 Annex-B access unit (start codes included), duration in the time scale. */
void MP4_AddVideoSample(void* handle, unsigned char* data, int length, int duration);
/* One or more ADTS AAC frames; duration 1024. */
void MP4_AddAudioSample(void* handle, unsigned char* data, int length, int duration);
void MP4_Close(void* handle);

#ifdef __cplusplus
}
#endif

#endif /* BOXLET_BOXLET_H */
