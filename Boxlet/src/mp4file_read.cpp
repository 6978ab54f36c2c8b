// The file object's read side beyond the tree read: modifying a file so that samples can be
// appended, rewriting it in the optimal order (ftyp, moov, udta, the other boxes but padding,
// media data interleaved by time), the chunk copy that rewrite uses, and the tree dump.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "atoms.h"
#include "mp4file.h"
#include "mp4track.h"

namespace {

bool IsType(Catom* pAtom, const char* type) {
    return ATOMID(pAtom->GetType()) == ATOMID(type);
}

// The first child of that type.
Catom* FirstChild(Catom* pParent, const char* type) {
    for (u32 i = 0; i < pParent->GetNumberOfChildAtoms(); i++) {
        if (IsType(pParent->GetChildAtom(i), type)) return pParent->GetChildAtom(i);
    }
    return nullptr;
}

u32 CountChildren(Catom* pParent, const char* type) {
    u32 count = 0;
    for (u32 i = 0; i < pParent->GetNumberOfChildAtoms(); i++)
        count += IsType(pParent->GetChildAtom(i), type) ? 1 : 0;
    return count;
}

// A box that Optimize does not change is written as it was read, even where the tree would
// write it otherwise (a count it repairs, a field cut short, a form it writes differently).
void KeepBytes(Catom* pAtom) {
    if (!pAtom->WritesBackAsRead()) pAtom->KeepVerbatim();
}

struct TypeList {
    const char* const* types;
    size_t count;
};

template <size_t N>
constexpr TypeList Types(const char* const (&types)[N]) {
    return {types, N};
}

bool IsOneOf(Catom* pAtom, const TypeList& list) {
    for (size_t i = 0; i < list.count; i++) {
        if (IsType(pAtom, list.types[i])) return true;
    }
    return false;
}

// In the movie box Optimize changes the chunk offsets and the movie header's modification
// time, and nothing else; a modified file (new samples, tags) its headers, tables and user
// data. Every other box that the tree would write otherwise is written as read. False when a
// box that is changed would not be written back as read.
struct ChangedBoxes {
    TypeList holders;
    TypeList changed;
};

constexpr const char* kOptimizeHolders[] = {"moov", "trak", "mdia", "minf", "stbl"};
constexpr const char* kOptimizeChanged[] = {"mvhd", "stco", "co64"};
constexpr ChangedBoxes kOptimizeChanges = {Types(kOptimizeHolders), Types(kOptimizeChanged)};
// User data reads as boxes that write back as read, or is kept whole (and its tags refused).
constexpr const char* kModifyHolders[] = {"moov", "trak", "mdia", "minf", "stbl", "edts"};
constexpr const char* kModifyChanged[] = {"mvhd", "tkhd", "mdhd", "elst", "stts", "ctts",
                                          "stss", "stsz", "stsc", "stco", "co64"};
constexpr ChangedBoxes kModifyChanges = {Types(kModifyHolders), Types(kModifyChanged)};

bool KeepAsRead(Catom* pAtom, const ChangedBoxes& changes) {
    if (pAtom->WritesBackAsRead()) return true;
    if (IsOneOf(pAtom, changes.changed)) return false;
    if (!IsOneOf(pAtom, changes.holders)) {
        KeepBytes(pAtom);
        return true;
    }
    for (u32 i = 0; i < pAtom->GetNumberOfChildAtoms(); i++) {
        if (!KeepAsRead(pAtom->GetChildAtom(i), changes)) return false;
    }
    return true;
}

// Restores the stream and mode that a chunk copy switches between.
class StreamSwitch {
public:
    StreamSwitch(Mp4DataStream** ppStream, char* pMode) : m_ppStream(ppStream), m_pMode(pMode) {}
    void Use(Mp4DataStream* pStream, char mode) {
        *m_ppStream = pStream;
        *m_pMode = mode;
    }

private:
    Mp4DataStream** m_ppStream;
    char* m_pMode;
};

// The order in which the optimal rewrite places chunks: next, the chunk of the track whose
// next chunk starts first in the movie's time scale; on equal times the earlier track keeps
// its place, but a hint track goes first. Chunk times come from the tables, read on the
// file object's stream as it stands.
class ChunkOrder {
public:
    ChunkOrder(MP4TrackArray* pTracks, u32 movieTimeScale)
        : m_tracks(*pTracks),
          m_timeScale(movieTimeScale),
          m_next(pTracks->Size(), 1),
          m_count(pTracks->Size()),
          m_time(pTracks->Size()),
          m_known(pTracks->Size(), false) {
        for (u32 i = 0; i < m_tracks.Size(); i++) m_count[i] = m_tracks[i]->GetNumberOfChunks();
    }
    // The track index and chunk id of the next chunk; false when none is left.
    bool Next(u32* pTrack, MP4ChunkId* pChunk) {
        u32 numTracks = m_tracks.Size();
        u32 chosen = numTracks;
        u64 chosenTime = 0;
        for (u32 i = 0; i < numTracks; i++) {
            if (m_next[i] > m_count[i]) continue;
            MP4Track* pTrack = m_tracks[i];
            if (!m_known[i]) {
                m_time[i] = MP4ConvertTime(pTrack->GetChunkTime(m_next[i]), pTrack->GetTimeScale(),
                                           m_timeScale);
                m_known[i] = true;
            }
            const char* type = pTrack->GetType();
            bool hint = type && !std::strcmp(type, "hint");
            if (chosen == numTracks || m_time[i] < chosenTime ||
                (m_time[i] == chosenTime && hint)) {
                chosen = i;
                chosenTime = m_time[i];
            }
        }
        if (chosen == numTracks) return false;
        *pTrack = chosen;
        *pChunk = m_next[chosen]++;
        m_known[chosen] = false;
        return true;
    }

private:
    MP4TrackArray& m_tracks;
    u32 m_timeScale;
    std::vector<MP4ChunkId> m_next;
    std::vector<MP4ChunkId> m_count;
    std::vector<u64> m_time;
    std::vector<bool> m_known;
};
// A box type for a message, always four characters: letters, digits and signs as they are,
// the copyright sign of QuickTime's codes in UTF-8, any other byte (a NUL too) as '?'.
std::string TypeText(const char* type) {
    std::string text;
    for (int i = 0; i < 4; i++) {
        u8 c = static_cast<u8>(type[i]);
        if (c == 0xA9)
            text += "\xC2\xA9";
        else
            text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    return text;
}

}  // namespace

void Cfile_mp4::NoteCutBox(Catom* pParentAtom, const char* type) {
    // The top-level box that holds it (or the box itself at the top level).
    Catom* pTop = pParentAtom;
    while (pTop && !pTop->IsRootAtom() && pTop->GetParentAtom() &&
           !pTop->GetParentAtom()->IsRootAtom())
        pTop = pTop->GetParentAtom();
    bool topLevel = !pParentAtom || pParentAtom->IsRootAtom();
    const char* topType = topLevel ? type : pTop->GetType();
    ReadCuts& cuts = m_readCuts;
    if (ATOMID(topType) == ATOMID("moov")) {
        if (topLevel)
            cuts.movie = true;
        else if (cuts.inMovie.empty())
            cuts.inMovie = TypeText(type);
    } else if (topLevel && ATOMID(type) == ATOMID("mdat")) {
        cuts.media = true;
    } else if (topLevel && (ATOMID(type) == ATOMID("free") || ATOMID(type) == ATOMID("skip") ||
                            ATOMID(type) == ATOMID("wide"))) {
        // Padding is not carried by a rewrite (the player-format "free" box after a recording
        // claims more than the file holds by design).
    } else if (cuts.other.empty()) {
        cuts.other = TypeText(type);
        cuts.otherTopLevel = topLevel;
    }
}

void Cfile_mp4::NoteCutHeader(u64 position) {
    if (m_readCuts.header) return;
    m_readCuts.header = true;
    m_readCuts.headerAt = position;
}

void Cfile_mp4::NoteShortTail(u64 position) {
    m_readCuts.tail = true;
    m_readCuts.tailAt = position;
}

u64 Cfile_mp4::GetEndOfBoxes() const {
    if (m_readCuts.tail) return m_readCuts.tailAt;
    return m_pRootAtom ? m_pRootAtom->GetEnd() : 0;
}

const char* Cfile_mp4::CheckRead(u32 needs) {
    // What a failed read gave is not the file's.
    if (m_readFailed) return m_readCause.c_str();
    const ReadCuts& cuts = m_readCuts;
    Catom* pMoov = m_pRootAtom ? FirstChild(m_pRootAtom, "moov") : nullptr;
    bool movieWhole = !cuts.movie && cuts.inMovie.empty();
    if ((needs & kMP4NeedMovie) && !pMoov) return "no movie box";
    if ((needs & (kMP4NeedMovie | kMP4NeedEveryBox)) && !movieWhole) {
        if (cuts.movie) return "movie box cut short";
        m_readFault = "box \"" + cuts.inMovie + "\" in the movie box runs past its container";
        return m_readFault.c_str();
    }
    if ((needs & kMP4NeedNoFragments) && m_pRootAtom && FirstChild(m_pRootAtom, "moof"))
        return "movie fragments are not read";
    if (needs & kMP4NeedMedia) {
        if (cuts.media) return "media data cut short";
        // A file cut inside its media data may end in a header too short to be read as a box:
        // the chunks past its end tell.
        u64 length = m_dataStream ? m_dataStream->_getfilelength() : m_fileSize;
        for (u32 i = 0; i < m_pTracks.Size(); i++) {
            MP4Track* pTrack = m_pTracks[i];
            if (!pTrack->IsBound() || pTrack->HasExternalData()) continue;
            for (MP4ChunkId id = 1; id <= pTrack->GetNumberOfChunks(); id++) {
                u64 offset = pTrack->GetChunkOffset(id);
                u64 size = pTrack->GetChunkSize(id);
                if (offset > length || size > length - offset) return "media data cut short";
            }
        }
    }
    if ((needs & kMP4NeedEveryBox) && !cuts.other.empty()) {
        m_readFault = "box \"" + cuts.other + "\" " +
                      (cuts.otherTopLevel ? "cut short" : "runs past its container");
        return m_readFault.c_str();
    }
    // What follows such a header is carried as bytes that were never read. (A short tail at
    // the end of the file is no box and is left out.)
    if ((needs & kMP4NeedEveryBox) && cuts.header) {
        m_readFault = "box size too small at byte " + std::to_string(cuts.headerAt);
        return m_readFault.c_str();
    }
    return nullptr;
}

bool Cfile_mp4::CloseOpenEnd(u64 start, u64 end) {
    u64 extent = end - start;
    SetPosition(start);
    u64 size = ReadUInt32();
    bool wide = size == 1;
    if (wide) size = ReadUInt64();
    if (m_readFailed) return false;
    if (size != 0 && size <= extent) return true;
    if (!wide && extent > 0xFFFFFFFFull) return false;
    SetPosition(wide ? start + 8 : start);
    if (wide)
        WriteUInt64(extent);
    else
        WriteUInt32(static_cast<u32>(extent));
    return true;
}

Catom* Cfile_mp4::LeftOverMovie(u64 end) {
    Catom* pRoot = m_pRootAtom;
    if (CountChildren(pRoot, "moov") != 2) return nullptr;
    u32 count = pRoot->GetNumberOfChildAtoms();
    u32 second = count;
    for (u32 i = count; i > 0 && second == count; i--) {
        if (IsType(pRoot->GetChildAtom(i - 1), "moov")) second = i - 1;
    }
    Catom* pMovie = pRoot->GetChildAtom(second);
    Catom* pMedia = second > 0 ? pRoot->GetChildAtom(second - 1) : nullptr;
    if (!pMedia || !IsType(pMedia, "mdat") || pMedia->GetEnd() != pMovie->GetStart())
        return nullptr;
    u64 after = pMovie->GetEnd();
    if (after == end) return second == count - 1 ? pMovie : nullptr;
    // The next change began after it: its media-data header (size 0 until its movie box is
    // whole, so that it runs to the end over whatever of that box was written), or those 8
    // bytes never written (zeros: a box with no type, skipped on reading).
    if (second + 2 == count) {
        Catom* pNext = pRoot->GetChildAtom(second + 1);
        return IsType(pNext, "mdat") && pNext->GetStart() == after && pNext->GetEnd() == end
                   ? pMovie
                   : nullptr;
    }
    if (second + 1 != count || !m_readCuts.topBoxes || m_readCuts.lastTopStart != after ||
        end - after < 8)
        return nullptr;
    u64 position = GetPosition();
    SetPosition(after);
    u32 size = ReadUInt32();
    SetPosition(position);
    return size == 0 ? pMovie : nullptr;
}

bool Cfile_mp4::Refuse(const char* reason) {
    m_refusal = reason;
    // Nothing was written: the file is closed as it is, with nothing to undo.
    m_writeEnded = 1;
    if (m_verbosity & MP4_DETAILS_ERROR)
        std::printf("%s: %s\n", m_fileName ? m_fileName : "(no name)", reason);
    CloseStream();
    return false;
}

bool Cfile_mp4::StopOnReadFault() {
    m_writeEnded = 1;
    if (m_verbosity & MP4_DETAILS_ERROR)
        std::printf("%s: %s\n", m_fileName ? m_fileName : "(no name)", m_readCause.c_str());
    CloseStream();
    return false;
}

namespace {

// Why a track cannot be read, or cannot take new samples; none when it can.
const char* TrackRefusal(MP4Track* pTrack) {
    if (!pTrack->IsBound()) return "a track whose sample tables cannot be read";
    if (pTrack->HasExternalData()) return "a track whose media lie in other files";
    return nullptr;
}

}  // namespace

bool Cfile_mp4::Modify(const char* fileName, const wchar_t* wideFileName) {
    if (fileName) {
        m_fileName = MP4Stralloc(fileName);
    } else if (wideFileName) {
        m_wideFileName = MP4WStralloc(wideFileName);
    }
    m_mode = 'r';
    // Nothing can reach a file afterwards: EndWrite finds no stream.
    m_writeEnded = 1;
    if (!m_fileName || !Open("rb+", nullptr, false)) return false;
    // Every byte overwritten from here on is kept until the change is closed.
    if (!m_dataStream->BeginJournal()) {
        CloseStream();
        return false;
    }
    m_writeEnded = 0;
    ReadFromFile();
    m_mode = 'w';
    if (m_readFailed) return StopOnReadFault();
    // Boxes cut short are cut at their containers' ends on reading: written back they would
    // hold boxes larger than themselves, and samples past the end of the file would read what
    // is written there.
    if (const char* fault = CheckRead(kMP4NeedNoFragments | kMP4NeedMedia | kMP4NeedEveryBox))
        return Refuse(fault);

    // New samples go into the sample tables of the movie box; a file whose media lives in
    // fragments, that has several movie boxes, or a track the writer cannot bind would be
    // corrupted by them.
    const char* refusal = nullptr;
    // The new media data and movie box go after the last box the file holds (stray bytes
    // after it belong to none, and are covered).
    u64 end = GetEndOfBoxes();
    Catom* pLeftOver = LeftOverMovie(end);
    if (CountChildren(m_pRootAtom, "moov") > 1 && !pLeftOver) refusal = "several movie boxes";
    for (u32 i = 0; !refusal && i < m_trakIds.Size(); i++) {
        if (m_trakIds[i] == 0) refusal = "a track without its header or handler";
    }
    for (u32 i = 0; !refusal && i < m_pTracks.Size(); i++) {
        MP4Track* pTrack = m_pTracks[i];
        refusal = TrackRefusal(pTrack);
        // Sample tables that claim more than they hold would be extended from nonsense.
        if (!refusal && pTrack->GetReadableSampleCount() != pTrack->GetNumberOfSamples())
            refusal = "sample tables that claim more samples than they hold";
        if (!refusal && !pTrack->HasOneChunkTable())
            refusal = "two chunk offset tables that disagree";
    }
    // The movie box is written from the tree: what it does not change keeps its bytes.
    if (!refusal && FirstChild(m_pRootAtom, "moov") &&
        !KeepAsRead(FirstChild(m_pRootAtom, "moov"), kModifyChanges))
        refusal = "boxes in the movie box that would not be written back as they were read";
    if (refusal) return Refuse(refusal);
    // The boxes kept as they were read were read again: all of them whole, or nothing is
    // written.
    if (m_readFailed) return StopOnReadFault();

    // The last box, kept or skipped, must not take them in.
    if (m_readCuts.topBoxes && !CloseOpenEnd(m_readCuts.lastTopStart, end))
        return m_readFailed ? StopOnReadFault() : Refuse("a last box too large to be closed");
    if (pLeftOver) {
        // Readers never took it: it goes before the movie box they take does, or it would
        // become the first one.
        SetPosition(pLeftOver->GetStart() + 4);
        WriteBytes(reinterpret_cast<const u8*>("free"), 4);
        ReplaceWithPadding(pLeftOver);
        delete pLeftOver;
    }
    // What changed before the end of the file is on the disk before anything is appended:
    // a power loss would otherwise keep the new bytes without it (two movie boxes and more
    // after them, or a last box that takes them in).
    if (m_dataStream->HasWritten() && !m_ioError && !m_dataStream->Sync()) m_ioError = true;
    Catom* pMoov = FirstChild(m_pRootAtom, "moov");
    if (pMoov) {
        // Until the new movie box is whole on the disk this one stays the first, which readers
        // take; then only its type changes (FinishInPlace). The tree goes on with the movie
        // box last.
        m_oldMovieStart = pMoov->GetStart();
        m_hasOldMovie = true;
        ReplaceWithPadding(pMoov);
        m_pRootAtom->AddChildAtom(pMoov);
    } else {
        AddChildAtom(m_pRootAtom, "moov");
    }
    SetPosition(end);
    CacheProperties();
    Catom* pMdat = InsertChildAtom(m_pRootAtom, "mdat", m_pRootAtom->GetNumberOfChildAtoms() - 1);
    // Its size stays 0 (to the end of the file) until the movie box after it is whole; the
    // header goes out in one write.
    m_dataStream->SetDeferredFlush(true);
    pMdat->BeginWrite(false);
    if (!m_dataStream->SetDeferredFlush(false)) m_ioError = true;
    m_dataStream->BeginMDATAppend();
    return true;
}

void Cfile_mp4::ReplaceWithPadding(Catom* pAtom) {
    Catom* pFree = Catom::create("free");
    pFree->SetFile(this);
    pFree->SetParentAtom(m_pRootAtom);
    pFree->SetStart(pAtom->GetStart());
    pFree->SetEnd(pAtom->GetEnd());
    pFree->SetSize(pAtom->GetSize());
    for (u32 i = 0; i < m_pRootAtom->GetNumberOfChildAtoms(); i++) {
        if (m_pRootAtom->GetChildAtom(i) != pAtom) continue;
        m_pRootAtom->DeleteChildAtom(pAtom);
        m_pRootAtom->InsertChildAtom(pFree, i);
        return;
    }
}

bool Cfile_mp4::Optimize(const char* existingFileName, const wchar_t* wideFileName,
                         const char* newFileName) {
    if (existingFileName) {
        m_fileName = MP4Stralloc(existingFileName);
    } else if (wideFileName) {
        m_wideFileName = MP4WStralloc(wideFileName);
    }
    m_mode = 'r';
    if (!m_fileName || !Open("rb", nullptr, false)) return false;
    ReadFromFile();
    CacheProperties();
    if (m_readFailed) return StopOnReadFault();
    if (const char* fault =
            CheckRead(kMP4NeedMovie | kMP4NeedNoFragments | kMP4NeedMedia | kMP4NeedEveryBox))
        return Refuse(fault);

    // Every chunk must be copied and its offset rewritten: refuse files where that cannot
    // hold instead of writing a file that points at nothing.
    const char* refusal = nullptr;
    // What a change cut off before its switch left: readers take the first movie box, and so
    // does the rewrite; the second one is padding to it.
    if (Catom* pLeftOver = LeftOverMovie(GetEndOfBoxes())) {
        ReplaceWithPadding(pLeftOver);
        delete pLeftOver;
    }
    if (CountChildren(m_pRootAtom, "moov") > 1) refusal = "several movie boxes";
    if (!refusal && CountChildren(m_pRootAtom, "mdat") == 0) refusal = "no media data";
    for (u32 i = 0; !refusal && i < m_trakIds.Size(); i++) {
        if (m_trakIds[i] == 0) refusal = "a track without its header or handler";
    }
    u64 total = 0;
    bool narrow = false;
    for (u32 i = 0; !refusal && i < m_pTracks.Size(); i++) {
        MP4Track* pTrack = m_pTracks[i];
        // The rewrite copies media into this file; references elsewhere would then be wrong.
        // Chunks are copied by their sample-to-chunk runs, which must place each sample
        // where the sample look-ups find it.
        refusal = TrackRefusal(pTrack);
        if (!refusal && !pTrack->HasPlainSampleToChunk())
            refusal = "sample-to-chunk runs that do not rise from the first chunk";
        for (MP4ChunkId id = 1; !refusal && id <= pTrack->GetNumberOfChunks(); id++) {
            total += pTrack->GetChunkSize(id);
        }
        narrow = narrow || pTrack->HasChunkOffsets32();
    }
    // Every box written before the media data, the movie box first but for the file type
    // (their size as read, and room for the media-data header, for a first guess).
    Catom* pMoov = FirstChild(m_pRootAtom, "moov");
    Catom_root* pRoot = static_cast<Catom_root*>(m_pRootAtom);
    u64 head = 64;
    for (u32 i = 0; !refusal && i < m_pRootAtom->GetNumberOfChildAtoms(); i++) {
        Catom* pChild = m_pRootAtom->GetChildAtom(i);
        if (pChild == pMoov) {
            if (!KeepAsRead(pChild, kOptimizeChanges))
                refusal = "boxes in the movie box that would not be written back as they were read";
        } else if (IsType(pChild, "ftyp") || IsType(pChild, "udta") || pRoot->IsCarriedOver(i)) {
            KeepBytes(pChild);
        } else {
            continue;
        }
        head += pChild->GetEnd() - pChild->GetStart();
    }
    if (refusal) return Refuse(refusal);
    // The boxes kept as they were read were read again.
    if (m_readFailed) return StopOnReadFault();
    // Past 4 GiB the media-data box takes the 16-byte header, the form that create flag bit 0
    // gives it; 64-bit chunk tables hold any offset, 32-bit ones must stay below 4 GiB.
    if (total > 0xFFFFFFFFull - 8) m_createFlags |= 1;
    if (narrow && !ChunkOffsetsFit32(OptimalHeadSize(head)))
        return Refuse("media too large for 32-bit chunk offsets");

    struct stat sourceInfo;
    bool haveInfo = stat(m_fileName, &sourceInfo) == 0;
    struct stat destinationInfo;
    // Writing over the source while reading it would destroy it: that goes through a
    // temporary file too.
    bool replace = !newFileName || (haveInfo && stat(newFileName, &destinationInfo) == 0 &&
                                    destinationInfo.st_dev == sourceInfo.st_dev &&
                                    destinationInfo.st_ino == sourceInfo.st_ino);
    // In place the file that the name stands for is replaced and a symlink stays; the
    // temporary file lies beside that file, on its file system, so that the rename is one step.
    // A new name for the same file (a hard link) is the one that gets the result.
    std::string target = newFileName ? newFileName : m_fileName;
    if (replace) {
        char* real = realpath(target.c_str(), nullptr);
        if (!real) {
            NoteSystemError(errno);
            CloseStream();
            return false;
        }
        target = real;
        std::free(real);
    }
    Mp4DataStream* pSource = m_dataStream;
    m_dataStream = nullptr;
    Mp4DataStream* pDestination = new Mp4DataStream();
    const char* destinationName = nullptr;
    bool opened = false;
    if (replace) {
        int fd = -1;
        destinationName = TempFileName(target.c_str(), &fd);
        if (!destinationName) NoteSystemError(errno);
        opened = destinationName && pDestination->_fdopen(fd, destinationName);
    } else {
        destinationName = newFileName;
        opened = pDestination->_fopen(newFileName, "wb", true);
    }
    // Only a file goes again on failure: a device, a FIFO or a link named as the destination
    // stays.
    bool made = replace && destinationName;
    if (opened) {
        struct stat info;
        if (!replace) made = lstat(destinationName, &info) == 0 && S_ISREG(info.st_mode);
        // Boxes are patched where they began: a destination that cannot seek (a pipe)
        // cannot hold an MP4, and gets nothing.
        opened = pDestination->CanSeek();
    }
    NoteSystemError(pDestination->GetError());
    if (!opened) {
        if (made) unlink(destinationName);
        delete pDestination;
        m_dataStream = pSource;
        CloseStream();
        return false;
    }
    std::string destination = destinationName;

    m_mode = 'w';
    m_dataStream = pDestination;
    if (m_pModificationTimeProperty) m_pModificationTimeProperty->SetValue(MP4GetAbsTimestamp());
    pDestination->SetDeferredFlush(true);
    pRoot->BeginOptimalWrite();
    if (!pDestination->SetDeferredFlush(false)) m_ioError = true;
    // Once a write failed the result is lost: nothing more is copied or patched.
    if (!m_ioError) RewriteMdat(pSource, pDestination);
    if (!m_ioError) {
        pDestination->SetDeferredFlush(true);
        pRoot->FinishOptimalWrite();
        if (!pDestination->SetDeferredFlush(false)) m_ioError = true;
    }
    // The file it replaces goes only once the new bytes are on the disk.
    if (!m_ioError && replace && !pDestination->Sync()) m_ioError = true;
    bool ok = CloseStream();
    pSource->_fclose();
    delete pSource;

    if (ok && replace) {
        if (haveInfo) chmod(destination.c_str(), sourceInfo.st_mode & 07777);
        ok = Rename(destination.c_str(), target.c_str()) == 0;
        if (!ok) NoteSystemError(errno);
    }
    if (!ok && made) unlink(destination.c_str());
    return ok;
}

u64 Cfile_mp4::OptimalHeadSize(u64 sizeHint) {
    u64 size = 0;
    Catom_root* pRoot = static_cast<Catom_root*>(m_pRootAtom);
    WriteToScratch([pRoot] { pRoot->BeginOptimalWrite(); }, sizeHint, &size);
    return size;
}

bool Cfile_mp4::ChunkOffsetsFit32(u64 mediaStart) {
    ChunkOrder order(&m_pTracks, GetTimeScale());
    u64 offset = mediaStart;
    u32 track = 0;
    MP4ChunkId chunk = 0;
    while (order.Next(&track, &chunk)) {
        MP4Track* pTrack = m_pTracks[track];
        if (offset > 0xFFFFFFFFull && pTrack->HasChunkOffsets32()) return false;
        offset += pTrack->GetChunkSize(chunk);
    }
    return true;
}

bool Cfile_mp4::Optimize() {
    if (!m_dataStream || !m_pRootAtom || CountChildren(m_pRootAtom, "mdat") == 0 ||
        CountChildren(m_pRootAtom, "moov") == 0)
        return false;
    Mp4DataStream* pSource = m_dataStream;
    Mp4DataStream* pDestination = new Mp4DataStream();
    pDestination->_fopen(pSource->GetPath(), "wb", false);
    m_dataStream = pDestination;
    m_mode = 'w';
    Catom_root* pRoot = static_cast<Catom_root*>(m_pRootAtom);
    pRoot->BeginOptimalWrite();
    RewriteMdat(pSource, pDestination);
    pRoot->FinishOptimalWrite();
    bool ok = pSource->_fclose();
    delete pSource;
    return ok;
}

void Cfile_mp4::RewriteMdat(Mp4DataStream* source, Mp4DataStream* destination) {
    ChunkOrder order(&m_pTracks, GetTimeScale());
    StreamSwitch streams(&m_dataStream, &m_mode);
    u32 track = 0;
    MP4ChunkId chunk = 0;
    for (;;) {
        streams.Use(source, 'r');
        if (!order.Next(&track, &chunk)) break;
        MP4Track* pTrack = m_pTracks[track];
        u8* pChunk = nullptr;
        u32 chunkSize = 0;
        pTrack->ReadChunk(chunk, &pChunk, &chunkSize);
        // A chunk not read whole is not written: in its place would stand zeros, or nothing.
        if (!pChunk) {
            if (!m_readFailed) NoteSystemError(ENOMEM);
            m_ioError = true;
            break;
        }
        streams.Use(destination, 'w');
        pTrack->RewriteChunk(chunk, pChunk, chunkSize);
        MP4Free(pChunk);
        // A chunk that did not reach the destination: the rest would follow it out of place.
        if (m_ioError) break;
    }
    streams.Use(destination, 'w');
}

const u8* Cfile_mp4::WriteToScratch(Catom* pAtom, u64 sizeHint, u64* pSize) {
    return WriteToScratch([pAtom] { pAtom->Write(); }, sizeHint, pSize);
}

const u8* Cfile_mp4::WriteToScratch(const std::function<void()>& write, u64 sizeHint, u64* pSize) {
    u8* savedBuffer = m_memoryBuffer;
    u64 savedSize = m_memoryBufferSize;
    u64 savedPosition = m_memoryBufferPosition;
    u64 streamPosition = m_dataStream && !m_memoryBuffer ? GetPosition() : 0;
    u8 mp4vPending = m_mp4vPending;
    u64 esdsPos = m_esdsPos;
    bool ioError = m_ioError;
    u64 readLimit = SetReadLimit(0);
    m_memoryBuffer = nullptr;
    // One byte more than expected: a write that fills the buffer exactly grows it.
    u64 wanted = sizeHint < 64 ? 64 : sizeHint + 1;
    if (m_scratchSize < wanted) {
        MP4Free(m_scratch);
        m_scratch = wanted <= SIZE_MAX ? static_cast<u8*>(MP4Malloc(wanted)) : nullptr;
        m_scratchSize = m_scratch ? wanted : 0;
    }
    if (m_scratch)
        EnableMemoryBuffer(m_scratch, m_scratchSize);
    else
        EnableMemoryBuffer();
    write();
    // The buffer may have grown: it stays the scratch buffer.
    u64 grownSize = m_memoryBufferSize;
    DisableMemoryBuffer(&m_scratch, pSize);
    m_scratchSize = m_scratch ? grownSize : 0;
    m_memoryBuffer = savedBuffer;
    m_memoryBufferSize = savedSize;
    m_memoryBufferPosition = savedPosition;
    if (m_dataStream && !m_memoryBuffer) SetPosition(streamPosition);
    m_mp4vPending = mp4vPending;
    m_esdsPos = esdsPos;
    m_ioError = ioError;
    SetReadLimit(readLimit);
    return m_scratch;
}

namespace {

template <class Place>
void SavePlaces(Catom* pAtom, std::vector<Place>* pPlaces) {
    pPlaces->push_back({pAtom, pAtom->GetStart(), pAtom->GetEnd(), pAtom->GetSize()});
    for (u32 i = 0; i < pAtom->GetNumberOfChildAtoms(); i++)
        SavePlaces(pAtom->GetChildAtom(i), pPlaces);
}

}  // namespace

bool Cfile_mp4::WritesBackAsRead(Catom* pAtom) {
    // The buffers are kept for the next check; a check made while one runs has its own.
    std::vector<u8> ownOriginal;
    std::vector<AtomPlace> ownPlaces;
    bool nested = m_checking;
    std::vector<u8>& original = nested ? ownOriginal : m_checkOriginal;
    std::vector<AtomPlace>& places = nested ? ownPlaces : m_checkPlaces;
    if (!pAtom->ReadAsKept(&original)) return true;
    m_checking = true;
    places.clear();
    SavePlaces(pAtom, &places);
    u64 size = 0;
    const u8* written;
    std::vector<u8> ownWritten;
    if (nested) {
        // The scratch buffer belongs to the outer check.
        u8* savedScratch = m_scratch;
        u64 savedScratchSize = m_scratchSize;
        m_scratch = nullptr;
        m_scratchSize = 0;
        written = WriteToScratch(pAtom, original.size(), &size);
        if (written) ownWritten.assign(written, written + size);
        MP4Free(m_scratch);
        m_scratch = savedScratch;
        m_scratchSize = savedScratchSize;
        written = ownWritten.data();
    } else {
        written = WriteToScratch(pAtom, original.size(), &size);
    }
    for (const AtomPlace& place : places) {
        place.atom->SetStart(place.start);
        place.atom->SetEnd(place.end);
        place.atom->SetSize(place.size);
    }
    m_checking = nested;
    return written && size == original.size() &&
           (size == 0 || !std::memcmp(written, original.data(), static_cast<size_t>(size)));
}

void Cfile_mp4::Dump(FILE* stream, bool dumpImplicits) {
    if (!m_pRootAtom) return;
    m_pRootAtom->Dump(stream ? stream : stdout, 0, dumpImplicits);
}

int Cfile_mp4::ReadOnMemory(u8* buffer, int length) {
    if (!m_dataStream || !buffer || length <= 0) return 0;
    return static_cast<int>(m_dataStream->_DequeRead(buffer, static_cast<u32>(length)));
}

const char* Cfile_mp4::TempFileName(const char* fileName, int* pFd) {
    *pFd = -1;
    const char* slash = fileName ? std::strrchr(fileName, '/') : nullptr;
    size_t directory = slash ? static_cast<size_t>(slash - fileName) + 1 : 0;
    static const char kPattern[] = "tmpXXXXXX.mp4";
    if (directory + sizeof(kPattern) > sizeof(m_tempFileName)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    if (directory) std::memcpy(m_tempFileName, fileName, directory);
    std::memcpy(m_tempFileName + directory, kPattern, sizeof(kPattern));
    // Created here, exclusively and readable only by its owner: no name that another user
    // could guess and plant first.
    int fd = mkostemps(m_tempFileName, 4, O_CLOEXEC);
    if (fd < 0) return nullptr;
    *pFd = fd;
    return m_tempFileName;
}

int Cfile_mp4::Rename(const char* from, const char* to) {
    return std::rename(from, to);
}
