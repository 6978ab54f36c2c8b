// AAC elementary streams: the ADTS header reader and frame splitter (Caac), the ADTS field
// getters and frame builder, and the MPEG-4 AudioSpecificConfig builders and readers.
// Parsers never fail on damaged input; callers judge the values.
#ifndef BOXLET_AAC_H
#define BOXLET_AAC_H

#include <cstdio>

#include "mp4util.h"

// Sampling frequencies by index: 96000 .. 7350, then three 0.
extern const u32 AdtsSamplingRates[16];

u8 MP4ES_AdtsGetVersion(const u8* header);
u8 MP4ES_AdtsGetProfile(const u8* header);
u8 MP4ES_AdtsGetSamplingRateIndex(const u8* header);
u32 MP4ES_AdtsGetSamplingRate(const u8* header);
u8 MP4ES_AdtsGetChannels(const u8* header);
u16 MP4ES_AdtsGetFrameSize(const u8* header);
u16 MP4ES_AdtsGetHeaderBitSize(const u8* header);
u16 MP4ES_AdtsGetHeaderByteSize(const u8* header);
// The first index whose rate equals the given one, else 15.
u8 MP4ES_AdtsFindSamplingRateIndex(u32 samplingRate);
// One ADTS frame (7-byte header and the data) in a new buffer freed with free.
bool MP4ES_AdtsMakeFrame(const u8* pData, u16 dataLength, bool isMpeg2, u8 profile,
                         u32 samplingFrequency, u8 channels, u8** ppAdtsData, u32* pAdtsDataLength);

// AudioSpecificConfig builders: new buffers freed with free; false when none can be had.
bool MP4ES_AacGetConfiguration2(u8** ppConfig, u32* pConfigLength, u8 profile, u32 samplingRate,
                                u8 channels);
bool MP4ES_AacGetConfiguration_SBR(u8** ppConfig, u32* pConfigLength, u8 profile, u32 samplingRate,
                                   u8 channels);
bool MP4ES_AacGetConfigurationFromAdts(u8** ppConfig, u32* pConfigLength, const u8* pHdr);
void MP4ES_LatmGetConfiguration(u8** ppConfig, u32* pConfigLength, const u8* AudioSpecificConfig,
                                u32 AudioSpecificConfigLen);
// Readers of an AudioSpecificConfig of the given length (fields beyond it read as 0).
u8 MP4ES_AacConfigGetAudioObjectType(const u8* pConfig, u32 length = 2);
u8 MP4ES_AacConfigGetSamplingRateIndex(const u8* pConfig, u32 length = 2);
u32 MP4ES_AacConfigGetSamplingRate(const u8* pConfig, u32 length = 2);
u16 MP4ES_AacConfigGetSamplingWindow(const u8* pConfig, u32 length = 2);
u8 MP4ES_AacConfigGetChannels(const u8* pConfig, u32 length = 2);

// Audio-track queries on a file object given as an untyped pointer.
u8 MP4ES_AudioGetChannels(void* file, u32 trackId);
u32 MP4ES_AudioGetSamplingRate(void* file, u32 trackId);
u16 MP4ES_AudioGetSamplingWindow(void* file, u32 trackId);
u32 convert_timescale(u32 value, u32 fromScale, u32 toScale);

// ADTS reading from a FILE (count 0) or from count bytes.
class Caac {
public:
    static bool LoadNextAdtsHeader(FILE* file, u8* header, int* pLast = nullptr);
    static bool LoadNextAdtsHeader(const u8* data, int count, u8* header, int* pLast = nullptr);
    // out holds 8192 bytes; *pSize receives what was stored.
    static bool LoadNextAacFrame(FILE* file, u8* out, u32* pSize, bool stripHeader);
    static bool LoadNextAacFrame(const u8* data, u32 count, u8* out, u32* pSize, bool stripHeader,
                                 const u8** pNext);
    static u32 AAC_GetNextFrameSize(FILE* file);
    static u32 AAC_GetNextFrameSize(const u8* data, u32 count);
    static bool GetFirstHeader(FILE* file);
    static bool GetFirstHeader(const u8* data, u32 count);
    // The older header layout (kept for its readers; the reader never selects it).
    static u16 OLD_MP4ES_AdtsGetFrameSize(const u8* header);
    static u16 OLD_MP4ES_AdtsGetHeaderBitSize(const u8* header);
    static u16 OLD_MP4ES_AdtsGetHeaderByteSize(const u8* header);

    static u8 firstHeader[10];
};

#endif  // BOXLET_AAC_H
