// Cfile_mp4, the file object of the MP4 library: it owns the stream of one MP4 file, the atom
// tree under its root atom and the tracks. Its members live in units by role, all under the
// unit name Boxlet/src/mp4file:
//   mp4file.cpp        life cycle, the written layout, finishing and the media-data rewrite
//   mp4file_io.cpp     position and byte I/O, the field codecs, bit I/O, the memory buffer
//   mp4file_path.cpp   atoms and properties by dotted path, movie settings, references
//   mp4file_track.cpp  track creation, look-ups and per-track values
// and its static factories in mp4.cpp.
//
// Ownership: the object owns its root atom (and so the tree) and its tracks. Whoever unlinks
// an atom from the tree deletes it, after clearing every pointer cached into it; a track
// caches pointers only into its own trak atom, and is deleted before that atom is.
// One thread at a time uses a file object and its stream.
#ifndef BOXLET_MP4FILE_H
#define BOXLET_MP4FILE_H

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "mp4array.h"
#include "mp4datastream.h"
#include "mp4util.h"

class Catom;
class Catom_property;
class Catom_property_integer;
class MP4Track;

typedef u32 MP4TrackId;
typedef u32 MP4SampleId;
typedef u32 MP4ChunkId;
typedef u32 MP4EditId;

constexpr u16 kMP4NoTrackIndex = 0xFFFF;
constexpr u64 kMP4NoDuration = ~static_cast<u64>(0);

// The protection scheme that the short forms of AddEncAudioTrack and AddEncVideoTrack take.
// kmsUri comes from malloc (or is none): the track creation stores a copy and frees it, and
// clears it here.
struct ismacryp_session_params {
    u32 schemeType;
    u16 schemeVersion;
    u8 keyIndicatorLength;
    u8 ivLength;
    bool selectiveEncryption;
    char* kmsUri;
};

// What a user of a file read needs of it (Cfile_mp4::CheckRead), as bits.
enum MP4ReadNeeds : u32 {
    kMP4NeedMovie = 1,        // a movie box, whole
    kMP4NeedNoFragments = 2,  // no movie fragments: their samples are not read
    kMP4NeedMedia = 4,        // every sample of the movie box's tracks in the file, whole
    kMP4NeedEveryBox = 8,     // no box anywhere that claims more than its container holds
};

class Cfile_mp4 {
public:
    explicit Cfile_mp4(u32 verbosity = 0);
    ~Cfile_mp4();
    Cfile_mp4(const Cfile_mp4&) = delete;
    Cfile_mp4& operator=(const Cfile_mp4&) = delete;

    // Static factories (mp4.cpp). Each new object is ended with Delete, Close(true) or delete.
    // CreateEx answers none when a narrow name was given and the file could not be created.
    static Cfile_mp4* CreateEx(const char* fileName, const wchar_t* wideFileName, bool onMemory,
                               u32 verbosity, u32 createFlags, unsigned long reserveSize,
                               char* majorBrand, u32 minorVersion, char** compatibleBrands,
                               u32 compatibleBrandsCount);
    static Cfile_mp4* Create(const char* fileName, const wchar_t* wideFileName, bool onMemory,
                             u32 verbosity, u32 createFlags);
    // Opens an existing file and reads its tree and tracks; none when it cannot be opened or
    // a read of it failed (the member Read keeps the cause).
    static Cfile_mp4* Read(const char* fileName, const wchar_t* wideFileName, u32 verbosity);
    // Opens an existing file so that samples can be appended to its tracks; the object is
    // then finished like a created one (EndWrite, Close); a change that fails is undone
    // (IsRestored). Nothing that readers use is overwritten before the new version is whole
    // on the disk: the new media data and movie box go after the end of the file, and only
    // then the old movie box turns into padding (IsCommitted), so a change cut off at any
    // moment (a kill, a power loss) leaves the old movie box or the new one, whole. None when
    // the file cannot be opened or cannot take new samples (several movie boxes, but for the
    // second one that such a cut-off change leaves; movie fragments, a damaged track, two
    // chunk offset tables that disagree); the member Modify keeps the cause (GetSystemError,
    // GetRefusal).
    static Cfile_mp4* Modify(const char* fileName, const wchar_t* wideFileName, u32 verbosity);
    // Rewrites a file as ftyp, moov, udta and the media data interleaved by time; media data
    // past 4 GiB gets the 16-byte header, and a file whose 32-bit chunk offsets ("stco")
    // would pass 4 GiB is refused. Without a new name (or with one for the same file) the
    // result replaces the file that the name stands for, a symlink staying: from a temporary
    // file beside that file, synced before the rename. A new name that is a hard link of the
    // file is the one replaced; the old name keeps the file as it was. A destination that cannot
    // seek (a pipe) is refused (ESPIPE) before anything is written. False, with the cause kept, and
    // no file left behind (a device or FIFO named as the destination stays), when the file
    // cannot be read or rewritten.
    static bool OptimizeEx(const char* existingFileName, const wchar_t* wideFileName,
                           const char* newFileName, u32 verbosity);

