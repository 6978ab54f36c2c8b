// Catom: the node of the box tree, its factory, and the reading, generating, writing,
// searching and dumping that every atom class shares.
#include "atoms.h"

#include <cinttypes>
#include <cstdarg>
#include <new>

#include "mp4descriptor.h"
#include "mp4file.h"

namespace {

// Warnings carry this fixed name instead of __FILE__, so their text does not depend on the
// directory the program is built in.
constexpr const char* kMp4SourceUnit = "Boxlet/src/atoms";

// The factory's list: codes with a class of their own. Every other code is a Catom_standard.
using AtomMaker = Catom* (*)(const char* type);

// A constructor has no address to put into a table, so these wrappers supply one. Make drops the
// code and suits classes that set their own type.
template <class T>
Catom* Make(const char*) {
    return new T();
}
// For classes that serve several codes and must be told which one they stand for.
template <class T>
Catom* MakeTyped(const char* type) {
    return new T(type);
}

// When type is set, the new atom takes that type instead of the code it was looked up by.
struct FactoryRow {
    const char* code;
    AtomMaker make;
    const char* type;  // the type of the new atom; none: the code
};

// "cios" makes an atom of type "url ", so the code found in the file and the type of the atom
// differ there. "skip" shares Catom_free and names its type explicitly, so that create gives the
// atom that type whatever the constructor set.
constexpr FactoryRow kFactory[] = {
    {"avc1", Make<Catom_avc1>, nullptr},          {"avcC", Make<Catom_avcc>, nullptr},
    {"alis", MakeTyped<Catom_url>, nullptr},      {"url ", MakeTyped<Catom_url>, nullptr},
    {"cios", MakeTyped<Catom_url>, "url "},       {"alaw", MakeTyped<Catom_sound>, nullptr},
    {"ima4", MakeTyped<Catom_sound>, nullptr},    {"sowt", MakeTyped<Catom_sound>, nullptr},
    {"twos", MakeTyped<Catom_sound>, nullptr},    {"ulaw", MakeTyped<Catom_sound>, nullptr},
    {"h263", MakeTyped<Catom_video>, nullptr},    {"jpeg", MakeTyped<Catom_video>, nullptr},
    {"raw ", MakeTyped<Catom_video>, nullptr},    {"yuv2", MakeTyped<Catom_video>, nullptr},
    {"SVQ3", MakeTyped<Catom_video>, nullptr},    {"dpnd", MakeTyped<Catom_treftype>, nullptr},
    {"hint", MakeTyped<Catom_treftype>, nullptr}, {"ipir", MakeTyped<Catom_treftype>, nullptr},
    {"mpod", MakeTyped<Catom_treftype>, nullptr}, {"sync", MakeTyped<Catom_treftype>, nullptr},
    {"dref", Make<Catom_dref>, nullptr},          {"elst", Make<Catom_elst>, nullptr},
    {"hdlr", Make<Catom_hdlr>, nullptr},          {"hinf", Make<Catom_hinf>, nullptr},
    {"mdhd", Make<Catom_mdhd>, nullptr},          {"mvhd", Make<Catom_mvhd>, nullptr},
    {"tkhd", Make<Catom_tkhd>, nullptr},          {"tfhd", Make<Catom_tfhd>, nullptr},
    {"vmhd", Make<Catom_vmhd>, nullptr},          {"data", Make<Catom_data>, nullptr},
    {"mean", Make<Catom_mean>, nullptr},          {"name", Make<Catom_name>, nullptr},
    {"sdp ", Make<Catom_sdp>, nullptr},           {"href", Make<Catom_href>, nullptr},
    {"mp4a", Make<Catom_mp4a>, nullptr},          {"mp4s", Make<Catom_mp4s>, nullptr},
    {"mp4v", Make<Catom_mp4v>, nullptr},          {"stbl", Make<Catom_stbl>, nullptr},
    {"stsc", Make<Catom_stsc>, nullptr},          {"stsd", Make<Catom_stsd>, nullptr},
    {"stsz", Make<Catom_stsz>, nullptr},          {"ftyp", Make<Catom_ftyp>, nullptr},
    {"immo", Make<Catom_immo>, nullptr},          {"mdat", Make<Catom_mdat>, nullptr},
    {"free", Make<Catom_free>, nullptr},          {"skip", Make<Catom_free>, "skip"},
    {"udta", Make<Catom_udta>, nullptr},          {"meta", Make<Catom_meta>, nullptr},
    {"enca", Make<Catom_enca>, nullptr},          {"encv", Make<Catom_encv>, nullptr},
};

// The first four bytes of a code, up to its end, and a NUL after them.
void CopyCode(char* destination, const char* code) {
    // The destination needs at least five bytes. Clearing them first supplies the closing NUL and
    // pads short codes: "ab" becomes 'a', 'b' and three NULs.
    std::memset(destination, 0, 5);
    for (int i = 0; i < 4 && code[i]; i++) destination[i] = code[i];
}

// Plain ranges do not depend on the locale and accept negative char values, for which isalnum is
// undefined; a byte such as 0xA9 simply falls outside them.
bool IsAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Malformed headers are reported only with the warnings bit: a damaged file should not
// flood the output of a program that reads it.
void AtomWarning(Cfile_mp4* pFile, const char* condition, unsigned line) {
    if (pFile->GetVerbosity() & MP4_DETAILS_WARNING) Mp4Warn(condition, kMp4SourceUnit, line);
}
// A macro, so that __LINE__ is the line of the warning and not a line inside AtomWarning.
#define ATOM_WARNING(file, text) AtomWarning(file, text, __LINE__)

// Holds reads inside a box's extent while it is being read.
class ReadLimitScope {
public:
    // A limit of 0 means none. A nested scope can narrow the limit but not widen it: with 500 in
    // force, an end of 800 leaves 500; with none in force, it sets 800.
    ReadLimitScope(Cfile_mp4* pFile, u64 end) : m_pFile(pFile) {
        u64 outer = pFile->GetReadLimit();
        m_old = pFile->SetReadLimit(outer && outer < end ? outer : end);
    }
    // Putting the old limit back here covers the early returns of the functions that use the
    // scope.
    ~ReadLimitScope() { m_pFile->SetReadLimit(m_old); }
    // A copy would restore the old limit a second time, possibly over one set since.
    ReadLimitScope(const ReadLimitScope&) = delete;
    ReadLimitScope& operator=(const ReadLimitScope&) = delete;

private:
    Cfile_mp4* m_pFile;
    u64 m_old;
};

// Finds the first "esds" at or after start and before end, reading in blocks; the offset from
// start, or -1.
i64 FindEsds(Cfile_mp4* pFile, u64 start, u64 end) {
    static const u8 kEsds[4] = {'e', 's', 'd', 's'};
    constexpr u32 kBlock = 4096;
    // The three extra bytes hold the tail of the previous block, because a four-byte match can
    // have up to three bytes there.
    u8 block[kBlock + 3];
    u32 carried = 0;
    u64 offset = 0;  // of block[0] from start
    pFile->SetPosition(start);
    while (start + offset + carried < end) {
        u64 left = end - (start + offset + carried);
        u32 want = left < kBlock ? static_cast<u32>(left) : kBlock;
        // A short read counts as not found, so no stale bytes of the buffer are searched.
        if (pFile->ReadBytes(block + carried, want) != want) return -1;
        u32 have = carried + want;
        // The search stops 4 bytes before the end of what was read.
        bool last = start + offset + have >= end;
        u32 limit = last ? (have > 4 ? have - 4 : 0) : (have >= 3 ? have - 3 : 0);
        for (u32 i = 0; i < limit; i++) {
            // This is the place of the type code, not of the box, whose size field lies four bytes
            // earlier; the caller subtracts them.
            if (!std::memcmp(block + i, kEsds, 4)) return static_cast<i64>(offset + i);
        }
        if (last) break;
        // With a first block of 4096 bytes, starts 0 to 4092 were tested. The last 3 bytes move to
        // the front, offset becomes 4093, and the next read continues at byte 4096 behind them.
        carried = have - limit;
        std::memmove(block, block + limit, carried);
        offset += limit;
    }
    return -1;
}

}  // namespace

