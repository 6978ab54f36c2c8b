// QuickTime's user-data text items: boxes with a code that starts with the copyright sign
// directly in the user data of the movie or of a track ("\xA9nam", "\xA9" "ART", "\xA9cmt",
// as ffmpeg's MOV muxer writes them), each a run of texts: a 16-bit size, a 16-bit language
// code, then the text. The tree keeps them as their bytes; readers show them beside the item
// list, as the same tags.
#include <cstring>
#include <string>
#include <vector>

#include "atoms.h"
#include "mp4file.h"

namespace {

struct Text {
    u16 language;
    size_t at;  // offset of the text in the box
    u16 size;
};

// The texts of a text item's box; false when the payload is not laid out as texts.
bool ParseTexts(const std::vector<u8>& box, std::vector<Text>* pTexts) {
    pTexts->clear();
    if (box.size() < 8 || (box[0] == 0 && box[1] == 0 && box[2] == 0 && box[3] == 1)) return false;
    size_t at = 8;
    while (at < box.size()) {
        if (box.size() - at < 4) return false;
        u16 size = static_cast<u16>((box[at] << 8) | box[at + 1]);
        u16 language = static_cast<u16>((box[at + 2] << 8) | box[at + 3]);
        if (size > box.size() - at - 4) return false;
        pTexts->push_back({language, at + 4, size});
        at += 4 + size;
    }
    return !pTexts->empty();
}

bool IsTextItem(Catom* pAtom) {
    return pAtom->IsKeptAsRead() && static_cast<u8>(pAtom->GetType()[0]) == 0xA9;
}

// Every user data directly in the box (several are allowed).
std::vector<Catom*> UserData(Catom* pParent) {
    std::vector<Catom*> found;
    for (u32 i = 0; pParent && i < pParent->GetNumberOfChildAtoms(); i++) {
        Catom* pChild = pParent->GetChildAtom(i);
        if (ATOMID(pChild->GetType()) == ATOMID("udta")) found.push_back(pChild);
    }
    return found;
}

// The texts of a QuickTime text item, and a copy of its first; false when it is none.
bool FirstText(Catom* pItem, std::vector<Text>* pTexts, std::vector<u8>* pFirst) {
    if (!IsTextItem(pItem) || !ParseTexts(pItem->GetKeptBytes(), pTexts)) return false;
    const u8* first = pItem->GetKeptBytes().data() + (*pTexts)[0].at;
    pFirst->assign(first, first + (*pTexts)[0].size);
    return true;
}

// The item's box with one text in place of its texts, in the language of its first.
std::vector<u8> OneText(const std::vector<u8>& item, u16 language, const char* value,
                        size_t length) {
    std::vector<u8> box(item.begin(), item.begin() + 8);
    u32 total = static_cast<u32>(12 + length);
    for (int k = 0; k < 4; k++) box[k] = static_cast<u8>(total >> (24 - 8 * k));
    box.push_back(static_cast<u8>(length >> 8));
    box.push_back(static_cast<u8>(length));
    // A Macintosh language code reads its text in a Macintosh encoding: other than plain
    // ASCII, the UTF-8 text goes under the ISO code "und".
    for (size_t k = 0; k < length && language < 0x400; k++) {
        if (static_cast<u8>(value[k]) >= 0x80) language = 0x55C4;
    }
    box.push_back(static_cast<u8>(language >> 8));
    box.push_back(static_cast<u8>(language));
    box.insert(box.end(), value, value + length);
    return box;
}

// Split: "\xA9" followed by a hex digit would read as one longer escape.
constexpr const char* kCommentCode =
    "\xA9"
    "cmt";
constexpr const char* kDescriptionCode =
    "\xA9"
    "des";

// The user-data codes that readers take for the item of that code.
std::vector<const char*> TextCodes(const char* code) {
    static const char* const kSame[] = {
        "\xA9nam",
        "\xA9"
        "ART",
        "\xA9wrt",
        "\xA9"
        "alb",
        "\xA9"
        "cmt",
        "\xA9"
        "day",
        "\xA9grp",
        "\xA9gen",
        "\xA9too",
    };
    std::vector<const char*> codes;
    for (const char* same : kSame) {
        if (ATOMID(same) == ATOMID(code)) codes.push_back(same);
    }
    // QuickTime names the encoding program "\xA9swr"; readers show it as the item's tool.
    if (ATOMID(code) == ATOMID("\xA9too")) codes.push_back("\xA9swr");
    return codes;
}

}  // namespace

bool Cfile_mp4::GetUserDataText(MP4TrackId trackId, u32 index, const char** code, u8** text,
                                u32* size, u16* language) {
    *code = nullptr;
    *text = nullptr;
    *size = 0;
    *language = 0;
    Catom* pOwner = FindAtom("moov");
    if (trackId != 0)
        pOwner = FindTrakAtomIndex(trackId) == kMP4NoTrackIndex ? nullptr
                                                                : FindTrackAtom(trackId, nullptr);
    std::vector<Text> texts;
    for (Catom* pUdta : UserData(pOwner)) {
        for (u32 i = 0; i < pUdta->GetNumberOfChildAtoms(); i++) {
            Catom* pItem = pUdta->GetChildAtom(i);
            if (!IsTextItem(pItem) || !ParseTexts(pItem->GetKeptBytes(), &texts)) continue;
            if (index >= texts.size()) {
                index -= static_cast<u32>(texts.size());
                continue;
            }
            const Text& found = texts[index];
            *code = pItem->GetType();
            *language = found.language;
            *size = found.size;
            *text = static_cast<u8*>(MP4Malloc(found.size ? found.size : 1));
            if (*text && found.size)
                std::memcpy(*text, pItem->GetKeptBytes().data() + found.at, found.size);
            return true;
        }
    }
    return false;
}

void Cfile_mp4::SetUserDataText(const char* code, const char* value) {
    if (!code || !value || !m_pRootAtom) return;
    std::vector<const char*> codes = TextCodes(code);
    if (codes.empty()) return;
    size_t length = std::strlen(value);
    std::vector<Text> texts;
    std::vector<u8> first;
    std::vector<Catom*> userData = UserData(FindAtom("moov"));
    // ffmpeg writes a comment into "\xA9des" too: one that holds what the comment held is a
    // copy of it, and follows it.
    std::vector<u8> copied;
    bool haveCopy = false;
    if (ATOMID(code) == ATOMID(kCommentCode)) {
        for (Catom* pUdta : userData) {
            for (u32 i = 0; !haveCopy && i < pUdta->GetNumberOfChildAtoms(); i++) {
                Catom* pItem = pUdta->GetChildAtom(i);
                haveCopy =
                    ATOMID(pItem->GetType()) == ATOMID(code) && FirstText(pItem, &texts, &copied);
            }
        }
    }
    for (Catom* pUdta : userData) {
        for (u32 i = 0; i < pUdta->GetNumberOfChildAtoms();) {
            Catom* pItem = pUdta->GetChildAtom(i);
            bool same = false;
            for (const char* other : codes)
                same = same || ATOMID(pItem->GetType()) == ATOMID(other);
            bool copy = !same && haveCopy && ATOMID(pItem->GetType()) == ATOMID(kDescriptionCode);
            if (!(same || copy) || !FirstText(pItem, &texts, &first) || (copy && first != copied)) {
                i++;
            } else if (length <= 0xFFFF) {
                // One text: the others would keep the old value.
                pItem->SetKeptBytes(
                    OneText(pItem->GetKeptBytes(), texts[0].language, value, length));
                i++;
            } else {
                pUdta->DeleteChildAtom(pItem);
                delete pItem;
            }
        }
    }
}
