// ADTS headers and frames, AudioSpecificConfig builders and readers.
#include "aac.h"

#include <cstdlib>
#include <cstring>

#include "mp4file.h"

namespace {

// The reader's choice of the older header layout; nothing selects it.
int aacUseOldFile = 0;

// One byte at a time from a FILE or from a byte range; false at the end.
class ByteSource {
public:
    // A source given a FILE reads through the stream's own position, and m_index stays 0. The FILE
    // is neither rewound nor closed here.
    explicit ByteSource(FILE* file) : m_file(file), m_data(nullptr), m_count(0), m_index(0) {}
    // A null range counts as empty whatever count says, so Next never dereferences it. The bytes
    // are borrowed and must outlive the source.
    ByteSource(const u8* data, u32 count)
        : m_file(nullptr), m_data(data), m_count(data ? count : 0), m_index(0) {}
    bool Next(u8* byte) {
        if (m_file) {
            int c = std::fgetc(m_file);
            if (c == EOF) return false;
            *byte = static_cast<u8>(c);
            return true;
        }
        if (m_index >= m_count) return false;
        *byte = m_data[m_index++];
        return true;
    }
    // In a byte range this is the number of bytes handed out, so the last one delivered sits at
    // Index() - 1.
    u32 Index() const { return m_index; }

private:
    FILE* m_file;
    const u8* m_data;
    u32 m_count;
    u32 m_index;
};

// Both readings of the header size use only its second byte, so FindHeader may call this as soon
// as two bytes are stored.
u16 HeaderByteSize(const u8* header) {
    return aacUseOldFile ? Caac::OLD_MP4ES_AdtsGetHeaderByteSize(header)
                         : MP4ES_AdtsGetHeaderByteSize(header);
}

u16 FrameSize(const u8* header) {
    return aacUseOldFile ? Caac::OLD_MP4ES_AdtsGetFrameSize(header)
                         : MP4ES_AdtsGetFrameSize(header);
}

// The header search: FF, then a byte with the sync word's rest and layer 0, then the rest
// of the header. *pLast receives the index of the header's last byte in a byte source.
bool FindHeader(ByteSource& source, u8* header, int* pLast) {
    u32 collected = 0;
    // Ten is the longest header of either layout (74 bits rounded up), which is why callers pass a
    // 10-byte buffer. The real length replaces it once the second byte is accepted.
    u32 length = 10;
    u8 byte;
    while (source.Next(&byte)) {
        if (collected == 0) {
            if (byte == 0xFF) header[collected++] = byte;
            continue;
        }
        if (collected == 1) {
            // The mask leaves out the version bit (0x08) and the no-CRC bit (0x01), so F0, F1, F8
            // and F9 all pass. A nonzero layer is refused.
            if ((byte & 0xF6) == 0xF0) {
                header[collected++] = byte;
                length = HeaderByteSize(header);
                continue;
            }
            collected = 0;
            // A refused second byte may itself start a header: in FF FF F1 the first FF is dropped
            // and the second one pairs with F1.
            if (byte == 0xFF) header[collected++] = byte;
            continue;
        }
        header[collected] = byte;
        // collected is the index of the byte just stored, so a 7-byte header is complete when it
        // reaches 6.
        if (collected == length - 1) {
            if (pLast) *pLast = static_cast<int>(source.Index()) - 1;
            return true;
        }
        collected++;
    }
    return false;
}

u8* Allocate(u32 size) {
    return static_cast<u8*>(std::malloc(size));
}

// Bits of a configuration, zero beyond its length.
u32 ConfigBits(const u8* config, u32 length, u32 bitOffset, u32 bits) {
    u32 value = 0;
    for (u32 i = 0; i < bits; i++) {
        u32 bit = bitOffset + i;
        u32 byte = bit / 8;
        u32 b = config && byte < length ? (config[byte] >> (7 - bit % 8)) & 1 : 0;
        value = (value << 1) | b;
    }
    return value;
}

}  // namespace

const u32 AdtsSamplingRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                   16000, 12000, 11025, 8000,  7350,  0,     0,     0};

// Shared by both GetFirstHeader overloads. A first byte of FF marks it as filled; all zeros means
// nothing has been found yet.
u8 Caac::firstHeader[10] = {};

