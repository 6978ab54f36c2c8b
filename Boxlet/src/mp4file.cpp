// The file object's life cycle: creating a file in its write layout, reading a file's tree
// and tracks, finishing the media data and movie box, the media-data header rewrite, closing.
#include "mp4file.h"

#include <cstring>
#include <cwchar>

#include "atoms.h"
#include "mp4track.h"

namespace {

// Runs a file from opening to closing, with m_mode deciding whether closing has anything to
// finish. A new file gets its leading boxes at once, takes media data as it comes, and has its
// remaining boxes written by EndWrite. Reading parses the whole tree first, then builds tracks and
// cached property pointers that refer into it. A journaled change in place ends differently: its
// steps reach the disk in a fixed order, and CloseStream undoes them unless the last one was
// committed. I/O failures gather in m_ioError, which decides the result of closing.
constexpr const char* kMp4SourceUnit = "Boxlet/src/mp4file";

// The first value that no longer fits in 32 bits.
constexpr u64 k4GiB = 0x100000000ULL;

// Checks the type before the cast, so callers may pass on whatever a lookup gave them; null and
// non-integer properties give null.
Catom_property_integer* AsInteger(Catom_property* pProperty) {
    if (!pProperty) return nullptr;
    switch (pProperty->GetType()) {
        case I8:
        case I16:
        case I24:
        case I32:
        case I64:
            return static_cast<Catom_property_integer*>(pProperty);
        default:
            return nullptr;
    }
}

}  // namespace

Cfile_mp4::Cfile_mp4(u32 verbosity)
    : m_writeEnded(0),
      m_mp4vPending(0),
      m_esdsPos(0),
      m_fixMdatHeader(0),
      m_fileName(nullptr),
      m_wideFileName(nullptr),
      m_dataStream(nullptr),
      m_orgFileSize(0),
      m_fileSize(0),
      m_pRootAtom(nullptr),
      m_odTrackId(0),
      m_verbosity(verbosity),
      m_mode(0),
      m_createFlags(0),
      m_pModificationTimeProperty(nullptr),
      m_pTimeScaleProperty(nullptr),
      m_pDurationProperty(nullptr),
      m_memoryBuffer(nullptr),
      m_memoryBufferSize(0),
      m_memoryBufferPosition(0),
      m_numReadBits(0),
      m_bufReadBits(0),
      m_numWriteBits(0),
      m_bufWriteBits(0),
      m_ioError(false),
      m_readLimit(0),
      m_tempFileName{},
      m_trakName{},
      m_editName(nullptr) {}

// Does not finish the file, as that is the work of EndWrite. After Close the stream is already
// null and the first block is skipped; otherwise CloseStream undoes a change in place that was not
// committed.
Cfile_mp4::~Cfile_mp4() {
    if (m_dataStream) {
        RewriteMdatHeader();
        CloseStream();
    }
    // Tracks point into the tree: they go first.
    for (u32 i = 0; i < m_pTracks.Size(); i++) delete m_pTracks[i];
    delete m_pRootAtom;
    MP4Free(m_memoryBuffer);
    MP4Free(m_scratch);
    MP4Free(m_editName);
    MP4Free(m_fileName);
    MP4Free(m_wideFileName);
}

// Bit 1 of the create flags widens "mdat" and "stbl", bit 2 the three headers that hold times.
// Flags of 3 widen both groups, and other types stay narrow.
bool Cfile_mp4::Use64Bits(const char* atomType) const {
    if (!atomType) return false;
    if (!std::strcmp(atomType, "mdat") || !std::strcmp(atomType, "stbl"))
        return (m_createFlags & 1) != 0;
    if (!std::strcmp(atomType, "mvhd") || !std::strcmp(atomType, "tkhd") ||
        !std::strcmp(atomType, "mdhd"))
        return (m_createFlags & 2) != 0;
    return false;
}

// Refuses only a file opened for reading; a mode not yet set passes.
bool Cfile_mp4::ProtectWriteOperation(const char* where) {
    if (m_mode != 'r') return true;
    if (m_verbosity & MP4_DETAILS_ERROR) std::printf("%s: file is open for reading\n", where);
    return false;
}

