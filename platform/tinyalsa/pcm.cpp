// PCM capture (tinyalsa/asoundlib.h): a simulated source from the seam, else ALSA.
#include "tinyalsa/asoundlib.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "pcmseam.h"

// Capture handles are opened, read, timed and closed here over one of two backends: a simulated
// stream held in sim, or an ALSA device held in alsa. pcm_open copies the configuration, works out
// the frame size, asks the seam for a source and turns to ALSA when that yields neither a stream
// nor an error. It sets ready last, so a failed open leaves a handle that carries only its error
// text. The stream calls test ready first and then pick the backend by whether sim is set.
struct pcm {
    bool ready = false;
    // Text of the latest failure; a later successful read does not clear it.
    std::string error;
    pcm_config config{};
    // Bytes of one sample across all channels: S16_LE stereo gives 2 * 2 = 4. A ready handle never
    // has 0 here, which lets pcm_read divide by it.
    unsigned int frame_bytes = 0;
    // Size the backend granted, which can differ from period_size * period_count as requested.
    unsigned int buffer_frames = 0;
    std::unique_ptr<vexa::pcm::CaptureStream> sim;
    snd_pcm_t* alsa = nullptr;
};

struct mixer {};

namespace {

// Handed out when even the handle cannot be allocated, so pcm_open never returns NULL.
pcm& no_memory_pcm() {
    static pcm* bad = [] {
        pcm* p = new pcm;
        p->error = "cannot allocate the pcm handle";
        return p;
    }();
    return *bad;
}

// S24_LE counts 4 bytes because ALSA keeps its 24 bits in a 32-bit word. A value outside the enum
// gives 0, which pcm_open rejects as an invalid configuration.
unsigned int sample_bytes(pcm_format format) {
    switch (format) {
        case PCM_FORMAT_S16_LE:
            return 2;
        case PCM_FORMAT_S8:
            return 1;
        case PCM_FORMAT_S32_LE:
        case PCM_FORMAT_S24_LE:
            return 4;
    }
    return 0;
}

snd_pcm_format_t alsa_format(pcm_format format) {
    switch (format) {
        case PCM_FORMAT_S16_LE:
            return SND_PCM_FORMAT_S16_LE;
        case PCM_FORMAT_S8:
            return SND_PCM_FORMAT_S8;
        case PCM_FORMAT_S32_LE:
            return SND_PCM_FORMAT_S32_LE;
        case PCM_FORMAT_S24_LE:
            return SND_PCM_FORMAT_S24_LE;
    }
    return SND_PCM_FORMAT_UNKNOWN;
}

std::string alsa_name(unsigned int card, unsigned int device) {
    // An empty variable counts as unset. A set one replaces card and device alike, so different
    // numbers then open the same ALSA name.
    if (const char* name = std::getenv("VEXA_ALSA_DEVICE"); name != nullptr && *name != '\0')
        return name;
    return "hw:" + std::to_string(card) + "," + std::to_string(device);
}

std::string text(const char* what, int err) {
    return std::string(what) + ": " + snd_strerror(err);
}

// ALSA's own messages would repeat on standard error what pcm_get_error tells.
void quiet(const char*, int, const char*, int, const char*, ...) {}

// Opens and configures the ALSA capture `name`; an empty result means success.
std::string open_alsa(pcm* p, const std::string& name) {
    // The handler is global to the ALSA library, so the static initializer installs it just once,
    // before the first open can print anything.
    static const bool silenced = (snd_lib_error_set_handler(quiet), true);
    (void)silenced;
    // Mode 0 opens the device in blocking mode, so reads wait for frames instead of returning
    // -EAGAIN.
    int err = snd_pcm_open(&p->alsa, name.c_str(), SND_PCM_STREAM_CAPTURE, 0);
    if (err < 0) {
        p->alsa = nullptr;
        return "cannot open device '" + name + "': " + snd_strerror(err);
    }
    const pcm_config& c = p->config;
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_any(p->alsa, hw);
    if ((err = snd_pcm_hw_params_set_access(p->alsa, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        return text("cannot set interleaved access", err);
    if ((err = snd_pcm_hw_params_set_format(p->alsa, hw, alsa_format(c.format))) < 0)
        return text("cannot set the sample format", err);
    if ((err = snd_pcm_hw_params_set_channels(p->alsa, hw, c.channels)) < 0)
        return text("cannot set the channel count", err);
    // Direction 0 demands exactly this rate: the open fails rather than capture at a neighbouring
    // one.
    if ((err = snd_pcm_hw_params_set_rate(p->alsa, hw, c.rate, 0)) < 0)
        return text("cannot set the rate", err);
    // Period size and count are only requests; ALSA may write back the nearest values it supports,
    // so the real buffer size is read after the parameters are installed.
    snd_pcm_uframes_t period = c.period_size;
    if ((err = snd_pcm_hw_params_set_period_size_near(p->alsa, hw, &period, nullptr)) < 0)
        return text("cannot set the period size", err);
    unsigned int periods = c.period_count;
    if ((err = snd_pcm_hw_params_set_periods_near(p->alsa, hw, &periods, nullptr)) < 0)
        return text("cannot set the period count", err);
    if ((err = snd_pcm_hw_params(p->alsa, hw)) < 0) return text("cannot set hw params", err);
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    p->buffer_frames = static_cast<unsigned int>(buffer);

    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_sw_params_current(p->alsa, sw);
    // 0 keeps the default: start at the first read, stop when the whole buffer overran.
    snd_pcm_sw_params_set_start_threshold(p->alsa, sw, c.start_threshold ? c.start_threshold : 1);
    // With 4 periods of 1024 frames granted, the default stops the stream once 4096 frames wait
    // unread, which the reader sees as -EPIPE.
    snd_pcm_sw_params_set_stop_threshold(p->alsa, sw, c.stop_threshold ? c.stop_threshold : buffer);
    snd_pcm_sw_params_set_silence_threshold(p->alsa, sw, c.silence_threshold);
    snd_pcm_sw_params_set_avail_min(p->alsa, sw, c.avail_min > 0 ? c.avail_min : period);
    // Timestamps must be enabled, and on the monotonic clock, for pcm_get_htimestamp to keep its
    // contract.
    snd_pcm_sw_params_set_tstamp_mode(p->alsa, sw, SND_PCM_TSTAMP_ENABLE);
    snd_pcm_sw_params_set_tstamp_type(p->alsa, sw, SND_PCM_TSTAMP_TYPE_MONOTONIC);
    if ((err = snd_pcm_sw_params(p->alsa, sw)) < 0) return text("cannot set sw params", err);
    if ((err = snd_pcm_prepare(p->alsa)) < 0) return text("cannot prepare", err);
    return {};
}

}  // namespace

extern "C" {

struct pcm* pcm_open(unsigned int card, unsigned int device, unsigned int flags,
                     struct pcm_config* config) {
    pcm* p = new (std::nothrow) pcm;
    if (p == nullptr) return &no_memory_pcm();
    if (config == nullptr) {
        p->error = "no configuration";
        return p;
    }
    p->config = *config;
    p->frame_bytes = sample_bytes(config->format) * config->channels;
    if (!(flags & PCM_IN)) {
        p->error = "only capture is supported";
        return p;
    }
    // Zero channels are caught here too, since they make frame_bytes 0.
    if (p->frame_bytes == 0 || config->rate == 0 || config->period_size == 0 ||
        config->period_count == 0) {
        p->error = "invalid configuration";
        return p;
    }
    if (auto source = vexa::pcm::find_capture(card, device)) {
        std::string error;
        p->sim = source->open(*config, &error);
        if (p->sim) {
            p->buffer_frames = p->sim->buffer_frames();
            p->ready = true;
            return p;
        }
        // A source that reports an error ends the open, so its failure is not hidden by a real
        // device taking over.
        if (!error.empty()) {
            p->error = error;
            return p;
        }
    }
    std::string error = open_alsa(p, alsa_name(card, device));
    if (!error.empty()) {
        p->error = error;
        // open_alsa can fail after the device is open and leaves closing it to this line; alsa is
        // null if the open itself failed.
        if (p->alsa) snd_pcm_close(p->alsa);
        p->alsa = nullptr;
        return p;
    }
    p->ready = true;
    return p;
}

int pcm_close(struct pcm* p) {
    // The shared out-of-memory handle must survive, because later failed opens return the same
    // object.
    if (p == nullptr || p == &no_memory_pcm()) return 0;
    if (p->alsa) snd_pcm_close(p->alsa);
    delete p;
    return 0;
}

int pcm_is_ready(struct pcm* p) {
    return p != nullptr && p->ready;
}

// The pointer refers to the handle's own string: a later failing read may invalidate it, and
// pcm_close does.
const char* pcm_get_error(struct pcm* p) {
    return p ? p->error.c_str() : "no pcm";
}

unsigned int pcm_get_buffer_size(struct pcm* p) {
    return p ? p->buffer_frames : 0;
}

unsigned int pcm_frames_to_bytes(struct pcm* p, unsigned int frames) {
    return p ? frames * p->frame_bytes : 0;
}

int pcm_read(struct pcm* p, void* data, unsigned int count) {
    if (!pcm_is_ready(p)) return -EBADF;
    // Bytes beyond the last whole frame are left untouched: 4098 bytes at 4 per frame read 1024
    // frames and skip 2 bytes.
    const unsigned int frames = count / p->frame_bytes;
    if (p->sim) {
        int rc = p->sim->read(data, frames);
        if (rc < 0) p->error = std::string("cannot read stream data: ") + std::strerror(-rc);
        return rc;
    }
    auto* at = static_cast<unsigned char*>(data);
    unsigned int left = frames;
    // ALSA may deliver fewer frames than asked. If 600 of 1024 arrive at 4 bytes each, the pointer
    // moves 2400 bytes and 424 frames remain.
    while (left > 0) {
        snd_pcm_sframes_t n = snd_pcm_readi(p->alsa, at, left);
        if (n == -EINTR) continue;
        if (n < 0) {
            int err = static_cast<int>(n);
            p->error = text("cannot read stream data", err);
            // An overrun or a suspend: make the stream ready again; it restarts at the
            // next read, and the caller learns that frames were lost.
            if (err == -EPIPE || err == -ESTRPIPE) snd_pcm_prepare(p->alsa);
            return err;
        }
        at += static_cast<size_t>(n) * p->frame_bytes;
        left -= static_cast<unsigned int>(n);
    }
    return 0;
}

int pcm_start(struct pcm* p) {
    if (!pcm_is_ready(p)) return -EBADF;
    if (p->sim) return p->sim->start();
    int err = snd_pcm_start(p->alsa);
    return err < 0 ? err : 0;
}

int pcm_stop(struct pcm* p) {
    if (!pcm_is_ready(p)) return -EBADF;
    if (p->sim) return p->sim->stop();
    int err = snd_pcm_drop(p->alsa);
    // Dropping discards the unread frames and leaves the stream unable to read until it is
    // prepared again.
    if (err >= 0) err = snd_pcm_prepare(p->alsa);
    return err < 0 ? err : 0;
}

int pcm_get_htimestamp(struct pcm* p, unsigned int* avail, struct timespec* tstamp) {
    if (!pcm_is_ready(p) || avail == nullptr || tstamp == nullptr) return -EINVAL;
    if (p->sim) return p->sim->htimestamp(avail, tstamp);
    snd_pcm_uframes_t frames = 0;
    snd_htimestamp_t stamp{};
    // Count and time come as one pair, so a caller can date older frames: with 480 waiting at
    // 48000 Hz, the oldest is about 10 ms older than the stamp.
    int err = snd_pcm_htimestamp(p->alsa, &frames, &stamp);
    if (err < 0) return err;
    // Devices that keep no time report 0.
    if (stamp.tv_sec == 0 && stamp.tv_nsec == 0) return -ENODATA;
    *avail = static_cast<unsigned int>(frames);
    *tstamp = stamp;
    return 0;
}

void mixer_close(struct mixer* m) {
    delete m;
}

}  // extern "C"