u8 MP4ES_AdtsGetVersion(const u8* header) {
    return (header[1] >> 3) & 1;
}

u8 MP4ES_AdtsGetProfile(const u8* header) {
    return (header[2] >> 6) & 3;
}

u8 MP4ES_AdtsGetSamplingRateIndex(const u8* header) {
    return (header[2] >> 2) & 0x0F;
}

u32 MP4ES_AdtsGetSamplingRate(const u8* header) {
    return AdtsSamplingRates[MP4ES_AdtsGetSamplingRateIndex(header)];
}

// The three channel bits straddle two bytes: the lowest bit of byte 2 is the high one, the top two
// bits of byte 3 are the rest.
u8 MP4ES_AdtsGetChannels(const u8* header) {
    return static_cast<u8>(((header[2] & 1) << 2) | ((header[3] >> 6) & 3));
}

// The 13-bit length is split 2, 8 and 3 bits over bytes 3 to 5 and counts the header too, so it
// never exceeds 8191. Bytes 80 20 1F give 0x20 << 3, a frame of 256 bytes.
u16 MP4ES_AdtsGetFrameSize(const u8* header) {
    return static_cast<u16>(((header[3] & 3) << 11) | (header[4] << 3) | (header[5] >> 5));
}

u16 MP4ES_AdtsGetHeaderBitSize(const u8* header) {
    // A clear lowest bit in byte 1 announces a 16-bit CRC, which turns the 7-byte header into one
    // of 9 bytes.
    return (header[1] & 1) ? 56 : 72;
}

u16 MP4ES_AdtsGetHeaderByteSize(const u8* header) {
    return static_cast<u16>((MP4ES_AdtsGetHeaderBitSize(header) + 7) / 8);
}

u16 Caac::OLD_MP4ES_AdtsGetFrameSize(const u8* header) {
    if (MP4ES_AdtsGetVersion(header))
        return static_cast<u16>(((header[3] & 3) << 11) | (header[4] << 3) | (header[5] >> 5));
    // With the version bit clear, the older layout has two extra header bits ahead of the length,
    // so the 13 bits start at byte 4 and split 8 and 5.
    return static_cast<u16>((header[4] << 5) | (header[5] >> 3));
}

u16 Caac::OLD_MP4ES_AdtsGetHeaderBitSize(const u8* header) {
    // The four possible sizes are 56, 58, 72 and 74 bits, which round up to 7, 8, 9 and 10 bytes.
    u16 bits = MP4ES_AdtsGetVersion(header) ? 56 : 58;
    if (!(header[1] & 1)) bits += 16;
    return bits;
}

u16 Caac::OLD_MP4ES_AdtsGetHeaderByteSize(const u8* header) {
    return static_cast<u16>((OLD_MP4ES_AdtsGetHeaderBitSize(header) + 7) / 8);
}

u8 MP4ES_AdtsFindSamplingRateIndex(u32 samplingRate) {
    // The table ends in three zeros, so a rate of 0 matches index 13 and does not reach the
    // fallback of 15.
    for (u8 i = 0; i < 16; i++) {
        if (AdtsSamplingRates[i] == samplingRate) return i;
    }
    return 15;
}

bool MP4ES_AdtsMakeFrame(const u8* pData, u16 dataLength, bool isMpeg2, u8 profile,
                         u32 samplingFrequency, u8 channels, u8** ppAdtsData,
                         u32* pAdtsDataLength) {
    // The total goes into a 13-bit field, so the frame is described exactly for payloads of up to
    // 8184 bytes (8191 less the 7 of the header).
    u32 length = static_cast<u32>(dataLength) + 7;
    u8* out = Allocate(length);
    if (!out) return false;
    u8 index = MP4ES_AdtsFindSamplingRateIndex(samplingFrequency);
    out[0] = 0xFF;
    // The lowest bit says that no CRC follows, which is what makes the fixed 7-byte header right.
    out[1] = static_cast<u8>(0xF0 | (isMpeg2 ? 0x08 : 0) | 0x01);
    out[2] = static_cast<u8>(((profile & 3) << 6) | ((index & 0x0F) << 2) | ((channels >> 2) & 1));
    out[3] = static_cast<u8>(((channels & 3) << 6) | ((length >> 11) & 3));
    out[4] = static_cast<u8>(length >> 3);
    // The low five bits here and the top six of the next byte are the buffer fullness, all ones
    // for a variable rate. The last two bits of byte 6 stay 0, meaning one raw data block.
    out[5] = static_cast<u8>(((length & 7) << 5) | 0x1F);
    out[6] = 0xFC;
    if (dataLength && pData) std::memcpy(out + 7, pData, dataLength);
    *ppAdtsData = out;
    *pAdtsDataLength = length;
    return true;
}

