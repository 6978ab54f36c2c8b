// The atom tree of the MP4 library: Catom, the node of the box tree, its factory, and every
// atom class. An atom's property list is its payload format, in payload order; its expected
// child types decide what Generate makes. One thread at a time uses a tree (the file object's).
#ifndef BOXLET_ATOMS_H
#define BOXLET_ATOMS_H

#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

#include "mp4array.h"
#include "mp4property.h"
#include "mp4util.h"

class Cfile_mp4;

// Four-character codes compared as one 32-bit word in machine byte order.
inline u32 STRTOINT32(const char* code) {
    u32 word;
    std::memcpy(&word, code, 4);
    return word;
}
inline u32 ATOMID(const char* code) {
    return STRTOINT32(code);
}

// Deepest nesting read from a file: real files stay near 10 levels; a file that nests
// boxes deeper is cut there, so the reader's recursion stays bounded.
constexpr u8 kMaxAtomReadDepth = 64;

// Prints to standard output like printf.
void MP4Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One expected child type of an atom class.
class Catom_info {
public:
    Catom_info(const char* name, bool mandatory, bool onlyOne)
        : m_name(name), m_mandatory(mandatory), m_onlyOne(onlyOne), m_count(0) {}

    const char* m_name;
    bool m_mandatory;
    bool m_onlyOne;
    u32 m_count;
};
// An atom keeps these in its arena, which runs no destructors.
static_assert(std::is_trivially_destructible<Catom_info>::value, "kept in an arena");

// The payload fields of an atom class as data: one row per property, in payload order.
enum class AtomField : u8 {
    VersionFlags,  // u8 "version" and u24 "flags"
    U8,
    U16,
    U32,
    U64,
    Time,           // u64 for version 1, u32 otherwise
    Bits,           // arg: width in bits
    String,         // NUL-terminated
    CountedString,  // one count byte, then the characters
    FixedString,    // arg: length; written as exactly arg bytes
    Reserved,       // arg: size; read-only zero bytes
    Bytes,          // arg: size
    Fixed16,
    Fixed32,
    Table,      // arg: number of column rows that follow; counted by the previous property
    SizeTable,  // the same as a length/bytes size table
    DescList,   // arg..arg2: accepted tags; unnamed, mandatory, only one
};

struct AtomFieldSpec {
    AtomField kind;
    const char* name;
    u32 arg;
    u32 arg2;
    bool implicit;
    u32 whenFlags;  // 0: always; else only when the atom's flags have one of these bits
};

struct AtomChildSpec {
    const char* type;
    bool mandatory;
    bool onlyOne;
};

// A default that Generate gives a property: an integer, bytes or a text by its type.
struct AtomDefault {
    const char* name;
    u64 value;
    const u8* bytes;
    u32 size;
    const char* text;
};

// Row builders for the field tables of the atom classes.
namespace atomfield {
constexpr AtomFieldSpec Field(AtomField kind, const char* name, u32 arg = 0, u32 arg2 = 0) {
    return {kind, name, arg, arg2, false, 0};
}
constexpr AtomFieldSpec VersionFlags() {
    return Field(AtomField::VersionFlags, nullptr);
}
constexpr AtomFieldSpec U8(const char* name) {
    return Field(AtomField::U8, name);
}
constexpr AtomFieldSpec U16(const char* name) {
    return Field(AtomField::U16, name);
}
constexpr AtomFieldSpec U32(const char* name) {
    return Field(AtomField::U32, name);
}
constexpr AtomFieldSpec U64(const char* name) {
    return Field(AtomField::U64, name);
}
constexpr AtomFieldSpec Time(const char* name) {
    return Field(AtomField::Time, name);
}
constexpr AtomFieldSpec Bits(const char* name, u32 width) {
    return Field(AtomField::Bits, name, width);
}
constexpr AtomFieldSpec String(const char* name) {
    return Field(AtomField::String, name);
}
constexpr AtomFieldSpec CountedString(const char* name) {
    return Field(AtomField::CountedString, name);
}
constexpr AtomFieldSpec FixedString(const char* name, u32 length) {
    return Field(AtomField::FixedString, name, length);
}
constexpr AtomFieldSpec Reserved(const char* name, u32 size) {
    return Field(AtomField::Reserved, name, size);
}
constexpr AtomFieldSpec Bytes(const char* name, u32 size = 0) {
    return Field(AtomField::Bytes, name, size);
}
constexpr AtomFieldSpec Fixed16(const char* name) {
    return Field(AtomField::Fixed16, name);
}
constexpr AtomFieldSpec Fixed32(const char* name) {
    return Field(AtomField::Fixed32, name);
}
// columns: the number of rows after this one that are its columns.
constexpr AtomFieldSpec Table(const char* name, u32 columns) {
    return Field(AtomField::Table, name, columns);
}
constexpr AtomFieldSpec SizeTable(const char* name) {
    return Field(AtomField::SizeTable, name, 2);
}
constexpr AtomFieldSpec DescList(u8 tagsStart, u8 tagsEnd) {
    return Field(AtomField::DescList, nullptr, tagsStart, tagsEnd);
}
constexpr AtomFieldSpec Implicit(AtomFieldSpec field) {
    field.implicit = true;
    return field;
}
constexpr AtomFieldSpec When(u32 flags, AtomFieldSpec field) {
    field.whenFlags = flags;
    return field;
}
}  // namespace atomfield

