// The item-list metadata of a file: each tag is a child of "moov.udta.meta.ilst" named by
// its code, holding a "data" box whose bytes are the value; free-form items ("----") carry a
// mean, a name and the data. The genre list maps ID3v1 genres (stored plus one) to names.
#include <strings.h>

#include <cstring>
#include <string>

#include "atoms.h"
#include "mp4file.h"

namespace {

constexpr const char* kMp4SourceUnit = "Boxlet/src/mp4file";

constexpr const char* kIlstPath = "moov.udta.meta.ilst.";
constexpr const char* kItunesMean = "com.apple.iTunes";

constexpr const char kName[] = "\xA9nam";
constexpr const char kWriter[] = "\xA9wrt";
constexpr const char kAlbum[] =
    "\xA9"
    "alb";
constexpr const char kArtist[] =
    "\xA9"
    "ART";
constexpr const char kTool[] = "\xA9too";
constexpr const char kComment[] =
    "\xA9"
    "cmt";
constexpr const char kYear[] =
    "\xA9"
    "day";
constexpr const char kGrouping[] = "\xA9grp";
constexpr const char kGenreText[] = "\xA9gen";

// ID3v1 genres 0 to 147 with the usual extensions.
constexpr const char* kGenres[148] = {
    "Blues",
    "Classic Rock",
    "Country",
    "Dance",
    "Disco",
    "Funk",
    "Grunge",
    "Hip-Hop",
    "Jazz",
    "Metal",
    "New Age",
    "Oldies",
    "Other",
    "Pop",
    "R&B",
    "Rap",
    "Reggae",
    "Rock",
    "Techno",
    "Industrial",
    "Alternative",
    "Ska",
    "Death Metal",
    "Pranks",
    "Soundtrack",
    "Euro-Techno",
    "Ambient",
    "Trip-Hop",
    "Vocal",
    "Jazz+Funk",
    "Fusion",
    "Trance",
    "Classical",
    "Instrumental",
    "Acid",
    "House",
    "Game",
    "Sound Clip",
    "Gospel",
    "Noise",
    "AlternRock",
    "Bass",
    "Soul",
    "Punk",
    "Space",
    "Meditative",
    "Instrumental Pop",
    "Instrumental Rock",
    "Ethnic",
    "Gothic",
    "Darkwave",
    "Techno-Industrial",
    "Electronic",
    "Pop-Folk",
    "Eurodance",
    "Dream",
    "Southern Rock",
    "Comedy",
    "Cult",
    "Gangsta",
    "Top 40",
    "Christian Rap",
    "Pop/Funk",
    "Jungle",
    "Native American",
    "Cabaret",
    "New Wave",
    "Psychedelic",
    "Rave",
    "Showtunes",
    "Trailer",
    "Lo-Fi",
    "Tribal",
    "Acid Punk",
    "Acid Jazz",
    "Polka",
    "Retro",
    "Musical",
    "Rock & Roll",
    "Hard Rock",
    "Folk",
    "Folk-Rock",
    "National Folk",
    "Swing",
    "Fast Fusion",
    "Bebop",
    "Latin",
    "Revival",
    "Celtic",
    "Bluegrass",
    "Avantgarde",
    "Gothic Rock",
    "Progressive Rock",
    "Psychedelic Rock",
    "Symphonic Rock",
    "Slow Rock",
    "Big Band",
    "Chorus",
    "Easy Listening",
    "Acoustic",
    "Humour",
    "Speech",
    "Chanson",
    "Opera",
    "Chamber Music",
    "Sonata",
    "Symphony",
    "Booty Bass",
    "Primus",
    "Porn Groove",
    "Satire",
    "Slow Jam",
    "Club",
    "Tango",
    "Samba",
    "Folklore",
    "Ballad",
    "Power Ballad",
    "Rhythmic Soul",
    "Freestyle",
    "Duet",
    "Punk Rock",
    "Drum Solo",
    "A Cappella",
    "Euro-House",
    "Dance Hall",
    "Goa",
    "Drum & Bass",
    "Club-House",
    "Hardcore",
    "Terror",
    "Indie",
    "BritPop",
    "Afro-Punk",
    "Polsk Punk",
    "Beat",
    "Christian Gangsta Rap",
    "Heavy Metal",
    "Black Metal",
    "Crossover",
    "Contemporary Christian",
    "Christian Rock",
    "Merengue",
    "Salsa",
    "Thrash Metal",
    "Anime",
    "JPop",
    "Synthpop",
};

std::string ItemPath(const char* code, const char* rest = "") {
    return std::string(kIlstPath) + code + rest;
}

std::string FreeFormPath(u32 n, const char* rest = "") {
    char item[16];
    std::snprintf(item, sizeof(item), "----[%u]", n);
    return ItemPath(item, rest);
}

Catom_property_bytes* BytesOf(Catom* pAtom, const char* path) {
    Catom_property* pProperty = nullptr;
    if (!pAtom || !pAtom->FindProperty(path, &pProperty) || pProperty->GetType() != Bytes)
        return nullptr;
    return static_cast<Catom_property_bytes*>(pProperty);
}

// False when the box has no such field: one that the case-blind look-up took for an item's
// "data" box (a "daTa" in a damaged file) cannot hold the value.
bool SetBytes(Catom* pAtom, const char* path, const u8* value, u32 size) {
    Catom_property_bytes* pMetadataProperty = BytesOf(pAtom, path);
    if (!pMetadataProperty) return false;
    pMetadataProperty->SetValue(value, size);
    return true;
}

// Cover art readers go by the data box's type: JPEG 13, PNG 14, BMP 27.
u32 PictureType(const u8* bytes, u32 size) {
    if (size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return 13;
    if (size >= 8 && !std::memcmp(bytes, "\x89PNG\r\n\x1a\n", 8)) return 14;
    if (size >= 2 && bytes[0] == 'B' && bytes[1] == 'M') return 27;
    return 0;
}

char* TextCopy(const u8* bytes, u32 size) {
    char* text = static_cast<char*>(MP4Malloc(static_cast<size_t>(size) + 1));
    if (!text) return nullptr;
    if (size) std::memcpy(text, bytes, size);
    text[size] = '\0';
    return text;
}

void SetMetadataHandler(Cfile_mp4* pFile);

}  // namespace

u16 StringToGenre(const char* genre) {
    if (!genre) return 0;
    for (u16 i = 0; i < 148; i++) {
        if (!strcasecmp(genre, kGenres[i])) return static_cast<u16>(i + 1);
    }
    return 0;
}

void GenreToString(char** genre, u16 number) {
    const char* name = number >= 1 && number <= 148 ? kGenres[number - 1] : "";
    *genre = MP4Stralloc(name);
}

bool Cfile_mp4::CreateMetadataAtom(const char* code) {
    if (!code || !FindAtom("moov")) return false;
    AddDescendantAtoms("moov", ItemPath(code, ".data").c_str() + std::strlen("moov."));
    Catom* pData = FindAtom(ItemPath(code, ".data").c_str());
    if (!pData) return false;
    if (static_cast<u8>(code[0]) == 0xA9)
        pData->SetFlags(1);
    else if (!std::strcmp(code, "cpil") || !std::strcmp(code, "tmpo"))
        pData->SetFlags(21);
    SetMetadataHandler(this);
    return true;
}

namespace {

// The meta box's handler names the item list.
void SetMetadataHandler(Cfile_mp4* pFile) {
    Catom* pHdlrAtom = pFile->FindAtom("moov.udta.meta.hdlr");
    Catom* pMeta = pFile->FindAtom("moov.udta.meta");
    // A meta box from a file that lacks its handler gets one, ahead of the item list.
    if (!pHdlrAtom && pMeta) pHdlrAtom = pFile->InsertChildAtom(pMeta, "hdlr", 0);
    MP4_ASSERT(pHdlrAtom);
    Catom_property* pStringProperty = nullptr;
    pHdlrAtom->FindProperty("hdlr.handlerType", &pStringProperty);
    MP4_ASSERT(pStringProperty);
    static_cast<Catom_property_string*>(pStringProperty)->SetValue("mdir");
    Catom_property_bytes* pBytesProperty = BytesOf(pHdlrAtom, "hdlr.reserved2");
    MP4_ASSERT(pBytesProperty);
    static const u8 kAppl[12] = {'a', 'p', 'p', 'l', 0, 0, 0, 0, 0, 0, 0, 0};
    pBytesProperty->SetReadOnly(false);
    pBytesProperty->SetValue(kAppl, sizeof(kAppl));
    pBytesProperty->SetReadOnly(true);
}

}  // namespace

bool Cfile_mp4::DeleteMetadataAtom(const char* code) {
    Catom* pItem = code ? FindAtom(ItemPath(code).c_str()) : nullptr;
    if (!pItem) return false;
    pItem->GetParentAtom()->DeleteChildAtom(pItem);
    delete pItem;
    return true;
}

bool Cfile_mp4::MetadataDelete() {
    Catom* pMeta = FindAtom("moov.udta.meta");
    if (!pMeta) return false;
    pMeta->GetParentAtom()->DeleteChildAtom(pMeta);
    delete pMeta;
    return true;
}

namespace {

// The item's data box, made when missing; none when it cannot be.
Catom* ItemData(Cfile_mp4* pFile, const char* code) {
    Catom* pData = pFile->FindAtom(ItemPath(code, ".data").c_str());
    if (!pData && pFile->CreateMetadataAtom(code))
        pData = pFile->FindAtom(ItemPath(code, ".data").c_str());
    return pData;
}

bool SetItem(Cfile_mp4* pFile, const char* code, const u8* value, u32 size) {
    Catom* pData = ItemData(pFile, code);
    return pData && SetBytes(pData, "data.metadata", value, size);
}

// The item's value bytes; none (and size 0) when missing.
u8* GetItem(Cfile_mp4* pFile, const char* code, u32* pSize) {
    u8* value = nullptr;
    pFile->GetBytesProperty(ItemPath(code, ".data.metadata").c_str(), &value, pSize);
    return value;
}

bool SetPair(Cfile_mp4* pFile, const char* code, u16 number, u16 total) {
    const u8 value[8] = {0,
                         0,
                         static_cast<u8>(number >> 8),
                         static_cast<u8>(number),
                         static_cast<u8>(total >> 8),
                         static_cast<u8>(total),
                         0,
                         0};
    return SetItem(pFile, code, value, sizeof(value));
}

bool GetPair(Cfile_mp4* pFile, const char* code, u16* pNumber, u16* pTotal) {
    *pNumber = 0;
    *pTotal = 0;
    u32 size = 0;
    u8* value = GetItem(pFile, code, &size);
    bool ok = value && size == 8;
    if (ok) {
        *pNumber = static_cast<u16>((value[2] << 8) | value[3]);
        *pTotal = static_cast<u16>((value[4] << 8) | value[5]);
    }
    MP4Free(value);
    return ok;
}

}  // namespace

bool Cfile_mp4::SetMetadataString(const char* code, const char* value) {
    if (!value) return false;
    return SetItem(this, code, reinterpret_cast<const u8*>(value),
                   static_cast<u32>(std::strlen(value)));
}

bool Cfile_mp4::GetMetadataString(const char* code, char** value) {
    *value = nullptr;
    u32 size = 0;
    u8* bytes = GetItem(this, code, &size);
    if (!bytes || size == 0) {
        MP4Free(bytes);
        return false;
    }
    *value = TextCopy(bytes, size);
    MP4Free(bytes);
    return *value != nullptr;
}

#define BOXLET_TEXT_TAG(Tag, code)                        \
    bool Cfile_mp4::SetMetadata##Tag(const char* value) { \
        return SetMetadataString(code, value);            \
    }                                                     \
    bool Cfile_mp4::GetMetadata##Tag(char** value) {      \
        return GetMetadataString(code, value);            \
    }                                                     \
    bool Cfile_mp4::DeleteMetadata##Tag() {               \
        return DeleteMetadataAtom(code);                  \
    }