bool MP4ES_AacGetConfiguration2(u8** ppConfig, u32* pConfigLength, u8 profile, u32 samplingRate,
                                u8 channels) {
    u8* config = Allocate(2);
    if (!config) return false;
    u8 index = MP4ES_AdtsFindSamplingRateIndex(samplingRate);
    // The ADTS profile is one less than the MPEG-4 object type: profile 1 becomes object type 2.
    u8 objectType = static_cast<u8>(profile + 1);
    // Five bits of object type, four of rate index and four of channels are packed across the two
    // bytes. Profile 1 at 44100 Hz in stereo gives 12 10.
    config[0] = static_cast<u8>((objectType << 3) | (index >> 1));
    config[1] = static_cast<u8>(((index & 1) << 7) | (channels << 3));
    *ppConfig = config;
    *pConfigLength = 2;
    return true;
}

bool MP4ES_AacGetConfiguration_SBR(u8** ppConfig, u32* pConfigLength, u8 profile, u32 samplingRate,
                                   u8 channels) {
    u8* config = Allocate(5);
    if (!config) return false;
    u8 index = MP4ES_AdtsFindSamplingRateIndex(samplingRate);
    u8 objectType = static_cast<u8>(profile + 1);
    config[0] = static_cast<u8>((objectType << 3) | (index >> 1));
    config[1] = static_cast<u8>(((index & 1) << 7) | (channels << 3));
    config[2] = 0x56;
    config[3] = 0xE5;
    // The top bit says SBR is present, and the next four carry the index of the doubled output
    // rate. A core rate of 22050 doubles to 44100, index 4, so this byte becomes A0.
    config[4] = static_cast<u8>(0x80 | (MP4ES_AdtsFindSamplingRateIndex(samplingRate * 2) << 3));
    *ppConfig = config;
    *pConfigLength = 5;
    return true;
}

bool MP4ES_AacGetConfigurationFromAdts(u8** ppConfig, u32* pConfigLength, const u8* pHdr) {
    return MP4ES_AacGetConfiguration2(ppConfig, pConfigLength, MP4ES_AdtsGetProfile(pHdr),
                                      MP4ES_AdtsGetSamplingRate(pHdr), MP4ES_AdtsGetChannels(pHdr));
}

void MP4ES_LatmGetConfiguration(u8** ppConfig, u32* pConfigLength, const u8* AudioSpecificConfig,
                                u32 AudioSpecificConfigLen) {
    *ppConfig = nullptr;
    *pConfigLength = 0;
    // There is no return value, so a caller learns of a refusal or a failed allocation from the
    // null pointer and zero length set above. The limit also keeps the addition below from
    // wrapping.
    if (AudioSpecificConfigLen > 0xFFFFFF) return;
    // One byte goes in front, one takes the bits pushed out of the last input byte by the shift,
    // and two close the block.
    u32 length = AudioSpecificConfigLen + 4;
    u8* config = static_cast<u8*>(std::calloc(length, 1));
    if (!config) return;
    config[0] = 0x80;
    // The configuration lands 15 bits into the output: each byte gives its top bit to one output
    // byte and its other seven to the next. The zeroed buffer matters because the first step ORs
    // into it. Input 12 10 yields 80 00 24 20 3F C0.
    for (u32 i = 0; i < AudioSpecificConfigLen; i++) {
        config[i + 1] = static_cast<u8>(config[i + 1] | (AudioSpecificConfig[i] >> 7));
        config[i + 2] = static_cast<u8>(AudioSpecificConfig[i] << 1);
    }
    config[AudioSpecificConfigLen + 2] = 0x3F;
    config[AudioSpecificConfigLen + 3] = 0xC0;
    *ppConfig = config;
    *pConfigLength = length;
}

