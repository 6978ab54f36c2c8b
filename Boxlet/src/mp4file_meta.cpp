// The item-list metadata of a file: each tag is a child of "moov.udta.meta.ilst" named by
// its code, holding a "data" box whose bytes are the value; free-form items ("----") carry a
// mean, a name and the data. A file with no meta box in its user data but one directly in
// the movie box (phones keep their keyed list there) has its list there. The genre list maps
// ID3v1 genres (stored plus one) to names.
#include <strings.h>

#include <cstring>
#include <string>

#include "atoms.h"
#include "mp4file.h"

namespace {

constexpr const char* kMp4SourceUnit = "Boxlet/src/mp4file";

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

u32 Be32(const u8* p) {
    return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3];
}

void PutBe32(std::vector<u8>* pBytes, u32 value) {
    for (int shift = 24; shift >= 0; shift -= 8) pBytes->push_back(static_cast<u8>(value >> shift));
}

// A box kept as read, or a user data kept whole: nothing inside it can be changed.
bool IsClosed(Catom* pAtom) {
    return pAtom && (pAtom->IsKeptAsRead() || pAtom->IsUnknownType());
}

std::string HandlerType(Catom* pHdlr) {
    Catom_property* pProperty = nullptr;
    if (!pHdlr->FindProperty("hdlr.handlerType", &pProperty) || pProperty->GetType() != String)
        return "";
    const char* type = static_cast<Catom_property_string*>(pProperty)->GetValue();
    return type ? type : "";
}

// The keys of a keyed list ("keys": version and flags, a count, then per key its size, its
// namespace and its name).
struct Key {
    std::string name;
    bool mdta;
};

// How the file keeps its item list: iTunes items named by their codes (handler "mdir", or no
// list yet), items keyed by an index into the "keys" box (handler "mdta", as QuickTime and
// phones write them), or closed: a handler of another kind, a malformed key list, boxes kept
// as read. The handler of a list is never changed.
enum class ListForm { Items, Keyed, Closed };

// Where the file's list is and how it is kept, found once for each call: the meta box of the
// user data, or where the user data has none, the one directly in the movie box (phones keep
// their keyed list there); a list made anew goes to the user data.
struct List {
    std::string meta;
    ListForm form = ListForm::Items;
    // A keyed list's keys.
    Catom_property_bytes* keysPayload = nullptr;
    std::vector<Key> keys;

    std::string Path(const char* rest) const { return meta + rest; }
    std::string Item(const char* code, const char* rest = "") const {
        return meta + ".ilst." + code + rest;
    }
    std::string FreeForm(u32 n, const char* rest = "") const {
        char item[16];
        std::snprintf(item, sizeof(item), "----[%u]", n);
        return Item(item, rest);
    }
};

bool ReadKeys(Cfile_mp4* pFile, List* pList) {
    pList->keys.clear();
    Catom* pAtom = pFile->FindAtom(pList->Path(".keys").c_str());
    if (!pAtom || pAtom->IsKeptAsRead() || ATOMID(pAtom->GetType()) != ATOMID("keys")) return false;
    pList->keysPayload = BytesOf(pAtom, "keys.data");
    if (!pList->keysPayload) return false;
    u8* bytes = nullptr;
    u32 size = 0;
    pList->keysPayload->GetValue(&bytes, &size);
    bool ok = bytes && size >= 8;
    u32 at = 8;
    while (ok && at < size) {
        u32 length = size - at >= 8 ? Be32(bytes + at) : 0;
        ok = length >= 8 && length <= size - at;
        if (ok) {
            pList->keys.push_back({std::string(reinterpret_cast<char*>(bytes) + at + 8, length - 8),
                                   !std::memcmp(bytes + at + 4, "mdta", 4)});
            at += length;
        }
    }
    ok = ok && pList->keys.size() == Be32(bytes + 4);
    MP4Free(bytes);
    return ok;
}

