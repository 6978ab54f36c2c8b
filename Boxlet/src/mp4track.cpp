// MP4Track: sample tables kept up to date while samples are written, and read back.
#include "mp4track.h"

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <vector>

#include "atoms.h"
#include "mp4property.h"

namespace {

// Keeps one track's sample tables in step with the samples written to it and answers look-ups by
// sample, chunk, time and edit from those tables. The constructor binds cached pointers to the
// table columns inside the track's atoms; the other methods work through these pointers, so
// whatever deletes an atom must clear or rebind them first. A written sample updates sizes, times,
// offsets and sync marks, then joins a chunk whose place is recorded when the chunk goes to the
// file. FinishWrite must run last, to write the pending chunk. Look-ups remember where they
// stopped, so reading in ascending order does not rescan the tables.
constexpr const char* kMp4SourceUnit = "Boxlet/src/mp4track";

constexpr u64 kMaxDelta = 0xFFFFFFFE;  // the largest 32-bit table value that is not "none"

// Guards the unchecked static_cast to Catom_property_integer in BindInteger and
// CalculateBytesPerSample: a path look-up can return a property of another kind, and casting that
// one would be undefined behaviour.
bool IsInteger(Catom_property* pProperty) {
    if (!pProperty) return false;
    switch (pProperty->GetType()) {
        case I8:
        case I16:
        case I24:
        case I32:
        case I64:
            return true;
        default:
            return false;
    }
}

// Entries that a table column really holds: its count, capped by the column's length.
u32 Entries(Catom_property_integer* pCount, Catom_property_integer* pColumn) {
    if (!pCount || !pColumn) return 0;
    u64 count = pCount->GetValue();
    u32 held = pColumn->GetCount();
    // A count of 100 over a column of 40 values gives 40, so a count that claims too much cannot
    // lead a loop past the end of the column.
    return count < held ? static_cast<u32>(count) : held;
}

// Entries of a table of two columns: none when the second is missing.
u32 Entries(Catom_property_integer* pCount, Catom_property_integer* pColumn,
            Catom_property_integer* pSecond) {
    u32 entries = Entries(pCount, pColumn);
    if (!pSecond) return 0;
    // The second column can be shorter than the first; the smaller length wins, so one index is
    // valid in both.
    return pSecond->GetCount() < entries ? pSecond->GetCount() : entries;
}

// Counts are read-only for everyone but the code that keeps the table.
void Bump(Catom_property_integer* pProperty, i64 delta = 1, u32 index = 0) {
    bool readOnly = pProperty->IsReadOnly();
    // SetValue in the width classes returns without storing when the property is read-only, so the
    // flag is lifted for this one change and then put back as it was found. A negative delta works
    // through unsigned wrap-around: 5 plus the 64-bit form of -1 is 4.
    pProperty->SetReadOnly(false);
    pProperty->SetValue(pProperty->GetValue(index) + static_cast<u64>(delta), index);
    pProperty->SetReadOnly(readOnly);
}

void Append(Catom_property_integer* pColumn, u64 value) {
    // The base integer class has no AddValue, so appending is an insert at the index just past the
    // last value. The entry count is a separate property, which callers raise with Bump after they
    // have filled the columns.
    pColumn->InsertValue(value, pColumn->GetCount());
}

// The last entry of an ascending "stsc" column whose value is at most `key` (0 when none is).
// The place holds the first entry found above the key it was left at: every entry before it
// is at most that key, and so at most any later one.
u32 LastEntryAtOrBefore(Catom_property_integer* pCount, Catom_property_integer* pColumn, u64 key,
                        MP4TablePlace* pPlace) {
    u32 entries = Entries(pCount, pColumn);
    // Same stands first, so it runs on each call and records the current generations even when the
    // key alone would force a restart. A smaller key must restart too, because entries before the
    // place may lie above it.
    if (!pPlace->table.Same(pCount, pColumn, nullptr) || key < pPlace->key) pPlace->Restart();
    u32 above = pPlace->entry;
    while (above < entries && pColumn->GetValue(above) <= key) above++;
    pPlace->entry = above;
    pPlace->key = key;
    // With first samples 1, 11 and 21 and key 15, the walk stops at index 2 (21 is above 15) and
    // the result is 1. Index 0 is also the answer when the first entry is already above the key,
    // so callers compare the key with that entry before they subtract.
    return above ? above - 1 : 0;
}

// The run of a run-length table ("stts", "ctts") that holds the sample: false when none
// does. The walk goes on from the place (whose runs before it end at or before its first
// sample) or, for an earlier sample or a changed table, starts at the first run; the place
// is left at the run found (or past the last), with the time that run starts at when the
// values are durations.
bool FindRun(MP4TablePlace* pPlace, Catom_property_integer* pCount,
             Catom_property_integer* pRunLength, Catom_property_integer* pValue, bool durations,
             MP4SampleId sampleId) {
    u32 entries = Entries(pCount, pValue, pRunLength);
    if (!pPlace->table.Same(pCount, pRunLength, pValue) || sampleId < pPlace->first)
        pPlace->Restart();
    u32 i = pPlace->entry;
    u64 first = pPlace->first;
    u64 total = pPlace->total;
    bool found = false;
    for (; i < entries; i++) {
        u64 count = pRunLength->GetValue(i);
        // A run covers the samples first to first + count - 1. With first 11 and count 5, sample
        // 15 is inside and sample 16 goes on to the next run; a run of 0 samples matches nothing
        // and is passed over.
        if (sampleId >= first && sampleId < first + count) {
            found = true;
            break;
        }
        first += count;
        // Total is summed for "stts" alone, where a value is a duration. In "ctts" the values are
        // offsets, whose sum would mean nothing.
        if (durations) total += count * pValue->GetValue(i);
    }
    // The place is stored also when no run matched. Its entry is then the entry count, which
    // GetSampleCttsIndex hands on as its "not found" result.
    pPlace->entry = i;
    pPlace->first = first;
    pPlace->total = total;
    return found;
}

// One more sample of `value` in a run-length table ("stts", "ctts"): the last run grows when
// it holds the same 32-bit value, else a run of one is appended.
void AppendToRun(Catom_property_integer* pCount, Catom_property_integer* pRunLength,
                 Catom_property_integer* pValue, u64 value) {
    u32 entries = Entries(pCount, pValue);
    if (entries && pValue->GetValue(entries - 1) == value && value <= 0xFFFFFFFF) {
        Bump(pRunLength, 1, entries - 1);
        return;
    }
    // Both columns grow before the count does, so the count does not claim an entry whose values
    // are still to come.
    Append(pRunLength, 1);
    Append(pValue, value);
    Bump(pCount);
}

}  // namespace

// Tells whether a table is unchanged since the previous call, and at the same time makes the
// current state the one that the next call compares with. A false result is therefore given once
// per change, and the caller has to drop its kept place right then.
bool MP4TableState::Same(Catom_property_integer* pCount, Catom_property_integer* pFirst,
                         Catom_property_integer* pSecond) {
    // Generations are never 0, so a missing property differs from every present one.
    const u64 now[3] = {pCount ? pCount->GetGeneration() : 0, pFirst ? pFirst->GetGeneration() : 0,
                        pSecond ? pSecond->GetGeneration() : 0};
    bool same = true;
    // The loop goes on after a mismatch so that all three generations are stored. Leaving early
    // would keep an old one and report a change again on the next call.
    for (int i = 0; i < 3; i++) {
        if (m_generations[i] != now[i]) same = false;
        m_generations[i] = now[i];
    }
    return same;
}