u8 MP4ES_AacConfigGetAudioObjectType(const u8* pConfig, u32 length) {
    return static_cast<u8>(ConfigBits(pConfig, length, 0, 5));
}

u8 MP4ES_AacConfigGetSamplingRateIndex(const u8* pConfig, u32 length) {
    return static_cast<u8>(ConfigBits(pConfig, length, 5, 4));
}

u32 MP4ES_AacConfigGetSamplingRate(const u8* pConfig, u32 length) {
    u8 index = MP4ES_AacConfigGetSamplingRateIndex(pConfig, length);
    // Index 15 means the rate itself follows as 24 bits. Reading it whole takes a length of 5;
    // with the default of 2 the bits past the second byte come back as zeros.
    if (index == 15) return ConfigBits(pConfig, length, 9, 24);
    return AdtsSamplingRates[index];
}

u16 MP4ES_AacConfigGetSamplingWindow(const u8* pConfig, u32 length) {
    // An explicit rate moves the channel field from bit 9 to bit 33 (9 + 24). The frame length
    // flag comes straight after its four bits.
    u32 offset = MP4ES_AacConfigGetSamplingRateIndex(pConfig, length) == 15 ? 33 : 9;
    return ConfigBits(pConfig, length, offset + 4, 1) ? 960 : 1024;
}

u8 MP4ES_AacConfigGetChannels(const u8* pConfig, u32 length) {
    u32 offset = MP4ES_AacConfigGetSamplingRateIndex(pConfig, length) == 15 ? 33 : 9;
    return static_cast<u8>(ConfigBits(pConfig, length, offset, 4));
}

namespace {

// The track's AudioSpecificConfig when it is MPEG-4 or MPEG-2 AAC with one; else none.
u8* TrackAacConfig(void* file, u32 trackId, u32* pLength) {
    Cfile_mp4* pFile = static_cast<Cfile_mp4*>(file);
    *pLength = 0;
    if (!pFile) return nullptr;
    u8 type = pFile->GetTrackEsdsObjectTypeId(trackId);
    if (type != 0x40 && (type < 0x66 || type > 0x68)) return nullptr;
    u8* config = nullptr;
    pFile->GetTrackESConfiguration(trackId, &config, pLength);
    // Two bytes hold the object type, a rate index, the channels and the frame length flag;
    // anything shorter is released and treated as no configuration.
    if (config && *pLength >= 2) return config;
    MP4Free(config);
    *pLength = 0;
    return nullptr;
}

}  // namespace

u8 MP4ES_AudioGetChannels(void* file, u32 trackId) {
    u32 length = 0;
    u8* config = TrackAacConfig(file, trackId, &length);
    // A result of 0 also stands for a track without a usable AAC configuration, as in the two
    // queries below.
    u8 value = config ? MP4ES_AacConfigGetChannels(config, length) : 0;
    MP4Free(config);
    return value;
}

u32 MP4ES_AudioGetSamplingRate(void* file, u32 trackId) {
    u32 length = 0;
    u8* config = TrackAacConfig(file, trackId, &length);
    u32 value = config ? MP4ES_AacConfigGetSamplingRate(config, length) : 0;
    MP4Free(config);
    return value;
}

u16 MP4ES_AudioGetSamplingWindow(void* file, u32 trackId) {
    u32 length = 0;
    u8* config = TrackAacConfig(file, trackId, &length);
    u16 value = config ? MP4ES_AacConfigGetSamplingWindow(config, length) : 0;
    MP4Free(config);
    return value;
}

u32 convert_timescale(u32 value, u32 fromScale, u32 toScale) {
    if (fromScale == 0) return 0;
    // The product needs 64 bits, and the division drops the fraction: 1024 ticks at 44100 become
    // 23 at 1000.
    return static_cast<u32>(static_cast<u64>(value) * toScale / fromScale);
}

bool Caac::LoadNextAdtsHeader(FILE* file, u8* header, int* pLast) {
    if (!file) return false;
    ByteSource source(file);
    // On success the FILE stands just behind the header, where LoadNextAacFrame goes on reading
    // the payload.
    return FindHeader(source, header, pLast);
}