class Catom {
public:
    explicit Catom(const char* type = nullptr);
    virtual ~Catom();
    Catom(const Catom&) = delete;
    Catom& operator=(const Catom&) = delete;

    virtual void Generate();
    virtual void Read();
    virtual void BeginWrite(bool use64 = false);
    virtual void Write();
    virtual void Rewrite();
    virtual void FinishWrite(bool use64 = false);
    virtual void Dump(FILE* pFile, u8 indent, bool dumpImplicits);

    // The factory: the class that models the code; none gives the root atom.
    static Catom* create(const char* type);
    // Reads one atom and its subtree at the current position; none when it was skipped.
    static Catom* getatom(Cfile_mp4* pFile, Catom* pParentAtom);
    static bool IsReasonableType(const char* type);

    const char* GetType() const { return m_type; }
    void SetType(const char* type);
    const u8* GetExtendedType() const { return m_extendedType; }
    void SetExtendedType(const u8* pExtendedType) {
        std::memcpy(m_extendedType, pExtendedType, 16);
    }
    bool IsUnknownType() const { return m_unknownType; }
    void SetUnknownType(bool unknownType = true) { m_unknownType = unknownType; }
    bool IsRootAtom() const { return m_type[0] == '\0'; }
    // Whether the atom was read with the 16-byte header (size 1 and a 64-bit size): written
    // from the tree it keeps that form, so that it writes back as it was read.
    bool HasWideHeader() const { return m_wideHeader; }

    Cfile_mp4* GetFile() const { return m_pFile; }
    void SetFile(Cfile_mp4* pFile) { m_pFile = pFile; }
    u64 GetStart() const { return m_start; }
    void SetStart(u64 start) { m_start = start; }
    u64 GetEnd() const { return m_end; }
    void SetEnd(u64 end) { m_end = end; }
    u64 GetSize() const { return m_size; }
    void SetSize(u64 size) { m_size = size; }
    Catom* GetParentAtom() const { return m_pParentAtom; }
    void SetParentAtom(Catom* pParentAtom) { m_pParentAtom = pParentAtom; }

    void AddChildAtom(Catom* pChildAtom);
    void InsertChildAtom(Catom* pChildAtom, u32 index);
    // Unlinks only; the caller then owns the child.
    void DeleteChildAtom(Catom* pChildAtom);
    u32 GetNumberOfChildAtoms() const { return m_pChildAtoms.Size(); }
    Catom* GetChildAtom(u32 index) { return m_pChildAtoms[index]; }
    u32 GetNumberOfProperties() const { return m_pProperties.Size(); }
    Catom_property* GetProperty(u32 index) { return m_pProperties[index]; }
    u32 GetNumberOfChildAtomInfos() const { return m_pChildAtomInfos.Size(); }
    u32 GetVerbosity();