// The property unit asks for the file and depth of an atom for its traces.
Cfile_mp4* MP4GetAtomFile(Catom* atom) {
    return atom ? atom->GetFile() : nullptr;
}
u8 MP4GetAtomDepth(Catom* atom) {
    return atom ? atom->GetDepth() : 0;
}

void MP4Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

// A depth of 0xFF means not worked out yet, which GetDepth relies on; an end of 0 tells Rewrite
// that the atom has no place in a file.
Catom::Catom(const char* type)
    : m_pFile(nullptr),
      m_start(0),
      m_end(0),
      m_size(0),
      m_unknownType(false),
      m_pParentAtom(nullptr),
      m_depth(0xFF) {
    std::memset(m_extendedType, 0, sizeof(m_extendedType));
    SetType(type);
}

// The atom owns its properties and children. A child taken out with DeleteChildAtom is no longer
// in the list and is left to whoever took it out.
Catom::~Catom() {
    for (u32 i = 0; i < m_pProperties.Size(); i++) delete m_pProperties[i];
    // The expected child types are the arena's (no destructor to run).
    for (u32 i = 0; i < m_pChildAtoms.Size(); i++) delete m_pChildAtoms[i];
}

void Catom::SetType(const char* type) {
    if (type)
        CopyCode(m_type, type);
    else
        std::memset(m_type, 0, sizeof(m_type));
}

// Scans the factory list and falls back to Catom_standard, which itself marks codes it does not
// know. A null or empty type makes the root. The caller owns the new atom until it is added to a
// parent.
Catom* Catom::create(const char* type) {
    Catom* pAtom = nullptr;
    if (!type || !*type) {
        pAtom = new Catom_root();
    } else {
        char code[5];
        CopyCode(code, type);
        for (const FactoryRow& row : kFactory) {
            if (ATOMID(row.code) != ATOMID(code)) continue;
            const char* newType = row.type ? row.type : row.code;
            pAtom = row.make(newType);
            // The class may have set a type of its own in its constructor; the row's type has the
            // last word.
            if (pAtom && std::strcmp(pAtom->GetType(), newType)) pAtom->SetType(newType);
            break;
        }
        if (!pAtom) pAtom = new Catom_standard(code);
    }
    MP4_ASSERT(pAtom);
    return pAtom;
}

// Letters and digits are accepted in all four places, and a space only in the last: "mp4a" and
// "url " pass, "ac-3" and "\xA9nam" do not. Four bytes must be readable.
bool Catom::IsReasonableType(const char* type) {
    for (int i = 0; i < 4; i++) {
        if (IsAsciiAlnum(type[i])) continue;
        if (i == 3 && type[i] == ' ') continue;
        return false;
    }
    return true;
}

// For callers that need just the box. A null result may mean either a skipped box or a header that
// could not be used; ReadAtom tells the two apart.
Catom* Catom::getatom(Cfile_mp4* pFile, Catom* pParentAtom) {
    bool ended;
    return ReadAtom(pFile, pParentAtom, &ended);
}

