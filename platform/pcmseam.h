// The audio-capture seam: simulated capture sources that the PCM layer asks before ALSA.
//
// As the device-call seam does for device nodes, the PCM layer (tinyalsa/asoundlib.h)
// looks up card and device here at every pcm_open. A simulated microphone
// (platform/sim/mic) registers itself when the program starts; board builds have no
// simulator, the registry stays empty and every open goes to ALSA.
//
// Thread-safety: register/find may be called from any thread. A stream is used by one
// thread at a time (the handle's owner).
#pragma once

#include <time.h>

#include <memory>
#include <string>

struct pcm_config;

namespace vexa::pcm {

// One open capture stream of interleaved frames in the configured format.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // Frames the stream buffers before it overruns.
    virtual unsigned int buffer_frames() const = 0;
    // Blocks until `frames` frames are in `data`. 0, or a negative errno value: -EPIPE when
    // the reader came too late and frames were lost (the stream restarts at once, so the
    // next read goes on with what is captured from now on).
    virtual int read(void* data, unsigned int frames) = 0;
    virtual int start() = 0;
    virtual int stop() = 0;
    // As pcm_get_htimestamp.
    virtual int htimestamp(unsigned int* avail, timespec* stamp) = 0;
};

// What serves one card and device.
class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    // A stream for `config`. nullptr with *error set: the open fails with that text;
    // nullptr with *error empty: not served here, ALSA serves it.
    virtual std::unique_ptr<CaptureStream> open(const pcm_config& config, std::string* error) = 0;
};

// Registers (or, with nullptr, removes) the source of capture card `card`, device `device`.
void register_capture(unsigned int card, unsigned int device,
                      std::shared_ptr<CaptureSource> source);
std::shared_ptr<CaptureSource> find_capture(unsigned int card, unsigned int device);

}  // namespace vexa::pcm