    // Life cycle and layout (mp4file.cpp).
    bool Create(const char* fileName, const wchar_t* wideFileName, bool onMemory, u32 createFlags,
                unsigned long reserveSize, char* majorBrand, u32 minorVersion,
                char** compatibleBrands, u32 compatibleBrandsCount);
    // False when the file cannot be opened, or when a read of its boxes failed or ended early
    // (GetReadFault; the tree then holds what could be read).
    bool Read(const char* fileName, const wchar_t* wideFileName);
    bool Open(const char* mode, const wchar_t* wideMode, bool onMemory);
    void ReadFromFile();
    void GenerateTracks();
    // The tree read notes every box whose size claims more bytes than its container (the file,
    // at the top level) holds, and cuts it there: the file was cut short or is damaged.
    // pParentAtom: the container; type: the box's four bytes.
    void NoteCutBox(Catom* pParentAtom, const char* type);
    // And a box header whose size is smaller than the header, at that position: nothing after
    // it in its container is read.
    void NoteCutHeader(u64 position);
    // And fewer than 8 bytes after the last whole top-level box, from that position: too
    // short for a box, they belong to none (other tools leave such tails; readers pass over
    // them). A rewrite leaves them out.
    void NoteShortTail(u64 position);
    // The end of the last whole top-level box of the file read last: the file's length, or
    // where a short tail begins. What is appended to the file goes here, so that the tail
    // never stands between two boxes.
    u64 GetEndOfBoxes() const;
    // And the start of each top-level box, whether it is kept or skipped.
    void NoteTopBox(u64 position) {
        m_readCuts.topBoxes = true;
        m_readCuts.lastTopStart = position;
    }
    // Why the file read last does not give what the caller needs (MP4ReadNeeds bits): a read
    // that failed (GetReadFault, whatever the needs), "no movie box", "movie box cut short",
    // "movie fragments are not read", "media data cut short", a box named that runs past its
    // container, or a box size smaller than its header; none when it does. The text is valid
    // until the next call. A rewrite (Modify, Optimize) needs every box whole, and Optimize a
    // movie box too: they refuse the file otherwise.
    const char* CheckRead(u32 needs);
    // Reading, modifying, optimising and dumping (mp4file_read.cpp).
    bool Modify(const char* fileName, const wchar_t* wideFileName);
    // The last box of a file, [start, end), after which Modify writes: a size that runs to
    // the end of the file (0) or past it would take in what is written after it, so its size
    // field is set to the extent the box has (its bytes are unchanged). False when the field
    // cannot hold it, or could not be read (GetReadFault; nothing is written then).
    bool CloseOpenEnd(u64 start, u64 end);
    bool Optimize(const char* existingFileName, const wchar_t* wideFileName,
                  const char* newFileName);
    // The same rewrite into a stream that holds no file; answers the old stream's close.
    bool Optimize();
    // Copies every chunk of every track from source to destination, interleaved by time, and
    // records the new offsets, up to the first chunk that cannot be read whole (its bytes are
    // not written) or write that fails (HasIOError); the destination stays the object's
    // stream.
    void RewriteMdat(Mp4DataStream* source, Mp4DataStream* destination);
    void Dump(FILE* stream, bool dumpImplicits);
    int ReadOnMemory(u8* buffer, int length);
    // Creates a new empty file exclusively (mode 0600) beside fileName, "tmpXXXXXX.mp4" with
    // six random characters, and answers its name (valid until the next call) and its
    // descriptor; none when it cannot be created.
    const char* TempFileName(const char* fileName, int* pFd);
    int Rename(const char* from, const char* to);
    // Writes the atom and its subtree into a scratch buffer of the file object and answers
    // where the bytes are (valid until the next call); stream, memory buffer, position and
    // read limit are as before afterwards (the atoms' places are the caller's to restore).
    // sizeHint: the bytes expected.
    const u8* WriteToScratch(Catom* pAtom, u64 sizeHint, u64* pSize);
    // The same for what write() writes through the file object.
    const u8* WriteToScratch(const std::function<void()>& write, u64 sizeHint, u64* pSize);
    // The bytes that the optimal rewrite writes before the first chunk: the boxes before the
    // media data and its header, in the form the file object will write them.
    u64 OptimalHeadSize(u64 sizeHint);
    // Whether the optimal rewrite, its first chunk at mediaStart, places every chunk of a
    // track with 32-bit chunk offsets below 4 GiB.
    bool ChunkOffsetsFit32(u64 mediaStart);
    // Whether writing the atom (and its subtree) gives exactly the bytes it is kept as.
    bool WritesBackAsRead(Catom* pAtom);
    void BeginWrite();
    void FinishWrite();
    void EndWrite();
    void Close();
    void Close(bool deleteSelf);
    void Delete() { delete this; }
    // The close-time rewrite of the 16-byte media-data header into "free" and an 8-byte
    // header, on the open stream (armed by FinishWrite; the destructor runs it too). A header
    // that cannot be read back is a failed close (HasIOError, GetReadFault).
    void RewriteMdatHeader();
    // Appends bytes at the end of the file (the player-format boxes), on the open stream.
    void AppendBytes(const u8* data, u32 length);
    // Cuts the file at that length (a sample the file could not take is dropped whole).
    void TruncateTo(u64 length);
    // Flushes and closes the stream; false when any write since the open failed (the disk
    // filled, say), a change in place could not be undone, or the close failed.
    bool CloseStream();
    void MakeFtypAtom(char* majorBrand, u32 minorVersion, char** compatibleBrands,
                      u32 compatibleBrandsCount, int index);
    void CacheProperties();
    u64 UpdateDuration(u64 duration);
    void AppendBlockOnMemory(const u8* data, int length);
    u8* GetHeadOnMemory(u32* pLength);
    u8* GetTailMoovOnMemory(u32* pLength);
    u64 GetLengthOnMemory();
    u64 GetCurPosOnMemory();