// Reads one box at the current position: the header, the choice of class, then the payload through
// the atom's own Read. A null result with pContainerEnded false means this box alone was skipped
// and the position is at its end; with true, nothing more can be located in the container. A
// returned atom belongs to the caller.
Catom* Catom::ReadAtom(Cfile_mp4* pFile, Catom* pParentAtom, bool* pContainerEnded) {
    *pContainerEnded = false;
    u32 verbosity = pFile->GetVerbosity();
    u64 start = pFile->GetPosition();
    // Without a parent, the box may use whatever is left to read.
    u64 parentEnd = pParentAtom ? pParentAtom->GetEnd() : start + pFile->GetRemainingReadBytes();
    ReadLimitScope limit(pFile, parentEnd);
    if (verbosity & MP4_DETAILS_READ) printf("%" PRIx64 "\n", start);

    // A header that does not fit, or a size smaller than its header, ends the container:
    // nothing after it can be located.
    auto endContainer = [&](const char* why, unsigned line) -> Catom* {
        AtomWarning(pFile, why, line);
        // The rest of the container counts as used up. ReadChildAtoms goes back to the start of
        // the box afterwards, so that the bytes are kept as trailing ones.
        pFile->SetPosition(parentEnd);
        *pContainerEnded = true;
        return nullptr;
    };
    u64 available = pFile->GetRemainingReadBytes();
    // A container that claims more than its own container holds was noted when it was read.
    if (available < 8) return endContainer("header beyond container", __LINE__);
    u64 size = pFile->ReadUInt32();
    char type[5];
    pFile->ReadBytes(reinterpret_cast<u8*>(type), 4);
    // The NUL lets the code be printed and passed as a string, though a damaged code may hold NULs
    // of its own.
    type[4] = '\0';
    u32 headerSize = 8;
    // A 32-bit size of 1 says that the real size follows the type as 64 bits, which makes the
    // header 16 bytes long.
    bool wide = size == 1;
    if (wide) {
        // The available count was taken at the start of the box, so it is compared with the whole
        // header and not with the 8 bytes still to come.
        if (available < 16) {
            pFile->NoteCutBox(pParentAtom, type);
            return endContainer("64-bit header beyond container", __LINE__);
        }
        size = pFile->ReadUInt64();
        headerSize = 16;
    }
    u8 extendedType[16];
    bool isUuid = ATOMID(type) == ATOMID("uuid");
    if (isUuid) {
        if (available < headerSize + 16u) {
            pFile->NoteCutBox(pParentAtom, type);
            return endContainer("uuid header beyond container", __LINE__);
        }
        pFile->ReadBytes(extendedType, 16);
        // The extended type counts as header, so the payload size leaves it out; FinishWrite takes
        // off the same 16 bytes.
        headerSize += 16;
    }
    u64 payload;
    available = pFile->GetRemainingReadBytes();
    if (size == 0) {
        payload = available;  // runs to the end of the file, cut at the parent's end
    } else if (size < headerSize) {
        // This case has to be caught before the subtraction below: a size of 4 less a header of 8
        // would wrap round to a huge payload.
        pFile->NoteCutHeader(start);
        return endContainer("atom size below its header size", __LINE__);
    } else {
        payload = size - headerSize;
        if (payload > available) {
            // The start of the box is sound, so it is still read, cut to what is there: a payload
            // declared as 1000 bytes with 600 left is read as 600.
            ATOM_WARNING(pFile, "atom runs past its container");
            pFile->NoteCutBox(pParentAtom, type);
            payload = available;
        }
    }

    // An empty code names the root; a type that starts with a NUL is just an unknown code.
    Catom* pAtom = create(type[0] ? type : "?");
    // In an item list every box is an item, whatever its code: its value is in its "data"
    // box. A code with a NUL byte (a keyed list's index) cannot be a type text: such an item
    // is kept as its bytes below.
    if (pParentAtom && ATOMID(pParentAtom->GetType()) == ATOMID("ilst") &&
        !std::memchr(type, 0, 4) &&
        (pAtom->GetNumberOfProperties() > 0 || !pAtom->FindAtomInfo("data"))) {
        // The first choice stands for atoms without fields that expect a "data" child, such as
        // "\xA9nam". An atom with fields of its own, or one that expects no "data", is replaced
        // here.
        delete pAtom;
        pAtom = new Catom_item(type);
    }
    // The file has to be set before anything is read, since both the reading and the verbosity
    // check go through it.
    pAtom->SetFile(pFile);
    pAtom->m_start = start;
    pAtom->m_end = start + headerSize + payload;
    // m_size counts the payload alone, while m_start and m_end take in the header: a 24-byte box
    // at 100 with an 8-byte header has start 100, end 124 and size 16.
    pAtom->m_size = payload;
    // Remembered so that Write uses the same header width and the box does not change its length
    // for that reason.
    pAtom->m_wideHeader = wide;
    if (isUuid) pAtom->SetExtendedType(extendedType);

    // QuickTime's text items in user data hold texts behind 16-bit sizes and language codes,
    // not boxes, whatever the code: kept as their bytes (the item-list codes among them would
    // read the texts as boxes).
    if (pParentAtom && ATOMID(pParentAtom->GetType()) == ATOMID("udta") &&
        static_cast<u8>(type[0]) == 0xA9) {
        pAtom->SetParentAtom(pParentAtom);
        pAtom->KeepOpaque();
        // If the bytes could not be copied, KeepOpaque has left the atom as it was, and it is read
        // like other boxes below.
        if (pAtom->IsKeptAsRead()) {
            pAtom->SkipToEnd();
            return pAtom;
        }
    }

    if (pAtom->IsUnknownType()) {
        if (!IsReasonableType(type)) {
            if (verbosity & MP4_DETAILS_READ) printf(" %s ", type);
            // Inside a box its bytes are kept (an "ac-3" sample entry, an item list code),
            // so that a write-back carries it. At the top level nothing writes it back, and
            // an "mp4a" entry looks for its "esds" behind it instead.
            bool keep = pParentAtom && !pParentAtom->IsRootAtom() &&
                        ATOMID(pParentAtom->GetType()) != ATOMID("mp4a");
            // The raw code is passed on because the atom's own type was cut at the first NUL.
            if (!keep || !pAtom->KeepUnreasonable(type)) {
                // The position moves to the end of the box and pContainerEnded stays false, so the
                // caller goes on with the next box.
                pAtom->Skip();
                delete pAtom;
                return nullptr;
            }
            pAtom->SetParentAtom(pParentAtom);
            pAtom->SkipToEnd();
            return pAtom;
        }
        if (verbosity & MP4_DETAILS_READ) printf("%s", type);
        // An unknown atom has no fields, so its whole payload becomes one bytes property, which
        // Read fills and Write puts back. The property's size is a u32, hence the check. An empty
        // payload needs no property.
        if (payload > 0) {
            if (payload <= UINT32_MAX) {
                pAtom->AddProperty(new (pAtom->m_arena)
                                       Catom_property_bytes("data", static_cast<u32>(payload)));
            } else {
                ATOM_WARNING(pFile, "unknown atom too large to keep");
            }
        }
    }
    // The parent must be known before the payload is read: ReadChildAtoms asks for the depth,
    // which is counted along the parents and then kept.
    pAtom->SetParentAtom(pParentAtom);
    pAtom->Read();
    return pAtom;
}

// Expects the position just behind the header. Properties come first, then children, then whatever
// is left. Classes whose layout depends on a value they read call these steps themselves, in
// pieces.
void Catom::Read() {
    MP4_ASSERT(m_pFile);
    if (!IsRootAtom() && m_size > 1000000 && (GetVerbosity() & MP4_DETAILS_READ))
        printf("%s%" PRIu64, m_type, m_size);
    ReadProperties(0, 0xFFFFFFFF);
    // Only atoms that list child types look for boxes; in others the bytes left over go to Skip as
    // trailing bytes.
    if (m_pChildAtomInfos.Size() > 0) ReadChildAtoms();
    Skip();
}

// Reads count properties from startIndex on, in list order. The count is cut to what exists, so
// 0xFFFFFFFF means up to the last one. Comparing with the difference avoids an overflow of
// startIndex + count.
void Catom::ReadProperties(u32 startIndex, u32 count) {
    u32 numProperties = m_pProperties.Size();
    if (startIndex >= numProperties) return;
    if (count > numProperties - startIndex) count = numProperties - startIndex;
    ReadLimitScope limit(m_pFile, m_end);
    u32 verbosity = GetVerbosity();
    for (u32 i = startIndex; i < startIndex + count; i++) {
        Catom_property* pProperty = m_pProperties[i];
        pProperty->Read(m_pFile, 0);
        u64 position = m_pFile->GetPosition();
        // A property that ran past the atom ends the reading: the position goes back to the atom's
        // end, and the properties after it stay unread.
        if (position > m_end) {
            if (verbosity & MP4_DETAILS_READ)
                printf(" %s pos 0x%" PRIx64 " atom end 0x%" PRIx64 "\n", pProperty->GetName(),
                       position, m_end);
            m_pFile->SetPosition(m_end);
            break;
        }
        // Tables are traced only when the table bit is set as well, and descriptors are not traced
        // here at all.
        Catom_property_type type = pProperty->GetType();
        bool trace = type == Table
                         ? (verbosity & MP4_DETAILS_READ) && (verbosity & MP4_DETAILS_TABLE)
                         : type != Desc && (verbosity & MP4_DETAILS_READ);
        if (trace) {
            printf("Read: ");
            pProperty->Dump(stdout, 0, true, 0);
        }
    }
}