// The list of the meta box at that path, beside or inside the user data at udtaPath.
List ListAt(Cfile_mp4* pFile, const std::string& metaPath, const char* udtaPath) {
    List list;
    list.meta = metaPath;
    // A user data kept whole may hide a list that readers see.
    if (IsClosed(pFile->FindAtom(udtaPath))) {
        list.form = ListForm::Closed;
        return list;
    }
    Catom* pMeta = pFile->FindAtom(list.meta.c_str());
    if (!pMeta) return list;
    Catom* pHdlr = pFile->FindAtom(list.Path(".hdlr").c_str());
    if (IsClosed(pMeta) || IsClosed(pHdlr) ||
        IsClosed(pFile->FindAtom(list.Path(".ilst").c_str()))) {
        list.form = ListForm::Closed;
        return list;
    }
    // A meta box without its handler gets one on the first write.
    if (!pHdlr) return list;
    std::string type = HandlerType(pHdlr);
    if (type == "mdir") return list;
    list.form = type == "mdta" && ReadKeys(pFile, &list) ? ListForm::Keyed : ListForm::Closed;
    return list;
}

List ListOf(Cfile_mp4* pFile) {
    bool inMovieBox = !pFile->FindAtom("moov.udta.meta") && pFile->FindAtom("moov.meta");
    return ListAt(pFile, inMovieBox ? "moov.meta" : "moov.udta.meta", "moov.udta");
}

// The keys that stand for a tag in a keyed list: the QuickTime names, with the prefix
// "com.apple.quicktime." or without it (as ffmpeg writes them), and the other names readers
// give the same tag.
struct KeyedTag {
    const char* code;
    const char* name;
    const char* alias;
};

constexpr const char* kApplePrefix = "com.apple.quicktime.";

const KeyedTag kKeyedTags[] = {
    {kName, "title", nullptr},    {kArtist, "artist", nullptr},     {kWriter, "composer", nullptr},
    {kAlbum, "album", nullptr},   {kTool, "software", "encoder"},   {kComment, "comment", nullptr},
    {kYear, "year", "date"},      {kGrouping, "grouping", nullptr}, {kGenreText, "genre", nullptr},
    {"covr", "artwork", nullptr},
};

const KeyedTag* KeyedTagOf(const char* code) {
    for (const KeyedTag& tag : kKeyedTags) {
        if (!std::strcmp(code, tag.code)) return &tag;
    }
    return nullptr;
}

bool NamesTag(const std::string& key, const KeyedTag& tag) {
    for (const char* name : {tag.name, tag.alias}) {
        if (name && (key == name || key == std::string(kApplePrefix) + name)) return true;
    }
    return false;
}

// The 1-based index of the key; 0 when there is none.
u32 FindKey(const List& list, const KeyedTag* pTag, const char* name) {
    for (size_t i = 0; i < list.keys.size(); i++) {
        const Key& key = list.keys[i];
        if (key.mdta && (pTag ? NamesTag(key.name, *pTag) : key.name == name))
            return static_cast<u32>(i + 1);
    }
    return 0;
}

// The item's code as four bytes, for items kept as read too (a keyed item's index).
u32 RawCode(Catom* pItem) {
    if (pItem->IsKeptAsRead()) return Be32(pItem->GetKeptBytes().data() + 4);
    const char* type = pItem->GetType();
    return std::strlen(type) == 4 ? Be32(reinterpret_cast<const u8*>(type)) : 0;
}

Catom* FindKeyedItem(Cfile_mp4* pFile, const List& list, u32 index) {
    Catom* pIlst = pFile->FindAtom(list.Path(".ilst").c_str());
    for (u32 i = 0; pIlst && i < pIlst->GetNumberOfChildAtoms(); i++) {
        if (RawCode(pIlst->GetChildAtom(i)) == index) return pIlst->GetChildAtom(i);
    }
    return nullptr;
}

// A copy of the value of the item's first "data" box; none when it has none.
u8* ItemValue(Catom* pItem, u32* pSize) {
    *pSize = 0;
    if (!pItem->IsKeptAsRead()) {
        u8* value = nullptr;
        Catom_property_bytes* pValue = BytesOf(pItem->FindChildAtom("data"), "data.metadata");
        if (pValue) pValue->GetValue(&value, pSize);
        return value;
    }
    const std::vector<u8>& box = pItem->GetKeptBytes();
    size_t at = Be32(box.data()) == 1 ? 16 : 8;
    while (at <= box.size() && box.size() - at >= 16) {
        size_t length = Be32(&box[at]);
        if (length == 0) length = box.size() - at;
        if (length < 8 || length > box.size() - at) break;
        if (!std::memcmp(&box[at + 4], "data", 4) && length >= 16) {
            u8* value = static_cast<u8*>(MP4Malloc(length - 16));
            if (value) {
                std::memcpy(value, &box[at + 16], length - 16);
                *pSize = static_cast<u32>(length - 16);
            }
            return value;
        }
        at += length;
    }
    return nullptr;
}