// Looks up each column once by path and keeps the pointers. A path that is missing, or names a
// property of the wrong kind, leaves a null pointer instead of failing, so a damaged track can
// still be opened and read as far as its tables allow. The count of samples already present sets
// the id of the next one to write.
MP4Track::MP4Track(Cfile_mp4* pFile, Catom* pTrakAtom)
    : m_pFile(pFile),
      m_pTrakAtom(pTrakAtom),
      m_trackId(0),
      m_pTypeProperty(nullptr),
      m_bound(false),
      m_cachedReadSampleId(0),
      m_pCachedReadSample(nullptr),
      m_cachedReadSampleSize(0),
      m_writeSampleId(1),
      m_fixedSampleDuration(0),
      m_pChunkBuffer(nullptr),
      m_chunkBufferSize(0),
      m_chunkSamples(0),
      m_chunkDuration(0),
      m_samplesPerChunk(1),
      m_durationPerChunk(0),
      m_bytesPerSample(1),
      m_isAmr(-1),
      m_curMode(0),
      m_pTimeScaleProperty(nullptr),
      m_pTrackDurationProperty(nullptr),
      m_pMatrixProperty(nullptr),
      m_pMediaDurationProperty(nullptr),
      m_pTrackModificationProperty(nullptr),
      m_pMediaModificationProperty(nullptr),
      m_pStszFixedSampleSizeProperty(nullptr),
      m_pStszSampleCountProperty(nullptr),
      m_pStszSampleSizeProperty(nullptr),
      m_pStscCountProperty(nullptr),
      m_pStscFirstChunkProperty(nullptr),
      m_pStscSamplesPerChunkProperty(nullptr),
      m_pStscSampleDescrIndexProperty(nullptr),
      m_pStscFirstSampleProperty(nullptr),
      m_pChunkCountProperty(nullptr),
      m_pChunkOffsetProperty(nullptr),
      m_pChunk32CountProperty(nullptr),
      m_pChunk32OffsetProperty(nullptr),
      m_pSttsCountProperty(nullptr),
      m_pSttsSampleCountProperty(nullptr),
      m_pSttsSampleDeltaProperty(nullptr),
      m_pCttsCountProperty(nullptr),
      m_pCttsSampleCountProperty(nullptr),
      m_pCttsSampleOffsetProperty(nullptr),
      m_pStssCountProperty(nullptr),
      m_pStssSampleProperty(nullptr),
      m_pElstCountProperty(nullptr),
      m_pElstMediaTimeProperty(nullptr),
      m_pElstDurationProperty(nullptr),
      m_pElstRateProperty(nullptr),
      m_pElstReservedProperty(nullptr) {
    Catom_property* pProperty = nullptr;
    // The type is checked before the cast, since the look-up returns the base class and nothing
    // else would stop a property of another kind from being treated as a string.
    if (m_pTrakAtom->FindProperty("trak.mdia.hdlr.handlerType", &pProperty) &&
        pProperty->GetType() == String)
        m_pTypeProperty = static_cast<Catom_property_string*>(pProperty);
    Catom_property_integer* pId = BindInteger("trak.tkhd.trackId");
    if (pId) m_trackId = static_cast<MP4TrackId>(pId->GetValue());

    m_pTimeScaleProperty = BindInteger("trak.mdia.mdhd.timeScale");
    m_pTrackDurationProperty = BindInteger("trak.tkhd.duration");
    if (m_pTrakAtom->FindProperty("trak.tkhd.reserved3", &pProperty) &&
        pProperty->GetType() == Bytes)
        m_pMatrixProperty = static_cast<Catom_property_bytes*>(pProperty);
    m_pMediaDurationProperty = BindInteger("trak.mdia.mdhd.duration");
    m_pTrackModificationProperty = BindInteger("trak.tkhd.modificationTime");
    m_pMediaModificationProperty = BindInteger("trak.mdia.mdhd.modificationTime");

    m_pStszFixedSampleSizeProperty = BindInteger("trak.mdia.minf.stbl.stsz.sampleSize");
    m_pStszSampleCountProperty = BindInteger("trak.mdia.minf.stbl.stsz.sampleCount");
    m_pStszSampleSizeProperty = BindInteger("trak.mdia.minf.stbl.stsz.entries.sampleSize");

    m_pStscCountProperty = BindInteger("trak.mdia.minf.stbl.stsc.entryCount");
    m_pStscFirstChunkProperty = BindInteger("trak.mdia.minf.stbl.stsc.entries.firstChunk");
    m_pStscSamplesPerChunkProperty =
        BindInteger("trak.mdia.minf.stbl.stsc.entries.samplesPerChunk");
    m_pStscSampleDescrIndexProperty =
        BindInteger("trak.mdia.minf.stbl.stsc.entries.sampleDescriptionIndex");
    m_pStscFirstSampleProperty = BindInteger("trak.mdia.minf.stbl.stsc.entries.firstSample");

    // When both chunk tables exist, the 64-bit one is the main one for look-ups and the 32-bit one
    // is kept as a parallel copy until DropChunkTable removes one of them. With a single table,
    // the m_pChunk32 pointers stay null and that table is the main one, whatever its width.
    if (m_pTrakAtom->FindAtom("trak.mdia.minf.stbl.co64")) {
        m_pChunkCountProperty = BindInteger("trak.mdia.minf.stbl.co64.entryCount");
        m_pChunkOffsetProperty = BindInteger("trak.mdia.minf.stbl.co64.entries.chunkOffset");
        if (m_pTrakAtom->FindAtom("trak.mdia.minf.stbl.stco")) {
            m_pChunk32CountProperty = BindInteger("trak.mdia.minf.stbl.stco.entryCount");
            m_pChunk32OffsetProperty = BindInteger("trak.mdia.minf.stbl.stco.entries.chunkOffset");
        }
    } else {
        m_pChunkCountProperty = BindInteger("trak.mdia.minf.stbl.stco.entryCount");
        m_pChunkOffsetProperty = BindInteger("trak.mdia.minf.stbl.stco.entries.chunkOffset");
    }

    m_pSttsCountProperty = BindInteger("trak.mdia.minf.stbl.stts.entryCount");
    m_pSttsSampleCountProperty = BindInteger("trak.mdia.minf.stbl.stts.entries.sampleCount");
    m_pSttsSampleDeltaProperty = BindInteger("trak.mdia.minf.stbl.stts.entries.sampleDelta");
    BindRenderingOffsets();
    BindSyncSamples();
    InitEditListProperties();
    // One time scale of ticks is one second, so a chunk limited by duration holds about a second
    // of media. At time scale 44100 with 1024 ticks a sample, it is full at 44 samples: 43 make
    // 44032 ticks, 44 make 45056.
    if (m_pTimeScaleProperty) m_durationPerChunk = m_pTimeScaleProperty->GetValue();

    // Writing needs this whole set, because the update methods use the pointers without testing
    // them. "ctts", "stss" and the 32-bit chunk table may be absent, but one that has a count must
    // have its columns too. The edit list is not part of the condition, as its methods test for it
    // themselves.
    m_bound =
        m_pTimeScaleProperty && m_pTrackDurationProperty && m_pMatrixProperty &&
        m_pMediaDurationProperty && m_pTrackModificationProperty && m_pMediaModificationProperty &&
        m_pStszFixedSampleSizeProperty && m_pStszSampleCountProperty && m_pStszSampleSizeProperty &&
        m_pStscCountProperty && m_pStscFirstChunkProperty && m_pStscSamplesPerChunkProperty &&
        m_pStscSampleDescrIndexProperty && m_pStscFirstSampleProperty && m_pChunkCountProperty &&
        m_pChunkOffsetProperty && (!m_pChunk32CountProperty || m_pChunk32OffsetProperty) &&
        m_pSttsCountProperty && m_pSttsSampleCountProperty && m_pSttsSampleDeltaProperty &&
        (!m_pCttsCountProperty || (m_pCttsSampleCountProperty && m_pCttsSampleOffsetProperty)) &&
        (!m_pStssCountProperty || m_pStssSampleProperty);
    if (m_bound) CalculateBytesPerSample();
    // A track read from a file goes on after its last sample (Modify appends there).
    m_writeSampleId = GetNumberOfSamples() + 1;
}

// Samples still waiting in the chunk buffer are freed here, not written; FinishWrite has to come
// before this to save them.
MP4Track::~MP4Track() {
    delete m_pSampleFile;
    MP4Free(m_pCachedReadSample);
    MP4Free(m_pChunkBuffer);
}

// The result points into the atom tree and is not owned by the track. It is valid only while its
// atom exists, which is why DropChunkTable and DeleteEdit reset such pointers.
Catom_property_integer* MP4Track::BindInteger(const char* path) {
    Catom_property* pProperty = nullptr;
    if (!m_pTrakAtom->FindProperty(path, &pProperty) || !IsInteger(pProperty)) return nullptr;
    return static_cast<Catom_property_integer*>(pProperty);
}

// Kept apart from the constructor so that it can run again when a "ctts" atom is added to a track
// that started without one.
void MP4Track::BindRenderingOffsets() {
    m_pCttsCountProperty = BindInteger("trak.mdia.minf.stbl.ctts.entryCount");
    m_pCttsSampleCountProperty = BindInteger("trak.mdia.minf.stbl.ctts.entries.sampleCount");
    m_pCttsSampleOffsetProperty = BindInteger("trak.mdia.minf.stbl.ctts.entries.sampleOffset");
}

// Runs in the constructor and again after UpdateSyncSamples adds a "stss" atom. A null count
// afterwards means that the track has no sync table, which readers take as "every sample is a sync
// sample".
void MP4Track::BindSyncSamples() {
    m_pStssCountProperty = BindInteger("trak.mdia.minf.stbl.stss.entryCount");
    m_pStssSampleProperty = BindInteger("trak.mdia.minf.stbl.stss.entries.sampleNumber");
}

const char* MP4Track::GetType() {
    return m_pTypeProperty ? m_pTypeProperty->GetValue() : nullptr;
}

void MP4Track::SetType(const char* type) {
    if (m_pTypeProperty)
        m_pTypeProperty->SetValue(MP4NormalizeTrackType(type, m_pFile->GetVerbosity()));
}

u32 MP4Track::GetTimeScale() {
    return m_pTimeScaleProperty ? static_cast<u32>(m_pTimeScaleProperty->GetValue()) : 0;
}

u64 MP4Track::GetDuration() {
    return m_pMediaDurationProperty ? m_pMediaDurationProperty->GetValue() : 0;
}

// Returns the stored count as it is, without capping it by a column: with one fixed sample size
// the size column is empty and the count alone tells how many samples there are.
u32 MP4Track::GetNumberOfSamples() {
    return m_pStszSampleCountProperty ? static_cast<u32>(m_pStszSampleCountProperty->GetValue())
                                      : 0;
}

// Capped by the offsets really present, so that a chunk id from 1 to this number can index the
// offset column.
u32 MP4Track::GetNumberOfChunks() {
    return Entries(m_pChunkCountProperty, m_pChunkOffsetProperty);
}

// The caller's buffer must hold 38 bytes. It is zeroed first, so a missing or shorter property
// yields zeros and not whatever the buffer held before.
void MP4Track::GetMatrix(u8* pMatrix) {
    if (!pMatrix) return;
    std::memset(pMatrix, 0, 38);
    if (m_pMatrixProperty && m_pMatrixProperty->GetValueSize() >= 38) {
        const u8* value = m_pMatrixProperty->PeekValue();
        if (value) std::memcpy(pMatrix, value, 38);
    }
}

// Reads 38 bytes from the caller. The read-only flag is lifted for the change and restored
// afterwards, since the property may otherwise refuse it.
void MP4Track::SetMatrix(const u8* pMatrix) {
    if (!pMatrix || !m_pMatrixProperty) return;
    bool readOnly = m_pMatrixProperty->IsReadOnly();
    m_pMatrixProperty->SetReadOnly(false);
    m_pMatrixProperty->SetValue(pMatrix, 38);
    m_pMatrixProperty->SetReadOnly(readOnly);
}

// --- writing ---