bool Cfile_mp4::Create(const char* fileName, const wchar_t* wideFileName, bool onMemory,
                       u32 createFlags, unsigned long reserveSize, char* majorBrand,
                       u32 minorVersion, char** compatibleBrands, u32 compatibleBrandsCount) {
    m_mp4vPending = 0;
    if (fileName) {
        m_fileName = MP4Stralloc(fileName);
        if (!m_fileName) return false;
    } else if (wideFileName) {
        m_wideFileName = MP4WStralloc(wideFileName);
    }
    // Set before Open, which chooses the recorded file sizes by it.
    m_mode = 'w';
    m_createFlags = createFlags;
    if (m_fileName) {
        if (!Open("wb+", nullptr, onMemory)) return false;
    } else {
        // A wide name only: a stream that holds no file.
        MP4_ASSERT_TEXT(m_dataStream == nullptr, "(m_dataStream == __null)");
        m_dataStream = new Mp4DataStream();
    }

    m_pRootAtom = Catom::create(nullptr);
    m_pRootAtom->SetFile(this);
    m_pRootAtom->Generate();
    MakeFtypAtom(majorBrand, minorVersion, compatibleBrands, compatibleBrandsCount, 0);
    // Top-level boxes go in by index: "ftyp" first, then "mdat" at 1. A reserve puts "immo" at 1
    // and moves "mdat" to 2.
    u32 mdatIndex = 1;
    if (reserveSize > 0) {
        Catom* pImmo = InsertChildAtom(m_pRootAtom, "immo", 1);
        static_cast<Catom_immo*>(pImmo)->SetReserveSize(
            reserveSize > UINT32_MAX ? UINT32_MAX : static_cast<u32>(reserveSize));
        mdatIndex = 2;
    }
    // The lookups need the generated tree, so they come after it.
    CacheProperties();
    InsertChildAtom(m_pRootAtom, "mdat", mdatIndex);
    BeginWrite();
    // From here on, what is written counts as media data, until EndWrite calls EndMDATAppend.
    m_dataStream->BeginMDATAppend();
    return true;
}

bool Cfile_mp4::Read(const char* fileName, const wchar_t* wideFileName) {
    if (fileName) {
        m_fileName = MP4Stralloc(fileName);
    } else if (wideFileName) {
        m_wideFileName = MP4WStralloc(wideFileName);
    }
    // A wide name is stored, but reading needs the narrow one, so a wide name alone fails here.
    if (!m_fileName) return false;
    m_mode = 'r';
    if (!Open("rb", nullptr, false)) return false;
    ReadFromFile();
    CacheProperties();
    return !m_readFailed;
}

// The stream is stored only once it has opened. On failure m_dataStream stays null, and the error
// code is copied before the stream that holds it is deleted.
bool Cfile_mp4::Open(const char* mode, const wchar_t*, bool onMemory) {
    MP4_ASSERT_TEXT(m_dataStream == nullptr, "(m_dataStream == __null)");
    Mp4DataStream* pStream = new Mp4DataStream();
    if (!m_fileName || !pStream->_fopen(m_fileName, mode, !onMemory)) {
        NoteSystemError(pStream->GetError());
        delete pStream;
        return false;
    }
    m_dataStream = pStream;
    // The original size lets FinishWrite tell whether the new content is shorter than the old. A
    // file opened for writing starts with 0.
    if (m_mode == 'r') {
        m_fileSize = pStream->_getfilelength();
        m_orgFileSize = m_fileSize;
    } else {
        m_fileSize = 0;
        m_orgFileSize = 0;
    }
    return true;
}

void Cfile_mp4::ReadFromFile() {
    MP4_ASSERT_TEXT(m_pRootAtom == nullptr, "(m_pRootAtom == __null)");
    MP4_ASSERT(m_dataStream);
    u64 size = m_dataStream->_getfilelength();
    SetPosition(0);
    m_readCuts = ReadCuts();
    m_pRootAtom = Catom::create(nullptr);
    m_pRootAtom->SetFile(this);
    // The root has no header to read its bounds from, so it is given the whole file as its range
    // before its children are parsed.
    m_pRootAtom->SetStart(0);
    m_pRootAtom->SetSize(size);
    m_pRootAtom->SetEnd(size);
    m_pRootAtom->Read();
    GenerateTracks();
}