BOXLET_TEXT_TAG(Name, kName)
BOXLET_TEXT_TAG(Writer, kWriter)
BOXLET_TEXT_TAG(Album, kAlbum)
BOXLET_TEXT_TAG(Artist, kArtist)
BOXLET_TEXT_TAG(Tool, kTool)
BOXLET_TEXT_TAG(Comment, kComment)
BOXLET_TEXT_TAG(Grouping, kGrouping)
#undef BOXLET_TEXT_TAG

bool Cfile_mp4::SetMetadataYear(const char* value) {
    if (!value || std::strlen(value) != 4) return false;
    return SetMetadataString(kYear, value);
}
bool Cfile_mp4::GetMetadataYear(char** value) {
    return GetMetadataString(kYear, value);
}
bool Cfile_mp4::DeleteMetadataYear() {
    return DeleteMetadataAtom(kYear);
}

bool Cfile_mp4::SetMetadataTrack(u16 track, u16 totalTracks) {
    return SetPair(this, "trkn", track, totalTracks);
}
bool Cfile_mp4::GetMetadataTrack(u16* track, u16* totalTracks) {
    return GetPair(this, "trkn", track, totalTracks);
}
bool Cfile_mp4::DeleteMetadataTrack() {
    return DeleteMetadataAtom("trkn");
}