    u32 GetVerbosity() const { return m_verbosity; }
    void SetVerbosity(u32 verbosity) { m_verbosity = verbosity; }
    char GetMode() const { return m_mode; }
    // Whether the create flags ask for the 64-bit form of this atom type: bit 0 for "mdat"
    // and "stbl", bit 1 for "mvhd", "tkhd" and "mdhd".
    bool Use64Bits(const char* atomType) const;
    // Write operations on a file opened for reading have no effect: false then.
    bool ProtectWriteOperation(const char* where);
    Catom* GetRootAtom() { return m_pRootAtom; }

    // Why an open, Modify, Optimize or close failed, for callers that tell the cause: the
    // errno of the first system call that failed (open, write, sync, rename, ...), 0 when
    // none did; and when the file's layout was refused, the reason ("several movie boxes"),
    // else none.
    int GetSystemError() const;
    const char* GetRefusal() const { return m_refusal; }
    // A change in place (Modify) keeps the bytes it overwrites; when a write fails (a full
    // disk, an I/O error, a short write) or the object is destroyed before EndWrite, closing
    // puts the file back as it was. True when a failed change left the file as it was.
    bool IsRestored() const { return m_restored; }
    // True when a change in place reached the disk whole: its new movie box and media data
    // synced, and the old movie box turned into padding and synced. A close that fails after
    // that leaves the file with its new version.
    bool IsCommitted() const { return m_committed; }

    // Sticky I/O error: set by a failed or short write, a failed seek, a failed or short read
    // of the file or a memory buffer that could not grow; cleared only by ClearIOError. The
    // recording API reports it.
    bool HasIOError() const { return m_ioError; }
    void ClearIOError() { m_ioError = false; }
    void SetIOError() { m_ioError = true; }

    // Why a read of the file failed: the system's cause ("Input/output error"), or "cut short
    // at byte N" when the file ended at byte N before the bytes that its boxes or tables claim;
    // none while every read gave its bytes. The first one is kept (valid as long as the
    // object); Read, CheckRead, Modify, Optimize and the close of a recording fail on it, and
    // nothing read after it is written anywhere.
    const char* GetReadFault() const { return m_readFailed ? m_readCause.c_str() : nullptr; }
    // Keeps a read that failed with that errno, or (0) ended at byte at; sets the I/O error.
    void NoteReadFault(int error, u64 at);

    // Reading untrusted files: the end of the innermost box being read. Reads that would
    // pass it fail like a short read. 0 means no limit but the end of the data.
    // Returns the previous limit so that callers can restore it.
    u64 SetReadLimit(u64 end) {
        u64 old = m_readLimit;
        m_readLimit = end;
        return old;
    }
    u64 GetReadLimit() const { return m_readLimit; }
    // Bytes that can still be read before the read limit, the end of the memory buffer or
    // the end of the file, whichever comes first. Callers cap counts and sizes with it.
    u64 GetRemainingReadBytes(Mp4DataStream* pStream = nullptr);

    // Position and byte I/O; no stream means m_dataStream (mp4file_io.cpp).
    u64 GetPosition(Mp4DataStream* pStream = nullptr);
    void SetPosition(u64 pos, Mp4DataStream* pStream = nullptr);
    u64 GetSize();
    // The count, or 0 (the buffer then holds zeros) when not all bytes could be read: past the
    // read limit or the memory buffer's end, or from the file (its read fault then kept).
    u32 ReadBytes(u8* pBytes, u32 numBytes, Mp4DataStream* pStream = nullptr);
    u32 PeekBytes(u8* pBytes, u32 numBytes, Mp4DataStream* pStream = nullptr);
    void WriteBytes(const u8* pBytes, u32 numBytes, Mp4DataStream* pStream = nullptr);

    void EnableMemoryBuffer(u8* pBytes = nullptr, u64 numBytes = 0);
    void DisableMemoryBuffer(u8** ppBytes = nullptr, u64* pNumBytes = nullptr);
    bool IsMemoryBufferActive() const { return m_memoryBuffer != nullptr; }

    // Field codecs, big-endian. A short read yields 0 for the missing value.
    u8 ReadUInt8();
    void WriteUInt8(u8 value);
    u16 ReadUInt16();
    void WriteUInt16(u16 value);
    u32 ReadUInt24();
    void WriteUInt24(u32 value);
    u32 ReadUInt32();
    void WriteUInt32(u32 value);
    u64 ReadUInt64();
    void WriteUInt64(u64 value);
    u64 ReadUInt(u8 size);
    void WriteUInt(u64 value, u8 size);