// The keyed item of the tag (or of the free-form name), set to the value with its data type.
bool SetKeyed(Cfile_mp4* pFile, const List& list, const KeyedTag* pTag, const char* name, u32 type,
              const u8* value, u32 size) {
    Catom* pMeta = pFile->FindAtom(list.meta.c_str());
    if (!pMeta || list.form != ListForm::Keyed || size > UINT32_MAX - 24) return false;
    u32 index = FindKey(list, pTag, name);
    if (index == 0) {
        // A new key, in the form the file's keys have.
        bool apple = list.keys.empty();
        for (const Key& key : list.keys) apple = apple || !key.name.compare(0, 20, kApplePrefix);
        std::string keyName = pTag ? (apple ? kApplePrefix : "") + std::string(pTag->name) : name;
        u8* bytes = nullptr;
        u32 length = 0;
        list.keysPayload->GetValue(&bytes, &length);
        if (!bytes || length > UINT32_MAX - 8 || keyName.size() > UINT32_MAX - 8 - length) {
            MP4Free(bytes);
            return false;
        }
        std::vector<u8> payload(bytes, bytes + length);
        MP4Free(bytes);
        index = static_cast<u32>(list.keys.size() + 1);
        payload[4] = static_cast<u8>(index >> 24);
        payload[5] = static_cast<u8>(index >> 16);
        payload[6] = static_cast<u8>(index >> 8);
        payload[7] = static_cast<u8>(index);
        PutBe32(&payload, static_cast<u32>(keyName.size() + 8));
        payload.insert(payload.end(), {'m', 'd', 't', 'a'});
        payload.insert(payload.end(), keyName.begin(), keyName.end());
        list.keysPayload->SetValue(payload.data(), static_cast<u32>(payload.size()));
    }
    std::vector<u8> box;
    PutBe32(&box, size + 24);
    PutBe32(&box, index);
    PutBe32(&box, size + 16);
    box.insert(box.end(), {'d', 'a', 't', 'a'});
    PutBe32(&box, type & 0xFFFFFF);
    PutBe32(&box, 0);
    if (size) box.insert(box.end(), value, value + size);
    Catom* pItem = Catom::create("?");
    pItem->SetKeptBytes(std::move(box));
    Catom* pIlst = pFile->FindAtom(list.Path(".ilst").c_str());
    if (!pIlst) pIlst = pFile->AddChildAtom(pMeta, "ilst");
    Catom* pOld = FindKeyedItem(pFile, list, index);
    u32 at = pIlst->GetNumberOfChildAtoms();
    for (u32 i = 0; pOld && i < at; i++) {
        if (pIlst->GetChildAtom(i) == pOld) at = i;
    }
    if (pOld) {
        pIlst->DeleteChildAtom(pOld);
        delete pOld;
    }
    pIlst->InsertChildAtom(pItem, at);
    return true;
}

Catom* FindKeyedTag(Cfile_mp4* pFile, const List& list, const KeyedTag* pTag, const char* name) {
    if (list.form != ListForm::Keyed) return nullptr;
    u32 index = FindKey(list, pTag, name);
    return index ? FindKeyedItem(pFile, list, index) : nullptr;
}

bool DeleteItem(Catom* pItem) {
    if (!pItem) return false;
    pItem->GetParentAtom()->DeleteChildAtom(pItem);
    delete pItem;
    return true;
}

// The meta box's handler names the item list: set on a handler this library made.
void SetMetadataHandler(Cfile_mp4* pFile, const List& list) {
    Catom* pHdlrAtom = pFile->FindAtom(list.Path(".hdlr").c_str());
    Catom* pMeta = pFile->FindAtom(list.meta.c_str());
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

// A new item's data box (the item list's boxes made where missing); none when it cannot be.
Catom* CreateItem(Cfile_mp4* pFile, const List& list, const char* code) {
    if (!code || !pFile->FindAtom("moov") || list.form != ListForm::Items) return nullptr;
    bool hadHandler = pFile->FindAtom(list.Path(".hdlr").c_str()) != nullptr;
    std::string data = list.Item(code, ".data");
    pFile->AddDescendantAtoms("moov", data.c_str() + std::strlen("moov."));
    Catom* pData = pFile->FindAtom(data.c_str());
    if (!pData) return nullptr;
    if (static_cast<u8>(code[0]) == 0xA9)
        pData->SetFlags(1);
    else if (!std::strcmp(code, "cpil") || !std::strcmp(code, "tmpo"))
        pData->SetFlags(21);
    if (!hadHandler) SetMetadataHandler(pFile, list);
    return pData;
}

bool DeleteTag(Cfile_mp4* pFile, const List& list, const char* code) {
    switch (list.form) {
        case ListForm::Items:
            return DeleteItem(pFile->FindAtom(list.Item(code).c_str()));
        case ListForm::Keyed: {
            const KeyedTag* pTag = KeyedTagOf(code);
            return pTag && DeleteItem(FindKeyedTag(pFile, list, pTag, nullptr));
        }
        case ListForm::Closed:
            break;
    }
    return false;
}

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
    return CreateItem(this, ListOf(this), code) != nullptr;
}

