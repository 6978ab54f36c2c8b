// MP4Track: one track of an open file. It binds the properties of its "trak" atom (headers
// and sample tables), keeps them up to date while samples are written (one sample per
// chunk, each written at once at the end of the media data) and answers sample, chunk and
// edit questions while a file is read. The file object owns the tracks; a track's cached
// property pointers point only into its own trak atom, and the track clears them itself
// when it removes an atom of its own (the chunk table it drops at finish, its edit list).
// Read-side answers on damaged tables are 0 (or all ones where said), never a read outside
// a table.
#ifndef BOXLET_MP4TRACK_H
#define BOXLET_MP4TRACK_H

#include "mp4file.h"
#include "mp4util.h"

class Catom;
class Catom_property_integer;
class Catom_property_bytes;
class Catom_property_string;

// The state of up to three table properties (a count and its columns) as their
// generations: a look-up that keeps its place in a table checks it before going on from there.
class MP4TableState {
public:
    // True when these are the properties seen last, unchanged since; otherwise false, and
    // they are taken as they are now.
    bool Same(Catom_property_integer* pCount, Catom_property_integer* pFirst,
              Catom_property_integer* pSecond);

private:
    u64 m_generations[3] = {};
};

// A place in a run-length or sorted table ("stts", "ctts", "stsc", "stss") kept between
// look-ups, so that looking samples up in order walks each table once. A look-up goes on
// from the place only when the table is unchanged and the sample, time or chunk it asks for
// is not before the one the place was left at; otherwise it walks from the first entry, so
// the answer is always the one a walk from the start gives.
struct MP4TablePlace {
    MP4TableState table;
    u32 entry = 0;  // the entry reached
    u64 first = 1;  // the first sample of that entry
    u64 total = 0;  // the duration of the entries before it
    u64 key = 0;    // what was looked up last
    void Restart() {
        entry = 0;
        first = 1;
        total = 0;
        key = 0;
    }
};

// The bytes of the samples of one chunk up to the one looked up last, so that the offsets
// of a chunk's samples looked up in order cost one addition each.
struct MP4ChunkBytes {
    MP4TableState table;
    u32 bytesPerSample = 0;
    u64 first = 0;  // the chunk's first sample
    u64 next = 0;   // the samples first .. next - 1 are counted
    u64 bytes = 0;  // their sizes
};

class MP4Track {
public:
    MP4Track(Cfile_mp4* pFile, Catom* pTrakAtom);
    virtual ~MP4Track();
    MP4Track(const MP4Track&) = delete;
    MP4Track& operator=(const MP4Track&) = delete;

    MP4TrackId GetId() const { return m_trackId; }
    Catom* GetTrakAtom() { return m_pTrakAtom; }
    const char* GetType();
    void SetType(const char* type);
    // Whether every property the write side needs was found.
    bool IsBound() const { return m_bound; }

    u32 GetTimeScale();
    u64 GetDuration();
    u32 GetNumberOfSamples();
    u32 GetNumberOfChunks();
    void GetMatrix(u8* pMatrix);
    void SetMatrix(const u8* pMatrix);

    // Writing.
    void WriteSample(const u8* pBytes, u32 numBytes, u64 duration, u64 renderingOffset,
                     bool isSyncSample, u32* pChunkOffset, u32* pChunkSize);
    void WriteChunkBuffer(u32* pChunkOffset, u32* pChunkSize);
    bool IsChunkFull(MP4SampleId sampleId);
    virtual void FinishWrite(bool use64);
    u64 GetFixedSampleDuration();
    bool SetFixedSampleDuration(u64 duration);
    Catom* AddAtom(const char* parentPath, const char* type);
    void SetSampleRenderingOffset(MP4SampleId sampleId, u64 renderingOffset);
    // Replaces the rendering offsets of every sample (count of them) at once.
    void SetAllRenderingOffsets(const u64* offsets, u32 count);

    // Sizes and bit rates.
    u32 GetSampleSize(MP4SampleId sampleId);
    void GetSampleSize(int* pSizes, int count);
    u32 GetMaxSampleSize();
    u64 GetTotalOfSampleSizes();
    u32 GetAvgBitrate();
    u32 GetMaxBitrate();