    // 8.8 and 16.16 fixed point. Values from 256.0 (65536.0) are written as the largest
    // value of the field, with a warning, so the field keeps its width.
    float ReadFixed16();
    void WriteFixed16(float value);
    float ReadFixed32();
    void WriteFixed32(float value);
    float ReadFloat();
    void WriteFloat(float value);

    // Strings are new buffers freed with MP4Free; a short read ends them.
    char* ReadString();
    void WriteString(const char* string);
    char* ReadCountedString(u8 charSize = 1, bool allowExpandedCount = false);
    void WriteCountedString(const char* string, u8 charSize = 1, bool allowExpandedCount = false);

    u64 ReadBits(u8 numBits);
    void FlushReadBits();
    void WriteBits(u64 bits, u8 numBits);
    void FlushWriteBits();
    void PadWriteBits(u8 pad = 0);

    u32 ReadMpegLength();
    void WriteMpegLength(u32 value, bool compact = false);

    // Atoms and properties by path (mp4file_path.cpp). Paths start at the root.
    Catom* FindAtom(const char* path);
    Catom* AddChildAtom(const char* parentPath, const char* type);
    Catom* AddChildAtom(Catom* pParentAtom, const char* type);
    Catom* InsertChildAtom(const char* parentPath, const char* type, u32 index);
    Catom* InsertChildAtom(Catom* pParentAtom, const char* type, u32 index);
    Catom* AddDescendantAtoms(const char* ancestorPath, const char* descendantPath);
    Catom* AddDescendantAtoms(Catom* pAncestorAtom, const char* descendantPath);

    bool FindProperty(const char* path, Catom_property** ppProperty, u32* pIndex = nullptr);
    bool FindIntegerProperty(const char* path, Catom_property** ppProperty, u32* pIndex = nullptr);
    bool FindFloatProperty(const char* path, Catom_property** ppProperty, u32* pIndex = nullptr);
    bool FindStringProperty(const char* path, Catom_property** ppProperty, u32* pIndex = nullptr);
    bool FindBytesProperty(const char* path, Catom_property** ppProperty, u32* pIndex = nullptr);
    // A path that names no property of the type reads 0, none or no bytes and sets nothing.
    u64 GetIntegerProperty(const char* path);
    void SetIntegerProperty(const char* path, u64 value);
    float GetFloatProperty(const char* path);
    void SetFloatProperty(const char* path, float value);
    const char* GetStringProperty(const char* path);
    void SetStringProperty(const char* path, const char* value);
    void GetBytesProperty(const char* path, u8** ppValue, u32* pValueSize);
    void SetBytesProperty(const char* path, const u8* pValue, u32 valueSize);

    // Movie settings.
    u64 GetDuration();
    void SetDuration(u64 value);
    u32 GetTimeScale();
    void SetTimeScale(u32 value);
    u8 GetODProfileLevel();
    void SetODProfileLevel(u8 value);
    u8 GetSceneProfileLevel();
    void SetSceneProfileLevel(u8 value);
    u8 GetVideoProfileLevel();
    void SetVideoProfileLevel(u8 value);
    u8 GetAudioProfileLevel();
    void SetAudioProfileLevel(u8 value);
    u8 GetGraphicsProfileLevel();
    void SetGraphicsProfileLevel(u8 value);
    u64 ConvertFromMovieDuration(u64 duration, u32 timeScale);
    u64 ConvertFromTrackTimestamp(MP4TrackId trackId, u64 timeStamp, u32 timeScale);
    u64 ConvertToTrackTimestamp(MP4TrackId trackId, u64 timeStamp, u32 timeScale);
    u64 ConvertFromTrackDuration(MP4TrackId trackId, u64 duration, u32 timeScale);
    u64 ConvertToTrackDuration(MP4TrackId trackId, u64 duration, u32 timeScale);

    // SDP texts.
    const char* GetSessionSdp();
    void SetSessionSdp(const char* sdpString);
    void AppendSessionSdp(const char* sdpFragment);
    const char* GetHintTrackSdp(MP4TrackId hintTrackId);
    void SetHintTrackSdp(MP4TrackId hintTrackId, const char* sdpString);
    void AppendHintTrackSdp(MP4TrackId hintTrackId, const char* sdpFragment);
    u8 AllocRtpPayloadNumber();

    // References and descriptors.
    bool ShallHaveIods();
    void AddTrackToIod(MP4TrackId trackId);
    void RemoveTrackFromIod(MP4TrackId trackId, bool mustExist = true);
    void AddTrackToOd(MP4TrackId trackId);
    void RemoveTrackFromOd(MP4TrackId trackId);
    void GetTrackReferenceProperties(const char* trefName, Catom_property** ppCountProperty,
                                     Catom_property** ppTrackIdProperty);
    void AddTrackReference(const char* trefName, MP4TrackId refTrackId);
    u32 FindTrackReference(const char* trefName, MP4TrackId refTrackId);
    void RemoveTrackReference(const char* trefName, MP4TrackId refTrackId);
    void AddDataReference(MP4TrackId trackId, const char* url);