    void AddProperty(Catom_property* pProperty);
    void AddVersionAndFlags();
    void AddReserved(const char* name, u32 size);
    void ExpectChildAtom(const char* name, bool mandatory, bool onlyOne);

    u8 GetVersion();
    void SetVersion(u8 version);
    u32 GetFlags();
    void SetFlags(u32 flags);

    // Ends a read at the atom's end; bytes the class did not read are kept and written back
    // after its fields and children.
    void Skip();
    // Whether writing the atom (and its subtree) gives exactly the bytes it is kept as
    // (ReadAsKept): a size field that the writer fixes does not count.
    bool WritesBackAsRead();
    // The bytes from the atom's start to its end, as they are in the file.
    bool ReadOriginal(std::vector<u8>* pBytes);
    // The same with the size field holding the extent read, as KeepVerbatim keeps them.
    bool ReadAsKept(std::vector<u8>* pBytes);
    // From now on the atom is written as the bytes it was read from, its size field giving
    // the extent read (a size of 0 or one cut at the container's end is replaced).
    void KeepVerbatim();
    // A box whose type is no code of letters and digits: kept as its bytes, with no fields
    // or children; false when it cannot be held.
    bool KeepUnreasonable(const char* rawType);
    // Kept as read, with its fields and children dropped: look-ups still find the box, but
    // nothing inside it can be changed unseen.
    void KeepOpaque();
    // Whether the atom is written as the bytes it was read from (or was given).
    bool IsKeptAsRead() const { return !m_verbatim.empty(); }
    // The whole box, header included, as it is written.
    const std::vector<u8>& GetKeptBytes() const { return m_verbatim; }
    // From now on the atom is written as exactly this box; its type text is the box's type,
    // a NUL byte shown as '?'. False (nothing set) when the bytes are no box header.
    bool SetKeptBytes(std::vector<u8> box);
    void ReadProperties(u32 startIndex = 0, u32 count = 0xFFFFFFFF);
    void ReadChildAtoms();
    Catom_info* FindAtomInfo(const char* type);
    void WriteProperties(u32 startIndex = 0, u32 count = 0xFFFFFFFF);
    void WriteChildAtoms();

    Catom* FindAtom(const char* path);
    Catom* FindChildAtom(const char* path);
    bool FindProperty(const char* path, Catom_property** ppProperty, u32* pIndex = nullptr);
    bool FindContainedProperty(const char* path, Catom_property** ppProperty, u32* pIndex);
    bool IsMe(const char* path);
    u8 GetDepth();

protected:
    // Builds properties from their rows; version picks the Time widths, flags the optional
    // rows.
    void AddFields(const AtomFieldSpec* fields, u32 count, u8 version = 0, u32 flags = 0);
    void ExpectChildren(const AtomChildSpec* children, u32 count);
    template <size_t N>
    void AddFields(const AtomFieldSpec (&fields)[N], u8 version = 0, u32 flags = 0) {
        AddFields(fields, N, version, flags);
    }
    template <size_t N>
    void ExpectChildren(const AtomChildSpec (&children)[N]) {
        ExpectChildren(children, N);
    }
    // The own property of exactly that name, or none.
    Catom_property* GetPropertyByName(const char* name);
    Catom_property_integer* GetIntegerByName(const char* name);
    // Setters that pass the read-only flag for one assignment, as defaults and repairs need.
    void ForceIntegerValue(const char* name, u64 value);
    void ForceBytesValue(const char* name, const u8* bytes, u32 size);
    // Makes a child of every expected type that is mandatory and only one (or of every
    // expected type), attaches it and generates it.
    void GenerateChildren(bool everyType);
    // Reads the version, appends the version-dependent rows, reads the rest, skips to the end.
    void ReadVersioned(const AtomFieldSpec* fields, u32 count);
    // New header atoms: version 1 when the file asks for 64 bits, times set to now.
    void GenerateVersioned(const AtomFieldSpec* fields, u32 count);
    template <size_t N>
    void ReadVersioned(const AtomFieldSpec (&fields)[N]) {
        ReadVersioned(fields, N);
    }
    template <size_t N>
    void GenerateVersioned(const AtomFieldSpec (&fields)[N]) {
        GenerateVersioned(fields, N);
    }
    // Bytes left from the current position to this atom's end (0 when past it).
    u64 RemainingPayload();
    // The base Read with the bytes property of that name sized to the payload less the fixed
    // fields before it (none when the payload is shorter).
    void ReadWithSizedBytes(const char* name, u32 fixedBytes);
    // Sets each default, read-only fields included.
    void ApplyDefaults(const AtomDefault* defaults, u32 count);
    template <size_t N>
    void ApplyDefaults(const AtomDefault (&defaults)[N]) {
        ApplyDefaults(defaults, N);
    }
    // Lists whose entries are the children: the count follows the entries read.
    void RepairEntryCount(const char* message);
    // Moves to the end without keeping what lies between (media data, padding).
    void SkipToEnd();
    // Keeps the whole payload in one "data" bytes property, as a box without a class does.
    void KeepPayload();

