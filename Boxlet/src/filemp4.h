// CFileMP4, the writer layer: H.264 Annex-B access units and ADTS AAC frames become the
// tracks and samples of one file object, and a file in the player format ends with its
// "skip" and "free" boxes. Also the MPEG-4 Visual scanners of the player format and the
// box-tree class MP4_BLOCK with its text views. One thread at a time uses a writer.
#ifndef BOXLET_FILEMP4_H
#define BOXLET_FILEMP4_H

#include <cwchar>
#include <memory>
#include <vector>

#include "h264.h"
#include "mp4file.h"
#include "mp4util.h"

enum enumRuvCodecKind {
    RUV_AUDIO_NONE = 0,
    RUV_AUDIO_AAC = 1,
    RUV_AUDIO_OTHER = 2,
    RUV_VIDEO_OTHER = 1000,
    RUV_VIDEO_H264 = 1001,
    RUV_VIDEO_OTHER2 = 1002,
};

// A growable byte buffer: replaced or appended to; grows only to the exact size needed.
class CAutoResizeBuffer {
public:
    static constexpr u32 kInitialSize = 0x600000;

    CAutoResizeBuffer();
    ~CAutoResizeBuffer();
    CAutoResizeBuffer(const CAutoResizeBuffer&) = delete;
    CAutoResizeBuffer& operator=(const CAutoResizeBuffer&) = delete;

    // False when the block could not grow (the contents are then unchanged).
    bool writebuffer(const void* data, unsigned long n);
    bool writebuffer_end(const void* data, unsigned long n);
    u8* getbuffer() { return m_data; }
    u32 getlen() const { return m_length; }
    void freebuffer();

private:
    u8* m_data;
    u32 m_length;
    u32 m_capacity;
    u32 m_initialSize;
};

// One parked video frame.
class CTempVideoBuffer {
public:
    CTempVideoBuffer() : m_data(nullptr), m_size(0), m_duration(0) {}
    ~CTempVideoBuffer() { Dispose(); }
    CTempVideoBuffer(const CTempVideoBuffer&) = delete;
    CTempVideoBuffer& operator=(const CTempVideoBuffer&) = delete;
    bool SetData(const u8* data, unsigned long size, long duration);
    void Dispose();

    u8* m_data;
    u32 m_size;
    i32 m_duration;
};

struct MP4TrackInfoVideo {
    u32 width = 0;
    u32 height = 0;
    double fps = 0;
    MP4TrackId trackId = 0;
    u32 codec = 0;
    u32 timeScale = 0;
    u32 sampleCount = 0;
    u8 hasData = 0;
};

struct MP4TrackInfoAudio {
    MP4TrackInfoAudio() = default;
    ~MP4TrackInfoAudio() { MP4Free(config); }
    MP4TrackInfoAudio(const MP4TrackInfoAudio&) = delete;
    MP4TrackInfoAudio& operator=(const MP4TrackInfoAudio&) = delete;

    u32 channels = 0;
    u32 sampleRate = 0;
    u32 bitRate = 0;
    MP4TrackId trackId = 0;
    u32 codec = 0;
    u32 timeScale = 0;
    u32 sampleCount = 0;
    u8 hasData = 0;
    u8 aacProfile = 0;
    u8* config = nullptr;
    u32 configLength = 0;
    u32 esdsObjectType = 0;
    u8 isMpeg2 = 0;
};

// The sample tables of one loaded track, filled by Load.
struct MP4SampleTables {
    u32 count = 0;
    std::unique_ptr<u32[]> sizes;
    std::unique_ptr<bool[]> syncs;
    std::unique_ptr<u64[]> starts;
    std::unique_ptr<u64[]> durations;
    std::unique_ptr<u64[]> offsets;
    // Not among the loaded arrays proper: kept so that the sequential read-out of a file
    // with B-frames stays a table look-up.
    std::unique_ptr<u64[]> renderingOffsets;
};

// A node of a box tree; nothing in the system fills one.
class MP4_BLOCK {
public:
    MP4_BLOCK();
    ~MP4_BLOCK();
    MP4_BLOCK(const MP4_BLOCK&) = delete;
    MP4_BLOCK& operator=(const MP4_BLOCK&) = delete;