    // Track creation (mp4file_track.cpp); each answers the new track id.
    MP4TrackId AddTrack(const char* type, u32 timeScale = 1000);
    MP4TrackId AllocTrackId();
    MP4TrackId AddSystemsTrack(const char* type);
    MP4TrackId AddODTrack();
    MP4TrackId AddSceneTrack();
    MP4TrackId AddAudioTrack(u32 timeScale, u64 sampleDuration, u8 audioType);
    MP4TrackId AddEncAudioTrack(u32 timeScale, u64 sampleDuration, u8 audioType, u32 schemeType,
                                u16 schemeVersion, u8 keyIndicatorLength, u8 ivLength,
                                bool selectiveEncryption, char* kmsUri);
    MP4TrackId AddEncAudioTrack(u32 timeScale, u64 sampleDuration, ismacryp_session_params* params,
                                u8 audioType);
    MP4TrackId AddAmrAudioTrack(u32 timeScale, u16 modeSet, u8 modeChangePeriod, u8 framesPerSample,
                                bool isAmrWB);
    MP4TrackId AddQcelpAudioTrack(u32 timeScale, u8 framesPerSample);
    MP4TrackId AddVideoTrackDefault(u32 timeScale, u64 sampleDuration, u16 width, u16 height,
                                    const char* videoType);
    MP4TrackId AddMP4VideoTrack(u32 timeScale, u64 sampleDuration, u16 width, u16 height,
                                u8 videoType);
    MP4TrackId AddEncVideoTrack(u32 timeScale, u64 sampleDuration, u16 width, u16 height,
                                u8 videoType, u32 schemeType, u16 schemeVersion,
                                u8 keyIndicatorLength, u8 ivLength, bool selectiveEncryption,
                                char* kmsUri);
    MP4TrackId AddEncVideoTrack(u32 timeScale, u64 sampleDuration, u16 width, u16 height,
                                ismacryp_session_params* params, u8 videoType);
    MP4TrackId AddH264VideoTrack(u32 timeScale, u64 sampleDuration, u16 width, u16 height,
                                 u8 AVCProfileIndication, u8 profile_compatibility,
                                 u8 AVCLevelIndication, u8 sampleLenFieldSizeMinusOne);
    MP4TrackId AddH263VideoTrack(u32 timeScale, u64 sampleDuration, u16 width, u16 height,
                                 u8 h263Level, u8 h263Profile, u32 avgBitrate, u32 maxBitrate);
    MP4TrackId AddHintTrack(MP4TrackId refTrackId);
    MP4TrackId AddCntlTrackDefault(u32 timeScale, u64 sampleDuration, const char* type);
    MP4TrackId AddHrefTrack(u32 timeScale, u64 sampleDuration);
    void DeleteTrack(MP4TrackId trackId);

    // Track look-ups and per-track values.
    MP4Track* GetTrack(MP4TrackId trackId);
    u16 FindTrackIndex(MP4TrackId trackId);
    u16 FindTrakAtomIndex(MP4TrackId trackId);
    u32 GetNumberOfTracks(const char* type = nullptr, u8 subType = 0);
    MP4TrackId FindTrackId(u16 trackIndex, const char* type = nullptr, u8 subType = 0);
    // "moov.trak[%u].subPath", valid until the next call.
    const char* MakeTrackName(MP4TrackId trackId, const char* subPath);
    const char* MakeTrackEditName(MP4TrackId trackId, MP4EditId editId, const char* name);

    u64 GetTrackIntegerProperty(MP4TrackId trackId, const char* name);
    void SetTrackIntegerProperty(MP4TrackId trackId, const char* name, u64 value);
    float GetTrackFloatProperty(MP4TrackId trackId, const char* name);
    void SetTrackFloatProperty(MP4TrackId trackId, const char* name, float value);
    const char* GetTrackStringProperty(MP4TrackId trackId, const char* name);
    void SetTrackStringProperty(MP4TrackId trackId, const char* name, const char* value);
    void GetTrackBytesProperty(MP4TrackId trackId, const char* name, u8** ppValue, u32* pValueSize);
    void SetTrackBytesProperty(MP4TrackId trackId, const char* name, const u8* pValue,
                               u32 valueSize);