    // Reading. A sample or chunk that cannot be read whole (the file object keeps the read
    // fault) is handed out as none: no buffer (one allocated here is freed) and size 0.
    void ReadSample(MP4SampleId sampleId, u8** ppBytes, u32* pNumBytes, u64* pStartTime,
                    u64* pDuration, u64* pRenderingOffset, bool* pIsSyncSample);
    void ReadSampleFragment(MP4SampleId sampleId, u32 sampleOffset, u16 sampleLength, u8* pDest);
    u32 GetSampleInfo(MP4SampleId sampleId, bool* pIsSync, u64* pStartTime, u64* pDuration,
                      u64* pFileOffset);
    u64 GetSampleFileOffset(MP4SampleId sampleId);
    void GetSampleFileOffset(u64* pOffsets, int count);
    void GetSampleTimes(MP4SampleId sampleId, u64* pStartTime, u64* pDuration);
    void GetSampleTimes(u64* pStartTimes, u64* pDurations, int count);
    MP4SampleId GetSampleIdFromTime(u64 when, bool wantSyncSample);
    // The number of samples whose sizes the tables can give: a count that a damaged table
    // claims beyond its entries (or, with one fixed size, beyond the file) is cut.
    u32 GetReadableSampleCount();
    // Every sample's size, sync flag, start time, duration, file offset and rendering
    // offset for samples 1..count in one walk of each table (each output may be none);
    // what the tables do not give is 0 (and sync false where a sync table exists).
    void GetSampleTables(u32 count, u32* pSizes, bool* pSyncs, u64* pStarts, u64* pDurations,
                         u64* pOffsets, u64* pRenderingOffsets);
    // The stream that holds the sample's data: none for this file, else a file its data
    // reference names ("file:" URLs only, resolved in the directory of this file and never
    // outside it). False when the reference cannot be resolved.
    bool GetSampleFile(MP4SampleId sampleId, Mp4DataStream** ppStream);
    // Reads a sample's bytes from where they lie; false (nothing read) when they are not
    // all there.
    bool ReadSampleBytes(MP4SampleId sampleId, u64 offset, u32 size, u8* pBytes);
    // Whether any sample description refers to data outside this file.
    bool HasExternalData();
    // Whether the sample-to-chunk runs start at chunk 1, rise and hold samples: the form
    // in which every look-up places each sample in the same chunk.
    bool HasPlainSampleToChunk();
    // Whether the chunk offsets come from one table, or from a 64-bit one with a 32-bit one
    // beside it that holds the same offsets (as this library writes both while a file may
    // pass 4 GiB). Closing a modified file keeps only one: two that disagree would move the
    // samples for every reader of one of them.
    bool HasOneChunkTable();
    // Whether a 32-bit table ("stco") holds chunk offsets, alone or beside a 64-bit one: every
    // offset it gets must lie below 4 GiB.
    bool HasChunkOffsets32();
    u64 GetSampleRenderingOffset(MP4SampleId sampleId);
    u32 GetSampleCttsIndex(MP4SampleId sampleId, u32* pFirstSampleOfEntry);
    bool IsSyncSample(MP4SampleId sampleId);
    void IsSyncSample(bool* pFlags, int count);
    MP4SampleId GetNextSyncSample(MP4SampleId sampleId);
    u32 GetSampleStscIndex(MP4SampleId sampleId);
    u32 GetChunkStscIndex(MP4ChunkId chunkId);
    u64 GetChunkTime(MP4ChunkId chunkId);
    u32 GetChunkSize(MP4ChunkId chunkId);
    // The chunk's file offset from the chunk table; 0 for a chunk the table does not hold.
    u64 GetChunkOffset(MP4ChunkId chunkId);
    // A chunk that does not lie in the file is a read fault too ("cut short at byte N", N the
    // file's length).
    void ReadChunk(MP4ChunkId chunkId, u8** ppChunk, u32* pChunkSize);
    void RewriteChunk(MP4ChunkId chunkId, const u8* pChunk, u32 chunkSize);

    // Edits.
    bool InitEditListProperties();
    MP4EditId AddEdit(MP4EditId editId);
    void DeleteEdit(MP4EditId editId);
    u64 GetEditStart(MP4EditId editId);
    u64 GetEditTotalDuration(MP4EditId editId);
    MP4SampleId GetSampleIdFromEditTime(u64 when, u64* pStartTime, u64* pDuration);

