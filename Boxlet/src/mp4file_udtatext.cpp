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

Catom* FirstChild(Catom* pParent, const char* type) {
    for (u32 i = 0; pParent && i < pParent->GetNumberOfChildAtoms(); i++) {
        if (ATOMID(pParent->GetChildAtom(i)->GetType()) == ATOMID(type))
            return pParent->GetChildAtom(i);
    }
    return nullptr;
}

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
    Catom* pOwner = m_pRootAtom ? FirstChild(m_pRootAtom, "moov") : nullptr;
    if (trackId != 0) {
        u16 trak = FindTrakAtomIndex(trackId);
        pOwner = trak == kMP4NoTrackIndex ? nullptr : FindAtom(MakeTrackName(trackId, ""));
        if (pOwner && ATOMID(pOwner->GetType()) != ATOMID("trak")) pOwner = nullptr;
    }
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
    std::vector<Catom*> userData = UserData(FirstChild(m_pRootAtom, "moov"));
    // ffmpeg writes a comment into "\xA9des" too: one that holds what the comment held is a
    // copy of it, and follows it.
    std::vector<u8> copied;
    bool comment = ATOMID(code) == ATOMID(
                                       "\xA9"
                                       "cmt");
    for (Catom* pUdta : userData) {
        for (u32 i = 0; comment && copied.empty() && i < pUdta->GetNumberOfChildAtoms(); i++) {
            Catom* pItem = pUdta->GetChildAtom(i);
            if (ATOMID(pItem->GetType()) != ATOMID(code) || !IsTextItem(pItem) ||
                !ParseTexts(pItem->GetKeptBytes(), &texts))
                continue;
            const u8* first = pItem->GetKeptBytes().data() + texts[0].at;
            copied.assign(first, first + texts[0].size);
            copied.push_back(0);  // told apart from no copy when the comment was empty
        }
    }
    auto isCopy = [&](Catom* pItem) {
        if (copied.empty() ||
            ATOMID(pItem->GetType()) != ATOMID("\xA9"
                                               "des") ||
            !IsTextItem(pItem) || !ParseTexts(pItem->GetKeptBytes(), &texts))
            return false;
        const u8* first = pItem->GetKeptBytes().data() + texts[0].at;
        return texts[0].size + 1u == copied.size() &&
               !std::memcmp(first, copied.data(), texts[0].size);
    };
    for (Catom* pUdta : userData) {
        for (u32 i = 0; i < pUdta->GetNumberOfChildAtoms(); i++) {
            Catom* pItem = pUdta->GetChildAtom(i);
            bool same = isCopy(pItem);
            for (const char* other : codes)
                same = same || ATOMID(pItem->GetType()) == ATOMID(other);
            if (!same || !IsTextItem(pItem) || !ParseTexts(pItem->GetKeptBytes(), &texts)) continue;
            pUdta->DeleteChildAtom(pItem);
            if (length <= 0xFFFF) {
                // One text in the language of the first: the others would keep the old value.
                std::vector<u8> box(pItem->GetKeptBytes().begin(),
                                    pItem->GetKeptBytes().begin() + 8);
                u32 total = static_cast<u32>(12 + length);
                for (int k = 0; k < 4; k++) box[k] = static_cast<u8>(total >> (24 - 8 * k));
                box.push_back(static_cast<u8>(length >> 8));
                box.push_back(static_cast<u8>(length));
                // A Macintosh language code reads its text in a Macintosh encoding: other
                // than plain ASCII, the UTF-8 text goes under the ISO code "und".
                u16 language = texts[0].language;
                for (size_t k = 0; k < length && language < 0x400; k++) {
                    if (static_cast<u8>(value[k]) >= 0x80) language = 0x55C4;
                }
                box.push_back(static_cast<u8>(language >> 8));
                box.push_back(static_cast<u8>(language));
                box.insert(box.end(), value, value + length);
                Catom* pNew = Catom::create("?");
                pNew->SetKeptBytes(std::move(box));
                pUdta->InsertChildAtom(pNew, i);
            } else {
                i--;
            }
            delete pItem;
        }
    }
}