bool Cfile_mp4::SetMetadataDisk(u16 disk, u16 totalDisks) {
    return SetPair(this, "disk", disk, totalDisks);
}
bool Cfile_mp4::GetMetadataDisk(u16* disk, u16* totalDisks) {
    return GetPair(this, "disk", disk, totalDisks);
}
bool Cfile_mp4::DeleteMetadataDisk() {
    return DeleteMetadataAtom("disk");
}

bool Cfile_mp4::SetMetadataTempo(u16 tempo) {
    const u8 value[2] = {static_cast<u8>(tempo >> 8), static_cast<u8>(tempo)};
    return SetItem(this, "tmpo", value, sizeof(value));
}
bool Cfile_mp4::GetMetadataTempo(u16* tempo) {
    *tempo = 0;
    u32 size = 0;
    u8* value = GetItem(this, "tmpo", &size);
    bool ok = value && size == 2;
    if (ok) *tempo = static_cast<u16>((value[0] << 8) | value[1]);
    MP4Free(value);
    return ok;
}
bool Cfile_mp4::DeleteMetadataTempo() {
    return DeleteMetadataAtom("tmpo");
}

bool Cfile_mp4::SetMetadataCompilation(u8 compilation) {
    const u8 value = compilation & 1;
    return SetItem(this, "cpil", &value, 1);
}
bool Cfile_mp4::GetMetadataCompilation(u8* compilation) {
    *compilation = 0;
    u32 size = 0;
    u8* value = GetItem(this, "cpil", &size);
    bool ok = value && size == 1;
    if (ok) *compilation = value[0];
    MP4Free(value);
    return ok;
}
bool Cfile_mp4::DeleteMetadataCompilation() {
    return DeleteMetadataAtom("cpil");
}