    // Uncompressed PCM ("twos", "sowt") in the classic form, whose fixed size 1 counts
    // frames: sizes are multiplied by the frame size. Other forms are read as stored.
    void CalculateBytesPerSample();

private:
    Catom_property_integer* BindInteger(const char* path);
    void BindRenderingOffsets();
    void BindSyncSamples();
    void UpdateSampleSizes(MP4SampleId sampleId, u32 numBytes);
    void UpdateSampleTimes(u64 duration);
    void UpdateRenderingOffsets(MP4SampleId sampleId, u64 renderingOffset);
    void UpdateSyncSamples(MP4SampleId sampleId, bool isSyncSample);
    void UpdateSampleToChunk(MP4SampleId sampleId, MP4ChunkId chunkId, u32 samplesPerChunk);
    void UpdateChunkOffsets(u64 chunkOffset);
    void UpdateDurations(u64 duration);
    void UpdateModificationTimes();
    u64 ToMovieDuration(u64 trackDuration);
    void DropChunkTable(const char* type);
    // The sizes of the samples first .. end - 1; a table holds no sizes past its entries.
    u64 GetSizeOfSamples(u64 first, u64 end);
    // The first "stss" entry at or after the sample (the entry count when none is).
    u32 FindSyncEntry(MP4SampleId sampleId);

    Cfile_mp4* m_pFile;
    Catom* m_pTrakAtom;
    Mp4DataStream* m_pSampleFile = nullptr;  // owned; for description m_sampleFileIndex
    u32 m_sampleFileIndex = 0;
    MP4TrackId m_trackId;
    Catom_property_string* m_pTypeProperty;
    bool m_bound;

    MP4SampleId m_cachedReadSampleId;
    u8* m_pCachedReadSample;
    u32 m_cachedReadSampleSize;

    MP4SampleId m_writeSampleId;
    u64 m_fixedSampleDuration;
    u8* m_pChunkBuffer;
    u32 m_chunkBufferSize;
    u32 m_chunkSamples;
    u64 m_chunkDuration;
    u32 m_samplesPerChunk;
    u64 m_durationPerChunk;
    u32 m_bytesPerSample;
    i32 m_isAmr;
    u8 m_curMode;

    Catom_property_integer* m_pTimeScaleProperty;
    Catom_property_integer* m_pTrackDurationProperty;
    Catom_property_bytes* m_pMatrixProperty;
    Catom_property_integer* m_pMediaDurationProperty;
    Catom_property_integer* m_pTrackModificationProperty;
    Catom_property_integer* m_pMediaModificationProperty;

    Catom_property_integer* m_pStszFixedSampleSizeProperty;
    Catom_property_integer* m_pStszSampleCountProperty;
    Catom_property_integer* m_pStszSampleSizeProperty;

    Catom_property_integer* m_pStscCountProperty;
    Catom_property_integer* m_pStscFirstChunkProperty;
    Catom_property_integer* m_pStscSamplesPerChunkProperty;
    Catom_property_integer* m_pStscSampleDescrIndexProperty;
    Catom_property_integer* m_pStscFirstSampleProperty;

    Catom_property_integer* m_pChunkCountProperty;
    Catom_property_integer* m_pChunkOffsetProperty;
    Catom_property_integer* m_pChunk32CountProperty;
    Catom_property_integer* m_pChunk32OffsetProperty;

    Catom_property_integer* m_pSttsCountProperty;
    Catom_property_integer* m_pSttsSampleCountProperty;
    Catom_property_integer* m_pSttsSampleDeltaProperty;

    Catom_property_integer* m_pCttsCountProperty;
    Catom_property_integer* m_pCttsSampleCountProperty;
    Catom_property_integer* m_pCttsSampleOffsetProperty;

    Catom_property_integer* m_pStssCountProperty;
    Catom_property_integer* m_pStssSampleProperty;

    Catom_property_integer* m_pElstCountProperty;
    Catom_property_integer* m_pElstMediaTimeProperty;
    Catom_property_integer* m_pElstDurationProperty;
    Catom_property_integer* m_pElstRateProperty;
    Catom_property_integer* m_pElstReservedProperty;

    // Places kept by the look-ups (see MP4TablePlace).
    MP4TablePlace m_sampleTimesPlace;
    MP4TablePlace m_timeToSamplePlace;
    MP4TablePlace m_renderingOffsetPlace;
    MP4TablePlace m_syncSamplePlace;
    MP4TablePlace m_sampleToChunkPlace;
    MP4TablePlace m_chunkToEntryPlace;
    MP4ChunkBytes m_chunkBytes;
};

#endif  // BOXLET_MP4TRACK_H