// Works through the atom's extent box by box, and each pass has to move the position forward or
// end the loop. Types the class does not expect are kept as children too.
void Catom::ReadChildAtoms() {
    u32 verbosity = GetVerbosity();
    if (verbosity & MP4_DETAILS_READ) printf("%s", IsRootAtom() ? "root" : m_type);
    // Bounds the recursion from ReadAtom through Read back to here. At the limit the content is
    // passed over, and the move to the end leaves Skip nothing to collect.
    if (GetDepth() >= kMaxAtomReadDepth) {
        ATOM_WARNING(m_pFile, "atoms nested too deep");
        m_pFile->SetPosition(m_end);
        return;
    }
    bool isMp4a = ATOMID(m_type) == ATOMID("mp4a");
    while (m_pFile->GetPosition() < m_end) {
        u64 childStart = m_pFile->GetPosition();
        u64 left = m_end - childStart;
        if (left < 8) {
            // Too short for a box (a terminator, padding): kept as the atom's trailing bytes.
            // At the end of the file they belong to no box.
            if (verbosity & MP4_DETAILS_WARNING) printf("%s%" PRId64, m_type, left);
            if (IsRootAtom()) m_pFile->NoteShortTail(childStart);
            break;
        }
        // Also the boxes that are skipped (a type that is no type): a change goes after them.
        if (IsRootAtom()) m_pFile->NoteTopBox(childStart);
        bool containerEnded;
        Catom* pChildAtom = ReadAtom(m_pFile, this, &containerEnded);
        if (pChildAtom) {
            AddChildAtom(pChildAtom);
            // Only expected types have a record to count in; a child without one is in the list
            // all the same.
            Catom_info* pInfo = FindAtomInfo(pChildAtom->GetType());
            if (pInfo) pInfo->m_count++;
        } else if (containerEnded) {
            // What follows an unusable header is kept as the atom's trailing bytes.
            m_pFile->SetPosition(childStart);
            break;
        } else if (isMp4a) {
            // An entry whose first child is not a box (a QuickTime sound description
            // extension, say): find its "esds" further on.
            ReadLimitScope limit(m_pFile, m_end);
            i64 found = FindEsds(m_pFile, childStart, m_end);
            if (found < 0) {
                m_pFile->SetPosition(m_end);
            } else if (found <= 4) {
                // The new position would be childStart + found - 4, so a hit at 4 or less would
                // lead back to the same box or before it, and the loop would not advance.
                ATOM_WARNING(m_pFile, "esds rescan would move backwards");
                m_pFile->SetPosition(m_end);
                break;
            } else {
                // The hit is on the type code, and the box starts with its size four bytes
                // earlier: a hit at 20 continues at childStart + 16.
                m_pFile->SetPosition(childStart + static_cast<u64>(found) - 4);
            }
        }
        if (m_pFile->GetPosition() <= childStart) {
            // Every step moves forward; a stream that cannot seek ends the container.
            m_pFile->SetPosition(m_end);
            break;
        }
    }
}

// Null says that the class does not list the type, not that the child is wrong. ReadAtom uses it
// that way to see whether an item expects a "data" box.
Catom_info* Catom::FindAtomInfo(const char* type) {
    for (u32 i = 0; i < m_pChildAtomInfos.Size(); i++) {
        if (ATOMID(m_pChildAtomInfos[i]->m_name) == ATOMID(type)) return m_pChildAtomInfos[i];
    }
    return nullptr;
}

// Keeps the bytes that no property or child took, so that Write can put them back behind the
// children, and then moves to the end of the atom.
void Catom::Skip() {
    u64 position = m_pFile->GetPosition();
    // The root is left out, as its rest would be file content, and so are unknown types, whose
    // payload is a property already. Bytes collected earlier are not replaced.
    if (position < m_end && !m_unknownType && !IsRootAtom() && m_trailing.empty()) {
        u64 left = m_end - position;
        if (left <= UINT32_MAX) {
            ReadLimitScope limit(m_pFile, m_end);
            m_trailing.resize(static_cast<size_t>(left));
            // A short read keeps nothing, so that no half-filled buffer is written back.
            if (m_pFile->ReadBytes(m_trailing.data(), static_cast<u32>(left)) != left)
                m_trailing.clear();
        }
    }
    SkipToEnd();
}

// Sets the position to the atom's end from either side of it and keeps nothing of what lies
// between.
void Catom::SkipToEnd() {
    u64 position = m_pFile->GetPosition();
    if (position != m_end && (GetVerbosity() & MP4_DETAILS_READ))
        printf("Skip: %" PRIu64 " bytes\n", m_end - position);
    m_pFile->SetPosition(m_end);
}

// Turns the whole payload into one "data" property. Any properties still on the atom would be
// written in front of it, so a caller such as Catom_mp4a removes its own first.
void Catom::KeepPayload() {
    if (m_size > UINT32_MAX) {
        ATOM_WARNING(m_pFile, "atom too large to keep");
        SkipToEnd();
        return;
    }
    if (m_size > 0) {
        // m_size leaves out the header, so this is the start of the payload, however far the
        // reading has got.
        m_pFile->SetPosition(m_end - m_size);
        AddProperty(new (m_arena) Catom_property_bytes("data", static_cast<u32>(m_size)));
        // Reads just the property added above, which is the last in the list.
        ReadProperties(GetNumberOfProperties() - 1, 1);
    }
    SkipToEnd();
}

// Copies the box from the file, header included. The position and the read limit are put back
// afterwards, so it can be called in the middle of reading.
bool Catom::ReadOriginal(std::vector<u8>* pBytes) {
    u64 length = m_end - m_start;
    // Rejects an extent that runs backwards, whose length has wrapped, and one too long for a
    // 32-bit read.
    if (m_end < m_start || length > UINT32_MAX) return false;
    u64 position = m_pFile->GetPosition();
    // A limit of 0 lifts the one in force for this read; the old value comes back below.
    u64 limit = m_pFile->SetReadLimit(0);
    pBytes->resize(static_cast<size_t>(length));
    m_pFile->SetPosition(m_start);
    bool ok = m_pFile->ReadBytes(pBytes->data(), static_cast<u32>(length)) == length;
    m_pFile->SetReadLimit(limit);
    m_pFile->SetPosition(position);
    return ok;
}

bool Catom::WritesBackAsRead() {
    // Large boxes are left unchecked: the copy would cost more than the check is worth.
    if (m_end < m_start || m_end - m_start > (64u << 20)) return true;
    return m_pFile->WritesBackAsRead(this);
}

// Gives the bytes of the box with its size field set to the length really read, so that the copy
// can stand anywhere in a file.
bool Catom::ReadAsKept(std::vector<u8>* pBytes) {
    if (!ReadOriginal(pBytes)) return false;
    // The header carries the extent read: a size of 0 (to the end) or one cut at the
    // container's end would take in whatever is written after the box.
    std::vector<u8>& bytes = *pBytes;
    u64 length = bytes.size();
    // A first word of 1 marks a wide header, whose size lies in bytes 8 to 15; otherwise the size
    // is in bytes 0 to 3.
    bool wide = length >= 16 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1;
    int at = wide ? 8 : 0;
    int width = wide ? 8 : 4;
    if (!wide && length > UINT32_MAX) return false;
    // Writes the length with its highest byte first: 0x120 in four bytes gives 00 00 01 20.
    for (int i = 0; i < width; i++)
        bytes[at + i] = static_cast<u8>(length >> (8 * (width - 1 - i)));
    return true;
}