    void Write(u32 depth);
    u32 GetValidDataLength() const { return size; }
    // Writes the node and its children; answers the bytes written.
    u32 WriteOnMemory(u8* out);
    // Appends "offset : size" lines for the index entries of a player-format "free" box.
    void GetFreeInfo(char* text);

    u32 size;
    char type[4];
    u32 reserved1;
    u32 childCount;
    MP4_BLOCK** children;
    u32 reserved2;
    u8* payload;
};

// Box views: text over a box's bytes in memory (its header first; numbers big-endian as in
// the file). GetInfo writes its lines, each ending "\r\n", into text of the given capacity
// (cut there); nothing reads outside the box's length.
class MP4_HEAD {
public:
    MP4_HEAD(const u8* box, u32 length);
    bool isSame(const char* type) const;

    u32 size;
    char type[4];

protected:
    u32 Field32(u32 payloadOffset) const;
    u8 Field8(u32 payloadOffset) const;
    u32 PayloadLength() const { return m_length > 8 ? m_length - 8 : 0; }
    // Full boxes: the entry count after version and flags, capped by the entries present.
    u32 Entries(u32 entrySize, u32 countOffset = 0) const;

    const u8* m_box;
    u32 m_length;
};

class MP4_HDLR : public MP4_HEAD {
public:
    using MP4_HEAD::MP4_HEAD;
    void GetInfo(char* text, size_t capacity) const;
};
class MP4_DREF : public MP4_HEAD {
public:
    using MP4_HEAD::MP4_HEAD;
    void GetInfo(char* text, size_t capacity) const;
};
class MP4_URL : public MP4_HEAD {
public:
    using MP4_HEAD::MP4_HEAD;
    void GetInfo(char* text, size_t capacity) const;
};
class MP4_STTS : public MP4_HEAD {
public:
    using MP4_HEAD::MP4_HEAD;
    void GetInfo(char* text, size_t capacity) const;
};
class MP4_STSZ : public MP4_HEAD {
public:
    using MP4_HEAD::MP4_HEAD;
    void GetInfo(char* text, size_t capacity) const;
    u32 GetSize(int i) const;
    // Stores entry i in the caller's writable box bytes.
    void SetSize(u8* box, int i, u32 size) const;
};
struct MP4_CHUNK_SAMPLES {
    u32 chunk;
    u32 samples;
    u32 descriptionIndex;
};
class MP4_STSC : public MP4_HEAD {
public:
    using MP4_HEAD::MP4_HEAD;
    void GetInfo(char* text, size_t capacity) const;
    // n records expanded from the runs, the last run repeated; new[] (the caller deletes).
    MP4_CHUNK_SAMPLES* GetSampleCountByChunck(u32 n) const;
};
class MP4_STSS : public MP4_HEAD {
public:
    using MP4_HEAD::MP4_HEAD;
    void GetInfo(char* text, size_t capacity) const;
};
class MP4_STCO : public MP4_HEAD {
public:
    using MP4_HEAD::MP4_HEAD;
    void GetInfo(char* text, size_t capacity) const;
    u32 GetOffset(int i) const;
    void SetOffset(u8* box, int i, u32 offset) const;
};
class MP4_FTYP : public MP4_HEAD {
public:
    using MP4_HEAD::MP4_HEAD;
    void GetInfo(char* text, size_t capacity) const;
};
class MP4_IODS : public MP4_HEAD {
public:
    using MP4_HEAD::MP4_HEAD;
    void GetInfo(char* text, size_t capacity) const;
};

// One record per chunk; its second word is the chunk's sample count.
using mp4_ChunckSampleInfo = MP4_CHUNK_SAMPLES;

MP4_BLOCK* Find_Block(MP4_BLOCK* parent, const char* type);
MP4_BLOCK* _findBlock(MP4_BLOCK* parent, char* type);
u32 Find_VolStart(const u8* data, u32 length);

// Stores an MPEG-4 Visual decoder configuration as the track's ES configuration without its
// user-data runs (start code 00 00 01 B2 up to the next start code; the 00 00 01 before each
// run stays as the prefix of the code that ends it, and a run that ends the data goes with
// it). Answers the stored length and hands out the stored bytes, which the caller frees
// with MP4Free (none and 0 when they cannot be allocated).
int SetEsdsConfig(Cfile_mp4* pFile, MP4TrackId trackId, const u8* pConfig, u32 configSize,
                  u8** ppStored);