bool Cfile_mp4::SetMetadataCoverArt(const u8* coverArt, u32 size) {
    if (!coverArt && size) return false;
    Catom* pData = ItemData(this, "covr");
    if (!pData) return false;
    pData->SetFlags(PictureType(coverArt, size));
    return SetBytes(pData, "data.metadata", coverArt, size);
}
bool Cfile_mp4::GetMetadataCoverArt(u8** coverArt, u32* size) {
    *size = 0;
    *coverArt = GetItem(this, "covr", size);
    return true;
}
bool Cfile_mp4::DeleteMetadataCoverArt() {
    return DeleteMetadataAtom("covr");
}

bool Cfile_mp4::SetMetadataGenre(const char* value) {
    if (!value) return false;
    u16 number = StringToGenre(value);
    if (number) {
        const u8 bytes[2] = {static_cast<u8>(number >> 8), static_cast<u8>(number)};
        if (!SetItem(this, "gnre", bytes, sizeof(bytes))) return false;
        DeleteMetadataAtom(kGenreText);
        return true;
    }
    if (!SetMetadataString(kGenreText, value)) return false;
    DeleteMetadataAtom("gnre");
    return true;
}

bool Cfile_mp4::GetMetadataGenre(char** value) {
    *value = nullptr;
    if (FindAtom(ItemPath("gnre").c_str())) {
        u32 size = 0;
        u8* bytes = GetItem(this, "gnre", &size);
        bool ok = bytes && size == 2;
        if (ok) GenreToString(value, static_cast<u16>((bytes[0] << 8) | bytes[1]));
        MP4Free(bytes);
        return ok;
    }
    return GetMetadataString(kGenreText, value);
}

bool Cfile_mp4::DeleteMetadataGenre() {
    bool number = DeleteMetadataAtom("gnre");
    bool text = DeleteMetadataAtom(kGenreText);
    return number || text;
}