// Once these bytes are set, Write puts out nothing else, so later changes to properties or
// children do not reach the file. If the copy fails, the atom stays as it was.
void Catom::KeepVerbatim() {
    std::vector<u8> kept;
    if (ReadAsKept(&kept)) m_verbatim.swap(kept);
}

bool Catom::KeepUnreasonable(const char* rawType) {
    // The text type stands for the four bytes in look-ups and dumps; a NUL would end it (and
    // an empty type is the root's), so it shows as '?'.
    for (int i = 0; i < 4; i++) m_type[i] = rawType[i] ? rawType[i] : '?';
    m_type[4] = '\0';
    // The kept bytes still hold the real code, so the '?' shown for a NUL does not get into the
    // file.
    KeepVerbatim();
    return !m_verbatim.empty();
}

// Keeps the box as bytes and empties the parsed side, so that look-ups do not find fields or
// children that Write would ignore.
void Catom::KeepOpaque() {
    KeepVerbatim();
    // Checked before anything is deleted: without the copy, the fields are all the atom has.
    if (m_verbatim.empty()) return;
    for (u32 i = 0; i < m_pProperties.Size(); i++) delete m_pProperties[i];
    m_pProperties.Resize(0);
    for (u32 i = 0; i < m_pChildAtoms.Size(); i++) delete m_pChildAtoms[i];
    m_pChildAtoms.Resize(0);
    m_trailing.clear();
}

// Takes a complete box with its header, hence the minimum of 8 bytes, and reads the type from
// bytes 4 to 7. The size field is taken as given. False leaves the atom unchanged.
bool Catom::SetKeptBytes(std::vector<u8> box) {
    if (box.size() < 8) return false;
    for (int i = 0; i < 4; i++) {
        char c = static_cast<char>(box[4 + i]);
        m_type[i] = c ? c : '?';
    }
    m_type[4] = '\0';
    m_verbatim.swap(box);
    return true;
}

// Fills a new atom with its starting content. Subclasses call this first and set their own values
// afterwards, because ApplyDefaults needs the properties in place.
void Catom::Generate() {
    for (u32 i = 0; i < m_pProperties.Size(); i++) m_pProperties[i]->Generate();
    GenerateChildren(false);
}

// With everyType, one child of each listed type is made, the optional and repeatable ones
// included; without it, only those that are both mandatory and single. They are made in list
// order.
void Catom::GenerateChildren(bool everyType) {
    for (u32 i = 0; i < m_pChildAtomInfos.Size(); i++) {
        Catom_info* pInfo = m_pChildAtomInfos[i];
        if (!everyType && !(pInfo->m_mandatory && pInfo->m_onlyOne)) continue;
        Catom* pChildAtom = create(pInfo->m_name);
        // Added before it generates, because this gives the child its file, which
        // GenerateVersioned and others ask about 64-bit sizes.
        AddChildAtom(pChildAtom);
        pChildAtom->Generate();
    }
}

void Catom::BeginWrite(bool use64) {
    m_start = m_pFile->GetPosition();
    // The size is not known yet. A 1 announces the 64-bit size, whose place is held by the zero
    // below; in the narrow form this 0 is itself the placeholder. FinishWrite fills in the real
    // value.
    m_pFile->WriteUInt32(use64 ? 1 : 0);
    m_pFile->WriteBytes(reinterpret_cast<const u8*>(m_type), 4);
    if (use64) m_pFile->WriteUInt64(0);
    if (ATOMID(m_type) == ATOMID("uuid")) m_pFile->WriteBytes(m_extendedType, 16);
}

// An atom with kept bytes is copied out whole. Others write a header with an open size, their
// properties, children and trailing bytes, and then patch the size. In both cases m_start and
// m_end then describe the place just written.
void Catom::Write() {
    MP4_ASSERT(m_pFile);
    if (!m_verbatim.empty()) {
        m_start = m_pFile->GetPosition();
        m_pFile->WriteBytes(m_verbatim.data(), static_cast<u32>(m_verbatim.size()));
        m_end = m_pFile->GetPosition();
        return;
    }
    // FinishWrite has to get the same flag, since it decides where the size field lies.
    BeginWrite(m_wideHeader);
    WriteProperties(0, 0xFFFFFFFF);
    WriteChildAtoms();
    if (!m_trailing.empty())
        m_pFile->WriteBytes(m_trailing.data(), static_cast<u32>(m_trailing.size()));
    FinishWrite(m_wideHeader);
}

// Works out the size from the positions, patches it into the header and returns to the end. For a
// narrow box from 1000 to 1100 it writes 100 at 1000 and leaves m_size at 92; a wide one gets its
// size at 1008 and leaves 84.
void Catom::FinishWrite(bool use64) {
    m_end = m_pFile->GetPosition();
    m_size = m_end - m_start;
    // After a failed write or seek the position says nothing of the atom: its size is not
    // patched (the write has failed already, and the caller reports it).
    if (m_pFile->HasIOError() && (m_end < m_start || (!use64 && m_size > 0xFFFFFFFF))) {
        m_size = 0;
        return;
    }
    if (use64) {
        m_pFile->SetPosition(m_start + 8);
        m_pFile->WriteUInt64(m_size);
    } else {
        // The header width was fixed in BeginWrite, so a narrow box that grew past 32 bits cannot
        // be given its size any more.
        MP4_ASSERT_TEXT(m_size <= (_uint64)0xFFFFFFFF, "(m_size <= (_uint64)0xFFFFFFFF)");
        m_pFile->SetPosition(m_start);
        m_pFile->WriteUInt32(static_cast<u32>(m_size));
    }
    // The next box is written from here, so the position must not stay in the header.
    m_pFile->SetPosition(m_end);
    // Back to the payload alone, the meaning m_size has after reading.
    m_size -= use64 ? 16 : 8;
    if (ATOMID(m_type) == ATOMID("uuid")) m_size -= 16;
}

// Writes the atom again at its old place. What it writes now must be as long as before: a longer
// form would run over the bytes that follow, and a shorter one would leave old bytes behind it.
void Catom::Rewrite() {
    MP4_ASSERT(m_pFile);
    // An end of 0 means the atom was neither read nor written, so there is no place to go back to.
    if (m_end == 0) return;
    u64 position = m_pFile->GetPosition();
    m_pFile->SetPosition(m_start);
    Write();
    m_pFile->SetPosition(position);
}