// Asks for "moov.trak[0]", "moov.trak[1]" and so on until one is missing. The path buffer is large
// enough for the highest index, which needs 22 bytes with the terminator.
void Cfile_mp4::GenerateTracks() {
    for (u32 index = 0;; index++) {
        char path[32];
        std::snprintf(path, sizeof(path), "moov.trak[%u]", index);
        Catom* pTrak = FindAtom(path);
        if (!pTrak) break;
        Catom_property* pId = nullptr;
        Catom_property* pType = nullptr;
        if (!pTrak->FindProperty("trak.tkhd.trackId", &pId) || !AsInteger(pId) ||
            !pTrak->FindProperty("trak.mdia.hdlr.handlerType", &pType) ||
            pType->GetType() != String) {
            // The 0 keeps m_trakIds in step with the "trak" boxes, although no track object is
            // made. If the second of three boxes lacks its id, m_trakIds holds three entries with
            // 0 in the middle, and m_pTracks holds two.
            m_trakIds.Add(0);
            continue;
        }
        MP4TrackId id = static_cast<MP4TrackId>(AsInteger(pId)->GetValue());
        MP4Track* pTrack = new MP4Track(this, pTrak);
        m_trakIds.Add(id);
        m_pTracks.Add(pTrack);
        const char* type = pTrack->GetType();
        if (type && !std::strcmp(type, "odsm")) {
            // The first "odsm" track is kept; later ones are only reported.
            if (m_odTrackId == 0)
                m_odTrackId = id;
            else if (m_verbosity & MP4_DETAILS_READ)
                std::printf("Warning: multiple OD tracks present\n");
        }
    }
}

void Cfile_mp4::BeginWrite() {
    m_pRootAtom->BeginWrite(false);
}

void Cfile_mp4::FinishWrite() {
    MakeFtypAtom(nullptr, 0, nullptr, 0, 1);
    // The media data ends here; every chunk offset lies below it.
    bool use64 = GetSize() >= k4GiB;
    // The tracks finish before the tree is written, because they point into it. Media data ending
    // at 5 GiB makes use64 true, while a movie box that crosses the 4 GiB mark later does not.
    for (u32 i = 0; i < m_pTracks.Size(); i++) {
        MP4_ASSERT_TEXT(m_pTracks[i], "(m_pTracks[i])");
        m_pTracks[i]->FinishWrite(use64);
    }
    if (m_dataStream->IsJournaling()) return FinishInPlace();
    // The movie box is thousands of small fields: they go out in large writes.
    m_dataStream->SetDeferredFlush(true);
    m_pRootAtom->FinishWrite(false);
    u64 size = GetSize();
    // Covers the rest of a longer original with a "free" box. A gap of 100 bytes gives a size of
    // 92, leaving 8 for the header.
    if (size < m_orgFileSize) {
        Catom* pFreeAtom = Catom::create("free");
        MP4_ASSERT(pFreeAtom);
        pFreeAtom->SetFile(this);
        u64 gap = m_orgFileSize - size;
        pFreeAtom->SetSize(gap >= 8 ? gap - 8 : 0);
        pFreeAtom->Write();
        delete pFreeAtom;
    }
    // Ending the deferral reports whether the held-back writes succeeded.
    if (!m_dataStream->SetDeferredFlush(false)) m_ioError = true;
    // The 64-bit header was asked for at the start but proved unnecessary, so RewriteMdatHeader
    // may shorten it before the stream closes.
    if (!use64 && (m_createFlags & 1)) m_fixMdatHeader = 1;
}