bool Cfile_mp4::DeleteMetadataAtom(const char* code) {
    return code && DeleteTag(this, ListOf(this), code);
}

std::string Cfile_mp4::MetadataPath() {
    return ListOf(this).meta;
}

bool Cfile_mp4::MetadataDelete() {
    Catom* pMeta = FindAtom(ListOf(this).meta.c_str());
    if (!pMeta) return false;
    pMeta->GetParentAtom()->DeleteChildAtom(pMeta);
    delete pMeta;
    return true;
}

namespace {

// The item's data box, made when missing (an item kept as its bytes is made anew); none when
// it cannot be.
Catom* ItemData(Cfile_mp4* pFile, const List& list, const char* code) {
    Catom* pItem = pFile->FindAtom(list.Item(code).c_str());
    if (pItem && pItem->IsKeptAsRead() && list.form == ListForm::Items) DeleteItem(pItem);
    Catom* pData = pFile->FindAtom(list.Item(code, ".data").c_str());
    return pData ? pData : CreateItem(pFile, list, code);
}

// keyedType: the data type of the value where the list is keyed.
bool SetItem(Cfile_mp4* pFile, const List& list, const char* code, const u8* value, u32 size,
             u32 keyedType = 1) {
    switch (list.form) {
        case ListForm::Items: {
            Catom* pData = ItemData(pFile, list, code);
            return pData && SetBytes(pData, "data.metadata", value, size);
        }
        case ListForm::Keyed: {
            const KeyedTag* pTag = KeyedTagOf(code);
            return pTag && SetKeyed(pFile, list, pTag, nullptr, keyedType, value, size);
        }
        case ListForm::Closed:
            break;
    }
    return false;
}

// The item's value bytes; none (and size 0) when missing.
u8* GetItem(Cfile_mp4* pFile, const List& list, const char* code, u32* pSize) {
    *pSize = 0;
    if (list.form == ListForm::Keyed) {
        const KeyedTag* pTag = KeyedTagOf(code);
        Catom* pItem = pTag ? FindKeyedTag(pFile, list, pTag, nullptr) : nullptr;
        return pItem ? ItemValue(pItem, pSize) : nullptr;
    }
    Catom* pItem = pFile->FindAtom(list.Item(code).c_str());
    return pItem ? ItemValue(pItem, pSize) : nullptr;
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
    return SetItem(pFile, ListOf(pFile), code, value, sizeof(value));
}

// The value of an item that must have exactly that size; none (and size 0) otherwise.
u8* GetSized(Cfile_mp4* pFile, const char* code, u32 size) {
    u32 found = 0;
    u8* value = GetItem(pFile, ListOf(pFile), code, &found);
    if (value && found == size) return value;
    MP4Free(value);
    return nullptr;
}

bool GetPair(Cfile_mp4* pFile, const char* code, u16* pNumber, u16* pTotal) {
    *pNumber = 0;
    *pTotal = 0;
    u8* value = GetSized(pFile, code, 8);
    if (value) {
        *pNumber = static_cast<u16>((value[2] << 8) | value[3]);
        *pTotal = static_cast<u16>((value[4] << 8) | value[5]);
    }
    MP4Free(value);
    return value != nullptr;
}

}  // namespace

bool Cfile_mp4::SetMetadataString(const char* code, const char* value) {
    if (!value || !SetItem(this, ListOf(this), code, reinterpret_cast<const u8*>(value),
                           static_cast<u32>(std::strlen(value))))
        return false;
    SetUserDataText(code, value);
    return true;
}