void Catom::WriteProperties(u32 startIndex, u32 count) {
    u32 numProperties = m_pProperties.Size();
    if (startIndex < numProperties && count > numProperties - startIndex)
        count = numProperties - startIndex;
    // Notes where the "esds" of an "mp4v" entry lands: the "mp4v" sets the mark, and the next
    // "esds" stores its position and clears it. Within Write the header is already out, so the
    // position is that of the first payload byte. Atoms kept as bytes do not come through here.
    if (!m_pFile->m_mp4vPending && ATOMID(m_type) == ATOMID("mp4v")) {
        m_pFile->m_mp4vPending = 1;
    } else if (ATOMID(m_type) == ATOMID("esds") && m_pFile->m_mp4vPending) {
        m_pFile->m_esdsPos = m_pFile->GetPosition();
        m_pFile->m_mp4vPending = 0;
    }
    // This return stands behind the marking above, so that an atom without properties still takes
    // part in it.
    if (startIndex >= numProperties) return;
    u32 verbosity = GetVerbosity();
    for (u32 i = startIndex; i < startIndex + count; i++) {
        Catom_property* pProperty = m_pProperties[i];
        pProperty->Write(m_pFile, 0);
        bool trace = pProperty->GetType() == Table
                         ? (verbosity & MP4_DETAILS_WRITE) && (verbosity & MP4_DETAILS_TABLE)
                         : (verbosity & MP4_DETAILS_WRITE);
        if (trace) {
            printf("Write: ");
            pProperty->Dump(stdout, 0, false, 0);
        }
    }
}

// List order is file order, so the index given to InsertChildAtom decides where a child is
// written.
void Catom::WriteChildAtoms() {
    for (u32 i = 0; i < m_pChildAtoms.Size(); i++) m_pChildAtoms[i]->Write();
}

void Catom::AddChildAtom(Catom* pChildAtom) {
    InsertChildAtom(pChildAtom, m_pChildAtoms.Size());
}

// The parent takes ownership, and the child gets its file and parent here. An index equal to the
// number of children appends.
void Catom::InsertChildAtom(Catom* pChildAtom, u32 index) {
    pChildAtom->SetFile(m_pFile);
    pChildAtom->SetParentAtom(this);
    m_pChildAtoms.Insert(pChildAtom, index);
}

// Takes the child out of the list without deleting it; the caller owns it from then on. A pointer
// that is not in the list changes nothing.
void Catom::DeleteChildAtom(Catom* pChildAtom) {
    for (u32 i = 0; i < m_pChildAtoms.Size(); i++) {
        if (m_pChildAtoms[i] == pChildAtom) {
            m_pChildAtoms.Delete(i);
            return;
        }
    }
}

u32 Catom::GetVerbosity() {
    MP4_ASSERT(m_pFile);
    return m_pFile->GetVerbosity();
}

// The order of these calls is the payload order, because reading and writing both walk the list
// from the front.
void Catom::AddProperty(Catom_property* pProperty) {
    MP4_ASSERT(pProperty);
    m_pProperties.Add(pProperty);
    pProperty->SetParentAtom(this);
}

// One byte and then three. These have to be the atom's first two properties, as GetVersion and
// GetFlags look for them at index 0 and 1.
void Catom::AddVersionAndFlags() {
    AddProperty(new (m_arena) MP4I8Property("version"));
    AddProperty(new (m_arena) MP4I24Property("flags"));
}

void Catom::AddReserved(const char* name, u32 size) {
    Catom_property_bytes* pReserved = new (m_arena) Catom_property_bytes(name, size);
    pReserved->SetReadOnly(true);
    AddProperty(pReserved);
}

// The record is built in arena memory and its destructor is never run, so Catom_info must not come
// to own anything.
void Catom::ExpectChildAtom(const char* name, bool mandatory, bool onlyOne) {
    m_pChildAtomInfos.Add(new (m_arena.Take(sizeof(Catom_info)))
                              Catom_info(name, mandatory, onlyOne));
}

// Recognises the version by both place and name and gives 0 for atoms without one. The cast relies
// on a first property named "version" being the 8-bit one that AddVersionAndFlags makes.
u8 Catom::GetVersion() {
    if (m_pProperties.Size() < 1 || std::strcmp(m_pProperties[0]->GetName(), "version")) return 0;
    return static_cast<u8>(static_cast<MP4I8Property*>(m_pProperties[0])->GetValue());
}

// Does nothing on an atom without a version, so it can be called without checking first.
void Catom::SetVersion(u8 version) {
    if (m_pProperties.Size() < 1 || std::strcmp(m_pProperties[0]->GetName(), "version")) return;
    static_cast<MP4I8Property*>(m_pProperties[0])->SetValue(version);
}

// Like GetVersion, but for the second property; an unknown type has no such field and gives 0.
u32 Catom::GetFlags() {
    if (m_unknownType) return 0;
    if (m_pProperties.Size() < 2 || std::strcmp(m_pProperties[1]->GetName(), "flags")) return 0;
    return static_cast<MP4I24Property*>(m_pProperties[1])->GetValue();
}

void Catom::SetFlags(u32 flags) {
    if (m_pProperties.Size() < 2 || std::strcmp(m_pProperties[1]->GetName(), "flags")) return;
    static_cast<MP4I24Property*>(m_pProperties[1])->SetValue(flags);
}

// Compares the first part of the path with this atom's type. The root matches every path, as it
// has no part of its own in one.
bool Catom::IsMe(const char* path) {
    if (!path) return false;
    if (IsRootAtom()) return true;
    return MP4TypeFirstMatches(m_type, path);
}

// The atom checks and strips its own part of the path and hands on the rest; when nothing is left,
// it is the one looked for. The root strips nothing.
Catom* Catom::FindAtom(const char* path) {
    if (!IsMe(path)) return nullptr;
    if (IsRootAtom()) return FindChildAtom(path);
    if (GetVerbosity() & MP4_DETAILS_FIND) printf("FindAtom: matched %s\n", path);
    const char* rest = MP4NameAfterFirst(path);
    if (!rest) return this;
    return FindChildAtom(rest);
}

// Picks the child that the first part names, counting only children of that type. Without an index
// the first one is meant.
Catom* Catom::FindChildAtom(const char* path) {
    u32 index = 0;
    if (!MP4NameFirstIndex(path, &index)) index = 0;
    for (u32 i = 0; i < m_pChildAtoms.Size(); i++) {
        if (!MP4TypeFirstMatches(m_pChildAtoms[i]->GetType(), path)) continue;
        // With index 1, the first match finds 1 and lowers it to 0, and the second is taken. The
        // child gets the whole path, since it strips its own part. Its answer is final: no later
        // sibling is tried if the rest is not found.
        if (index-- == 0) return m_pChildAtoms[i]->FindAtom(path);
    }
    return nullptr;
}

bool Catom::FindProperty(const char* path, Catom_property** ppProperty, u32* pIndex) {
    if (!IsMe(path)) return false;
    if (!IsRootAtom()) {
        if (GetVerbosity() & MP4_DETAILS_FIND) printf("%s", path);
        path = MP4NameAfterFirst(path);
        // A path that ends at the atom names no property.
        if (!path) return false;
    }
    return FindContainedProperty(path, ppProperty, pIndex);
}

