// Splitting ffmpeg-made elementary streams the way the appliance's encoder hands them over:
// H.264 Annex-B into access units, ADTS into frames. Shared by the feeder tool and the
// recording benchmark; independent of the library.
#ifndef APPS_BOXLET_ES_SPLIT_H
#define APPS_BOXLET_ES_SPLIT_H

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "boxlet.h"

namespace esplit {

using Bytes = std::vector<unsigned char>;

// Start codes: offsets of the first byte of each NAL unit's start code, with its length.
struct Nal {
    size_t start;    // start code
    size_t payload;  // first byte of the NAL unit
};

inline std::vector<Nal> SplitNals(const Bytes& s) {
    std::vector<Nal> nals;
    for (size_t i = 0; i + 3 <= s.size(); i++) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            size_t start = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            nals.push_back({start, i + 3});
            i += 2;
        }
    }
    return nals;
}

// Access units: a delimiter, parameter set or SEI after a slice, or a slice whose first
// macroblock is 0 after a slice, starts a new one.
inline std::vector<std::pair<size_t, size_t>> SplitAccessUnits(const Bytes& s) {
    std::vector<Nal> nals = SplitNals(s);
    std::vector<std::pair<size_t, size_t>> units;
    size_t unitStart = nals.empty() ? 0 : nals[0].start;
    bool sawSlice = false;
    for (const Nal& nal : nals) {
        if (nal.payload >= s.size()) break;
        int type = s[nal.payload] & 0x1F;
        bool slice = type >= 1 && type <= 5;
        bool firstMb = slice && nal.payload + 1 < s.size() && (s[nal.payload + 1] & 0x80);
        bool begins = sawSlice && ((type >= 6 && type <= 9) || (slice && firstMb));
        if (begins) {
            units.push_back({unitStart, nal.start});
            unitStart = nal.start;
            sawSlice = false;
        }
        if (slice) sawSlice = true;
    }
    if (!nals.empty()) units.push_back({unitStart, s.size()});
    return units;
}

// ADTS frames as (start, length), end to end from the first byte; none, with *why (when
// given), for a stream that is not such a run: "no ADTS frame [at byte N]" or "cut short at
// byte SIZE (...)".
inline std::vector<std::pair<size_t, size_t>> SplitAdts(const Bytes& s,
                                                        std::string* why = nullptr) {
    std::vector<std::pair<size_t, size_t>> frames;
    auto refuse = [&](const std::string& text) {
        if (why) *why = text;
        frames.clear();
        return frames;
    };
    size_t i = 0;
    while (i < s.size()) {
        const size_t left = s.size() - i;
        const bool sync = s[i] == 0xFF && (left < 2 || (s[i + 1] & 0xF6) == 0xF0);
        if (!sync)
            return refuse(i == 0 ? "no ADTS frame" : "no ADTS frame at byte " + std::to_string(i));
        if (left < 7)
            return refuse("cut short at byte " + std::to_string(s.size()) +
                          " (an ADTS header at byte " + std::to_string(i) + ")");
        const size_t length = ((s[i + 3] & 3) << 11) | (s[i + 4] << 3) | (s[i + 5] >> 5);
        if (length < 7) return refuse("no ADTS frame at byte " + std::to_string(i));
        if (length > left)
            return refuse("cut short at byte " + std::to_string(s.size()) +
                          " (the ADTS frame at byte " + std::to_string(i) + " is " +
                          std::to_string(length) + " bytes)");
        frames.push_back({i, length});
        i += length;
    }
    if (frames.empty()) return refuse("no ADTS frame");
    if (why) why->clear();
    return frames;
}

// count IDR pictures of bytes bytes each (a 16x16 stream's parameter sets and slice header,
// then filler) through the API: files of any size from little input. A failed MP4_Create or
// MP4_Close leaves its cause in *cause (errno; 0 when it gave none).
inline int FeedDummyPictures(const char* out, long bytes, long count, int* cause = nullptr) {
    static const unsigned char head[] = {0,    0,    0,    1,    0x67, 0x42, 0xc0, 0x0a, 0xd9, 0x1e,
                                         0xc0, 0x44, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03,
                                         0x00, 0xf0, 0x3c, 0x48, 0x99, 0x20, 0,    0,    0,    1,
                                         0x68, 0xcb, 0x83, 0xcb, 0x20, 0,    0,    0,    1,    0x65,
                                         0x88, 0x84, 0x0a, 0xf2, 0x62, 0x80, 0x01, 0x7c};
    if (bytes < static_cast<long>(sizeof(head))) return 2;
    Bytes picture(static_cast<size_t>(bytes), 0xFF);
    std::copy(head, head + sizeof(head), picture.begin());
    if (cause) *cause = 0;
    errno = 0;
    void* h = MP4_Create(out, 16, 16, 1000, 30, 32000, 44100, 2);
    if (!h) {
        if (cause) *cause = errno;
        return 1;
    }
    for (long i = 0; i < count; i++)
        MP4_AddVideoSample(h, picture.data(), static_cast<int>(picture.size()), 33);
    int result = MP4_Close(h);
    if (result != 0 && cause) *cause = errno;
    std::printf("video %ld audio 0 close %d\n", count, result);
    return result == 0 ? 0 : 1;
}

}  // namespace esplit

#endif  // APPS_BOXLET_ES_SPLIT_H