void MP4Track::WriteSample(const u8* pBytes, u32 numBytes, u64 duration, u64 renderingOffset,
                           bool isSyncSample, u32* pChunkOffset, u32* pChunkSize) {
    // The outputs are set to 0 up front: a call that only buffers its sample writes no chunk, and
    // the caller sees that from the zero size.
    if (pChunkOffset) *pChunkOffset = 0;
    if (pChunkSize) *pChunkSize = 0;
    if (!m_bound) return;  // a damaged track of a file read from elsewhere
    MP4SampleId sampleId = m_writeSampleId;
    u32 verbosity = m_pFile->GetVerbosity();
    bool trace = (verbosity & MP4_DETAILS_WRITE) && (verbosity & MP4_DETAILS_SAMPLE);
    if (trace)
        std::printf("WriteSample: track %u id %u size %u (0x%x) ", m_trackId, sampleId, numBytes,
                    numBytes);
    // m_isAmr is -1 until the first sample is written, then 0 for an AMR track and 1 for another
    // one. The sample description is thus searched once per track object, not once per sample.
    if (m_isAmr == -1) {
        bool amr = m_pTrakAtom->FindAtom("trak.mdia.minf.stbl.stsd.samr") ||
                   m_pTrakAtom->FindAtom("trak.mdia.minf.stbl.stsd.sawb");
        m_isAmr = amr ? 0 : 1;
        // The mode is the four bits above the lowest three of the sample's first byte: 0x3C
        // shifted right by 3 is 7. Taking it from the first sample keeps that sample from looking
        // like a change of mode.
        if (amr && pBytes && numBytes) m_curMode = (pBytes[0] >> 3) & 0x0F;
    }
    if (duration == kMP4NoDuration) {
        // For a table with one entry this is that entry's delta, and for an empty table the value
        // from SetFixedSampleDuration. Only a table with several entries leaves the question open
        // and goes on to the last delta.
        duration = GetFixedSampleDuration();
        if (duration == kMP4NoDuration) {
            // No fixed duration: the sample lasts as long as the one before it, never "all
            // ones" in the time table.
            u32 entries = Entries(m_pSttsCountProperty, m_pSttsSampleDeltaProperty);
            duration = entries ? m_pSttsSampleDeltaProperty->GetValue(entries - 1) : 0;
        }
    }
    if (duration > kMaxDelta) {
        if (verbosity & MP4_DETAILS_WARNING)
            Mp4Warn("sample duration beyond 32 bits", kMp4SourceUnit, __LINE__);
        // The time table holds 32-bit deltas, so a longer duration is cut to the largest one
        // allowed here. Storing its low 32 bits instead could turn a very long sample into a very
        // short one.
        duration = kMaxDelta;
    }
    if (trace) std::printf("duration %" PRIu64 "\n", duration);
    u8 mode = m_curMode;
    if (m_isAmr == 0 && pBytes && numBytes) {
        mode = (pBytes[0] >> 3) & 0x0F;
        // A chunk holds samples of one mode, so the buffered samples of the old mode go out before
        // this one joins. The outputs then describe that earlier chunk, not the one this sample
        // will be in.
        if (mode != m_curMode) {
            WriteChunkBuffer(pChunkOffset, pChunkSize);
            m_curMode = mode;
        }
    }

    // One sample per chunk: the sample goes to the file as it is, without a copy, and
    // before the tables count it, so that a sample the file could not take is not listed.
    bool direct = m_chunkBufferSize == 0 && m_chunkSamples == 0 && m_samplesPerChunk == 1;
    u64 offset = 0;
    if (direct) {
        offset = m_pFile->GetPosition();
        // The error state is sampled before the write, so that an error left by an earlier
        // operation is not blamed on this sample. Only a newly raised error cuts the file back to
        // where the sample began and leaves the tables and the next sample id as they were.
        bool failedBefore = m_pFile->HasIOError();
        m_pFile->WriteBytes(pBytes, numBytes);
        if (!failedBefore && m_pFile->HasIOError()) {
            m_pFile->TruncateTo(offset);
            return;
        }
    }

    // These updates must come before m_writeSampleId grows: each appends exactly one sample at the
    // end of its table and uses the id for back-filling the samples before it.
    UpdateSampleSizes(sampleId, numBytes);
    UpdateSampleTimes(duration);
    UpdateRenderingOffsets(sampleId, renderingOffset);
    UpdateSyncSamples(sampleId, isSyncSample);

    m_chunkSamples++;
    m_chunkDuration += duration;
    if (direct) {
        if (trace)
            std::printf("WriteChunk: track %u offset 0x%" PRIx64 " size %u (0x%x) numSamples %u\n",
                        m_trackId, offset, numBytes, numBytes, m_chunkSamples);
        // The id of the new chunk is the present number of chunks plus 1, so it has to be taken
        // before UpdateChunkOffsets adds the offset. With 7 chunks recorded, this one is chunk 8.
        UpdateSampleToChunk(sampleId, GetNumberOfChunks() + 1, m_chunkSamples);
        UpdateChunkOffsets(offset);
        if (pChunkOffset) *pChunkOffset = static_cast<u32>(offset);
        if (pChunkSize) *pChunkSize = numBytes;
        m_chunkSamples = 0;
        m_chunkDuration = 0;
        m_curMode = mode;
    } else {
        if (numBytes) {
            // The buffer is grown through a second pointer, because a failed realloc leaves the
            // old block allocated; assigning its null result directly would lose the samples
            // already waiting.
            void* grown =
                MP4Realloc(m_pChunkBuffer, static_cast<size_t>(m_chunkBufferSize) + numBytes);
            if (!grown) {
                m_pFile->SetIOError();
            } else {
                m_pChunkBuffer = static_cast<u8*>(grown);
                std::memcpy(m_pChunkBuffer + m_chunkBufferSize, pBytes, numBytes);
                m_chunkBufferSize += numBytes;
            }
        }
        if (IsChunkFull(sampleId)) {
            WriteChunkBuffer(pChunkOffset, pChunkSize);
            m_curMode = mode;
        }
    }
    UpdateDurations(duration);
    UpdateModificationTimes();
    m_writeSampleId++;
}

// Writes the buffered samples as one chunk at the current file position, records the chunk and
// empties the buffer. With nothing pending it only zeroes the outputs, so it can be called at any
// time without creating an empty chunk.
void MP4Track::WriteChunkBuffer(u32* pChunkOffset, u32* pChunkSize) {
    // The test is on the number of samples and not of bytes: a chunk made of empty samples has no
    // bytes but still needs its entry, or the samples would belong to no chunk.
    if (m_chunkSamples == 0) {
        if (pChunkOffset) *pChunkOffset = 0;
        if (pChunkSize) *pChunkSize = 0;
        return;
    }
    // The position is taken before the write, since writing moves it to the end of the chunk.
    u64 offset = m_pFile->GetPosition();
    m_pFile->WriteBytes(m_pChunkBuffer, m_chunkBufferSize);
    u32 verbosity = m_pFile->GetVerbosity();
    if ((verbosity & MP4_DETAILS_WRITE) && (verbosity & MP4_DETAILS_SAMPLE))
        std::printf("WriteChunk: track %u offset 0x%" PRIx64 " size %u (0x%x) numSamples %u\n",
                    m_trackId, offset, m_chunkBufferSize, m_chunkBufferSize, m_chunkSamples);
    UpdateSampleToChunk(m_writeSampleId, GetNumberOfChunks() + 1, m_chunkSamples);
    UpdateChunkOffsets(offset);
    if (pChunkOffset) *pChunkOffset = static_cast<u32>(offset);
    if (pChunkSize) *pChunkSize = m_chunkBufferSize;
    MP4Free(m_pChunkBuffer);
    m_pChunkBuffer = nullptr;
    m_chunkBufferSize = 0;
    m_chunkSamples = 0;
    m_chunkDuration = 0;
}

bool MP4Track::IsChunkFull(MP4SampleId) {
    // A sample limit takes precedence; the duration limit counts only when m_samplesPerChunk is 0.
    // In that case the duration limit must not be 0, or each sample would fill a chunk by itself.
    if (m_samplesPerChunk) return m_chunkSamples >= m_samplesPerChunk;
    MP4_ASSERT(m_durationPerChunk);
    return m_chunkDuration >= m_durationPerChunk;
}

// Uses the compact form of "stsz" for as long as it can: one fixed size and an empty column. The
// first sample sets the fixed size, and the first sample that differs switches the table to one
// size per sample. After sizes 100, 100 and 80 the fixed size is 0 and the column holds 100, 100,
// 80.
void MP4Track::UpdateSampleSizes(MP4SampleId sampleId, u32 numBytes) {
    // The table counts in units of m_bytesPerSample, and GetSampleSize multiplies them back. At 4
    // bytes a frame, 4096 bytes are stored as 1024.
    if (m_bytesPerSample > 1) numBytes /= m_bytesPerSample;
    u32 fixed = static_cast<u32>(m_pStszFixedSampleSizeProperty->GetValue());
    if (sampleId == 1) {
        // A fixed size of 0 means "see the column", so an empty first sample cannot be stored as a
        // fixed size and goes into the column from the start.
        if (numBytes == 0)
            Append(m_pStszSampleSizeProperty, 0);
        else
            m_pStszFixedSampleSizeProperty->SetValue(numBytes);
    } else if (fixed == 0 || fixed != numBytes) {
        if (fixed != 0) {
            m_pStszFixedSampleSizeProperty->SetValue(0);
            // The earlier samples had no entries of their own, so each gets the old fixed size
            // now. Without this, the new size would land at index 0 and be read as that of sample
            // 1.
            for (MP4SampleId id = 1; id < sampleId; id++) Append(m_pStszSampleSizeProperty, fixed);
        }
        Append(m_pStszSampleSizeProperty, numBytes);
    }
    Bump(m_pStszSampleCountProperty);
}

void MP4Track::UpdateSampleTimes(u64 duration) {
    AppendToRun(m_pSttsCountProperty, m_pSttsSampleCountProperty, m_pSttsSampleDeltaProperty,
                duration);
}