    const char* GetTrackType(MP4TrackId trackId);
    const char* GetTrackMediaDataName(MP4TrackId trackId);
    u32 GetTrackTimeScale(MP4TrackId trackId);
    void SetTrackTimeScale(MP4TrackId trackId, u32 value);
    u64 GetTrackDuration(MP4TrackId trackId);
    u32 GetTrackNumberOfSamples(MP4TrackId trackId);
    u64 GetTrackFixedSampleDuration(MP4TrackId trackId);
    u8 GetTrackEsdsObjectTypeId(MP4TrackId trackId);
    u32 GetTrackBitRate(MP4TrackId trackId);
    u16 GetTrackVideoWidth(MP4TrackId trackId);
    u16 GetTrackVideoHeight(MP4TrackId trackId);
    u32 GetTrackAudioChannels(MP4TrackId trackId);
    u8 GetTrackAudioMpeg4Type(MP4TrackId trackId);
    double GetTrackVideoFrameRate(MP4TrackId trackId);
    bool IsIsmaCrypMediaTrack(MP4TrackId trackId);
    void GetTrackVideoMetadata(MP4TrackId trackId, u8** ppConfig, u32* pConfigSize);
    void GetTrackESConfiguration(MP4TrackId trackId, u8** ppConfig, u32* pConfigSize);
    void SetTrackESConfiguration(MP4TrackId trackId, const u8* pConfig, u32 configSize);
    bool AddH264SequenceParameterSet(MP4TrackId trackId, const u8* pSequence, u16 sequenceLen);
    bool AddH264PictureParameterSet(MP4TrackId trackId, const u8* pPict, u16 pictLen);
    // The chroma-format and bit-depth fields that a High-profile avcC carries after its
    // picture parameter sets.
    void SetH264HighProfileFields(MP4TrackId trackId, u8 chromaFormat, u8 bitDepthLumaMinus8,
                                  u8 bitDepthChromaMinus8);
    void GetTrackH264ProfileLevel(MP4TrackId trackId, u8* pProfile, u8* pLevel);
    void GetTrackH264LengthSize(MP4TrackId trackId, u32* pLength);
    bool GetTrackH264SeqPictHeaders(MP4TrackId trackId, u8*** pSeqHeaders, u32** pSeqHeaderSize,
                                    u8*** pPictHeader, u32** pPictHeaderSize);
    void SetAmrVendor(MP4TrackId trackId, u32 vendor);
    void SetAmrDecoderVersion(MP4TrackId trackId, u8 decoderVersion);
    void SetAmrModeSet(MP4TrackId trackId, u16 modeSet);
    u16 GetAmrModeSet(MP4TrackId trackId);
    void SetH263Vendor(MP4TrackId trackId, u32 vendor);
    void SetH263DecoderVersion(MP4TrackId trackId, u8 decoderVersion);
    void SetH263Bitrates(MP4TrackId trackId, u32 avgBitrate, u32 maxBitrate);
    void GetMatrix(MP4TrackId trackId, u8* pMatrix);
    void SetMatrix(MP4TrackId trackId, u8* pMatrix);

    // Samples and edits, forwarded to the track.
    u32 GetSampleSize(MP4TrackId trackId, MP4SampleId sampleId);
    u32 GetTrackMaxSampleSize(MP4TrackId trackId);
    MP4SampleId GetSampleIdFromTime(MP4TrackId trackId, u64 when, bool wantSyncSample = false);
    u64 GetSampleTime(MP4TrackId trackId, MP4SampleId sampleId);
    u64 GetSampleDuration(MP4TrackId trackId, MP4SampleId sampleId);
    u64 GetSampleFileOffset(MP4TrackId trackId, MP4SampleId sampleId);
    u64 GetSampleRenderingOffset(MP4TrackId trackId, MP4SampleId sampleId);
    bool GetSampleSync(MP4TrackId trackId, MP4SampleId sampleId);
    void ReadSample(MP4TrackId trackId, MP4SampleId sampleId, u8** ppBytes, u32* pNumBytes,
                    u64* pStartTime = nullptr, u64* pDuration = nullptr,
                    u64* pRenderingOffset = nullptr, bool* pIsSyncSample = nullptr);
    bool ReadSampleFromTime(MP4TrackId trackId, u64 when, u8** ppBytes, u32* pNumBytes,
                            u64* pStartTime, u64* pDuration, u64* pRenderingOffset,
                            bool* pIsSyncSample);
    void WriteSample(MP4TrackId trackId, const u8* pBytes, u32 numBytes, u64 duration = 0,
                     u64 renderingOffset = 0, bool isSyncSample = true, u32* pChunkOffset = nullptr,
                     u32* pChunkSize = nullptr);
    void SetSampleRenderingOffset(MP4TrackId trackId, MP4SampleId sampleId, u64 renderingOffset);
    MP4EditId AddTrackEdit(MP4TrackId trackId, MP4EditId editId);
    void DeleteTrackEdit(MP4TrackId trackId, MP4EditId editId);
    u32 GetTrackNumberOfEdits(MP4TrackId trackId);
    u64 GetTrackEditTotalDuration(MP4TrackId trackId, MP4EditId editId);
    u64 GetTrackEditStart(MP4TrackId trackId, MP4EditId editId);
    u64 GetTrackEditMediaStart(MP4TrackId trackId, MP4EditId editId);
    void SetTrackEditMediaStart(MP4TrackId trackId, MP4EditId editId, u64 startTime);
    u64 GetTrackEditDuration(MP4TrackId trackId, MP4EditId editId);
    void SetTrackEditDuration(MP4TrackId trackId, MP4EditId editId, u64 duration);
    bool GetTrackEditDwell(MP4TrackId trackId, MP4EditId editId);
    void SetTrackEditDwell(MP4TrackId trackId, MP4EditId editId, bool dwell);
    MP4SampleId GetSampleIdFromEditTime(MP4TrackId trackId, u64 when, u64* pStartTime,
                                        u64* pDuration);