class CFileMP4 {
public:
    CFileMP4();
    ~CFileMP4();
    CFileMP4(const CFileMP4&) = delete;
    CFileMP4& operator=(const CFileMP4&) = delete;

    bool CreateQMR5Format(const char* name, const wchar_t* wideName, unsigned long width,
                          unsigned long height, unsigned long timeScale, unsigned long unused6,
                          double fps, unsigned long audioBitRate, unsigned long sampleRate,
                          unsigned long channels, unsigned long unused11, const char* logPath);
    bool CreateDefaultFormat(const char* name, const wchar_t* wideName, unsigned long width,
                             unsigned long height, unsigned long timeScale, unsigned long unused6,
                             double fps, unsigned long audioBitRate, unsigned long sampleRate,
                             unsigned long channels, unsigned long unused11, const char* logPath,
                             unsigned long flag, unsigned long videoEntries);
    bool CreateEmpty(const char* name, const wchar_t* wideName, unsigned long width,
                     unsigned long height, unsigned long timeScale, unsigned long unused6,
                     double fps, unsigned long audioBitRate, unsigned long sampleRate,
                     unsigned long channels, unsigned long unused11, const char* logPath,
                     bool unusedFlag, unsigned long videoEntries, unsigned long audioEntries);
    bool SetCreateFileName(const char* name);
    bool SetCreateFileNameW(const wchar_t* name);
    void CreateForAppend(const char* name, const wchar_t* wideName);

    int AddVideoFrame(const u8* data, u32 length, enumRuvCodecKind kind, int duration);
    int AddAudioSample(const u8* data, u32 length, enumRuvCodecKind kind, int duration);
    int AddVideo_x264(const u8* data, u32 length, int duration);
    int AddVideo_x264_startbysize(const u8* data, u32 length, int duration);
    int AddAudioSample_aac(const u8* data, u32 length, int duration);

    int addH264Track(u32 profile, u32 compatibility, u32 level, u32 lengthSizeMinusOne,
                     const u8* sps, u32 spsLength, const u8* pps, u32 ppsLength);
    int addAACTrack(const u8* config, u32 configLength, u32 sampleRate);
    void writeVideoSample(const u8* data, u32 offset, u32 length, bool isSync);
    void writeAudioSample(const u8* data, u32 offset, u32 length);

    // Ending: once; the model text goes into the "skip" box (none: the default model).
    void EndWrite(const char* model);
    void Close(const char* model);
    // Whether every write of the recording reached the file (false after a full disk, say).
    bool WriteSucceeded() const { return !m_writeFailed; }
    // The errno of the first system call of the file that failed (ENOSPC, EIO, ...), 0 when
    // none did; kept past the close.
    int SystemError() const { return m_systemError; }

    int ReadOnMemory(u8* buffer, int length);
    int LengthOnMemory();
    u8* GetHeadDataOnMemory(u32* pLength);
    u8* GetTailMoovOnMemory(u32* pLength);

    // Read side (filemp4_read.cpp): loading a file and handing out its samples. Samples
    // are 1-based ids inside, 0-based indexes in the Info calls.
    bool Load(const char* fileName, const wchar_t* wideFileName);
    double GetDuration() const { return m_durationSeconds; }
    void SetReadSampleRange(int first, int last);
    // 0 without the track or past the last sample (or for a sample that lies outside the
    // file); the size with no buffer; capacity - size when the buffer is too small;
    // otherwise the size read.
    int GetNextVideoSample(u8* buffer, int capacity, u64* startTime, u64* duration,
                           u64* renderingOffset, bool* isSync);
    int GetNextAudioSample(u8* buffer, int capacity, u64* startTime);
    int GetVideoSampleInfo(int index, u64* startTime, u64* duration, u64* unused, u64* fileOffset,
                           bool* isSync);
    int GetAudioSampleInfo(int index, u64* startTime, u64* duration, u64* unused, u64* fileOffset,
                           bool* isSync);
    void GetVideoMatrix(u8* matrix);
    void SetVideoMatrix(u8* matrix);
    long GetVideoTrackESConfiguration(u8** bytes, long* length);
    void GetTrackH264LengthSize(int& size);
    static void GetH264SeqPicParames(u8* data, int length, u8* sequenceSet, int& sequenceLength,
                                     u8* pictureSet, int& pictureLength);
    // From views of an "stco" and an "stsz" box and one record per chunk: a new[] array of
    // the sample count, then each sample's offset.
    static u32* GetSampleOffset(MP4_STCO* chunkOffsets, MP4_STSZ* sampleSizes,
                                mp4_ChunckSampleInfo* chunks);
    static u32 cvtMiliSecToScaleSec(u32 milliseconds, u32 timeScale);
    static u32 cvtScaleSecToMiliSec(u32 time, u32 timeScale);
    void FreeReadTables();

