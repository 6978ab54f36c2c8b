// Fuzz target: the recording API fed arbitrary video and audio samples (what a damaged or
// hostile encoder could hand over), into a memory file, then the file loaded by the read side
// and every sample read out. The samples read back are held against what was fed, as a model
// of the writer of its own makes them from the input: the bytes, durations, sync flags and
// start times of each sample of each track. Findings: a write that fails, a sample that cannot
// be read, and any sample other than the model's.
//
// The input: the frame rate (first byte: 0, 30 or 60 frames a second), the picture size
// (second byte, bit 0: none, taken from the stream), then records of a kind byte (bit 0:
// audio; bit 1: audio with the record's duration, else 1024), a signed duration byte, a 16-bit
// length and the bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boxlet.h"
#include "filemp4.h"
#include "fuzz_memfile.h"

// Each writer and each reader holds a 6 MiB sample-assembly block: AddressSanitizer clears the
// shadow of such a block by mapping it anew, which costs more than the rest of an input; below
// this size it clears it in place. Nothing is detected differently.
extern "C" const char* __asan_default_options() {
    return "clear_shadow_mmap_threshold=268435456";
}

namespace {

using Octets = std::vector<u8>;

// What one input may feed: more records add nothing the first ones did not reach.
constexpr size_t kMaxRecords = 48;
constexpr u32 kTimeScale = 1000;
constexpr u32 kAudioFrame = 1024;

[[noreturn]] void Finding(const std::string& where, const std::string& what) {
    std::fprintf(stderr, "recording read back: %s at %s\n", what.c_str(), where.c_str());
    std::abort();
}

// One reader for the whole run (see above for what each one holds).
CFileMP4& Reader() {
    static CFileMP4* reader = new CFileMP4();
    return *reader;
}

// A sample as the model makes it or as it reads back. Sync: 1 or 0, -1 where the model cannot
// tell (a slice header it does not read to the end).
struct Sample {
    Octets bytes;
    u64 duration = 0;
    u64 start = 0;
    int sync = 1;
};

// --- the H.264 model ---

// 3 or 4 for an Annex-B start code at p, 0 for none.
size_t StartCodeAt(const Octets& au, size_t p) {
    size_t n = au.size();
    if (p + 3 <= n && au[p] == 0 && au[p + 1] == 0 && au[p + 2] == 1) return 3;
    if (p + 4 <= n && au[p] == 0 && au[p + 1] == 0 && au[p + 2] == 0 && au[p + 3] == 1) return 4;
    return 0;
}

// Where the next start code begins: the first 00 00 01 at or after from, with a zero before it
// (but at from) taken as the first byte of a four-byte code; the end when there is none.
size_t NextStartCode(const Octets& au, size_t from) {
    for (size_t i = from + 2; i < au.size(); i++) {
        if (au[i] != 1 || au[i - 1] != 0 || au[i - 2] != 0) continue;
        size_t start = i - 2;
        if (start > from && au[start - 1] == 0) start--;
        return start;
    }
    return au.size();
}

// An unsigned exp-Golomb code; false when it has more than 16 leading zeros or runs past the
// bits (what the writer's reader then takes is not modelled).
bool Golomb(const Octets& bits, size_t* at, u32* value) {
    auto bit = [&](size_t i) { return (bits[i / 8] >> (7 - i % 8)) & 1; };
    size_t total = bits.size() * 8;
    u32 zeros = 0;
    while (*at < total && !bit(*at)) {
        if (++zeros > 16) return false;
        ++*at;
    }
    if (*at + 1 + zeros > total) return false;
    ++*at;
    u32 v = 1;
    for (u32 i = 0; i < zeros; i++) v = (v << 1) | bit((*at)++);
    *value = v - 1;
    return true;
}

// Whether the slice whose start code is at p is an IDR picture's I or SI slice (its slice type,
// the second code of its header). The header is read from the bytes after the unit's header
// byte to the access unit's end (at most 512), with the emulation-prevention bytes (00 00 03,
// but in the last three) taken out.
int IdrIntraSlice(const Octets& au, size_t p, size_t code) {
    size_t from = p + code + 1;
    size_t take = std::min<size_t>(au.size() - from, 512);
    Octets bits;
    for (size_t i = 0; i < take;) {
        if (i + 3 < take && au[from + i] == 0 && au[from + i + 1] == 0 && au[from + i + 2] == 3) {
            bits.push_back(0);
            bits.push_back(0);
            i += 3;
        } else {
            bits.push_back(au[from + i++]);
        }
    }
    size_t at = 0;
    u32 firstMb = 0, sliceType = 0;
    if (!Golomb(bits, &at, &firstMb) || !Golomb(bits, &at, &sliceType)) return -1;
    return sliceType == 2 || sliceType == 4 || sliceType == 7 || sliceType == 9;
}

// Moves *p to the first start code at or after it; its length, 0 when none is left.
size_t AtStartCode(const Octets& au, size_t* p) {
    while (*p < au.size()) {
        if (size_t code = StartCodeAt(au, *p)) return code;
        size_t next = NextStartCode(au, *p);
        if (next >= au.size()) break;
        *p = next;
    }
    return 0;
}

// The sample an access unit gives from p on: each unit behind a start code, with a four-byte
// length before it, but the empty ones, SEI, delimiters and filler. Sync: its last slice is an
// IDR picture's intra slice. None (empty) when no unit is kept.
Sample ModelSample(const Octets& au, size_t p) {
    Sample sample;
    sample.sync = 0;
    while (size_t code = AtStartCode(au, &p)) {
        size_t unit = p + code;
        size_t end = NextStartCode(au, unit);
        u8 type = unit < au.size() ? au[unit] & 0x1F : 0;
        if (type >= 1 && type <= 5) sample.sync = type == 5 ? IdrIntraSlice(au, p, code) : 0;
        size_t length = end - unit;
        if (type != 6 && type != 9 && type != 12 && length > 0) {
            for (int shift = 24; shift >= 0; shift -= 8)
                sample.bytes.push_back(static_cast<u8>(length >> shift));
            sample.bytes.insert(sample.bytes.end(), au.begin() + unit, au.begin() + end);
        }
        p = end;
    }
    return sample;
}

// How an access unit that comes before the video track can start it: with no sequence
// parameter set (the track starts, the unit gives nothing), with one too short to be one
// (refused), or from one (at *pAt) that the writer may take or refuse by its values.
enum Start { kNoParameterSet, kRefused, kMayStart };

Start TrackStart(const Octets& au, size_t* pAt) {
    size_t p = 0;
    while (size_t code = AtStartCode(au, &p)) {
        if (p + code < au.size() && (au[p + code] & 0x1F) == 7) {
            if (p + code + 4 > au.size()) return kRefused;
            *pAt = p;
            return kMayStart;
        }
        p++;
    }
    return kNoParameterSet;
}

struct AccessUnit {
    Octets bytes;
    int duration;  // as the writer takes it: 0 or more
};

// The samples of the units from first on, each from its start (the first from "at").
std::vector<Sample> ModelVideo(const std::vector<AccessUnit>& units, size_t first, size_t at) {
    std::vector<Sample> samples;
    u64 time = 0;
    for (size_t i = first; i < units.size(); i++) {
        Sample sample = ModelSample(units[i].bytes, i == first ? at : 0);
        if (sample.bytes.empty()) continue;
        sample.duration = static_cast<u64>(units[i].duration);
        sample.start = time;
        time += sample.duration;
        samples.push_back(std::move(sample));
    }
    return samples;
}

// --- the ADTS model ---

// The first ADTS header at or after p: FF, a byte with the rest of the sync word and layer 0,
// then the rest of the header (7 bytes with protection absent, else 9), taken as they come.
// Its first byte's place, or the end.
size_t AdtsHeader(const Octets& block, size_t p) {
    for (size_t i = p; i + 1 < block.size(); i++) {
        if (block[i] != 0xFF || (block[i + 1] & 0xF6) != 0xF0) continue;
        size_t header = block[i + 1] & 1 ? 7 : 9;
        return i + header <= block.size() ? i : block.size();
    }
    return block.size();
}

// The frames' payloads one after the other, up to a frame whose length is below its header or
// beyond the block.
void ModelAudioBlock(const Octets& block, u64 duration, std::vector<Sample>* samples) {
    size_t p = 0;
    while (p < block.size()) {
        size_t at = AdtsHeader(block, p);
        if (at >= block.size()) break;
        size_t header = block[at + 1] & 1 ? 7 : 9;
        size_t frame = ((block[at + 3] & 3) << 11) | (block[at + 4] << 3) | (block[at + 5] >> 5);
        if (frame < header || frame > block.size() - at) break;
        Sample sample;
        sample.bytes.assign(block.begin() + at + header, block.begin() + at + frame);
        sample.duration = duration;
        samples->push_back(std::move(sample));
        p = at + frame;
    }
}

// --- reading back ---

std::vector<Sample> ReadBack(CFileMP4& reader, bool video) {
    static Octets buffer(1 << 20);
    std::vector<Sample> samples;
    u32 count = video ? reader.m_video.sampleCount : reader.m_audio.sampleCount;
    for (u32 i = 0; i < count; i++) {
        Sample sample;
        bool sync = false;
        u64 offset = 0;
        int n = video ? reader.GetNextVideoSample(buffer.data(), static_cast<int>(buffer.size()),
                                                  &sample.start, &sample.duration, &offset, &sync)
                      : reader.GetNextAudioSample(buffer.data(), static_cast<int>(buffer.size()),
                                                  &sample.start);
        u64 start = 0;
        int size = video ? reader.GetVideoSampleInfo(static_cast<int>(i), &start, nullptr, nullptr,
                                                     nullptr, nullptr)
                         : reader.GetAudioSampleInfo(static_cast<int>(i), &start, &sample.duration,
                                                     nullptr, nullptr, &sync);
        // Read out, a sample has the size and start of its table entry (also one of 0 bytes).
        if (n < 0 || n != size || start != sample.start)
            Finding(std::string(video ? "video" : "audio") + " sample " + std::to_string(i + 1),
                    "a sample that cannot be read");
        sample.bytes.assign(buffer.begin(), buffer.begin() + n);
        sample.sync = sync;
        samples.push_back(std::move(sample));
    }
    return samples;
}

// The first difference of the samples read back from the model's, as text; empty for none.
std::string Difference(const std::vector<Sample>& model, const std::vector<Sample>& read) {
    for (size_t i = 0; i < model.size() && i < read.size(); i++) {
        const Sample& m = model[i];
        const Sample& r = read[i];
        std::string at = "sample " + std::to_string(i + 1) + ": ";
        if (m.bytes != r.bytes)
            return at + std::to_string(m.bytes.size()) + " bytes fed, " +
                   std::to_string(r.bytes.size()) + " read back, or others";
        if (m.duration != r.duration)
            return at + "duration " + std::to_string(m.duration) + " fed, " +
                   std::to_string(r.duration) + " read back";
        if (m.start != r.start)
            return at + "start " + std::to_string(m.start) + " fed, " + std::to_string(r.start) +
                   " read back";
        if (m.sync >= 0 && m.sync != r.sync)
            return at + "sync " + std::to_string(m.sync) + " fed, " + std::to_string(r.sync) +
                   " read back";
    }
    if (model.size() != read.size())
        return std::to_string(model.size()) + " samples fed, " + std::to_string(read.size()) +
               " read back";
    return std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    int fd = fuzzfile::MemoryFile(0, nullptr, 0);
    if (fd < 0) return 0;
    std::string path = fuzzfile::FdPath(fd);
    // The first byte picks the frame rate (0: unknown, the durations decide).
    double fps = data[0] % 3 == 0 ? 0.0 : (data[0] % 3 == 1 ? 30.0 : 60.0);
    void* h = MP4_Create(path.c_str(), data[1] & 1 ? 0 : 64, data[1] & 1 ? 0 : 48, kTimeScale, fps,
                         32000, 44100, 2);
    if (!h) Finding("the start", "no recording made");

    // The model: the access units in the order the writer takes them, with their durations,
    // and the audio samples.
    u64 frameDuration = fps > 0 ? static_cast<u64>(kTimeScale / fps) : 0;
    std::vector<AccessUnit> units;
    std::vector<AccessUnit> parked;  // no frame duration yet: 0 or less
    std::vector<Sample> audio;
    bool audioTrack = false;
    auto take = [&](const u8* bytes, size_t length, int duration) {
        units.push_back({Octets(bytes, bytes + length),
                         duration >= 0 ? duration : static_cast<int>(frameDuration)});
    };

    size_t at = 2;
    for (size_t records = 0; at + 4 <= size && records < kMaxRecords; records++) {
        uint8_t kind = data[at];
        int duration = static_cast<int8_t>(data[at + 1]);
        size_t length = (static_cast<size_t>(data[at + 2]) << 8) | data[at + 3];
        at += 4;
        if (length > size - at) length = size - at;
        Octets sample(data + at, data + at + length);
        at += length;
        if (kind & 1) {
            int fed = kind & 2 ? duration : static_cast<int>(kAudioFrame);
            MP4_AddAudioSample(h, sample.data(), static_cast<int>(sample.size()), fed);
            // The first block with a header of a known sampling rate makes the track.
            if (!audioTrack && !sample.empty()) {
                size_t header = AdtsHeader(sample, 0);
                audioTrack = header < sample.size() && ((sample[header + 2] >> 2) & 0x0F) < 13;
            }
            if (audioTrack) ModelAudioBlock(sample, fed >= 0 ? fed : kAudioFrame, &audio);
            continue;
        }
        MP4_AddVideoSample(h, sample.data(), static_cast<int>(sample.size()), duration);
        if (sample.empty()) continue;
        if (frameDuration == 0) {
            if (duration <= 0) {
                parked.push_back({sample, duration});
                continue;
            }
            // The first duration is the frame duration; the parked frames go first.
            frameDuration = static_cast<u64>(duration);
            for (const AccessUnit& unit : parked)
                take(unit.bytes.data(), unit.bytes.size(), unit.duration);
            parked.clear();
        }
        take(sample.data(), sample.size(), duration);
    }
    // Frames still parked at the end go in with no duration.
    for (const AccessUnit& unit : parked) units.push_back({unit.bytes, 0});
    if (MP4_Close(h) != 0) Finding("the end", "a recording that did not reach its file");

    CFileMP4& reader = Reader();
    if (!reader.Load(path.c_str(), nullptr))
        Finding("the start", "a recording that cannot be read");
    std::vector<Sample> video = ReadBack(reader, true);
    std::vector<Sample> sound = ReadBack(reader, false);
    reader.Close(nullptr);

    u64 time = 0;
    for (Sample& sample : audio) {
        sample.start = time;
        time += sample.duration;
    }
    std::string difference = Difference(audio, sound);
    if (!difference.empty()) Finding("the audio track", difference);

    // The video track starts at the first unit with no parameter set, or at one whose
    // parameter set the writer takes (which the model does not tell): the samples read back
    // are those of one of these starts, or none.
    std::string first;
    for (size_t i = 0; i <= units.size(); i++) {
        size_t from = 0;
        Start start = i < units.size() ? TrackStart(units[i].bytes, &from) : kNoParameterSet;
        if (start == kRefused) continue;
        std::vector<Sample> model = i < units.size()
                                        ? ModelVideo(units, start == kMayStart ? i : i + 1, from)
                                        : std::vector<Sample>();
        difference = Difference(model, video);
        if (difference.empty()) return 0;
        if (first.empty()) first = "unit " + std::to_string(i + 1) + " " + difference;
        if (start == kNoParameterSet) break;
    }
    Finding("the video track, starting at " + first, "other samples");
}