// Creates the "ctts" table when the first offset other than 0 appears; until then a missing table
// means 0 for every sample.
void MP4Track::UpdateRenderingOffsets(MP4SampleId sampleId, u64 renderingOffset) {
    if (!m_pCttsCountProperty) {
        if (renderingOffset == 0) return;
        if (!AddAtom("trak.mdia.minf.stbl", "ctts")) return;
        BindRenderingOffsets();
        if (!m_pCttsCountProperty || !m_pCttsSampleCountProperty || !m_pCttsSampleOffsetProperty)
            return;
        // The table must cover the samples from 1 on, so those written before it existed are
        // entered as one run with offset 0. If sample 5 is the first with an offset, the runs are
        // 4 samples of 0 and then 1 of the new value.
        if (sampleId > 1) {
            Append(m_pCttsSampleCountProperty, sampleId - 1);
            Append(m_pCttsSampleOffsetProperty, 0);
            Bump(m_pCttsCountProperty);
        }
    }
    AppendToRun(m_pCttsCountProperty, m_pCttsSampleCountProperty, m_pCttsSampleOffsetProperty,
                renderingOffset);
}

// The "stss" table lists sync samples, and its absence means that all samples are. It is therefore
// created at the first sample that is not one, and from then on only sync samples are appended,
// which keeps the column ascending as FindSyncEntry needs.
void MP4Track::UpdateSyncSamples(MP4SampleId sampleId, bool isSyncSample) {
    if (isSyncSample) {
        if (!m_pStssCountProperty) return;
        Append(m_pStssSampleProperty, sampleId);
        Bump(m_pStssCountProperty);
        return;
    }
    if (m_pStssCountProperty) return;
    if (!AddAtom("trak.mdia.minf.stbl", "stss")) return;
    BindSyncSamples();
    if (!m_pStssCountProperty || !m_pStssSampleProperty) return;
    // The samples before this one were sync samples without being listed, so they are listed now.
    // The current one is left out, which is what marks it: if sample 4 is the first that is not a
    // sync sample, the table starts as 1, 2, 3.
    for (MP4SampleId id = 1; id < sampleId; id++) {
        Append(m_pStssSampleProperty, id);
        Bump(m_pStssCountProperty);
    }
}

void MP4Track::UpdateSampleToChunk(MP4SampleId sampleId, MP4ChunkId chunkId, u32 samplesPerChunk) {
    u32 entries = Entries(m_pStscCountProperty, m_pStscSamplesPerChunkProperty);
    // An entry holds for all chunks from its first chunk up to the next entry, so a chunk with the
    // same number of samples as the last entry needs none. Chunks of 4, 4, 4 and 2 samples give
    // two entries, for chunks 1 and 4.
    if (entries && m_pStscSamplesPerChunkProperty->GetValue(entries - 1) == samplesPerChunk) return;
    Append(m_pStscFirstChunkProperty, chunkId);
    Append(m_pStscSamplesPerChunkProperty, samplesPerChunk);
    Append(m_pStscSampleDescrIndexProperty, 1);
    Append(m_pStscFirstSampleProperty, sampleId - samplesPerChunk + 1);
    Bump(m_pStscCountProperty);
}

// Appends to both chunk tables while both exist, so that either can be dropped at the end. The
// 32-bit one takes the low 32 bits and is usable only if every offset fits into them.
void MP4Track::UpdateChunkOffsets(u64 chunkOffset) {
    Append(m_pChunkOffsetProperty, chunkOffset);
    Bump(m_pChunkCountProperty);
    if (m_pChunk32CountProperty) {
        Append(m_pChunk32OffsetProperty, chunkOffset & 0xFFFFFFFF);
        Bump(m_pChunk32CountProperty);
    }
}

u64 MP4Track::ToMovieDuration(u64 trackDuration) {
    return MP4ConvertTime(trackDuration, GetTimeScale(), m_pFile->GetTimeScale());
}

// Grows the media duration by one sample, then derives the track's duration from it in the movie's
// time scale and passes that on to the file.
void MP4Track::UpdateDurations(u64 duration) {
    u64 media = m_pMediaDurationProperty->GetValue() + duration;
    m_pMediaDurationProperty->SetValue(media);
    // The track header holds the whole converted once, not a sum of truncated parts.
    u64 movie = ToMovieDuration(media);
    m_pTrackDurationProperty->SetValue(movie);
    m_pFile->UpdateDuration(movie);
}

void MP4Track::UpdateModificationTimes() {
    u64 now = MP4GetAbsTimestamp();
    m_pMediaModificationProperty->SetValue(now);
    m_pTrackModificationProperty->SetValue(now);
}

// Removes the chunk table named by type once its twin is known to exist. FinishWrite uses it to
// leave a single table in the file.
void MP4Track::DropChunkTable(const char* type) {
    Catom* pStbl = m_pTrakAtom->FindAtom("trak.mdia.minf.stbl");
    if (!pStbl) return;
    bool stcoGoes = ATOMID(type) == ATOMID("stco");
    Catom* pGoing = nullptr;
    Catom* pStays = nullptr;
    for (u32 i = 0; i < pStbl->GetNumberOfChildAtoms(); i++) {
        Catom* pChild = pStbl->GetChildAtom(i);
        u32 id = ATOMID(pChild->GetType());
        if (id == ATOMID(type)) pGoing = pChild;
        if (id == ATOMID(stcoGoes ? "co64" : "stco")) pStays = pChild;
    }
    // A table goes only when the other one stays: a file keeps its chunk offsets.
    if (!pGoing || !pStays) return;
    // The cached pointers are moved off the atom before it is deleted, since its properties go
    // with it. If the 64-bit table goes, the 32-bit one takes over as the main table; in both
    // cases no parallel copy is left.
    if (stcoGoes) {
        m_pChunk32CountProperty = nullptr;
        m_pChunk32OffsetProperty = nullptr;
    } else {
        m_pChunkCountProperty = m_pChunk32CountProperty;
        m_pChunkOffsetProperty = m_pChunk32OffsetProperty;
        m_pChunk32CountProperty = nullptr;
        m_pChunk32OffsetProperty = nullptr;
    }
    // Taking the child out of the "stbl" list does not end its life here, so the delete follows;
    // the list must let go first, or it would keep a pointer to a deleted atom.
    pStbl->DeleteChildAtom(pGoing);
    delete pGoing;
}

void MP4Track::FinishWrite(bool use64) {
    if (!m_bound) return;
    // The last chunk is written while both chunk tables are still there, so that the one that
    // stays holds its offset, whichever that is.
    WriteChunkBuffer(nullptr, nullptr);
    DropChunkTable(use64 ? "stco" : "co64");
    // A track that got no sample carries no fixed size.
    if (GetNumberOfSamples() == 0) m_pStszFixedSampleSizeProperty->SetValue(0);
    static const struct {
        const char* path;
        u32 (MP4Track::*value)();
    } kEsdsValues[] = {
        {"trak.mdia.minf.stbl.stsd.*.esds.decConfigDescr.bufferSizeDB",
         &MP4Track::GetMaxSampleSize},
        {"trak.mdia.minf.stbl.stsd.*.esds.decConfigDescr.maxBitrate", &MP4Track::GetMaxBitrate},
        {"trak.mdia.minf.stbl.stsd.*.esds.decConfigDescr.avgBitrate", &MP4Track::GetAvgBitrate},
    };
    // The buffer size and bit rates depend on the full tables, so they are worked out only now. A
    // track whose sample description has no "esds" binds nothing and is left alone.
    for (const auto& row : kEsdsValues) {
        Catom_property_integer* pProperty = BindInteger(row.path);
        if (pProperty) pProperty->SetValue((this->*row.value)());
    }
}

// One entry means that all samples so far last equally long, so its delta is the fixed duration.
// With two or more entries there is none, and kMP4NoDuration says so.
u64 MP4Track::GetFixedSampleDuration() {
    u32 entries = Entries(m_pSttsCountProperty, m_pSttsSampleDeltaProperty);
    if (entries == 0) return m_fixedSampleDuration;
    if (entries == 1) return m_pSttsSampleDeltaProperty->GetValue(0);
    return kMP4NoDuration;
}

bool MP4Track::SetFixedSampleDuration(u64 duration) {
    // Refused once the time table has an entry, because the duration of the samples already
    // written would then decide and this value would be ignored.
    if (Entries(m_pSttsCountProperty, m_pSttsSampleDeltaProperty) != 0) return false;
    m_fixedSampleDuration = duration;
    return true;
}

// Adds the new atom to its parent before generating its content. The caller must bind the new
// columns itself, as the cached pointers are still null afterwards.
Catom* MP4Track::AddAtom(const char* parentPath, const char* type) {
    Catom* pParentAtom = m_pTrakAtom->FindAtom(parentPath);
    MP4_ASSERT(pParentAtom);
    Catom* pChildAtom = Catom::create(type);
    pParentAtom->AddChildAtom(pChildAtom);
    pChildAtom->Generate();
    return pChildAtom;
}