    static void FillADTSHeader(u8* out, u32 frameLength, const u8* config, u32 objectType);
    static int GetResolutionFromSEQNalUnit(const u8* data, u32 length, u32* pWidth, u32* pHeight,
                                           bool bare);
    static int GetInfoFromMP4VStreamData(const u8* data, u32 length, u32* pWidth, u32* pHeight);
    static void _ConvertEdian(u8* bytes, u32 n);
    static bool FindVOP(const u8* data, u32 length);
    void CheckVOP_mp4v(const u8* data, u32 length);
    void WriteLogMessage(const char* text, int flag);

    void Append_SkipBlock(const char* name, const wchar_t* wideName, const char* model);
    void Append_FreeBlock(const char* name, const wchar_t* wideName);
    u32 Find_EsdsVolPos(const char* name);

    static char m_chLogFile[300];

    // Write-side state, in the order the writer keeps it.
    u8 m_ended;
    u8 m_onMemory;
    u32 m_format;
    int m_videoKind;
    int m_audioKind;
    u8 m_reserveRequested;
    u8 m_videoStarted;
    h264_decode_t m_h264;
    h264_dpb_t m_dpb;
    u8 m_isSyncPicture;
    u8* m_aacFrame;
    u32 m_volLength;
    u8* m_volBytes;
    Cfile_mp4* m_pFile;
    u32 m_videoSampleCount;
    u32 m_audioSampleCount;
    u64 m_frameDuration;
    CAutoResizeBuffer m_sampleBuffer;
    u64 m_pendingDuration;
    std::vector<u32> m_videoBlocks;  // (offset, size) pairs
    std::vector<u32> m_audioBlocks;
    u32 m_timeScale;
    u32 m_esdsVolPos;
    char* m_createFileName;
    wchar_t* m_createFileNameW;
    u8 m_playerFormat;
    u8 m_foundVOP;
    u8 m_foundVOSH;
    u8 m_foundVisualObjectStart;
    u8 m_foundVO;
    u8 m_foundVOL;
    u8 m_startCode[3];
    u32 m_vopStart;
    u8 m_profileLevel;
    u8 m_createFlag;
    u8* m_pMatrix;
    // Frames parked until a frame duration is known; grows past the first ten slots.
    std::vector<std::unique_ptr<CTempVideoBuffer>> m_tempVideo;
    u32 m_tempVideoCount;
    MP4TrackInfoVideo m_video;
    MP4TrackInfoAudio m_audio;
    MP4_BLOCK m_block;
    // Reader state of a loaded file.
    u32 m_nextVideoSample = 0;
    u32 m_lastVideoSample = 0;
    u32 m_nextAudioSample = 0;
    u32 m_lastAudioSample = 0;
    double m_durationSeconds = 0;
    MP4SampleTables m_videoTables;
    MP4SampleTables m_audioTables;

private:
    bool StartVideoTrack(const u8* data, u32 length, u32* pScanEnd);
    void WriteVideoSampleBuffer(int duration);
    void AppendBlock(const u8* bytes, u32 length);
    void NoteWriteError();
    // Keeps the file object's cause before it goes.
    void KeepSystemError();
    void ApplyCompositionOffsets();

    bool m_writeFailed;
    int m_systemError = 0;
    // Per video sample: decode time, picture order count, whether it is an IDR picture.
    // Streams whose pictures come out of order (B-frames) get composition offsets and an
    // edit list from them at the end.
    std::vector<u64> m_videoTimes;
    std::vector<i32> m_videoPocs;
    std::vector<u8> m_videoIdr;
    u64 m_videoTime;
};

#endif  // BOXLET_FILEMP4_H
