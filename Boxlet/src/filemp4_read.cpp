// CFileMP4's read side: Load fills flat per-track sample tables once, so that handing out
// the samples one by one, or their times and offsets, is a table look-up.
#include <cstdint>
#include <cstring>
#include <new>

#include "aac.h"
#include "filemp4.h"
#include "h264.h"
#include "mp4track.h"

namespace {

// A null name matches nothing, so callers can pass on a missing track type or entry name
// unchecked.
bool Named(const char* name, const char* code) {
    return name && !std::strcmp(name, code);
}

bool IsMpeg2Aac(u32 objectType) {
    return objectType >= 0x66 && objectType <= 0x68;
}

// An MPEG-4 audio object type that an AAC decoder takes.
bool IsAacObjectType(u8 type) {
    return type != 0 && type != 10 && type != 11 && type != 18 && type < 28;
}

// Maps the sample entry to the codec number kept in m_video.codec: 1 to 4 for H.264 by profile,
// 100 for "s263", 200 for "mp4v" and "encv", 1000 for other entries and 0 when there is no entry
// name.
u32 VideoCodecKind(Cfile_mp4* pFile, MP4TrackId trackId, const char* entry) {
    if (!entry) return 0;
    if (Named(entry, "avc1")) {
        u8 profile = 0;
        u8 level = 0;
        pFile->GetTrackH264ProfileLevel(trackId, &profile, &level);
        // 66, 77 and 88 are the Baseline, Main and Extended profile numbers. Others, such as High
        // (100), share 4, as does a profile left at 0.
        switch (profile) {
            case 66:
                return 1;
            case 77:
                return 2;
            case 88:
                return 3;
            default:
                return 4;
        }
    }
    if (Named(entry, "s263")) return 100;
    if (Named(entry, "mp4v") || Named(entry, "encv")) return 200;
    return 1000;
}

// Allocates six parallel arrays, indexed by sample id minus one, and has the track fill them in
// one pass. False means an allocation failed, and the tables are then empty.
bool FillTables(MP4Track* pTrack, MP4SampleTables* pTables) {
    u32 count = pTrack->GetReadableSampleCount();
    *pTables = MP4SampleTables();
    pTables->count = count;
    // At least one element is allocated, so an empty track passes the null check below. That
    // element stays unset, and readers keep off it by comparing with count. The nothrow form turns
    // lack of memory into a null pointer instead of an exception.
    pTables->sizes.reset(new (std::nothrow) u32[count ? count : 1]);
    pTables->syncs.reset(new (std::nothrow) bool[count ? count : 1]);
    pTables->starts.reset(new (std::nothrow) u64[count ? count : 1]);
    pTables->durations.reset(new (std::nothrow) u64[count ? count : 1]);
    pTables->offsets.reset(new (std::nothrow) u64[count ? count : 1]);
    pTables->renderingOffsets.reset(new (std::nothrow) u64[count ? count : 1]);
    if (!pTables->sizes || !pTables->syncs || !pTables->starts || !pTables->durations ||
        !pTables->offsets || !pTables->renderingOffsets) {
        *pTables = MP4SampleTables();
        return false;
    }
    pTrack->GetSampleTables(count, pTables->sizes.get(), pTables->syncs.get(),
                            pTables->starts.get(), pTables->durations.get(), pTables->offsets.get(),
                            pTables->renderingOffsets.get());
    return true;
}

}  // namespace