// Changes the offset of one sample already written by splitting the run that holds it, so that its
// neighbours keep theirs. Sample ids outside 1 to the number of samples are ignored.
void MP4Track::SetSampleRenderingOffset(MP4SampleId sampleId, u64 renderingOffset) {
    if (!m_bound || sampleId == 0 || sampleId > GetNumberOfSamples()) return;
    u32 entries = Entries(m_pCttsCountProperty, m_pCttsSampleOffsetProperty);
    if (entries == 0) {
        if (renderingOffset == 0) return;
        UpdateRenderingOffsets(sampleId, renderingOffset);
        u32 after = GetNumberOfSamples() - sampleId;
        // Where the table is first created here, UpdateRenderingOffsets covers the samples up to
        // this one, and this run of 0 covers the rest. With 10 samples and sample 4 changed, the
        // runs are 3 of 0, 1 of the new offset and 6 of 0.
        if (after && m_pCttsCountProperty) {
            Append(m_pCttsSampleCountProperty, after);
            Append(m_pCttsSampleOffsetProperty, 0);
            Bump(m_pCttsCountProperty);
        }
        return;
    }
    u32 first = 0;
    u32 index = GetSampleCttsIndex(sampleId, &first);
    if (index >= entries) return;
    u64 oldOffset = m_pCttsSampleOffsetProperty->GetValue(index);
    if (oldOffset == renderingOffset) return;
    u32 count = static_cast<u32>(m_pCttsSampleCountProperty->GetValue(index));
    // A run of one sample needs no split. It is changed in place and not merged with a neighbour
    // of equal value, so adjacent runs may hold the same offset.
    if (count == 1) {
        m_pCttsSampleOffsetProperty->SetValue(renderingOffset, index);
        return;
    }
    // First sample of the run: a run of one goes in before it and the old run, now at index + 1,
    // loses a sample.
    if (sampleId == first) {
        m_pCttsSampleCountProperty->InsertValue(1, index);
        m_pCttsSampleOffsetProperty->InsertValue(renderingOffset, index);
        m_pCttsSampleCountProperty->SetValue(count - 1, index + 1);
        Bump(m_pCttsCountProperty);
    } else if (sampleId == first + count - 1) {
        m_pCttsSampleCountProperty->SetValue(count - 1, index);
        m_pCttsSampleCountProperty->InsertValue(1, index + 1);
        m_pCttsSampleOffsetProperty->InsertValue(renderingOffset, index + 1);
        Bump(m_pCttsCountProperty);
    } else {
        // A sample inside the run splits it in three. For a run of samples 11 to 20 and sample 14,
        // before is 3, and the runs become 3, 1 and 10 - 3 - 1 = 6, the last with the old offset.
        // Two entries are added, hence the count grows by 2.
        u32 before = sampleId - first;
        m_pCttsSampleCountProperty->SetValue(before, index);
        m_pCttsSampleCountProperty->InsertValue(1, index + 1);
        m_pCttsSampleOffsetProperty->InsertValue(renderingOffset, index + 1);
        m_pCttsSampleCountProperty->InsertValue(count - before - 1, index + 2);
        m_pCttsSampleOffsetProperty->InsertValue(oldOffset, index + 2);
        Bump(m_pCttsCountProperty, 2);
    }
}

// Rebuilds the whole "ctts" table from one offset per sample, offsets[0] being that of sample 1.
// Equal neighbours share a run: 0, 0, 512, 0 becomes runs of 2, 1 and 1.
void MP4Track::SetAllRenderingOffsets(const u64* offsets, u32 count) {
    if (!m_bound || count == 0) return;
    if (!m_pCttsCountProperty) {
        if (!AddAtom("trak.mdia.minf.stbl", "ctts")) return;
        BindRenderingOffsets();
        if (!m_pCttsCountProperty || !m_pCttsSampleCountProperty || !m_pCttsSampleOffsetProperty)
            return;
    }
    m_pCttsSampleCountProperty->SetCount(0);
    m_pCttsSampleOffsetProperty->SetCount(0);
    // The new entries are counted in a local variable, since the table's own count still has its
    // old value during the rebuild. It is set once at the end.
    u32 entries = 0;
    for (u32 i = 0; i < count; i++) {
        if (entries && m_pCttsSampleOffsetProperty->GetValue(entries - 1) == offsets[i]) {
            Bump(m_pCttsSampleCountProperty, 1, entries - 1);
            continue;
        }
        Append(m_pCttsSampleCountProperty, 1);
        Append(m_pCttsSampleOffsetProperty, offsets[i]);
        entries++;
    }
    bool readOnly = m_pCttsCountProperty->IsReadOnly();
    m_pCttsCountProperty->SetReadOnly(false);
    m_pCttsCountProperty->SetValue(entries);
    m_pCttsCountProperty->SetReadOnly(readOnly);
}

// --- sizes and bit rates ---

u32 MP4Track::GetSampleSize(MP4SampleId sampleId) {
    if (!m_pStszFixedSampleSizeProperty) return 0;
    u32 fixed = static_cast<u32>(m_pStszFixedSampleSizeProperty->GetValue());
    // A fixed size is returned for any id, also 0 or one past the last sample, so this method
    // cannot be used to test whether a sample exists.
    if (fixed) return fixed * m_bytesPerSample;
    // Ids start at 1 and the column at 0. Id 0 is turned away here because sampleId - 1 would wrap
    // to the largest 32-bit index.
    if (sampleId == 0 || !m_pStszSampleSizeProperty ||
        sampleId > m_pStszSampleSizeProperty->GetCount())
        return 0;
    return static_cast<u32>(m_pStszSampleSizeProperty->GetValue(sampleId - 1)) * m_bytesPerSample;
}

void MP4Track::GetSampleSize(int* pSizes, int count) {
    for (int i = 0; i < count; i++) pSizes[i] = static_cast<int>(GetSampleSize(i + 1));
}

// The largest size in bytes. Units are compared first and multiplied once at the end, as all
// samples share the same factor.
u32 MP4Track::GetMaxSampleSize() {
    if (!m_pStszFixedSampleSizeProperty) return 0;
    u32 fixed = static_cast<u32>(m_pStszFixedSampleSizeProperty->GetValue());
    if (fixed) return fixed * m_bytesPerSample;
    u32 maxSize = 0;
    u32 entries = Entries(m_pStszSampleCountProperty, m_pStszSampleSizeProperty);
    for (u32 i = 0; i < entries; i++) {
        u32 size = static_cast<u32>(m_pStszSampleSizeProperty->GetValue(i));
        if (size > maxSize) maxSize = size;
    }
    return maxSize * m_bytesPerSample;
}

u64 MP4Track::GetTotalOfSampleSizes() {
    if (!m_pStszFixedSampleSizeProperty) return 0;
    u64 fixed = m_pStszFixedSampleSizeProperty->GetValue();
    // With a fixed size the total needs no walk, and the 64-bit operand keeps the product from
    // being cut to 32 bits.
    if (fixed) return fixed * GetNumberOfSamples() * m_bytesPerSample;
    u64 total = 0;
    u32 entries = Entries(m_pStszSampleCountProperty, m_pStszSampleSizeProperty);
    for (u32 i = 0; i < entries; i++) total += m_pStszSampleSizeProperty->GetValue(i);
    return total * m_bytesPerSample;
}

// Bits per second over the whole track, rounded up: 100000 bytes over 3000 ticks at 1000 ticks a
// second are 266666.67, returned as 266667. A duration of 0 gives 0 and avoids the division.
u32 MP4Track::GetAvgBitrate() {
    u64 duration = GetDuration();
    if (duration == 0) return 0;
    double bits = std::ceil(static_cast<double>(GetTotalOfSampleSizes()) * 8.0 * GetTimeScale() /
                            static_cast<double>(duration));
    return bits >= 4294967295.0 ? 0xFFFFFFFF : static_cast<u32>(bits);
}

u32 MP4Track::GetMaxBitrate() {
    // The most bytes whose samples start within any one second of media time. A window
    // that holds samples i..j can slide until its end meets sample j, so windows ending at
    // a sample's start are enough.
    u32 timeScale = GetTimeScale();
    u32 samples = GetNumberOfSamples();
    // A time scale of 0 would make the window below zero ticks wide, and its loop would then run
    // first past last.
    if (timeScale == 0 || samples == 0) return 0;
    std::vector<u64> starts;
    starts.reserve(samples);
    u32 entries = Entries(m_pSttsCountProperty, m_pSttsSampleDeltaProperty);
    if (m_pSttsSampleCountProperty && m_pSttsSampleCountProperty->GetCount() < entries)
        entries = m_pSttsSampleCountProperty->GetCount();
    u64 time = 0;
    // Both limits are needed: the entries end the walk when the time table covers too few samples,
    // and the number of samples ends it when a run claims more than the track has.
    for (u32 e = 0; e < entries && starts.size() < samples; e++) {
        u64 count = m_pSttsSampleCountProperty->GetValue(e);
        u64 delta = m_pSttsSampleDeltaProperty->GetValue(e);
        for (u64 k = 0; k < count && starts.size() < samples; k++) {
            starts.push_back(time);
            time += delta;
        }
    }
    u64 windowBytes = 0;
    u64 maxBytes = 0;
    size_t first = 0;
    for (size_t last = 0; last < starts.size(); last++) {
        windowBytes += GetSampleSize(static_cast<MP4SampleId>(last + 1));
        // Samples that start a full second or more before the current one leave the window. At
        // 1000 ticks a second and starts 0, 400, 800 and 1200, the sample at 0 leaves when the one
        // at 1200 enters. The loop stops at last at the latest, where the difference is 0.
        while (starts[last] - starts[first] >= timeScale) {
            windowBytes -= GetSampleSize(static_cast<MP4SampleId>(first + 1));
            first++;
        }
        if (windowBytes > maxBytes) maxBytes = windowBytes;
    }
    u64 bits = maxBytes * 8;
    return bits > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<u32>(bits);
}

// --- reading ---

u32 MP4Track::GetSampleStscIndex(MP4SampleId sampleId) {
    return LastEntryAtOrBefore(m_pStscCountProperty, m_pStscFirstSampleProperty, sampleId,
                               &m_sampleToChunkPlace);
}

// Chunk ids start at 1. An id outside the table gives 0, the same result as for a chunk stored at
// offset 0.
u64 MP4Track::GetChunkOffset(MP4ChunkId chunkId) {
    if (chunkId == 0 || chunkId > GetNumberOfChunks()) return 0;
    return m_pChunkOffsetProperty->GetValue(chunkId - 1);
}