bool Cfile_mp4::GetMetadataString(const char* code, char** value) {
    *value = nullptr;
    u32 size = 0;
    u8* bytes = GetItem(this, ListOf(this), code, &size);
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
    return SetItem(this, ListOf(this), "tmpo", value, sizeof(value));
}
bool Cfile_mp4::GetMetadataTempo(u16* tempo) {
    u8* value = GetSized(this, "tmpo", 2);
    *tempo = value ? static_cast<u16>((value[0] << 8) | value[1]) : 0;
    MP4Free(value);
    return value != nullptr;
}
bool Cfile_mp4::DeleteMetadataTempo() {
    return DeleteMetadataAtom("tmpo");
}

bool Cfile_mp4::SetMetadataCompilation(u8 compilation) {
    const u8 value = compilation & 1;
    return SetItem(this, ListOf(this), "cpil", &value, 1);
}
bool Cfile_mp4::GetMetadataCompilation(u8* compilation) {
    u8* value = GetSized(this, "cpil", 1);
    *compilation = value ? value[0] : 0;
    MP4Free(value);
    return value != nullptr;
}
bool Cfile_mp4::DeleteMetadataCompilation() {
    return DeleteMetadataAtom("cpil");
}

bool Cfile_mp4::SetMetadataCoverArt(const u8* coverArt, u32 size) {
    if (!coverArt && size) return false;
    u32 type = PictureType(coverArt, size);
    List list = ListOf(this);
    if (list.form != ListForm::Items) return SetItem(this, list, "covr", coverArt, size, type);
    Catom* pData = ItemData(this, list, "covr");
    if (!pData) return false;
    pData->SetFlags(type);
    return SetBytes(pData, "data.metadata", coverArt, size);
}
bool Cfile_mp4::GetMetadataCoverArt(u8** coverArt, u32* size) {
    *size = 0;
    *coverArt = GetItem(this, ListOf(this), "covr", size);
    return true;
}
bool Cfile_mp4::DeleteMetadataCoverArt() {
    return DeleteMetadataAtom("covr");
}

bool Cfile_mp4::SetMetadataGenre(const char* value) {
    if (!value) return false;
    List list = ListOf(this);
    // A keyed list holds the genre as text.
    u16 number = list.form == ListForm::Keyed ? 0 : StringToGenre(value);
    if (number) {
        const u8 bytes[2] = {static_cast<u8>(number >> 8), static_cast<u8>(number)};
        if (!SetItem(this, list, "gnre", bytes, sizeof(bytes))) return false;
        DeleteTag(this, list, kGenreText);
        SetUserDataText(kGenreText, kGenres[number - 1]);
        return true;
    }
    if (!SetItem(this, list, kGenreText, reinterpret_cast<const u8*>(value),
                 static_cast<u32>(std::strlen(value))))
        return false;
    DeleteTag(this, list, "gnre");
    SetUserDataText(kGenreText, value);
    return true;
}

bool Cfile_mp4::GetMetadataGenre(char** value) {
    *value = nullptr;
    if (FindAtom(ListOf(this).Item("gnre").c_str())) {
        u8* bytes = GetSized(this, "gnre", 2);
        if (bytes) GenreToString(value, static_cast<u16>((bytes[0] << 8) | bytes[1]));
        MP4Free(bytes);
        return bytes != nullptr;
    }
    return GetMetadataString(kGenreText, value);
}

bool Cfile_mp4::DeleteMetadataGenre() {
    List list = ListOf(this);
    bool number = DeleteTag(this, list, "gnre");
    bool text = DeleteTag(this, list, kGenreText);
    return number || text;
}

namespace {

// The index of the free-form item of that name; -1 when there is none.
i64 FindFreeForm(Cfile_mp4* pFile, const List& list, const char* name) {
    size_t length = std::strlen(name);
    for (u32 n = 0;; n++) {
        std::string path = list.FreeForm(n, ".name");
        if (!pFile->FindAtom(path.c_str())) return -1;
        u8* stored = nullptr;
        u32 size = 0;
        pFile->GetBytesProperty((path + ".metadata").c_str(), &stored, &size);
        bool same = stored && size > 0 && size == length && !std::memcmp(stored, name, size);
        MP4Free(stored);
        if (same) return n;
    }
}

u32 CountFreeForms(Cfile_mp4* pFile, const List& list) {
    u32 n = 0;
    while (pFile->FindAtom(list.FreeForm(n).c_str())) n++;
    return n;
}

}  // namespace