// Opens the file and describes its video and audio tracks; refused while another file is open. If
// there are several tracks of a kind, the last one whose tables could be filled is kept. A file
// with neither kind still returns true, so callers have to look at the track ids, where 0 means
// none.
bool CFileMP4::Load(const char* fileName, const wchar_t* wideFileName) {
    if (m_pFile) return false;
    m_pFile = Cfile_mp4::Read(fileName, wideFileName, 0);
    if (!m_pFile) return false;
    // A file loaded after another one was closed: none of that file's records stays behind
    // for a kind of track this one lacks.
    FreeReadTables();
    m_video = MP4TrackInfoVideo();
    MP4Free(m_audio.config);
    m_audio.config = nullptr;
    m_audio.configLength = m_audio.channels = m_audio.sampleRate = m_audio.bitRate = 0;
    m_audio.trackId = m_audio.codec = m_audio.timeScale = m_audio.sampleCount = 0;
    m_audio.esdsObjectType = 0;
    m_audio.hasData = m_audio.aacProfile = m_audio.isMpeg2 = 0;
    m_lastVideoSample = 0;
    m_lastAudioSample = 0;
    // Sample ids count from 1, so a cursor of 1 is the first sample and sits at index 0 of the
    // tables.
    m_nextVideoSample = 1;
    m_nextAudioSample = 1;
    u32 movieTimeScale = m_pFile->GetTimeScale();
    m_durationSeconds = movieTimeScale ? static_cast<double>(m_pFile->GetDuration()) /
                                             static_cast<double>(movieTimeScale)
                                       : 0;
    u32 numTracks = m_pFile->GetNumberOfTracks();
    for (u32 index = 0; index < numTracks; index++) {
        MP4TrackId trackId = m_pFile->FindTrackId(static_cast<u16>(index));
        if (trackId == 0) continue;
        MP4Track* pTrack = m_pFile->GetTrack(trackId);
        if (!pTrack) continue;
        const char* entry = m_pFile->GetTrackMediaDataName(trackId);
        const char* type = m_pFile->GetTrackType(trackId);
        if (Named(type, "vide")) {
            MP4SampleTables tables;
            // Tables are filled into a local first: if that fails, the loop moves on and an
            // earlier track of the same kind stays intact.
            if (!FillTables(pTrack, &tables)) continue;
            m_video = MP4TrackInfoVideo();
            m_video.codec = VideoCodecKind(m_pFile, trackId, entry);
            m_video.width = m_pFile->GetTrackVideoWidth(trackId);
            m_video.height = m_pFile->GetTrackVideoHeight(trackId);
            m_video.fps = m_pFile->GetTrackVideoFrameRate(trackId);
            m_video.trackId = trackId;
            m_video.sampleCount = tables.count;
            m_video.timeScale = m_pFile->GetTrackTimeScale(trackId);
            m_lastVideoSample = tables.count;
            m_videoTables = std::move(tables);
        } else if (Named(type, "soun")) {
            MP4SampleTables tables;
            if (!FillTables(pTrack, &tables)) continue;
            // The configuration is a plain allocation that nothing releases by itself, so the
            // previous track's copy must go before the pointer is reused.
            MP4Free(m_audio.config);
            m_audio.config = nullptr;
            m_audio.configLength = 0;
            m_audio.channels = 0;
            m_audio.bitRate = 0;
            m_audio.codec = 0;
            m_audio.aacProfile = 0;
            m_audio.esdsObjectType = 0;
            m_audio.isMpeg2 = 0;
            if (Named(entry, "samr") || Named(entry, "sawb")) m_audio.codec = 2;
            if (Named(entry, "sqcp")) m_audio.codec = 3;
            if (Named(entry, "sevc")) m_audio.codec = 4;
            if (Named(entry, "mp4a")) {
                u32 objectType = m_pFile->GetTrackEsdsObjectTypeId(trackId);
                m_audio.esdsObjectType = objectType;
                if (IsMpeg2Aac(objectType)) {
                    m_audio.isMpeg2 = 1;
                    // Yields 0, 1 or 2 for 0x66 to 0x68. This is the same scale as the MPEG-4
                    // object type minus one used below, where AAC LC (type 2) gives 1.
                    m_audio.aacProfile = static_cast<u8>(objectType - 0x66);
                    m_audio.codec = 1;
                } else if (objectType == 0x40) {
                    m_audio.isMpeg2 = 0;
                    m_audio.aacProfile =
                        static_cast<u8>(m_pFile->GetTrackAudioMpeg4Type(trackId) - 1);
                }
                // An object type of 0 is let in as well, so a track without a usable type can
                // still be recognised as AAC by its configuration.
                if (objectType == 0 || objectType == 0x40 || IsMpeg2Aac(objectType)) {
                    u8* pConfig = nullptr;
                    u32 configSize = 0;
                    m_pFile->GetTrackESConfiguration(trackId, &pConfig, &configSize);
                    if (pConfig && configSize) {
                        m_audio.config = static_cast<u8*>(MP4Malloc(configSize));
                        if (m_audio.config) {
                            std::memcpy(m_audio.config, pConfig, configSize);
                            m_audio.configLength = configSize;
                        }
                        // The top five bits of the first byte are the audio object type: 0x12 >> 3
                        // is 2, so the profile becomes 1. This replaces the value set from the
                        // object type above.
                        m_audio.aacProfile = static_cast<u8>((pConfig[0] >> 3) - 1);
                        m_audio.channels = MP4ES_AacConfigGetChannels(pConfig, configSize);
                        // The field receives 16 or 8 here, depending on the window length; 0 means
                        // not yet decided and triggers the fallback further down.
                        m_audio.bitRate =
                            MP4ES_AacConfigGetSamplingWindow(pConfig, configSize) == 1024 ? 16 : 8;
                        // MPEG-2 AAC already has its codec number. For the rest the configuration
                        // must have at least two bytes and an accepted object type, otherwise the
                        // codec stays 0.
                        if (!IsMpeg2Aac(objectType) && configSize >= 2 &&
                            IsAacObjectType(static_cast<u8>(pConfig[0] >> 3)))
                            m_audio.codec = 1;
                    }
                    // The track call handed over its own buffer; m_audio.config is a separate
                    // copy, so this one is released whether or not the copy succeeded.
                    MP4Free(pConfig);
                }
            }
            m_audio.trackId = trackId;
            // The track's time scale doubles as the sampling rate.
            m_audio.sampleRate = m_pFile->GetTrackTimeScale(trackId);
            m_audio.timeScale = m_audio.sampleRate;
            // The configuration's channel count takes precedence; the sample entry is asked when
            // that gave nothing. Read as a signed 16-bit number, a value such as 0xFFFF is -1 and
            // is replaced by 2.
            if (m_audio.channels == 0) {
                int16_t channels = static_cast<int16_t>(m_pFile->GetTrackAudioChannels(trackId));
                m_audio.channels = channels < 0 ? 2 : static_cast<u32>(channels);
            }
            m_audio.sampleCount = tables.count;
            m_lastAudioSample = tables.count;
            if (m_audio.bitRate == 0) {
                u32 objectType = m_audio.esdsObjectType;
                m_audio.bitRate =
                    objectType == 0xE0 || objectType == 0xE6 || objectType == 0x6B ? 16 : 8;
            }
            m_audioTables = std::move(tables);
        }
    }
    m_format = 2;
    return true;
}