// Finds the "stsc" entry of the sample, then its chunk, then adds the sizes of the samples ahead
// of it in that chunk to the chunk's offset.
u64 MP4Track::GetSampleFileOffset(MP4SampleId sampleId) {
    u32 entries = Entries(m_pStscCountProperty, m_pStscFirstSampleProperty);
    if (sampleId == 0 || entries == 0 || !m_pStscFirstChunkProperty ||
        !m_pStscSamplesPerChunkProperty || m_pStscFirstChunkProperty->GetCount() < entries ||
        m_pStscSamplesPerChunkProperty->GetCount() < entries)
        return 0;
    u32 index = GetSampleStscIndex(sampleId);
    u64 firstSample = m_pStscFirstSampleProperty->GetValue(index);
    u64 perChunk = m_pStscSamplesPerChunkProperty->GetValue(index);
    // LastEntryAtOrBefore also answers 0 when no entry fits, so the sample is compared with the
    // entry's first one before the unsigned subtraction. A perChunk of 0 would divide by zero.
    if (perChunk == 0 || sampleId < firstSample) return 0;
    // If the entry starts at sample 11 and chunk 6 with 4 samples a chunk, sample 20 is 9 samples
    // on: 9 / 4 = 2 gives chunk 8, and 9 % 4 = 1 makes sample 19 the first in that chunk.
    u64 chunk = (sampleId - firstSample) / perChunk + m_pStscFirstChunkProperty->GetValue(index);
    if (chunk > 0xFFFFFFFF) return 0;
    u64 firstInChunk = sampleId - (sampleId - firstSample) % perChunk;
    // The samples of a chunk looked up in order add one size each to what is kept.
    MP4ChunkBytes& kept = m_chunkBytes;
    // The kept sum can go on only while the sizes are unchanged, the chunk starts at the same
    // sample and the look-up does not go backwards. Otherwise the sum starts again at the chunk's
    // first sample.
    if (!kept.table.Same(m_pStszFixedSampleSizeProperty, m_pStszSampleSizeProperty, nullptr) ||
        kept.bytesPerSample != m_bytesPerSample || kept.first != firstInChunk ||
        kept.next > sampleId) {
        kept.bytesPerSample = m_bytesPerSample;
        kept.first = firstInChunk;
        kept.next = firstInChunk;
        kept.bytes = 0;
    }
    // Adds the samples from kept.next up to but not including this one. Asking for samples 19, 20
    // and 21 in turn adds nothing, then the size of 19, then that of 20.
    kept.bytes += GetSizeOfSamples(kept.next, sampleId);
    kept.next = sampleId;
    return GetChunkOffset(static_cast<MP4ChunkId>(chunk)) + kept.bytes;
}

// Sums the bytes of the samples from first up to but not including end. Samples beyond the size
// column count as 0.
u64 MP4Track::GetSizeOfSamples(u64 first, u64 end) {
    if (end <= first || !m_pStszFixedSampleSizeProperty) return 0;
    // One fixed size is one multiplication, however many samples the tables claim.
    if (m_pStszFixedSampleSizeProperty->GetValue()) return (end - first) * GetSampleSize(1);
    u64 held = m_pStszSampleSizeProperty ? m_pStszSampleSizeProperty->GetCount() : 0;
    // Keeps the loop within the sizes really held, however far a damaged table puts the end. With
    // 40 sizes, end is at most 41.
    if (end > held + 1) end = held + 1;
    u64 bytes = 0;
    for (u64 id = first; id < end; id++) bytes += GetSampleSize(static_cast<MP4SampleId>(id));
    return bytes;
}

void MP4Track::GetSampleFileOffset(u64* pOffsets, int count) {
    for (int i = 0; i < count; i++) pOffsets[i] = GetSampleFileOffset(i + 1);
}

// Both outputs are optional, and both stay as the caller set them when no run holds the sample;
// callers that need a defined value must set one first.
void MP4Track::GetSampleTimes(MP4SampleId sampleId, u64* pStartTime, u64* pDuration) {
    MP4TablePlace& place = m_sampleTimesPlace;
    if (!FindRun(&place, m_pSttsCountProperty, m_pSttsSampleCountProperty,
                 m_pSttsSampleDeltaProperty, true, sampleId))
        return;
    u64 delta = m_pSttsSampleDeltaProperty->GetValue(place.entry);
    // The start of the run plus the whole deltas up to the sample. With a run starting at sample 4
    // and time 3000 with delta 512, sample 6 starts at 3000 + 2 * 512 = 4024.
    if (pStartTime) *pStartTime = place.total + (sampleId - place.first) * delta;
    if (pDuration) *pDuration = delta;
}

void MP4Track::GetSampleTimes(u64* pStartTimes, u64* pDurations, int count) {
    for (int i = 0; i < count; i++)
        GetSampleTimes(i + 1, pStartTimes ? &pStartTimes[i] : nullptr,
                       pDurations ? &pDurations[i] : nullptr);
}

// Walks the time table to the run that reaches the given time and divides the rest by its delta.
// With 10 samples of 100 ticks and then 5 of 200, time 1400 falls into the second run, which
// starts at sample 11 and time 1000: 11 + 400 / 200 = 13. Times past the last run give 0.
MP4SampleId MP4Track::GetSampleIdFromTime(u64 when, bool wantSyncSample) {
    u32 entries =
        Entries(m_pSttsCountProperty, m_pSttsSampleDeltaProperty, m_pSttsSampleCountProperty);
    bool trace = m_pFile->GetVerbosity() & MP4_DETAILS_READ;
    // Entries before the place end before the time it was left at. With the read trace on,
    // every walk starts at the first entry, so that it warns of every entry it passes.
    MP4TablePlace& place = m_timeToSamplePlace;
    if (!place.table.Same(m_pSttsCountProperty, m_pSttsSampleCountProperty,
                          m_pSttsSampleDeltaProperty) ||
        when < place.key || trace)
        place.Restart();
    u64 first = place.first;
    u64 time = place.total;
    u32 i = place.entry;
    for (; i < entries; i++) {
        u64 count = m_pSttsSampleCountProperty->GetValue(i);
        u64 delta = m_pSttsSampleDeltaProperty->GetValue(i);
        if (delta == 0 && i + 1 < entries && trace)
            std::printf("Warning: Zero sample duration, stts entry %u\n", i);
        // A time exactly on the border between two runs stops at the earlier one, and the division
        // still gives the first sample of the later one: 10 samples of 100 from sample 1 and time
        // 1000 give 1 + 10 = 11.
        if (when <= time + count * delta) break;
        first += count;
        time += count * delta;
    }
    place.entry = i;
    place.first = first;
    place.total = time;
    place.key = when;
    if (i == entries) return 0;
    u64 delta = m_pSttsSampleDeltaProperty->GetValue(i);
    // A delta of 0 gives no way to tell the samples of a run apart, so the run's first one is the
    // answer.
    u64 id = delta ? first + (when - time) / delta : first;
    if (id > 0xFFFFFFFF) return 0;
    return wantSyncSample ? GetNextSyncSample(static_cast<MP4SampleId>(id))
                          : static_cast<MP4SampleId>(id);
}

// Returns the index of the run and, through the pointer, the id of its first sample, which
// SetSampleRenderingOffset needs for the split. Without a match the pointer's target is not
// touched.
u32 MP4Track::GetSampleCttsIndex(MP4SampleId sampleId, u32* pFirstSampleOfEntry) {
    MP4TablePlace& place = m_renderingOffsetPlace;
    if (FindRun(&place, m_pCttsCountProperty, m_pCttsSampleCountProperty,
                m_pCttsSampleOffsetProperty, false, sampleId) &&
        pFirstSampleOfEntry)
        *pFirstSampleOfEntry = static_cast<u32>(place.first);
    return place.entry;  // the entry count when none holds the sample
}

u64 MP4Track::GetSampleRenderingOffset(MP4SampleId sampleId) {
    u32 index = GetSampleCttsIndex(sampleId, nullptr);
    // Covers both a track without "ctts", where the entry count is 0, and a sample beyond the last
    // run: each has offset 0.
    if (index >= Entries(m_pCttsCountProperty, m_pCttsSampleOffsetProperty)) return 0;
    return m_pCttsSampleOffsetProperty->GetValue(index);
}

// Index of the first sync entry at or after the sample, or the entry count if there is none. With
// sync samples 1, 31 and 61, sample 31 gives index 1 and sample 32 gives index 2.
u32 MP4Track::FindSyncEntry(MP4SampleId sampleId) {
    u32 entries = Entries(m_pStssCountProperty, m_pStssSampleProperty);
    // Entries before the place are below the sample it was left at.
    MP4TablePlace& place = m_syncSamplePlace;
    if (!place.table.Same(m_pStssCountProperty, m_pStssSampleProperty, nullptr) ||
        sampleId < place.key)
        place.Restart();
    u32 i = place.entry;
    while (i < entries && m_pStssSampleProperty->GetValue(i) < sampleId) i++;
    place.entry = i;
    place.key = sampleId;
    return i;
}

// The entry found may belong to a later sample, so its value is compared as well; the index alone
// does not prove a match.
bool MP4Track::IsSyncSample(MP4SampleId sampleId) {
    if (!m_pStssCountProperty) return true;
    u32 i = FindSyncEntry(sampleId);
    return i < Entries(m_pStssCountProperty, m_pStssSampleProperty) &&
           m_pStssSampleProperty->GetValue(i) == sampleId;
}

void MP4Track::IsSyncSample(bool* pFlags, int count) {
    for (int i = 0; i < count; i++) pFlags[i] = IsSyncSample(i + 1);
}

// A sync sample is its own answer, as is any sample of a track without a sync table. After the
// last sync sample the result is 0, which is no valid id.
MP4SampleId MP4Track::GetNextSyncSample(MP4SampleId sampleId) {
    if (!m_pStssCountProperty) return sampleId;
    u32 i = FindSyncEntry(sampleId);
    if (i >= Entries(m_pStssCountProperty, m_pStssSampleProperty)) return 0;
    return static_cast<MP4SampleId>(m_pStssSampleProperty->GetValue(i));
}

// Returns the size of the sample and fills in whichever outputs are given, without reading its
// bytes.
u32 MP4Track::GetSampleInfo(MP4SampleId sampleId, bool* pIsSync, u64* pStartTime, u64* pDuration,
                            u64* pFileOffset) {
    if (pIsSync) *pIsSync = IsSyncSample(sampleId);
    GetSampleTimes(sampleId, pStartTime, pDuration);
    if (pFileOffset) *pFileOffset = GetSampleFileOffset(sampleId);
    return GetSampleSize(sampleId);
}

