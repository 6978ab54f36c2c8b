// The simulated microphone's WAV reader on any file: it accepts only what it can play, and
// what it accepts lies inside the file.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sim/mic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vexa::sim::WavInfo info;
    std::string why;
    if (!vexa::sim::parse_wav(data, size, &info, &why)) {
        if (why.empty()) std::abort();
        return 0;
    }
    const size_t frame = 2u * info.channels;
    if (info.rate != 44100 || info.bits != 16 || (info.channels != 1 && info.channels != 2) ||
        info.data_size == 0 || info.data_size % frame != 0 || info.data_offset > size ||
        info.data_size > size - info.data_offset)
        std::abort();
    return 0;
}