void CFileMP4::FreeReadTables() {
    m_videoTables = MP4SampleTables();
    m_audioTables = MP4SampleTables();
}

// Restricts sequential reading to zero-based video samples first to last, both included. A
// negative first counts as 0, and a negative last keeps the end already set. With no video track
// the call changes nothing, not even for audio.
void CFileMP4::SetReadSampleRange(int first, int last) {
    if (!m_video.trackId) return;
    if (first < 0) first = 0;
    m_nextVideoSample = static_cast<u32>(first) + 1;
    if (last != -1 && last >= 0) m_lastVideoSample = static_cast<u32>(last) + 1;
    u32 videoCount = m_videoTables.count;
    u32 audioCount = m_audioTables.count;
    if (!m_audio.trackId || videoCount == 0) return;
    // The audio cursors follow in proportion.
    auto follow = [&](u32 videoSample) {
        // With 300 video and 500 audio samples, first = 30 gives video sample 31 and audio 30 *
        // 500 / 300 + 1 = 51; last = 59 gives video 60 and audio 59 * 500 / 300 + 1 = 99. The
        // product is formed in 64 bits because two 32-bit counts can overflow, and videoSample
        // must be at least 1 or the subtraction wraps.
        u64 audio = static_cast<u64>(videoSample - 1) * audioCount / videoCount + 1;
        return static_cast<u32>(audio);
    };
    m_nextAudioSample = follow(m_nextVideoSample);
    // An end of 0 is passed as 1 to meet that condition.
    u32 lastAudio = follow(m_lastVideoSample ? m_lastVideoSample : 1);
    m_lastAudioSample = lastAudio > audioCount ? audioCount : lastAudio;
    if (m_lastAudioSample < 1) m_lastAudioSample = 1;
}