// Reads a sample into the caller's buffer, or into a new one when *ppBytes is null; a new one is
// released with MP4Free. In the first case *pNumBytes must hold the size of the buffer on entry.
// The times, offset and sync flag are filled in only after the bytes were read.
void MP4Track::ReadSample(MP4SampleId sampleId, u8** ppBytes, u32* pNumBytes, u64* pStartTime,
                          u64* pDuration, u64* pRenderingOffset, bool* pIsSyncSample) {
    if (sampleId == 0 || !ppBytes || !pNumBytes) return;
    // Samples still in the chunk buffer have no chunk entry and no bytes in the file yet, so they
    // are written out before any table is consulted.
    if (m_chunkSamples) WriteChunkBuffer(nullptr, nullptr);
    u64 offset = GetSampleFileOffset(sampleId);
    u32 size = GetSampleSize(sampleId);
    u32 verbosity = m_pFile->GetVerbosity();
    bool trace = (verbosity & MP4_DETAILS_READ) && (verbosity & MP4_DETAILS_SAMPLE);
    if (trace)
        std::printf("ReadSample: track %u id %u offset 0x%" PRIx64 " size %u (0x%x)\n", m_trackId,
                    sampleId, offset, size, size);
    // A damaged table can name bytes the file does not have: nothing is read (or allocated).
    Mp4DataStream* pStream = nullptr;
    u64 length = 0;
    // A null stream means that the sample lies in the track's own file; otherwise the length of
    // the other stream is the limit. If no source can be had, the length stays 0, and a sample
    // with bytes is refused below.
    if (GetSampleFile(sampleId, &pStream))
        length = pStream ? pStream->_getfilelength() : m_pFile->GetSize();
    // Written as a subtraction behind the first test, because offset + size could wrap around for
    // an offset near the 64-bit limit and then pass.
    if (offset > length || size > length - offset) {
        if (*ppBytes == nullptr) *pNumBytes = 0;
        return;
    }
    // Remembers who owns the buffer, because a failed read may free only what was allocated here.
    // At least 1 byte is requested, so an empty sample still yields a pointer, which tells it from
    // a failure.
    bool allocated = *ppBytes == nullptr;
    if (allocated) {
        *ppBytes = static_cast<u8*>(MP4Malloc(size ? size : 1));
        if (!*ppBytes) return;
    } else if (*pNumBytes < size) {
        return;
    }
    *pNumBytes = size;
    u64 position = m_pFile->GetPosition();
    m_pFile->SetPosition(offset, pStream);
    bool read = m_pFile->ReadBytes(*ppBytes, size, pStream) == size;
    // New samples are written at the file's current position. In write mode it is therefore put
    // back, or the next chunk would overwrite data near the sample just read.
    if (m_pFile->GetMode() == 'w') m_pFile->SetPosition(position);
    if (!read && size > 0) {
        // Zeros in place of the sample would pass for its bytes.
        if (allocated) {
            MP4Free(*ppBytes);
            *ppBytes = nullptr;
        }
        *pNumBytes = 0;
        return;
    }
    GetSampleTimes(sampleId, pStartTime, pDuration);
    if (trace && (pStartTime || pDuration))
        std::printf("ReadSample:  start %" PRIu64 " duration %" PRId64 "\n",
                    pStartTime ? *pStartTime : 0, pDuration ? static_cast<i64>(*pDuration) : 0);
    if (pRenderingOffset) {
        *pRenderingOffset = GetSampleRenderingOffset(sampleId);
        if (trace)
            std::printf("ReadSample:  renderingOffset %" PRId64 "\n",
                        static_cast<i64>(*pRenderingOffset));
    }
    if (pIsSyncSample) {
        *pIsSyncSample = IsSyncSample(sampleId);
        if (trace) std::printf("ReadSample:  isSyncSample %u\n", *pIsSyncSample ? 1 : 0);
    }
}

// Copies part of a sample and keeps the whole sample for the next call, so that a sample fetched
// in many pieces is read from the file once. Nothing is copied if the piece does not lie entirely
// within the sample.
void MP4Track::ReadSampleFragment(MP4SampleId sampleId, u32 sampleOffset, u16 sampleLength,
                                  u8* pDest) {
    if (sampleId == 0 || !pDest) return;
    if (sampleId != m_cachedReadSampleId) {
        MP4Free(m_pCachedReadSample);
        m_pCachedReadSample = nullptr;
        m_cachedReadSampleSize = 0;
        // The id is cleared before the read and set after it succeeded, so a failed read is tried
        // again next time and not taken for a cached sample. The pointer must be null here too, as
        // that makes ReadSample allocate.
        m_cachedReadSampleId = 0;
        ReadSample(sampleId, &m_pCachedReadSample, &m_cachedReadSampleSize, nullptr, nullptr,
                   nullptr, nullptr);
        if (!m_pCachedReadSample) return;
        m_cachedReadSampleId = sampleId;
    }
    if (sampleOffset > m_cachedReadSampleSize ||
        sampleLength > m_cachedReadSampleSize - sampleOffset)
        return;
    std::memcpy(pDest, m_pCachedReadSample + sampleOffset, sampleLength);
}

u32 MP4Track::GetChunkStscIndex(MP4ChunkId chunkId) {
    return LastEntryAtOrBefore(m_pStscCountProperty, m_pStscFirstChunkProperty, chunkId,
                               &m_chunkToEntryPlace);
}

// Start time of the chunk's first sample, or 0 when the tables do not cover the chunk.
u64 MP4Track::GetChunkTime(MP4ChunkId chunkId) {
    u32 entries = Entries(m_pStscCountProperty, m_pStscFirstSampleProperty);
    if (chunkId == 0 || entries == 0 || m_pStscFirstChunkProperty->GetCount() < entries ||
        m_pStscSamplesPerChunkProperty->GetCount() < entries)
        return 0;
    u32 index = GetChunkStscIndex(chunkId);
    u64 firstChunk = m_pStscFirstChunkProperty->GetValue(index);
    if (chunkId < firstChunk) return 0;
    // The chunks between the entry's first one and this one each hold the same number of samples.
    // For an entry at chunk 6 and sample 11 with 4 a chunk, chunk 8 starts at 4 * 2 + 11 = sample
    // 19.
    u64 sampleId = m_pStscSamplesPerChunkProperty->GetValue(index) * (chunkId - firstChunk) +
                   m_pStscFirstSampleProperty->GetValue(index);
    u64 start = 0;
    if (sampleId <= 0xFFFFFFFF) GetSampleTimes(static_cast<MP4SampleId>(sampleId), &start, nullptr);
    return start;
}

// Adds up the sizes of the chunk's samples, since the tables store no chunk size. The sum is
// limited to the largest 32-bit value.
u32 MP4Track::GetChunkSize(MP4ChunkId chunkId) {
    u32 entries = Entries(m_pStscCountProperty, m_pStscFirstSampleProperty);
    if (chunkId == 0 || entries == 0 || m_pStscFirstChunkProperty->GetCount() < entries ||
        m_pStscSamplesPerChunkProperty->GetCount() < entries)
        return 0;
    u32 index = GetChunkStscIndex(chunkId);
    u64 firstChunk = m_pStscFirstChunkProperty->GetValue(index);
    if (chunkId < firstChunk) return 0;
    u64 perChunk = m_pStscSamplesPerChunkProperty->GetValue(index);
    u64 firstSample =
        perChunk * (chunkId - firstChunk) + m_pStscFirstSampleProperty->GetValue(index);
    // The chunk ends where its samples or the track's do.
    u64 end = firstSample + perChunk;
    // The last chunk may hold fewer samples than its entry says. For a chunk from sample 19 with 4
    // samples, end is 23; in a track of 21 samples it becomes 22, so that 19 to 21 are counted.
    if (end > static_cast<u64>(GetNumberOfSamples()) + 1)
        end = static_cast<u64>(GetNumberOfSamples()) + 1;
    u64 size = GetSizeOfSamples(firstSample, end);
    return size > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<u32>(size);
}

// Reads a whole chunk into a new buffer, which the caller releases with MP4Free. A failure leaves
// a null pointer and size 0, while an empty chunk gives a pointer with size 0.
void MP4Track::ReadChunk(MP4ChunkId chunkId, u8** ppChunk, u32* pChunkSize) {
    MP4_ASSERT(chunkId);
    MP4_ASSERT(ppChunk);
    MP4_ASSERT(pChunkSize);
    u64 offset = GetChunkOffset(chunkId);
    u32 size = GetChunkSize(chunkId);
    u32 verbosity = m_pFile->GetVerbosity();
    if ((verbosity & MP4_DETAILS_READ) && (verbosity & MP4_DETAILS_SAMPLE))
        std::printf("ReadChunk: track %u id %u offset 0x%" PRIx64 " size %u (0x%x)\n", m_trackId,
                    chunkId, offset, size, size);
    *ppChunk = nullptr;
    *pChunkSize = 0;
    u64 length = m_pFile->GetSize();
    if (offset > length || size > length - offset) {
        // Not in the file: its bytes cannot be had.
        m_pFile->NoteReadFault(0, length);
        return;
    }
    *ppChunk = static_cast<u8*>(MP4Malloc(size ? size : 1));
    if (!*ppChunk) return;
    u64 position = m_pFile->GetPosition();
    m_pFile->SetPosition(offset);
    bool read = m_pFile->ReadBytes(*ppChunk, size) == size || size == 0;
    if (m_pFile->GetMode() == 'w') m_pFile->SetPosition(position);
    if (!read) {
        MP4Free(*ppChunk);
        *ppChunk = nullptr;
        return;
    }
    *pChunkSize = size;
}

// Writes the chunk's bytes at the current file position and points its table entry there. Sizes
// and the sample-to-chunk table are not touched, so the bytes must be the same samples with the
// same sizes as before.
void MP4Track::RewriteChunk(MP4ChunkId chunkId, const u8* pChunk, u32 chunkSize) {
    if (chunkId == 0 || chunkId > GetNumberOfChunks()) return;
    u64 offset = m_pFile->GetPosition();
    m_pFile->WriteBytes(pChunk, chunkSize);
    m_pChunkOffsetProperty->SetValue(offset, chunkId - 1);
    // The parallel 32-bit table has to follow the move, or dropping the 64-bit one later would
    // bring the old place back. Its length is tested separately, as it may be shorter in a file
    // that was read.
    if (m_pChunk32OffsetProperty && chunkId <= m_pChunk32OffsetProperty->GetCount())
        m_pChunk32OffsetProperty->SetValue(offset & 0xFFFFFFFF, chunkId - 1);
    u32 verbosity = m_pFile->GetVerbosity();
    if ((verbosity & MP4_DETAILS_WRITE) && (verbosity & MP4_DETAILS_SAMPLE))
        std::printf("RewriteChunk: track %u id %u offset 0x%" PRIx64 " size %u (0x%x)\n", m_trackId,
                    chunkId, offset, chunkSize, chunkSize);
}