bool Cfile_mp4::SetMetadataFreeForm(const char* name, const u8* value, u32 size) {
    if (!name || !*name || (!value && size)) return false;
    List list = ListOf(this);
    if (list.form == ListForm::Keyed) return SetKeyed(this, list, nullptr, name, 1, value, size);
    if (list.form == ListForm::Closed) return false;
    i64 found = FindFreeForm(this, list, name);
    if (found >= 0) {
        Catom* pData = FindAtom(list.FreeForm(static_cast<u32>(found), ".data").c_str());
        return pData && SetBytes(pData, "data.metadata", value, size);
    }
    if (!FindAtom("moov")) return false;
    u32 n = CountFreeForms(this, list);
    std::string item = list.FreeForm(n);
    bool hadHandler = FindAtom(list.Path(".hdlr").c_str()) != nullptr;
    AddDescendantAtoms("moov", item.c_str() + std::strlen("moov."));
    Catom* pItem = FindAtom(item.c_str());
    Catom* pData = FindAtom((item + ".data").c_str());
    if (!pItem || !pData) return false;
    pData->SetFlags(1);
    if (!hadHandler) SetMetadataHandler(this, list);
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
    List list = ListOf(this);
    if (list.form != ListForm::Items) {
        Catom* pItem = FindKeyedTag(this, list, nullptr, name);
        if (pItem) *value = ItemValue(pItem, size);
        return pItem != nullptr;
    }
    i64 found = FindFreeForm(this, list, name);
    if (found < 0) return false;
    GetBytesProperty(list.FreeForm(static_cast<u32>(found), ".data.metadata").c_str(), value, size);
    return true;
}

bool Cfile_mp4::DeleteMetadataFreeForm(const char* name) {
    if (!name) return false;
    List list = ListOf(this);
    if (list.form != ListForm::Items) return DeleteItem(FindKeyedTag(this, list, nullptr, name));
    i64 found = FindFreeForm(this, list, name);
    if (found < 0) return false;
    return DeleteItem(FindAtom(list.FreeForm(static_cast<u32>(found)).c_str()));
}

namespace {

// The index-th item of the list (see GetMetadataByIndex); a keyed item's key is held in
// *pKeyName.
bool ListItem(Cfile_mp4* pFile, const List& list, u32 index, const char** name, u8** value,
              u32* size, std::string* pKeyName) {
    *name = nullptr;
    *value = nullptr;
    *size = 0;
    Catom* pIlst = pFile->FindAtom(list.Path(".ilst").c_str());
    if (!pIlst || index >= pIlst->GetNumberOfChildAtoms()) return false;
    Catom* pItem = pIlst->GetChildAtom(index);
    *value = ItemValue(pItem, size);
    *name = pItem->GetType();
    if (list.form == ListForm::Keyed) {
        u32 key = RawCode(pItem);
        if (key == 0 || key > list.keys.size()) return true;
        *pKeyName = list.keys[key - 1].name;
        *name = pKeyName->c_str();
        for (const KeyedTag& tag : kKeyedTags) {
            if (list.keys[key - 1].mdta && NamesTag(*pKeyName, tag)) *name = tag.code;
        }
        return true;
    }
    if (ATOMID(pItem->GetType()) != ATOMID("----")) return true;
    u8* stored = nullptr;
    u32 length = 0;
    Catom_property_bytes* pName = BytesOf(pItem, "----.name.metadata");
    if (pName) pName->GetValue(&stored, &length);
    *name = TextCopy(stored, length);
    MP4Free(stored);
    return true;
}

}  // namespace

bool Cfile_mp4::GetMetadataByIndex(u32 index, const char** name, u8** value, u32* size) {
    return ListItem(this, ListOf(this), index, name, value, size, &m_metadataKeyName);
}

bool Cfile_mp4::GetTrackMetadataByIndex(MP4TrackId trackId, u32 index, const char** name,
                                        u8** value, u32* size) {
    *name = nullptr;
    *value = nullptr;
    *size = 0;
    if (FindTrackIndex(trackId) == kMP4NoTrackIndex) return false;
    std::string udta = MakeTrackName(trackId, "udta");
    return ListItem(this, ListAt(this, udta + ".meta", udta.c_str()), index, name, value, size,
                    &m_metadataKeyName);
}

bool GetMetadataByIndex_wrap(Cfile_mp4* file, u32 index, const char** name, u8** value, u32* size) {
    if (!file) return false;
    return file->GetMetadataByIndex(index, name, value, size);
}