// The atom's own properties are asked before the children, so a property hides a child that the
// path could also mean. Children are picked by type and index as in FindChildAtom.
bool Catom::FindContainedProperty(const char* path, Catom_property** ppProperty, u32* pIndex) {
    for (u32 i = 0; i < m_pProperties.Size(); i++) {
        if (m_pProperties[i]->FindProperty(path, ppProperty, pIndex)) return true;
    }
    u32 index = 0;
    if (!MP4NameFirstIndex(path, &index)) index = 0;
    for (u32 i = 0; i < m_pChildAtoms.Size(); i++) {
        if (!MP4TypeFirstMatches(m_pChildAtoms[i]->GetType(), path)) continue;
        if (index-- == 0) return m_pChildAtoms[i]->FindProperty(path, ppProperty, pIndex);
    }
    if (GetVerbosity() & MP4_DETAILS_FIND) printf("%s", path);
    return false;
}

// Counts the ancestors once and keeps the result; an atom without a parent has depth 0. It has to
// be asked after the parent is set, or the kept value is that of a lone atom.
u8 Catom::GetDepth() {
    if (m_depth != 0xFF) return m_depth;
    u32 depth = 0;
    for (Catom* pAncestor = m_pParentAtom; pAncestor && depth < 255;
         pAncestor = pAncestor->m_pParentAtom)
        depth++;
    // Depth 255 is refused because 0xFF stands for a depth not worked out yet.
    MP4_ASSERT_TEXT(depth < 255, "(m_depth < 255)");
    m_depth = static_cast<u8>(depth);
    return m_depth;
}

void Catom::Dump(FILE* pFile, u8 indent, bool dumpImplicits) {
    if (!IsRootAtom()) {
        Indent(pFile, indent);
        fprintf(pFile, "type %s\n", m_type);
        fflush(pFile);
    }
    u32 verbosity = GetVerbosity();
    for (u32 i = 0; i < m_pProperties.Size(); i++) {
        Catom_property* pProperty = m_pProperties[i];
        if (pProperty->GetType() == Table && !(verbosity & MP4_DETAILS_TABLE)) {
            Indent(pFile, indent + 1);
            continue;
        }
        pProperty->Dump(pFile, indent + 1, dumpImplicits, 0);
    }
    for (u32 i = 0; i < m_pChildAtoms.Size(); i++)
        m_pChildAtoms[i]->Dump(pFile, indent + 1, dumpImplicits);
    if (!m_trailing.empty()) {
        Indent(pFile, indent + 1);
        fprintf(pFile, "trailing bytes = ");
        MP4HexBytes(m_trailing.data(), static_cast<u32>(m_trailing.size()), pFile, indent + 1);
    }
}

// Building a class's properties from its rows.

namespace {

// Builds the property for one row in the atom's arena. The version matters only to Time rows.
Catom_property* MakeField(const AtomFieldSpec& field, u8 version, MP4Arena& arena) {
    Catom_property* pProperty = nullptr;
    switch (field.kind) {
        case AtomField::U8:
            pProperty = new (arena) MP4I8Property(field.name);
            break;
        case AtomField::U16:
            pProperty = new (arena) MP4I16Property(field.name);
            break;
        case AtomField::U32:
            pProperty = new (arena) MP4I32Property(field.name);
            break;
        case AtomField::U64:
            pProperty = new (arena) MP4I64Property(field.name);
            break;
        case AtomField::Time:
            // Version 1 stores times in 64 bits and other versions in 32, so the version must be
            // known before these rows are turned into properties.
            if (version == 1)
                pProperty = new (arena) MP4I64Property(field.name);
            else
                pProperty = new (arena) MP4I32Property(field.name);
            break;
        case AtomField::Bits:
            pProperty = new (arena) Catom_property_bit(field.name, static_cast<u8>(field.arg));
            break;
        case AtomField::String:
            pProperty = new (arena) Catom_property_string(field.name);
            break;
        case AtomField::CountedString:
            pProperty = new (arena) Catom_property_string(field.name, true);
            break;
        case AtomField::FixedString: {
            Catom_property_string* pString = new (arena) Catom_property_string(field.name);
            pString->SetFixedLength(field.arg);
            pProperty = pString;
            break;
        }
        case AtomField::Reserved:
        case AtomField::Bytes:
            pProperty = new (arena) Catom_property_bytes(field.name, field.arg);
            // Reserved and Bytes rows differ only in this mark.
            if (field.kind == AtomField::Reserved) pProperty->SetReadOnly(true);
            break;
        case AtomField::Fixed16:
        case AtomField::Fixed32: {
            Catom_property_float* pFloat = new (arena) Catom_property_float(field.name);
            if (field.kind == AtomField::Fixed16)
                pFloat->SetFixed16Format(true);
            else
                pFloat->SetFixed32Format(true);
            pProperty = pFloat;
            break;
        }
        case AtomField::DescList:
            pProperty = new (arena) Catom_property_descriptor(
                nullptr, static_cast<u8>(field.arg), static_cast<u8>(field.arg2), true, true);
            break;
        case AtomField::VersionFlags:
        case AtomField::Table:
        case AtomField::SizeTable:
            break;  // built by AddFields
    }
    // Also stops a version and flags row or a table used as a table's column, since those kinds
    // leave the pointer null.
    MP4_ASSERT(pProperty);
    if (field.implicit) pProperty->SetImplicit(true);
    return pProperty;
}

}  // namespace

// Turns rows into properties in row order. A table takes in the rows behind it as columns, so the
// five rows of kStts give four properties. It can be called again to append fields, as
// ReadVersioned does once the version is known.
void Catom::AddFields(const AtomFieldSpec* fields, u32 count, u8 version, u32 flags) {
    // One chunk for the rows' properties and their list (a version and flags row makes two
    // properties), with room left for the child types that a class lists next.
    m_arena.Reserve(count * kMP4FieldRoom + (count + 1) * sizeof(Catom_property*) + 256);
    // A list that is still empty gets its storage from the arena; a later call enlarges the
    // existing one. The extra place is for the second property of a version and flags row.
    if (m_pProperties.Size() == 0 && count + 1 > 2)
        m_pProperties.UseStorage(m_arena.TakeArray<Catom_property*>(count + 1), count + 1);
    else
        m_pProperties.Reserve(m_pProperties.Size() + count + 1);
    for (u32 i = 0; i < count; i++) {
        const AtomFieldSpec& field = fields[i];
        bool isTable = field.kind == AtomField::Table || field.kind == AtomField::SizeTable;
        // A row with whenFlags is left out unless at least one of those bits is set. The columns
        // of a table left out are jumped over as well, or they would be added as plain fields.
        if (field.whenFlags && !(flags & field.whenFlags)) {
            if (isTable) i += field.arg;
            continue;
        }
        if (field.kind == AtomField::VersionFlags) {
            AddVersionAndFlags();
            continue;
        }
        if (!isTable) {
            AddProperty(MakeField(field, version, m_arena));
            continue;
        }
        // A table is counted by the integer property just before it.
        MP4_ASSERT(m_pProperties.Size() > 0);
        Catom_property* pCount = m_pProperties[m_pProperties.Size() - 1];
        Catom_property_type countType = pCount->GetType();
        // Guards the cast below: a row order that puts a string or bytes field before a table is
        // stopped here.
        MP4_ASSERT(countType == I8 || countType == I16 || countType == I24 || countType == I32 ||
                   countType == I64);
        Catom_property_integer* pCountProperty = static_cast<Catom_property_integer*>(pCount);
        Catom_property_table* pTable =
            field.kind == AtomField::Table
                ? new (m_arena) Catom_property_table(field.name, pCountProperty)
                : new (m_arena) SizeTableProperty(field.name, pCountProperty);
        // All the columns must lie within the list. In kStts the table is row 2 with 2 columns,
        // and 2 + 2 is below the count of 5.
        MP4_ASSERT(i + field.arg < count);
        for (u32 c = 1; c <= field.arg; c++)
            pTable->AddProperty(MakeField(fields[i + c], version, m_arena));
        // The columns are used up, and the loop's own step then goes to the row behind them.
        i += field.arg;
        if (field.implicit) pTable->SetImplicit(true);
        AddProperty(pTable);
    }
}