    Cfile_mp4* m_pFile;
    u64 m_start;
    u64 m_end;
    u64 m_size;
    char m_type[5];
    bool m_unknownType;
    u8 m_extendedType[16];
    Catom* m_pParentAtom;
    u8 m_depth;
    bool m_wideHeader = false;
    // The class's own properties and expected child types, and the lists of both, live here
    // (declared first, so that it ends after them), most atoms' all in the room inside.
    alignas(MP4Arena::kAlign) u8 m_arenaRoom[1024];
    MP4Arena m_arena{m_arenaRoom, sizeof(m_arenaRoom)};
    Catom_propertyArray m_pProperties;
    Catom_infoArray m_pChildAtomInfos;
    CatomArray m_pChildAtoms;
    std::vector<u8> m_trailing;
    std::vector<u8> m_verbatim;

private:
    // getatom's work; *pContainerEnded tells that the header was unusable and the position
    // now stands at the container's end.
    static Catom* ReadAtom(Cfile_mp4* pFile, Catom* pParentAtom, bool* pContainerEnded);
};

// Every code without a class of its own: properties and children from one table.
class Catom_standard : public Catom {
public:
    explicit Catom_standard(const char* type);
};

// Header and reference atoms.
class Catom_mvhd : public Catom {
public:
    Catom_mvhd();
    void Generate() override;
    void Read() override;
    void AddProperties(u8 version);
};

class Catom_tkhd : public Catom {
public:
    Catom_tkhd();
    void Generate() override;
    void Read() override;
    void AddProperties(u8 version);
};

class Catom_mdhd : public Catom {
public:
    Catom_mdhd();
    void Generate() override;
    void Read() override;
    void AddProperties(u8 version);
};

class Catom_vmhd : public Catom {
public:
    Catom_vmhd();
    void Generate() override;
};

class Catom_hdlr : public Catom {
public:
    Catom_hdlr();
    void Read() override;
};

class Catom_dref : public Catom {
public:
    Catom_dref();
    void Read() override;
};

class Catom_url : public Catom {
public:
    explicit Catom_url(const char* type = "url ");
    void Read() override;
    void Write() override;
};

class Catom_elst : public Catom {
public:
    Catom_elst();
    void Generate() override;
    void Read() override;
    void AddProperties(u8 version);
};

class Catom_treftype : public Catom {
public:
    explicit Catom_treftype(const char* type);
    void Read() override;
};

class Catom_tfhd : public Catom {
public:
    Catom_tfhd();
    void Read() override;
    void AddProperties(u32 flags);
};

class Catom_hinf : public Catom {
public:
    Catom_hinf();
    void Generate() override;
};

class Catom_mean : public Catom {
public:
    Catom_mean();
    void Read() override;
};

class Catom_name : public Catom {
public:
    Catom_name();
    void Read() override;
};

class Catom_data : public Catom {
public:
    Catom_data();
    void Read() override;
};

class Catom_sdp : public Catom {
public:
    Catom_sdp();
    void Read() override;
    void Write() override;
};

// Sample-table and sample-entry atoms.
class Catom_stbl : public Catom {
public:
    Catom_stbl();
    void Generate() override;
};

class Catom_stsd : public Catom {
public:
    Catom_stsd();
    void Read() override;
};