namespace {

// A sample's bytes into the caller's buffer; false when they do not lie in its file.
bool ReadSampleBytes(Cfile_mp4* pFile, MP4TrackId trackId, MP4SampleId sampleId, u64 offset,
                     u32 size, u8* buffer) {
    MP4Track* pTrack = pFile->GetTrack(trackId);
    return pTrack && pTrack->ReadSampleBytes(sampleId, offset, size, buffer);
}

}  // namespace

// Hands out the sample at the cursor. A null buffer asks for its size, and a buffer that is too
// small returns the shortage as a negative number: capacity 1000 for 1500 bytes gives -500.
// Neither moves the cursor, so the caller can retry with more room. 0 means the range is used up
// or the sample could not be read.
int CFileMP4::GetNextVideoSample(u8* buffer, int capacity, u64* startTime, u64* duration,
                                 u64* renderingOffset, bool* isSync) {
    if (!m_video.trackId || !m_pFile || m_nextVideoSample == 0 ||
        m_nextVideoSample > m_lastVideoSample || m_nextVideoSample > m_videoTables.count)
        return 0;
    u32 index = m_nextVideoSample - 1;
    u32 size = m_videoTables.sizes[index];
    // A larger size would not fit the int result.
    if (size > 0x7FFFFFFF) return 0;
    if (!buffer) return static_cast<int>(size);
    if (capacity < static_cast<int>(size)) return capacity - static_cast<int>(size);
    if (!ReadSampleBytes(m_pFile, m_video.trackId, m_nextVideoSample, m_videoTables.offsets[index],
                         size, buffer))
        return 0;
    // The outputs are written and the cursor moves after a successful read, so a failed call
    // leaves both as they were.
    if (startTime) *startTime = m_videoTables.starts[index];
    if (duration) *duration = m_videoTables.durations[index];
    if (renderingOffset) *renderingOffset = m_videoTables.renderingOffsets[index];
    if (isSync) *isSync = m_videoTables.syncs[index];
    m_nextVideoSample++;
    return static_cast<int>(size);
}

// Follows the same size query, shortage and retry rules as GetNextVideoSample, with its own cursor
// and range.
int CFileMP4::GetNextAudioSample(u8* buffer, int capacity, u64* startTime) {
    if (!m_audio.trackId || !m_pFile || m_nextAudioSample == 0 ||
        m_nextAudioSample > m_lastAudioSample || m_nextAudioSample > m_audioTables.count)
        return 0;
    u32 index = m_nextAudioSample - 1;
    u32 size = m_audioTables.sizes[index];
    if (size > 0x7FFFFFFF) return 0;
    if (!buffer) return static_cast<int>(size);
    if (capacity < static_cast<int>(size)) return capacity - static_cast<int>(size);
    if (!ReadSampleBytes(m_pFile, m_audio.trackId, m_nextAudioSample, m_audioTables.offsets[index],
                         size, buffer))
        return 0;
    if (startTime) *startTime = m_audioTables.starts[index];
    m_nextAudioSample++;
    return static_cast<int>(size);
}