bool Caac::LoadNextAdtsHeader(const u8* data, int count, u8* header, int* pLast) {
    if (count <= 0) return false;
    ByteSource source(data, static_cast<u32>(count));
    return FindHeader(source, header, pLast);
}

bool Caac::LoadNextAacFrame(FILE* file, u8* out, u32* pSize, bool stripHeader) {
    u8 header[10];
    if (!LoadNextAdtsHeader(file, header)) return false;
    u32 headerSize = HeaderByteSize(header);
    u32 frameSize = FrameSize(header);
    // Without this check the unsigned subtraction below would wrap to a huge payload.
    if (frameSize < headerSize) return false;
    u32 payload = frameSize - headerSize;
    u32 stored = 0;
    if (!stripHeader) {
        std::memcpy(out, header, headerSize);
        stored = headerSize;
    }
    // A file that ends inside the frame fails here with *pSize untouched, though out may already
    // hold the header and part of the payload.
    if (payload && std::fread(out + stored, 1, payload, file) != payload) return false;
    *pSize = stored + payload;
    return true;
}

bool Caac::LoadNextAacFrame(const u8* data, u32 count, u8* out, u32* pSize, bool stripHeader,
                            const u8** pNext) {
    u8 header[10];
    int last = 0;
    // The limit keeps count representable as the int that the header search takes.
    if (!data || count == 0 || count > 0x7FFFFFFF ||
        !LoadNextAdtsHeader(data, static_cast<int>(count), header, &last))
        return false;
    u32 headerSize = HeaderByteSize(header);
    u32 frameSize = FrameSize(header);
    // A length shorter than its own header names no frame.
    if (frameSize < headerSize) return false;
    // The search may have skipped junk, so the frame's start is worked back from the header's last
    // byte. With 3 junk bytes and a 7-byte header, last is 9 and start is 3.
    u32 start = static_cast<u32>(last) + 1 - headerSize;
    // The header was found inside the data, so start is below count and the subtraction cannot
    // wrap. A frame cut off by the end of the data is refused before anything is copied.
    if (frameSize > count - start) return false;
    u32 payload = frameSize - headerSize;
    if (stripHeader) {
        std::memcpy(out, data + start + headerSize, payload);
        *pSize = payload;
        if (pNext) *pNext = data + start + frameSize;
    } else {
        std::memcpy(out, data + start, frameSize);
        *pSize = frameSize;
    }
    return true;
}

u32 Caac::AAC_GetNextFrameSize(FILE* file) {
    // The header is consumed from the FILE, so a second call searches on from behind it.
    u8 header[10];
    return LoadNextAdtsHeader(file, header) ? FrameSize(header) : 0;
}

u32 Caac::AAC_GetNextFrameSize(const u8* data, u32 count) {
    u8 header[10];
    if (count > 0x7FFFFFFF) count = 0x7FFFFFFF;
    return LoadNextAdtsHeader(data, static_cast<int>(count), header) ? FrameSize(header) : 0;
}

bool Caac::GetFirstHeader(FILE* file) {
    // Once a header is stored, later calls succeed without touching their input.
    if (firstHeader[0] == 0xFF) return true;
    if (!file) return false;
    long position = std::ftell(file);
    std::rewind(file);
    bool found = LoadNextAdtsHeader(file, firstHeader);
    if (found && position >= 0) std::fseek(file, position, SEEK_SET);
    // The search writes straight into firstHeader, so a failed one can leave a lone FF behind.
    // Clearing it keeps the check at the top from taking that for a stored header.
    if (!found) std::memset(firstHeader, 0, sizeof(firstHeader));
    return found;
}

bool Caac::GetFirstHeader(const u8* data, u32 count) {
    if (firstHeader[0] == 0xFF) return true;
    if (count > 0x7FFFFFFF) count = 0x7FFFFFFF;
    // A null or empty range finds nothing and leaves the stored header cleared.
    bool found = LoadNextAdtsHeader(data, static_cast<int>(count), firstHeader);
    if (!found) std::memset(firstHeader, 0, sizeof(firstHeader));
    return found;
}