namespace {

// The index of the free-form item of that name; -1 when there is none.
i64 FindFreeForm(Cfile_mp4* pFile, const char* name) {
    size_t length = std::strlen(name);
    for (u32 n = 0;; n++) {
        std::string path = FreeFormPath(n, ".name");
        if (!pFile->FindAtom(path.c_str())) return -1;
        u8* stored = nullptr;
        u32 size = 0;
        pFile->GetBytesProperty((path + ".metadata").c_str(), &stored, &size);
        bool same = stored && size > 0 && size == length && !std::memcmp(stored, name, size);
        MP4Free(stored);
        if (same) return n;
    }
}

u32 CountFreeForms(Cfile_mp4* pFile) {
    u32 n = 0;
    while (pFile->FindAtom(FreeFormPath(n).c_str())) n++;
    return n;
}

}  // namespace

bool Cfile_mp4::SetMetadataFreeForm(const char* name, const u8* value, u32 size) {
    if (!name || !*name || (!value && size)) return false;
    i64 found = FindFreeForm(this, name);
    if (found >= 0) {
        Catom* pData = FindAtom(FreeFormPath(static_cast<u32>(found), ".data").c_str());
        return pData && SetBytes(pData, "data.metadata", value, size);
    }
    if (!FindAtom("moov")) return false;
    u32 n = CountFreeForms(this);
    std::string item = FreeFormPath(n);
    AddDescendantAtoms("moov", item.c_str() + std::strlen("moov."));
    Catom* pItem = FindAtom(item.c_str());
    Catom* pData = FindAtom((item + ".data").c_str());
    if (!pItem || !pData) return false;
    pData->SetFlags(1);
    SetMetadataHandler(this);
    // A new item: its boxes were just made, with their fields.
    bool made = SetBytes(pItem, "----.data.metadata", value, size) &&
                SetBytes(pItem, "----.name.metadata", reinterpret_cast<const u8*>(name),
                         static_cast<u32>(std::strlen(name))) &&
                SetBytes(pItem, "----.mean.metadata", reinterpret_cast<const u8*>(kItunesMean),
                         static_cast<u32>(std::strlen(kItunesMean)));
    MP4_ASSERT_TEXT(made, "(pMetadataProperty)");
    return true;
}

bool Cfile_mp4::GetMetadataFreeForm(const char* name, u8** value, u32* size) {
    *value = nullptr;
    *size = 0;
    if (!name) return false;
    i64 found = FindFreeForm(this, name);
    if (found < 0) return false;
    GetBytesProperty(FreeFormPath(static_cast<u32>(found), ".data.metadata").c_str(), value, size);
    return true;
}

bool Cfile_mp4::DeleteMetadataFreeForm(const char* name) {
    if (!name) return false;
    i64 found = FindFreeForm(this, name);
    if (found < 0) return false;
    Catom* pItem = FindAtom(FreeFormPath(static_cast<u32>(found)).c_str());
    if (!pItem) return false;
    pItem->GetParentAtom()->DeleteChildAtom(pItem);
    delete pItem;
    return true;
}

bool Cfile_mp4::GetMetadataByIndex(u32 index, const char** name, u8** value, u32* size) {
    *name = nullptr;
    *value = nullptr;
    *size = 0;
    Catom* pIlst = FindAtom("moov.udta.meta.ilst");
    if (!pIlst || index >= pIlst->GetNumberOfChildAtoms()) return false;
    char path[64];
    std::snprintf(path, sizeof(path), "moov.udta.meta.ilst.*[%u].data.metadata", index);
    GetBytesProperty(path, value, size);
    Catom* pItem = pIlst->GetChildAtom(index);
    if (ATOMID(pItem->GetType()) != ATOMID("----")) {
        *name = pItem->GetType();
        return true;
    }
    u8* stored = nullptr;
    u32 length = 0;
    Catom_property_bytes* pName = BytesOf(pItem, "----.name.metadata");
    if (pName) pName->GetValue(&stored, &length);
    *name = TextCopy(stored, length);
    MP4Free(stored);
    return true;
}

bool GetMetadataByIndex_wrap(Cfile_mp4* file, u32 index, const char** name, u8** value, u32* size) {
    if (!file) return false;
    return file->GetMetadataByIndex(index, name, value, size);
}