// Writes the new boxes behind the media data, then completes the "mdat" header, then retires the
// old movie box. A sync after each step keeps a later write from reaching the disk before one it
// depends on, and a failed sync returns with m_committed unset.
void Cfile_mp4::FinishInPlace() {
    Catom_root* pRoot = static_cast<Catom_root*>(m_pRootAtom);
    Catom* pMdat = pRoot->GetChildAtom(pRoot->GetLastMdatIndex());
    u64 mediaEnd = GetPosition();
    // The movie box is thousands of small fields: they go out in large writes.
    m_dataStream->SetDeferredFlush(true);
    for (u32 i = pRoot->GetLastMdatIndex() + 1; i < pRoot->GetNumberOfChildAtoms(); i++)
        pRoot->GetChildAtom(i)->Write();
    u64 end = GetPosition();
    if (!m_dataStream->SetDeferredFlush(false)) m_ioError = true;
    // Once an error is recorded, no further sync is tried and the answer stays false.
    auto synced = [this]() {
        if (!m_ioError && !m_dataStream->Sync()) m_ioError = true;
        return !m_ioError;
    };
    if (!synced()) return;
    // The "mdat" is finished with the position at the end of the media, not behind the boxes just
    // written.
    SetPosition(mediaEnd);
    pMdat->FinishWrite(false);
    SetPosition(end);
    if (!synced()) return;
    if (m_hasOldMovie) {
        // A box starts with a 4-byte size and a 4-byte type, so only the type changes. An old box
        // at 1000 gets "free" at 1004 to 1007, and its size still leads to the box after it.
        SetPosition(m_oldMovieStart + 4);
        WriteBytes(reinterpret_cast<const u8*>("free"), 4);
        SetPosition(end);
        if (!synced()) return;
    }
    // Reached only when every step is on disk. CloseStream restores the old content without it.
    m_committed = true;
}

void Cfile_mp4::EndWrite() {
    // Lets Close follow an explicit EndWrite without writing the boxes twice.
    if (m_writeEnded) return;
    if (m_mode == 'w' && m_dataStream && m_pRootAtom) {
        // Media data must be closed off first, and the modification time set before FinishWrite
        // puts the movie box into the file.
        m_dataStream->EndMDATAppend();
        if (m_pModificationTimeProperty)
            m_pModificationTimeProperty->SetValue(MP4GetAbsTimestamp());
        FinishWrite();
    }
    m_writeEnded = 1;
}

void Cfile_mp4::RewriteMdatHeader() {
    if (!m_fixMdatHeader || !m_dataStream || !m_pRootAtom) return;
    // Cleared first, so that the rewrite is tried once even though both Close and the destructor
    // call this.
    m_fixMdatHeader = 0;
    // The last "mdat" began with 00 00 00 01 "mdat" and a 64-bit size below 4 GiB; it becomes
    // an 8-byte "free" and an 8-byte header, so no sample moves.
    Catom* pMdat = nullptr;
    for (u32 i = m_pRootAtom->GetNumberOfChildAtoms(); i > 0; i--) {
        Catom* pChild = m_pRootAtom->GetChildAtom(i - 1);
        if (ATOMID(pChild->GetType()) == ATOMID("mdat")) {
            pMdat = pChild;
            break;
        }
    }
    if (!pMdat) return;
    u64 end = GetPosition();
    u64 start = pMdat->GetStart();
    u8 header[16];
    SetPosition(start);
    // Goes ahead only if the header is exactly in the expected form; bytes 8 to 11 being zero
    // shows that the size fits in 32 bits. Otherwise the file is left as it was and the position
    // restored.
    if (ReadBytes(header, sizeof(header)) != sizeof(header) ||
        std::memcmp(header, "\0\0\0\1mdat\0\0\0\0", 12) != 0) {
        SetPosition(end);
        return;
    }
    u32 size =
        (u32(header[12]) << 24) | (u32(header[13]) << 16) | (u32(header[14]) << 8) | header[15];
    // A size below 16 could not even cover the header itself.
    if (size < 16) {
        SetPosition(end);
        return;
    }
    // A size of 1000 becomes an 8-byte "free" and an "mdat" of 992. The two still add up to 1000,
    // and the data still begins 16 bytes after the old start.
    u32 newSize = size - 8;
    const u8 rewritten[16] = {0,
                              0,
                              0,
                              8,
                              'f',
                              'r',
                              'e',
                              'e',
                              static_cast<u8>(newSize >> 24),
                              static_cast<u8>(newSize >> 16),
                              static_cast<u8>(newSize >> 8),
                              static_cast<u8>(newSize),
                              'm',
                              'd',
                              'a',
                              't'};
    SetPosition(start);
    WriteBytes(rewritten, sizeof(rewritten));
    // The tree must follow the file, where the "mdat" now begins 8 bytes later.
    pMdat->SetStart(start + 8);
    SetPosition(end);
}