    // Item-list metadata under "moov.udta.meta.ilst" (mp4file_meta.cpp). Setters and getters
    // answer true on success; texts and bytes handed out are new copies freed with MP4Free.
    // Changes reach the file when the tree is written (Modify, Optimize).
    bool SetMetadataName(const char* value);
    bool GetMetadataName(char** value);
    bool DeleteMetadataName();
    bool SetMetadataWriter(const char* value);
    bool GetMetadataWriter(char** value);
    bool DeleteMetadataWriter();
    bool SetMetadataAlbum(const char* value);
    bool GetMetadataAlbum(char** value);
    bool DeleteMetadataAlbum();
    bool SetMetadataArtist(const char* value);
    bool GetMetadataArtist(char** value);
    bool DeleteMetadataArtist();
    bool SetMetadataTool(const char* value);
    bool GetMetadataTool(char** value);
    bool DeleteMetadataTool();
    bool SetMetadataComment(const char* value);
    bool GetMetadataComment(char** value);
    bool DeleteMetadataComment();
    bool SetMetadataYear(const char* value);
    bool GetMetadataYear(char** value);
    bool DeleteMetadataYear();
    bool SetMetadataGrouping(const char* value);
    bool GetMetadataGrouping(char** value);
    bool DeleteMetadataGrouping();
    bool SetMetadataTrack(u16 track, u16 totalTracks);
    bool GetMetadataTrack(u16* track, u16* totalTracks);
    bool DeleteMetadataTrack();
    bool SetMetadataDisk(u16 disk, u16 totalDisks);
    bool GetMetadataDisk(u16* disk, u16* totalDisks);
    bool DeleteMetadataDisk();
    bool SetMetadataTempo(u16 tempo);
    bool GetMetadataTempo(u16* tempo);
    bool DeleteMetadataTempo();
    bool SetMetadataCompilation(u8 compilation);
    bool GetMetadataCompilation(u8* compilation);
    bool DeleteMetadataCompilation();
    bool SetMetadataCoverArt(const u8* coverArt, u32 size);
    bool GetMetadataCoverArt(u8** coverArt, u32* size);
    bool DeleteMetadataCoverArt();
    bool SetMetadataGenre(const char* value);
    bool GetMetadataGenre(char** value);
    bool DeleteMetadataGenre();
    bool SetMetadataFreeForm(const char* name, const u8* value, u32 size);
    bool GetMetadataFreeForm(const char* name, u8** value, u32* size);
    bool DeleteMetadataFreeForm(const char* name);
    // Items of lists keyed by name (handler "mdta": a "keys" box, items by index) are set,
    // read and deleted through the key of the tag (texts, cover art, free-form items by their
    // name); the handler of a file's list is never changed, and a list in another form, or
    // kept as read, is left alone (the setters answer false).
    // The index-th item: its code (the atom's own text, a new copy for free-form items,
    // whose name it is), and a copy of its value. In a keyed list the name is the code that
    // its key stands for, or else the key itself, held until the next call (not a copy).
    bool GetMetadataByIndex(u32 index, const char** name, u8** value, u32* size);
    // The same for the item list in a track's user data (GStreamer's muxers keep a stream's
    // tags there); false past its end or without the track.
    bool GetTrackMetadataByIndex(MP4TrackId trackId, u32 index, const char** name, u8** value,
                                 u32* size);
    // QuickTime's user-data text items ("\xA9nam", "\xA9" "ART", ... directly in the user data
    // of the movie, trackId 0, or of a track): each holds texts, each a 16-bit size, a 16-bit
    // language code and the text. The index-th text of them all, in file order: the item's
    // code (the atom's own text), a copy of the text bytes (UTF-8 with an ISO language code,
    // a Macintosh encoding with a language code below 0x400) and the language code. False
    // past the last text. A box of such a code that is not laid out that way holds no text.
    bool GetUserDataText(MP4TrackId trackId, u32 index, const char** code, u8** text, u32* size,
                         u16* language);
    bool CreateMetadataAtom(const char* code);
    bool DeleteMetadataAtom(const char* code);
    bool MetadataDelete();
    // The path of the meta box that holds the file's item list ("moov.udta.meta", or the
    // movie box's own where the user data has none), whether or not it exists yet.
    std::string MetadataPath();
    bool SetMetadataString(const char* code, const char* value);
    bool GetMetadataString(const char* code, char** value);
    // Readers show a QuickTime text item of the movie's user data as the same tag as the
    // item of that code ("\xA9too" also as "\xA9swr"): each such item that exists is set to the
    // value as well, as one text in its first text's language (removed when the value does not
    // fit), and so is a "\xA9des" that held the same text as the comment (ffmpeg's copy of
    // it), so that no reader shows the old value. The text setters and SetMetadataGenre call
    // it.
    void SetUserDataText(const char* code, const char* value);