// Appends to what is already expected, which lets a subclass such as Catom_enca add to the list of
// its base.
void Catom::ExpectChildren(const AtomChildSpec* children, u32 count) {
    if (count == 0) return;
    // A class's records and their list in one chunk (each atom of a tree read makes its own).
    m_arena.Reserve(count * (sizeof(Catom_info) + sizeof(Catom_info*)));
    if (m_pChildAtomInfos.Size() == 0 && count > 2)
        m_pChildAtomInfos.UseStorage(m_arena.TakeArray<Catom_info*>(count), count);
    // One raw array for all the records, each then built in place; like those of ExpectChildAtom,
    // they are never destroyed one by one.
    Catom_info* pInfos = m_arena.TakeArray<Catom_info>(count);
    for (u32 i = 0; i < count; i++) {
        m_pChildAtomInfos.Add(new (pInfos + i) Catom_info(children[i].type, children[i].mandatory,
                                                          children[i].onlyOne));
    }
}

// Looks for the exact name among this atom's own properties. It does not follow paths, search
// children or look inside tables, and the first match wins.
Catom_property* Catom::GetPropertyByName(const char* name) {
    for (u32 i = 0; i < m_pProperties.Size(); i++) {
        // The name may be null: MakeField gives descriptor lists none.
        const char* propertyName = m_pProperties[i]->GetName();
        if (propertyName && !std::strcmp(propertyName, name)) return m_pProperties[i];
    }
    return nullptr;
}

// For fields that the class itself defines: a missing or non-integer one fails the assertion.
// Where a field may be absent, GetPropertyByName returns null instead.
Catom_property_integer* Catom::GetIntegerByName(const char* name) {
    Catom_property* pProperty = GetPropertyByName(name);
    MP4_ASSERT(pProperty);
    Catom_property_type type = pProperty->GetType();
    MP4_ASSERT(type == I8 || type == I16 || type == I24 || type == I32 || type == I64);
    return static_cast<Catom_property_integer*>(pProperty);
}

// Sets a value even on a read-only field and then restores the mark it found, so a writable field
// stays writable.
void Catom::ForceIntegerValue(const char* name, u64 value) {
    Catom_property_integer* pInteger = GetIntegerByName(name);
    bool readOnly = pInteger->IsReadOnly();
    pInteger->SetReadOnly(false);
    pInteger->SetValue(value);
    pInteger->SetReadOnly(readOnly);
}

// The same for a bytes field, such as the reserved blocks that defaults are put into.
void Catom::ForceBytesValue(const char* name, const u8* bytes, u32 size) {
    Catom_property* pProperty = GetPropertyByName(name);
    MP4_ASSERT(pProperty && pProperty->GetType() == Bytes);
    Catom_property_bytes* pBytes = static_cast<Catom_property_bytes*>(pProperty);
    bool readOnly = pBytes->IsReadOnly();
    pBytes->SetReadOnly(false);
    pBytes->SetValue(bytes, size);
    pBytes->SetReadOnly(readOnly);
}

// The version is read alone because it decides the width of the Time rows: with version 1 they
// take 8 bytes, not 4. The fields are then added, and reading resumes at index 1, which takes in
// the flags. The version has to be the first property beforehand.
void Catom::ReadVersioned(const AtomFieldSpec* fields, u32 count) {
    ReadProperties(0, 1);
    AddFields(fields, count, GetVersion());
    ReadProperties(1, 0xFFFFFFFF);
    Skip();
}

// The file's choice of 64-bit sizes for this type decides the version. The fields must be added
// before Catom::Generate, which would otherwise miss them, and the rows must include both time
// fields, or the look-ups below assert.
void Catom::GenerateVersioned(const AtomFieldSpec* fields, u32 count) {
    u8 version = m_pFile->Use64Bits(m_type) ? 1 : 0;
    SetVersion(version);
    AddFields(fields, count, version);
    Catom::Generate();
    u64 now = MP4GetAbsTimestamp();
    GetIntegerByName("creationTime")->SetValue(now);
    GetIntegerByName("modificationTime")->SetValue(now);
}

// Gives 0 when the position is at or past the end, where the subtraction would wrap.
u64 Catom::RemainingPayload() {
    u64 position = m_pFile->GetPosition();
    return position < m_end ? m_end - position : 0;
}

// For a bytes field whose length is not stored in the file: it gets what the other fields leave.
// With a payload of 30 and fixedBytes of 8 it reads 22 bytes; a payload shorter than the fixed
// part gives 0. The size has to be set before the read starts.
void Catom::ReadWithSizedBytes(const char* name, u32 fixedBytes) {
    Catom_property* pProperty = GetPropertyByName(name);
    MP4_ASSERT(pProperty && pProperty->GetType() == Bytes);
    u64 size = m_size > fixedBytes ? m_size - fixedBytes : 0;
    static_cast<Catom_property_bytes*>(pProperty)->SetValueSize(
        size > UINT32_MAX ? UINT32_MAX : static_cast<u32>(size));
    Catom::Read();
}

// Makes entryCount agree with the children really found, so it belongs after they have been read.
// The value is forced because the field may be read-only, as it is in "stsd".
void Catom::RepairEntryCount(const char* message) {
    u32 entries = m_pChildAtoms.Size();
    if (GetIntegerByName("entryCount")->GetValue() == entries) return;
    if (GetVerbosity() & MP4_DETAILS_READ) MP4Printf("%s", message);
    ForceIntegerValue("entryCount", entries);
}

// The type of the property, not the default, decides which member is used: bytes, text or, for the
// rest, the integer value. A name the atom does not have fails the assertion, so the fields must
// be added first.
void Catom::ApplyDefaults(const AtomDefault* defaults, u32 count) {
    for (u32 i = 0; i < count; i++) {
        const AtomDefault& d = defaults[i];
        Catom_property* pProperty = GetPropertyByName(d.name);
        MP4_ASSERT(pProperty);
        Catom_property_type type = pProperty->GetType();
        if (type == Bytes) {
            ForceBytesValue(d.name, d.bytes, d.size);
        } else if (type == String) {
            static_cast<Catom_property_string*>(pProperty)->SetValue(d.text);
        } else {
            ForceIntegerValue(d.name, d.value);
        }
    }
}