// User data: a list of boxes (the item-list metadata lives in its "meta"). A box in it that
// would not be written back as read (a QuickTime text item, say) is kept as its bytes, alone;
// a payload that is no list of boxes is kept whole.
class Catom_udta : public Catom {
public:
    Catom_udta();
    void Read() override;
};

// meta: a full box in ISO files; QuickTime's (the one phones keep in the movie box, their
// keyed list inside) has no version and flags, its handler first. Read as it stands, written
// back so; a new one is a full box.
class Catom_meta : public Catom_standard {
public:
    Catom_meta() : Catom_standard("meta") {}
    void Read() override;
};

// An item of an item list whose code has no row of its own ("aART", "desc", 0xA9 "lyr"...):
// the data, mean and name boxes that every item holds.
class Catom_item : public Catom {
public:
    explicit Catom_item(const char* type);
};

class Catom_stsz : public Catom {
public:
    Catom_stsz();
    void Read() override;
    void Write() override;

private:
    void ApplyTableRule();
};

class Catom_stsc : public Catom {
public:
    Catom_stsc();
    void Read() override;
};

class Catom_avc1 : public Catom {
public:
    Catom_avc1();
    void Generate() override;
};

class Catom_avcc : public Catom {
public:
    Catom_avcc();
    void Generate() override;
    void Read() override;
    // The fields that follow the picture parameter sets for High profiles (profile_idc 100
    // and the other profiles with chroma and bit-depth syntax): added once, then set.
    void SetHighProfileFields(u8 chromaFormat, u8 bitDepthLumaMinus8, u8 bitDepthChromaMinus8);
    static bool HasHighProfileFields(u8 profile);

private:
    void AddHighProfileFields();
    bool m_haveHighProfileFields = false;
};

class Catom_mp4a : public Catom {
public:
    Catom_mp4a();
    void Generate() override;
    void Read() override;

protected:
    explicit Catom_mp4a(const char* type);
};

class Catom_mp4v : public Catom {
public:
    Catom_mp4v();
    void Generate() override;

protected:
    explicit Catom_mp4v(const char* type);
};

// The encrypted entries: the layout of the entry they stand for, then the protection scheme
// box "sinf" that names that entry's format.
class Catom_enca : public Catom_mp4a {
public:
    Catom_enca();
};

class Catom_encv : public Catom_mp4v {
public:
    Catom_encv();
};

class Catom_mp4s : public Catom {
public:
    Catom_mp4s();
    void Generate() override;
};

class Catom_href : public Catom {
public:
    Catom_href();
    void Generate() override;
};

class Catom_sound : public Catom {
public:
    explicit Catom_sound(const char* type);
    void Generate() override;
    void Read() override;
    void AddProperties(u8 version);
};

class Catom_video : public Catom {
public:
    explicit Catom_video(const char* type);
    void Generate() override;
};

// The atoms of the written file's layout.
class Catom_root : public Catom {
public:
    Catom_root();
    void BeginWrite(bool use64 = false) override;
    void Write() override;
    void FinishWrite(bool use64 = false) override;
    void BeginOptimalWrite();
    void FinishOptimalWrite();
    // Whether the optimal write carries this child after the movie box and user data: every
    // top-level box but the first file type, the movie box, user data, media data and
    // padding ("free", "skip", "wide").
    bool IsCarriedOver(u32 index);
    u32 GetLastMdatIndex();
    void WriteAtomType(const char* type, bool onlyOne);
};

class Catom_ftyp : public Catom {
public:
    Catom_ftyp();
    void Generate() override;
    void Read() override;
};

class Catom_immo : public Catom {
public:
    Catom_immo();
    void Write() override;
    u32 GetReserveSize() const { return m_reserveSize; }
    void SetReserveSize(u32 reserveSize) { m_reserveSize = reserveSize; }

private:
    u32 m_reserveSize;
};

class Catom_mdat : public Catom {
public:
    Catom_mdat();
    void Read() override;
    void Write() override;
};

class Catom_free : public Catom {
public:
    Catom_free();
    void Read() override;
    void Write() override;
};

#endif  // BOXLET_ATOMS_H