    // File object state shared with the layout, atom and writer code.
    u8 m_writeEnded;
    u8 m_mp4vPending;
    u64 m_esdsPos;
    u8 m_fixMdatHeader;
    char* m_fileName;
    wchar_t* m_wideFileName;
    Mp4DataStream* m_dataStream;  // owned
    u64 m_orgFileSize;
    u64 m_fileSize;
    Catom* m_pRootAtom;  // owned
    MP4Integer32Array m_trakIds;
    MP4TrackArray m_pTracks;  // owned tracks
    MP4TrackId m_odTrackId;
    u32 m_verbosity;
    char m_mode;
    u32 m_createFlags;
    Catom_property_integer* m_pModificationTimeProperty;
    Catom_property_integer* m_pTimeScaleProperty;
    Catom_property_integer* m_pDurationProperty;

private:
    MP4TrackId AddAudioTrackDefault(u32 timeScale, const char* entryType, u64 sampleDuration);
    MP4TrackId AddTrackWithEntry(const char* type, u32 timeScale, const char* mediaHeader,
                                 const char* entryType);
    Catom* FindTrackAtom(MP4TrackId trackId, const char* name);
    // Keeps the first cause; Refuse answers false.
    void NoteSystemError(int error) {
        if (!m_systemError) m_systemError = error;
    }
    bool Refuse(const char* reason);
    // Ends a Modify or Optimize whose reads failed (GetReadFault) before anything was written;
    // answers false.
    bool StopOnReadFault();
    // A change in place cut off after its new movie box was whole, but before the old one
    // turned into padding, leaves two: the old one, which readers take, and the new one right
    // behind the media data written with it, the last box of the file (its boxes end at end)
    // or followed only by the start of a later change that never reached the disk (a
    // media-data box, or a box of size 0 and no type, to the end). That second one, or none
    // when the file is not in one of those states.
    Catom* LeftOverMovie(u64 end);
    // Puts a "free" atom of the same place and size in the atom's place among the root's
    // children (nothing is written); the atom is detached, not deleted.
    void ReplaceWithPadding(Catom* pAtom);
    // The end of a change in place (FinishWrite of a file opened by Modify): the new movie
    // box, while the new media data still runs to the end of the file and so takes it in;
    // a sync; the media data's size; a sync; the old movie box turned into "free" by its
    // type alone; a sync. Stops at the first failure, before the switch if it comes earlier.
    void FinishInPlace();

    u8* m_memoryBuffer;
    u64 m_memoryBufferSize;
    u64 m_memoryBufferPosition;
    u8 m_numReadBits;
    u8 m_bufReadBits;
    u8 m_numWriteBits;
    u8 m_bufWriteBits;
    bool m_ioError;
    u64 m_readLimit;
    char m_tempFileName[Mp4DataStream::kPathSize];
    char m_trakName[1024];
    char* m_editName;
    std::string m_metadataKeyName;
    // Kept from one write-back check to the next (a tree read makes one per box that keeps
    // bytes): the box as read, the places of its subtree, the bytes written.
    std::vector<u8> m_checkOriginal;
    struct AtomPlace {
        Catom* atom;
        u64 start;
        u64 end;
        u64 size;
    };
    std::vector<AtomPlace> m_checkPlaces;
    bool m_checking = false;
    int m_systemError = 0;
    const char* m_refusal = nullptr;
    bool m_restored = false;
    bool m_committed = false;
    // Where the movie box that Modify found starts: FinishInPlace turns it into "free".
    u64 m_oldMovieStart = 0;
    bool m_hasOldMovie = false;
    // Boxes the last tree read found running past their containers, by the top-level box
    // they are in; the first of each kind is named.
    struct ReadCuts {
        bool movie = false;   // the movie box itself runs past the end of the file
        std::string inMovie;  // a box inside the movie box runs past its container
        bool media = false;   // a media-data box runs past the end of the file
        std::string other;    // another box, at the top level or inside one
        bool otherTopLevel = false;
        bool header = false;  // a box size smaller than its header
        u64 headerAt = 0;
        bool tail = false;  // fewer than 8 bytes after the last top-level box
        u64 tailAt = 0;
        bool topBoxes = false;  // a top-level box was read, or skipped
        u64 lastTopStart = 0;   // where the last one starts
    };
    ReadCuts m_readCuts;
    std::string m_readFault;
    bool m_readFailed = false;
    std::string m_readCause;
    u8* m_scratch = nullptr;
    u64 m_scratchSize = 0;
};

// The genre list: 1-based numbers of the names, 0 for none; a new text (empty when the
// number names none) freed with MP4Free.
u16 StringToGenre(const char* genre);
void GenreToString(char** genre, u16 number);
bool GetMetadataByIndex_wrap(Cfile_mp4* file, u32 index, const char** name, u8** value, u32* size);

// One-line summaries of a file's tracks (mp4file_info.cpp): of one track, or, with track
// id 0, a table of all. New texts freed with MP4Free; none without a file or track.
char* MP4Info(Cfile_mp4* file, MP4TrackId trackId);
char* MP4FileInfo(const char* fileName, const wchar_t* wideFileName, MP4TrackId trackId);

// The sample size of a track's sample; 0 without a file.
u32 MP4GetSampleSize(Cfile_mp4* file, MP4TrackId trackId, MP4SampleId sampleId);

#endif  // BOXLET_MP4FILE_H
