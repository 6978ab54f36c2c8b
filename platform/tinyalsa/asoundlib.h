// PCM capture as the appliance's audio library offers it: the calls the daemon makes.
//
// Semantics the daemon relies on: pcm_open never returns NULL (a failed open gives a handle
// that is not ready, whose pcm_get_error tells why, and which pcm_close frees); buffer
// sizes are counted in frames; pcm_read moves `count` bytes and returns 0, or a negative
// errno value (-EPIPE after an overrun, from which the stream has already recovered and
// runs again). The stream starts at its first read.
//
// Card c, device d is served by a simulated capture source when one is registered for it
// (platform/pcmseam.h), else by ALSA: the device named by VEXA_ALSA_DEVICE when it is set,
// else "hw:c,d".
//
// A handle is used by one thread at a time; different handles are independent.
#pragma once

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct pcm;
struct mixer;

#define PCM_OUT 0x00000000
#define PCM_IN 0x10000000

enum pcm_format {
    PCM_FORMAT_S16_LE = 0,
    PCM_FORMAT_S32_LE,
    PCM_FORMAT_S8,
    PCM_FORMAT_S24_LE,
};

struct pcm_config {
    unsigned int channels;
    unsigned int rate;
    unsigned int period_size;   // frames
    unsigned int period_count;  // periods in the buffer
    enum pcm_format format;
    // 0 takes the default: start at the first read, stop at an overrun of the whole
    // buffer, no silence, wake up after one period.
    unsigned int start_threshold;
    unsigned int stop_threshold;
    unsigned int silence_threshold;
    int avail_min;
};

struct pcm* pcm_open(unsigned int card, unsigned int device, unsigned int flags,
                     struct pcm_config* config);
int pcm_close(struct pcm* pcm);
int pcm_is_ready(struct pcm* pcm);
const char* pcm_get_error(struct pcm* pcm);
// Frames the device's buffer holds (period size x period count).
unsigned int pcm_get_buffer_size(struct pcm* pcm);
unsigned int pcm_frames_to_bytes(struct pcm* pcm, unsigned int frames);
int pcm_read(struct pcm* pcm, void* data, unsigned int count);
int pcm_start(struct pcm* pcm);
int pcm_stop(struct pcm* pcm);
// Frames captured and not yet read, and the CLOCK_MONOTONIC time at which the newest of
// them was captured. 0, or a negative errno value.
int pcm_get_htimestamp(struct pcm* pcm, unsigned int* avail, struct timespec* tstamp);

void mixer_close(struct mixer* mixer);

#ifdef __cplusplus
}
#endif