namespace {

// Random access by zero-based index, independent of the reading cursors and of the range set by
// SetReadSampleRange. An index outside the table returns 0 and leaves the outputs alone.
int SampleInfo(const MP4SampleTables& tables, MP4TrackId trackId, int index, u64* startTime,
               u64* duration, u64* fileOffset, bool* isSync) {
    if (!trackId || index < 0 || static_cast<u32>(index) >= tables.count) return 0;
    if (startTime) *startTime = tables.starts[index];
    if (duration) *duration = tables.durations[index];
    if (fileOffset) *fileOffset = tables.offsets[index];
    if (isSync) *isSync = tables.syncs[index];
    u32 size = tables.sizes[index];
    // Sizes beyond an int are reported as the largest int, where the sequential readers return 0.
    return size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
}

}  // namespace

int CFileMP4::GetVideoSampleInfo(int index, u64* startTime, u64* duration, u64*, u64* fileOffset,
                                 bool* isSync) {
    return SampleInfo(m_videoTables, m_video.trackId, index, startTime, duration, fileOffset,
                      isSync);
}

int CFileMP4::GetAudioSampleInfo(int index, u64* startTime, u64* duration, u64*, u64* fileOffset,
                                 bool* isSync) {
    return SampleInfo(m_audioTables, m_audio.trackId, index, startTime, duration, fileOffset,
                      isSync);
}

void CFileMP4::GetVideoMatrix(u8* matrix) {
    if (m_pFile && m_video.trackId) m_pFile->GetMatrix(m_video.trackId, matrix);
}

// With an open file and a video track the matrix goes straight to the track; otherwise a copy is
// kept in m_pMatrix. That buffer is allocated once and reused, so the last call wins. The copy
// takes 38 bytes, and the caller's array must be that long.
void CFileMP4::SetVideoMatrix(u8* matrix) {
    if (!matrix) return;
    if (m_pFile && m_video.trackId) {
        m_pFile->SetMatrix(m_video.trackId, matrix);
        return;
    }
    // Kept until the writer ends and has its video track.
    if (!m_pMatrix) m_pMatrix = static_cast<u8*>(MP4Malloc(38));
    if (m_pMatrix) std::memcpy(m_pMatrix, matrix, 38);
}

// Both outputs are cleared first, so a file without a video track gives null and 0. A returned
// buffer belongs to the caller; Load releases the one it gets from the same track call with
// MP4Free.
long CFileMP4::GetVideoTrackESConfiguration(u8** bytes, long* length) {
    *bytes = nullptr;
    *length = 0;
    if (!m_pFile || !m_video.trackId) return 0;
    u32 size = 0;
    m_pFile->GetTrackESConfiguration(m_video.trackId, bytes, &size);
    *length = static_cast<long>(size);
    return *length;
}

void CFileMP4::GetTrackH264LengthSize(int& size) {
    size = 0;
    if (!m_pFile || !m_video.trackId) return;
    u32 length = 0;
    m_pFile->GetTrackH264LengthSize(m_video.trackId, &length);
    size = static_cast<int>(length);
}