// --- edits ---

bool MP4Track::InitEditListProperties() {
    m_pElstCountProperty = BindInteger("trak.edts.elst.entryCount");
    m_pElstMediaTimeProperty = BindInteger("trak.edts.elst.entries.mediaTime");
    m_pElstDurationProperty = BindInteger("trak.edts.elst.entries.segmentDuration");
    m_pElstRateProperty = BindInteger("trak.edts.elst.entries.mediaRate");
    m_pElstReservedProperty = BindInteger("trak.edts.elst.entries.reserved");
    bool all = m_pElstCountProperty && m_pElstMediaTimeProperty && m_pElstDurationProperty &&
               m_pElstRateProperty && m_pElstReservedProperty;
    // Either all five pointers are set or none is. This lets AddEdit and the look-ups test the
    // count alone and then use every column.
    if (!all) {
        m_pElstCountProperty = nullptr;
        m_pElstMediaTimeProperty = nullptr;
        m_pElstDurationProperty = nullptr;
        m_pElstRateProperty = nullptr;
        m_pElstReservedProperty = nullptr;
    }
    return all;
}

// Inserts an edit of duration 0 and rate 1 at the given place and returns its id; later edits move
// up by one. An id of 0, or one beyond the end, appends. With 2 edits, AddEdit(2) turns the old
// edit 2 into edit 3, and AddEdit(0) creates edit 3.
MP4EditId MP4Track::AddEdit(MP4EditId editId) {
    if (!m_pElstCountProperty) {
        // The edit list goes where readers expect it: ahead of the media box.
        Catom* pEdts = m_pTrakAtom->FindAtom("trak.edts");
        if (!pEdts) {
            // Without a "mdia" child the index stays at the number of children, which puts the new
            // atom last.
            u32 index = m_pTrakAtom->GetNumberOfChildAtoms();
            for (u32 i = 0; i < m_pTrakAtom->GetNumberOfChildAtoms(); i++) {
                if (ATOMID(m_pTrakAtom->GetChildAtom(i)->GetType()) == ATOMID("mdia")) {
                    index = i;
                    break;
                }
            }
            pEdts = m_pFile->InsertChildAtom(m_pTrakAtom, "edts", index);
        }
        m_pFile->AddDescendantAtoms(pEdts, "elst");
        if (!InitEditListProperties()) return 0;
    }
    u32 entries = Entries(m_pElstCountProperty, m_pElstDurationProperty);
    if (editId == 0 || editId > entries + 1) editId = entries + 1;
    u32 index = editId - 1;
    // All four columns get their value at the same index before the count grows; a column left out
    // would shift its values against the others.
    m_pElstMediaTimeProperty->InsertValue(0, index);
    m_pElstDurationProperty->InsertValue(0, index);
    m_pElstRateProperty->InsertValue(1, index);
    m_pElstReservedProperty->InsertValue(0, index);
    Bump(m_pElstCountProperty);
    return editId;
}

// Deletes one edit, and with the last one the whole "edts" atom, so that the track is played
// without edits again. Later edits move down by one, so ids held by a caller change their meaning.
void MP4Track::DeleteEdit(MP4EditId editId) {
    u32 entries = Entries(m_pElstCountProperty, m_pElstDurationProperty);
    if (editId == 0 || editId > entries) return;
    u32 index = editId - 1;
    m_pElstMediaTimeProperty->DeleteValue(index);
    m_pElstDurationProperty->DeleteValue(index);
    m_pElstRateProperty->DeleteValue(index);
    m_pElstReservedProperty->DeleteValue(index);
    Bump(m_pElstCountProperty, -1);
    if (m_pElstCountProperty->GetValue() != 0) return;
    // The pointers lead into the atom deleted below and are cleared first. The null count also
    // tells AddEdit to build a new edit list.
    m_pElstCountProperty = nullptr;
    m_pElstMediaTimeProperty = nullptr;
    m_pElstDurationProperty = nullptr;
    m_pElstRateProperty = nullptr;
    m_pElstReservedProperty = nullptr;
    Catom* pEdts = m_pTrakAtom->FindAtom("trak.edts");
    if (pEdts) {
        m_pTrakAtom->DeleteChildAtom(pEdts);
        delete pEdts;
    }
}

u64 MP4Track::GetEditStart(MP4EditId editId) {
    if (editId == 0) return kMP4NoDuration;
    // Edit 1 is handled apart because GetEditTotalDuration takes 0 as "all edits": passing editId
    // - 1 on would give the end of the last edit in place of the start.
    if (editId == 1) return 0;
    return GetEditTotalDuration(editId - 1);
}

// Sum of the durations of the edits 1 to editId, or of the whole list for 0. An empty list or an
// id past the end gives kMP4NoDuration.
u64 MP4Track::GetEditTotalDuration(MP4EditId editId) {
    u32 entries = Entries(m_pElstCountProperty, m_pElstDurationProperty);
    if (entries == 0 || editId > entries) return kMP4NoDuration;
    if (editId == 0) editId = entries;
    u64 total = 0;
    for (u32 i = 0; i < editId; i++) total += m_pElstDurationProperty->GetValue(i);
    return total;
}

// Maps a time on the edited timeline to a sample, with its start and duration as seen on that
// timeline. Without an edit list the time goes straight to the time table. If the time lies past
// the last edit, the result is 0 and the outputs are not written.
MP4SampleId MP4Track::GetSampleIdFromEditTime(u64 when, u64* pStartTime, u64* pDuration) {
    MP4SampleId sampleId = 0;
    u32 entries = Entries(m_pElstCountProperty, m_pElstDurationProperty);
    if (entries == 0) {
        sampleId = GetSampleIdFromTime(when, false);
        GetSampleTimes(sampleId, pStartTime, pDuration);
    } else {
        u64 editStart = 0;
        for (u32 i = 0; i < entries; i++) {
            u64 segment = m_pElstDurationProperty->GetValue(i);
            // The end of an edit belongs to the next one. With edits of 300 and 200, time 299 is
            // in the first and time 300 in the second; an edit of duration 0 is passed over.
            if (when >= editStart + segment) {
                editStart += segment;
                continue;
            }
            u64 mediaStart = m_pElstMediaTimeProperty->GetValue(i);
            // A rate of 0 holds one picture for the whole edit: the media time does not advance
            // with the clock, and the sample is reported as lasting from the edit's start for its
            // full length.
            bool dwell = m_pElstRateProperty->GetValue(i) == 0;
            u64 mediaWhen = dwell ? mediaStart : mediaStart + (when - editStart);
            sampleId = GetSampleIdFromTime(mediaWhen, false);
            u64 start = 0;
            u64 duration = 0;
            GetSampleTimes(sampleId, &start, &duration);
            if (dwell) {
                start = editStart;
                duration = segment;
            } else {
                // The sample as seen through the edit: clipped to the edit's bounds.
                u64 seen = start >= mediaStart ? editStart + (start - mediaStart) : editStart;
                u64 end = start + duration;
                u64 editEnd = mediaStart + segment;
                if (end > editEnd) end = editEnd;
                u64 from = start > mediaStart ? start : mediaStart;
                duration = end > from ? end - from : 0;
                start = seen;
            }
            if (pStartTime) *pStartTime = start;
            if (pDuration) *pDuration = duration;
            break;
        }
    }
    if (m_pFile->GetVerbosity() & MP4_DETAILS_EDIT)
        std::printf("GetSampleIdFromEditTime: when %" PRIu64 " sampleId %u start %" PRIu64
                    " duration %" PRId64 "\n",
                    when, sampleId, pStartTime ? *pStartTime : 0,
                    pDuration ? static_cast<i64>(*pDuration) : 0);
    return sampleId;
}

// Finds the bytes per frame of an uncompressed audio track whose size table counts frames. In
// other cases m_bytesPerSample keeps its 1 and sizes are read as bytes. It has to run before sizes
// are asked for, since they are multiplied by this value.
void MP4Track::CalculateBytesPerSample() {
    Catom* pStsd = m_pTrakAtom->FindAtom("trak.mdia.minf.stbl.stsd");
    if (!pStsd || pStsd->GetNumberOfChildAtoms() != 1) return;
    Catom* pEntry = pStsd->GetChildAtom(0);
    u32 type = ATOMID(pEntry->GetType());
    if (type != ATOMID("twos") && type != ATOMID("sowt")) return;
    // The classic form counts frames with a fixed size of 1; other tools store the frame
    // size itself (or a table of sizes), which is read as stored.
    if (!m_pStszFixedSampleSizeProperty || m_pStszFixedSampleSizeProperty->GetValue() != 1) return;
    Catom_property* pSampleSize = nullptr;
    Catom_property* pChannels = nullptr;
    if (!pEntry->FindProperty("*.sampleSize", &pSampleSize) || !IsInteger(pSampleSize) ||
        !pEntry->FindProperty("*.channels", &pChannels) || !IsInteger(pChannels))
        return;
    // Bits are turned into bytes first, then multiplied by the channels: 16 bits and 2 channels
    // give 16 / 8 * 2 = 4 bytes a frame.
    u64 bytes = static_cast<Catom_property_integer*>(pSampleSize)->GetValue() / 8 *
                static_cast<Catom_property_integer*>(pChannels)->GetValue();
    // A result of 0 or 1 changes nothing, and one of 0x10000 or more is taken as damage and
    // dropped; 0 in particular would make every sample size 0.
    if (bytes > 1 && bytes < 0x10000) m_bytesPerSample = static_cast<u32>(bytes);
}
