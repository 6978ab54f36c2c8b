// The simulated microphone: capture card 0, device 0 of the appliance (pcmseam.h).
//
// It registers itself on the audio-capture seam when the program starts, so the daemon's
// pcm_open(0, 0, PCM_IN, ...) gets it instead of ALSA. It captures 2 channels of S16LE at
// 44100 Hz (other configurations fail to open) and is paced by the monotonic clock
// (platform/clock.h) as a real device is: a read returns when its frames have been
// "captured". Its buffer holds period size x period count frames; a reader that comes later
// than that overruns: the read fails with -EPIPE, the frames of the meantime are lost, and
// the stream restarts, capturing from that moment on. The source keeps the wall clock's
// pace through an overrun (a tone's phase, a file's position move on), and the time stamps
// (pcm_get_htimestamp) are exact, so a reader can tell how much was lost.
//
// Settings (environment, read at each open):
//   VEXA_SIM_MIC         "on" (default), "off" (not simulated: ALSA serves card 0, device 0,
//                        as on a Linux machine with a microphone) or "absent" (the open
//                        fails: no such card).
//   VEXA_SIM_MIC_SOURCE  "tone" (default: 1 kHz sine at half of full scale on both
//                        channels), "tone:HZ" (1..20000), "raw:PATH" (interleaved stereo
//                        S16LE, looped) or "wav:PATH" (a PCM WAV of 16-bit samples at
//                        44100 Hz, mono or stereo, looped; mono plays on both channels).
//                        A file that cannot be used fails the open, saying why.
//   VEXA_SIM_MIC_FAIL    faults in the syntax of settings.h: OPEN[:ERRNO] fails the open,
//                        READ[@N][:ERRNO][*COUNT] the N-th read of a stream (from 0).
//
// Thread-safety: a stream is used by its handle's owner; the record is shared and read with
// mic_record().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexa::sim {

constexpr unsigned int kMicRate = 44100;
constexpr unsigned int kMicChannels = 2;

struct MicRecord {
    int opens = 0;     // streams opened since the start (or the last reset)
    int open_now = 0;  // streams open now
    uint64_t reads = 0;
    uint64_t frames_delivered = 0;
    int overruns = 0;
    uint64_t frames_lost = 0;  // by overruns (captured by nobody)
    int faults_fired = 0;
};

MicRecord mic_record();
void reset_mic_record();

// The PCM data of a WAV file in memory, as the microphone reads it.
struct WavInfo {
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;
    size_t data_offset = 0;  // of the first sample
    size_t data_size = 0;    // bytes of whole frames from there
};

// Reads the RIFF header of `size` bytes at `data`: true when it is a 16-bit PCM WAV at
// 44100 Hz with 1 or 2 channels and at least one frame; else false with *why set.
bool parse_wav(const uint8_t* data, size_t size, WavInfo* info, std::string* why);

}  // namespace vexa::sim