// Splits a start-code stream into units and copies the sequence set (type 7) and picture set (type
// 8) without their start codes. The lengths stay 0 for a set that is not found or whose buffer is
// null.
void CFileMP4::GetH264SeqPicParames(u8* data, int length, u8* sequenceSet, int& sequenceLength,
                                    u8* pictureSet, int& pictureLength) {
    sequenceLength = 0;
    pictureLength = 0;
    if (!data || length <= 0) return;
    h264_decode_t decoder{};
    u32 end = static_cast<u32>(length);
    u32 position = 0;
    // Returns the length of the start code at a position, 3 or 4 bytes, or 0 if there is none.
    // Each form checks that its bytes lie before the end.
    auto startCodeAt = [&](u32 at) -> u32 {
        if (at + 3 <= end && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1) return 3;
        if (at + 4 <= end && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 0 &&
            data[at + 3] == 1)
            return 4;
        return 0;
    };
    // The next start code at or after "from"; the end when there is none.
    auto nextStartCode = [&](u32 from) -> u32 {
        for (u32 at = from; at + 3 <= end; at++) {
            if (startCodeAt(at)) return at;
        }
        return end;
    };
    // Stops once both sets are there. Until then a later set of the same type replaces the earlier
    // one, so a second sequence set ahead of the first picture set is the one returned.
    while (position < end && !(sequenceLength && pictureLength)) {
        u32 codeLength = startCodeAt(position);
        if (!codeLength) {
            // Skips bytes in front of the first start code.
            position = nextStartCode(position + 1);
            continue;
        }
        u32 unit = position + codeLength;
        u32 unitEnd = nextStartCode(unit);
        // A start code of four bytes ahead of the next unit leaves its first zero here.
        if (unitEnd < end && unitEnd > unit && data[unitEnd - 1] == 0 && startCodeAt(unitEnd) == 3)
            unitEnd--;
        u32 unitLength = unitEnd - unit;
        if (unitLength == 0) {
            position = unitEnd;
            continue;
        }
        h264_detect_boundary(data + position, unitEnd - position, &decoder);
        // The low five bits of the first byte are the unit type: 0x67 & 0x1F is 7 and 0x68 & 0x1F
        // is 8.
        u8 type = data[unit] & 0x1F;
        if (type == 7 && sequenceSet) {
            std::memcpy(sequenceSet, data + unit, unitLength);
            sequenceLength = static_cast<int>(unitLength);
        } else if (type == 8 && pictureSet) {
            std::memcpy(pictureSet, data + unit, unitLength);
            pictureLength = static_cast<int>(unitLength);
        }
        position = unitEnd;
    }
}

// Builds an array with the sample count in element 0 and the file offsets from element 1 on; the
// caller releases it with delete[]. The chunks array needs an element for each chunk offset.
u32* CFileMP4::GetSampleOffset(MP4_STCO* chunkOffsets, MP4_STSZ* sampleSizes,
                               mp4_ChunckSampleInfo* chunks) {
    // Entries as the boxes' sizes hold them: 16 and 20 bytes of header and fields first.
    u32 numChunks = chunkOffsets->size >= 16 ? (chunkOffsets->size - 16) / 4 : 0;
    u32 numSamples = sampleSizes->size >= 20 ? (sampleSizes->size - 20) / 4 : 0;
    u32* result = new u32[static_cast<size_t>(numSamples) + 1];
    result[0] = numSamples;
    u32 sample = 0;
    for (u32 chunk = 0; chunk < numChunks && sample < numSamples; chunk++) {
        u32 offset = chunkOffsets->GetOffset(static_cast<int>(chunk));
        // Samples lie back to back in a chunk. Chunks at 100 and 500 with two samples each and
        // sizes 10, 20, 30, 40 give 4, 100, 110, 500, 530.
        for (u32 k = 0; k < chunks[chunk].samples && sample < numSamples; k++) {
            result[1 + sample] = offset;
            offset += sampleSizes->GetSize(static_cast<int>(sample));
            sample++;
        }
    }
    // Samples that no chunk covers get offset 0, as new leaves the elements unset.
    for (; sample < numSamples; sample++) result[1 + sample] = 0;
    return result;
}

u32 CFileMP4::cvtMiliSecToScaleSec(u32 milliseconds, u32 timeScale) {
    // Works in floating point, so the product cannot wrap at 32 bits, and drops the fraction: 1500
    // ms at 90000 is 135000, while 1 ms at 600 is 0.6 and becomes 0.
    return static_cast<u32>(milliseconds / 1000.0 * timeScale);
}

u32 CFileMP4::cvtScaleSecToMiliSec(u32 time, u32 timeScale) {
    if (timeScale == 0) return 0;
    // Dividing before multiplying in double keeps the part below a second: 135000 at 90000 is 1.5,
    // so 1500.
    return static_cast<u32>(static_cast<double>(time) / timeScale * 1000.0);
}