void Cfile_mp4::AppendBytes(const u8* data, u32 length) {
    if (!m_dataStream || !data || length == 0) return;
    // With a file behind the stream, the data goes to its end wherever the position was; without
    // one, it goes to the current position.
    if (m_dataStream->HasFile()) SetPosition(m_dataStream->_getfilelength());
    WriteBytes(data, length);
}

void Cfile_mp4::TruncateTo(u64 length) {
    if (m_dataStream && m_dataStream->HasFile() && !m_dataStream->_truncate(length))
        m_ioError = true;
}

bool Cfile_mp4::CloseStream() {
    // With the stream already gone, the answer is the one recorded so far.
    if (!m_dataStream) return !m_ioError;
    if (m_dataStream->IsJournaling() && !m_committed) {
        // A change in place that did not reach the disk whole, or was never finished, is
        // undone: the file keeps what it held (readers found its movie box all along).
        m_restored = !m_dataStream->HasWritten() || m_dataStream->Restore();
        // A file left half changed is a failed close, however the change ended.
        if (!m_restored) m_ioError = true;
    }
    bool ok = m_dataStream->_fclose();
    // The code is saved here because the stream that holds it is about to be deleted.
    NoteSystemError(m_dataStream->GetError());
    delete m_dataStream;
    m_dataStream = nullptr;
    if (!ok) m_ioError = true;
    return !m_ioError;
}

// The saved code comes first, as it outlives the stream.
int Cfile_mp4::GetSystemError() const {
    if (m_systemError) return m_systemError;
    return m_dataStream ? m_dataStream->GetError() : 0;
}

// EndWrite comes first because it sets the flag that RewriteMdatHeader acts on, and the rewrite
// still needs the open stream.
void Cfile_mp4::Close() {
    EndWrite();
    if (m_dataStream) {
        RewriteMdatHeader();
        CloseStream();
    }
}

void Cfile_mp4::Close(bool deleteSelf) {
    Close();
    // After this the caller must not touch the object, which has to come from new.
    if (deleteSelf) delete this;
}

// The pointers refer into the tree and are not owned, so they hold only while those atoms exist. A
// missing or non-integer property leaves null, which the users test for.
void Cfile_mp4::CacheProperties() {
    Catom_property* pProperty = nullptr;
    m_pModificationTimeProperty =
        FindProperty("moov.mvhd.modificationTime", &pProperty) ? AsInteger(pProperty) : nullptr;
    m_pTimeScaleProperty =
        FindProperty("moov.mvhd.timeScale", &pProperty) ? AsInteger(pProperty) : nullptr;
    m_pDurationProperty =
        FindProperty("moov.mvhd.duration", &pProperty) ? AsInteger(pProperty) : nullptr;
}

// The duration only grows. With 5000 stored, 3000 changes nothing and returns 5000, while 7000 is
// stored and returned. Without the property the result is 0.
u64 Cfile_mp4::UpdateDuration(u64 duration) {
    if (!m_pDurationProperty) return 0;
    u64 current = m_pDurationProperty->GetValue();
    if (duration > current) {
        m_pDurationProperty->SetValue(duration);
        return duration;
    }
    return current;
}

void Cfile_mp4::AppendBlockOnMemory(const u8* data, int length) {
    // Negative lengths are turned away before the cast, which would make them huge.
    if (!m_dataStream || !data || length <= 0) return;
    WriteBytes(data, static_cast<u32>(length));
}

// Without a stream the length is set to 0, so the caller never sees a stale value beside the null
// pointer.
u8* Cfile_mp4::GetHeadOnMemory(u32* pLength) {
    if (!m_dataStream) {
        if (pLength) *pLength = 0;
        return nullptr;
    }
    return m_dataStream->_GetHeadData(pLength);
}

u8* Cfile_mp4::GetTailMoovOnMemory(u32* pLength) {
    if (!m_dataStream) {
        if (pLength) *pLength = 0;
        return nullptr;
    }
    return m_dataStream->_GetMoovData(pLength);
}

u64 Cfile_mp4::GetLengthOnMemory() {
    return m_dataStream ? m_dataStream->_GetDequeRemainLength() : 0;
}

u64 Cfile_mp4::GetCurPosOnMemory() {
    return m_dataStream ? m_dataStream->_getposition() : 0;
}
