// The file object's atoms and properties by dotted path, its movie settings, SDP texts,
// track references and data references.
#include <strings.h>

#include <cstring>
#include <string>

#include "atoms.h"
#include "descriptors.h"
#include "mp4descriptor.h"
#include "mp4file.h"
#include "mp4track.h"

namespace {

// Resolves dotted paths against the atom tree under m_pRootAtom and builds the rest on that
// look-up. The typed getters and setters go through FindProperty, test the property's type before
// casting, and fall back to 0, null or no action when the test fails; the setters ask
// ProtectWriteOperation first. They create no atoms, so a path must exist before it is set, which
// is why the SDP setters call AddDescendantAtoms beforehand. Duration and time scale use member
// pointers instead of a path. Reference lists keep a count beside their entries, and the methods
// that add or remove an entry adjust both in one call.
constexpr const char* kMp4SourceUnit = "Boxlet/src/mp4file";

// These five types share the class Catom_property_integer, so a true result is what permits the
// static_cast to it. Code that casts without this test would treat a string or descriptor property
// as an integer.
bool IsIntegerType(Catom_property_type type) {
    return type == I8 || type == I16 || type == I24 || type == I32 || type == I64;
}

// ShallHaveIods walks this list until it meets nullptr, so a new brand goes before the terminator.
// Four characters of each entry are compared.
const char* const kBrandsWithIods[] = {"mp42", "isom", nullptr};

}  // namespace

// --- atoms ---

Catom* Cfile_mp4::FindAtom(const char* path) {
    if (!m_pRootAtom) return nullptr;
    // A null or empty path stands for the root itself, so an empty parent path adds or inserts a
    // top-level atom.
    if (!path || !*path) return m_pRootAtom;
    return m_pRootAtom->FindAtom(path);
}

Catom* Cfile_mp4::AddChildAtom(const char* parentPath, const char* type) {
    // A parent path that matches nothing gives null here, and the overload taking an atom then
    // stops on its assertion.
    return AddChildAtom(FindAtom(parentPath), type);
}

Catom* Cfile_mp4::AddChildAtom(Catom* pParentAtom, const char* type) {
    MP4_ASSERT(pParentAtom);
    return InsertChildAtom(pParentAtom, type, pParentAtom->GetNumberOfChildAtoms());
}

Catom* Cfile_mp4::InsertChildAtom(const char* parentPath, const char* type, u32 index) {
    return InsertChildAtom(FindAtom(parentPath), type, index);
}

Catom* Cfile_mp4::InsertChildAtom(Catom* pParentAtom, const char* type, u32 index) {
    MP4_ASSERT(pParentAtom);
    Catom* pChildAtom = Catom::create(type);
    // The count is taken before the insertion and caps the index: with 3 children, index 1 inserts
    // before the second one and index 7 appends at position 3.
    u32 count = pParentAtom->GetNumberOfChildAtoms();
    pParentAtom->InsertChildAtom(pChildAtom, index < count ? index : count);
    // Generate runs once the atom is linked under its parent, so whatever it builds is built
    // inside the tree.
    pChildAtom->Generate();
    return pChildAtom;
}

Catom* Cfile_mp4::AddDescendantAtoms(const char* ancestorPath, const char* descendantPath) {
    return AddDescendantAtoms(FindAtom(ancestorPath), descendantPath);
}

// Walks the path one component at a time, entering a child that exists and adding one that does
// not, so a repeated call adds nothing. For "udta.hnti.rtp " under a moov that has just udta, it
// reuses udta, adds hnti, then adds "rtp " and returns that last atom. The trailing space belongs
// to the four-character type.
Catom* Cfile_mp4::AddDescendantAtoms(Catom* pAncestorAtom, const char* descendantPath) {
    MP4_ASSERT(pAncestorAtom);
    if (!descendantPath || !*descendantPath) return nullptr;
    Catom* pAtom = pAncestorAtom;
    std::string path(descendantPath);
    size_t start = 0;
    while (start <= path.size()) {
        size_t dot = path.find('.', start);
        // Without a further dot the length is npos, and substr then takes the rest of the string.
        std::string component = path.substr(start, dot == std::string::npos ? dot : dot - start);
        // An empty component ends the walk with what was reached so far: "a..b" returns a, and a
        // leading dot returns the ancestor itself.
        if (component.empty()) break;
        Catom* pChild = pAtom->FindChildAtom(component.c_str());
        pAtom = pChild ? pChild : AddChildAtom(pAtom, component.c_str());
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return pAtom;
}

// --- properties ---

bool Cfile_mp4::FindProperty(const char* path, Catom_property** ppProperty, u32* pIndex) {
    // Cleared before the early return, so a failed look-up leaves 0 in the caller's index and not
    // an old value.
    if (pIndex) *pIndex = 0;
    if (!m_pRootAtom || !path) return false;
    return m_pRootAtom->FindProperty(path, ppProperty, pIndex);
}

// This finder and the three after it tell whether the path exists; the kind in their names is not
// tested. A caller that casts the result must check GetType first, as the getters and setters
// below do.
bool Cfile_mp4::FindIntegerProperty(const char* path, Catom_property** ppProperty, u32* pIndex) {
    return FindProperty(path, ppProperty, pIndex);
}

bool Cfile_mp4::FindFloatProperty(const char* path, Catom_property** ppProperty, u32* pIndex) {
    return FindProperty(path, ppProperty, pIndex);
}

bool Cfile_mp4::FindStringProperty(const char* path, Catom_property** ppProperty, u32* pIndex) {
    return FindProperty(path, ppProperty, pIndex);
}

bool Cfile_mp4::FindBytesProperty(const char* path, Catom_property** ppProperty, u32* pIndex) {
    return FindProperty(path, ppProperty, pIndex);
}

// Returns 0 for a missing path and for a property of another type, so the result alone cannot tell
// these from a stored 0; use FindProperty where that matters.
u64 Cfile_mp4::GetIntegerProperty(const char* path) {
    Catom_property* pProperty = nullptr;
    u32 index = 0;
    // The order of the two tests matters: pProperty is dereferenced only after FindProperty has
    // reported success.
    if (!FindProperty(path, &pProperty, &index) || !IsIntegerType(pProperty->GetType())) return 0;
    return static_cast<Catom_property_integer*>(pProperty)->GetValue(index);
}

// A path that is missing or not an integer is ignored without an error. The index that the look-up
// filled in selects the element of an array property to be set.
void Cfile_mp4::SetIntegerProperty(const char* path, u64 value) {
    if (!ProtectWriteOperation("SetIntegerProperty")) return;
    Catom_property* pProperty = nullptr;
    u32 index = 0;
    if (!FindProperty(path, &pProperty, &index) || !IsIntegerType(pProperty->GetType())) return;
    static_cast<Catom_property_integer*>(pProperty)->SetValue(value, index);
}

float Cfile_mp4::GetFloatProperty(const char* path) {
    Catom_property* pProperty = nullptr;
    u32 index = 0;
    if (!FindProperty(path, &pProperty, &index) || pProperty->GetType() != Float) return 0;
    return static_cast<Catom_property_float*>(pProperty)->GetValue(index);
}

void Cfile_mp4::SetFloatProperty(const char* path, float value) {
    if (!ProtectWriteOperation("SetFloatProperty")) return;
    Catom_property* pProperty = nullptr;
    u32 index = 0;
    if (!FindProperty(path, &pProperty, &index) || pProperty->GetType() != Float) return;
    static_cast<Catom_property_float*>(pProperty)->SetValue(value, index);
}

// Null means that the path is missing or is not a string; callers such as AppendSessionSdp treat
// it as an empty text.
const char* Cfile_mp4::GetStringProperty(const char* path) {
    Catom_property* pProperty = nullptr;
    u32 index = 0;
    if (!FindProperty(path, &pProperty, &index) || pProperty->GetType() != String) return nullptr;
    return static_cast<Catom_property_string*>(pProperty)->GetValue(index);
}

void Cfile_mp4::SetStringProperty(const char* path, const char* value) {
    if (!ProtectWriteOperation("SetStringProperty")) return;
    Catom_property* pProperty = nullptr;
    u32 index = 0;
    if (!FindProperty(path, &pProperty, &index) || pProperty->GetType() != String) return;
    static_cast<Catom_property_string*>(pProperty)->SetValue(value, index);
}

// Both output pointers must be valid, since they are written before the look-up. A failed look-up
// therefore leaves null and size 0.
void Cfile_mp4::GetBytesProperty(const char* path, u8** ppValue, u32* pValueSize) {
    *ppValue = nullptr;
    *pValueSize = 0;
    Catom_property* pProperty = nullptr;
    u32 index = 0;
    if (!FindProperty(path, &pProperty, &index) || pProperty->GetType() != Bytes) return;
    static_cast<Catom_property_bytes*>(pProperty)->GetValue(ppValue, pValueSize, index);
}

void Cfile_mp4::SetBytesProperty(const char* path, const u8* pValue, u32 valueSize) {
    if (!ProtectWriteOperation("SetBytesProperty")) return;
    Catom_property* pProperty = nullptr;
    u32 index = 0;
    if (!FindProperty(path, &pProperty, &index) || pProperty->GetType() != Bytes) return;
    static_cast<Catom_property_bytes*>(pProperty)->SetValue(pValue, valueSize, index);
}

// --- movie settings ---

u64 Cfile_mp4::GetDuration() {
    return m_pDurationProperty ? m_pDurationProperty->GetValue() : 0;
}

void Cfile_mp4::SetDuration(u64 value) {
    if (m_pDurationProperty) m_pDurationProperty->SetValue(value);
}

u32 Cfile_mp4::GetTimeScale() {
    return m_pTimeScaleProperty ? static_cast<u32>(m_pTimeScaleProperty->GetValue()) : 0;
}

void Cfile_mp4::SetTimeScale(u32 value) {
    // Zero is ignored, so the scale in place survives: the movie scale is the unit from which
    // ConvertFromMovieDuration converts, and a duration in zero ticks per second has no meaning.
    if (value == 0 || !m_pTimeScaleProperty) return;
    m_pTimeScaleProperty->SetValue(value);
}

// The profile levels live in the iods atom and are reached by path. In a file without that atom
// the getters return 0 and the setters change nothing. The integer is narrowed to its low 8 bits.
u8 Cfile_mp4::GetODProfileLevel() {
    return static_cast<u8>(GetIntegerProperty("moov.iods.ODProfileLevelId"));
}
void Cfile_mp4::SetODProfileLevel(u8 value) {
    SetIntegerProperty("moov.iods.ODProfileLevelId", value);
}
u8 Cfile_mp4::GetSceneProfileLevel() {
    return static_cast<u8>(GetIntegerProperty("moov.iods.sceneProfileLevelId"));
}
void Cfile_mp4::SetSceneProfileLevel(u8 value) {
    SetIntegerProperty("moov.iods.sceneProfileLevelId", value);
}
u8 Cfile_mp4::GetVideoProfileLevel() {
    return static_cast<u8>(GetIntegerProperty("moov.iods.visualProfileLevelId"));
}
void Cfile_mp4::SetVideoProfileLevel(u8 value) {
    SetIntegerProperty("moov.iods.visualProfileLevelId", value);
}
u8 Cfile_mp4::GetAudioProfileLevel() {
    return static_cast<u8>(GetIntegerProperty("moov.iods.audioProfileLevelId"));
}
void Cfile_mp4::SetAudioProfileLevel(u8 value) {
    SetIntegerProperty("moov.iods.audioProfileLevelId", value);
}
u8 Cfile_mp4::GetGraphicsProfileLevel() {
    return static_cast<u8>(GetIntegerProperty("moov.iods.graphicsProfileLevelId"));
}
void Cfile_mp4::SetGraphicsProfileLevel(u8 value) {
    SetIntegerProperty("moov.iods.graphicsProfileLevelId", value);
}

// MP4ConvertTime takes the value, the scale it is in, then the scale wanted. With a movie scale of
// 600, a duration of 1200 is 2 seconds and becomes 180000 at a scale of 90000.
u64 Cfile_mp4::ConvertFromMovieDuration(u64 duration, u32 timeScale) {
    return MP4ConvertTime(duration, GetTimeScale(), timeScale);
}
u64 Cfile_mp4::ConvertFromTrackTimestamp(MP4TrackId trackId, u64 timeStamp, u32 timeScale) {
    return MP4ConvertTime(timeStamp, GetTrackTimeScale(trackId), timeScale);
}
// The direction is reversed here: the caller's scale is the source and the track's own scale the
// target. Swapping the last two arguments would invert the ratio.
u64 Cfile_mp4::ConvertToTrackTimestamp(MP4TrackId trackId, u64 timeStamp, u32 timeScale) {
    return MP4ConvertTime(timeStamp, timeScale, GetTrackTimeScale(trackId));
}
u64 Cfile_mp4::ConvertFromTrackDuration(MP4TrackId trackId, u64 duration, u32 timeScale) {
    return MP4ConvertTime(duration, GetTrackTimeScale(trackId), timeScale);
}
u64 Cfile_mp4::ConvertToTrackDuration(MP4TrackId trackId, u64 duration, u32 timeScale) {
    return MP4ConvertTime(duration, timeScale, GetTrackTimeScale(trackId));
}

// --- SDP ---

const char* Cfile_mp4::GetSessionSdp() {
    return GetStringProperty("moov.udta.hnti.rtp .sdpText");
}

void Cfile_mp4::SetSessionSdp(const char* sdpString) {
    // The atoms must exist first, because SetStringProperty ignores a missing path. The moov atom
    // itself is not created here: without it the assertion in AddDescendantAtoms fails.
    AddDescendantAtoms("moov", "udta.hnti.rtp ");
    SetStringProperty("moov.udta.hnti.rtp .sdpText", sdpString);
}

void Cfile_mp4::AppendSessionSdp(const char* sdpFragment) {
    const char* old = GetSessionSdp();
    // The old text is copied before the property is set again, so the joined string does not
    // depend on the pointer into the property. Nothing is put between the parts: a fragment must
    // bring its own line endings.
    std::string text = old ? old : "";
    text += sdpFragment ? sdpFragment : "";
    SetSessionSdp(text.c_str());
}

const char* Cfile_mp4::GetHintTrackSdp(MP4TrackId hintTrackId) {
    return GetTrackStringProperty(hintTrackId, "udta.hnti.sdp .sdpText");
}

void Cfile_mp4::SetHintTrackSdp(MP4TrackId hintTrackId, const char* sdpString) {
    MP4Track* pTrack = GetTrack(hintTrackId);
    // Only hint tracks carry this text; an unknown track, one without a type, or one of another
    // type is left untouched. AppendHintTrackSdp relies on this check too.
    if (!pTrack || !pTrack->GetType() || std::strcmp(pTrack->GetType(), "hint")) return;
    AddDescendantAtoms(MakeTrackName(hintTrackId, nullptr), "udta.hnti.sdp ");
    SetTrackStringProperty(hintTrackId, "udta.hnti.sdp .sdpText", sdpString);
}

void Cfile_mp4::AppendHintTrackSdp(MP4TrackId hintTrackId, const char* sdpFragment) {
    const char* old = GetHintTrackSdp(hintTrackId);
    std::string text = old ? old : "";
    text += sdpFragment ? sdpFragment : "";
    SetHintTrackSdp(hintTrackId, text.c_str());
}

// Finds the lowest free number in the dynamic RTP payload range, 96 to 127. If the tracks hold 96
// and 98, the result is 97. Once all 32 are taken it returns 0, which lies outside the range and
// so marks failure.
u8 Cfile_mp4::AllocRtpPayloadNumber() {
    bool used[32] = {};
    for (u32 i = 0; i < m_pTracks.Size(); i++) {
        Catom_property* pProperty = nullptr;
        Catom* pTrak = m_pTracks[i]->GetTrakAtom();
        // The search starts at the track's own atom, so the path begins with that atom's type and
        // not with moov.
        if (!pTrak->FindProperty("trak.udta.hinf.payt.payloadNumber", &pProperty) ||
            !IsIntegerType(pProperty->GetType()))
            continue;
        u64 number = static_cast<Catom_property_integer*>(pProperty)->GetValue();
        // Numbers outside the range have no slot in the table and cannot clash with a dynamic one.
        // The test also keeps the subtraction within 0 to 31.
        if (number >= 96 && number <= 127) used[number - 96] = true;
    }
    for (u8 i = 0; i < 32; i++) {
        if (!used[i]) return static_cast<u8>(96 + i);
    }
    return 0;
}

// --- references ---

bool Cfile_mp4::ShallHaveIods() {
    Catom* pFtyp = FindAtom("ftyp");
    if (!pFtyp) return false;
    auto listed = [](const char* brand) {
        if (!brand) return false;
        for (const char* const* b = kBrandsWithIods; *b; b++) {
            // Compares four characters without regard to case, so "MP42" counts as "mp42".
            if (!strncasecmp(brand, *b, 4)) return true;
        }
        return false;
    };
    // The major brand decides first; the compatible brands are searched only if it is not listed.
    // One match in either place is enough.
    if (listed(GetStringProperty("ftyp.majorBrand"))) return true;
    Catom_property* pProperty = nullptr;
    if (!FindProperty("ftyp.compatibleBrands.brand", &pProperty) || pProperty->GetType() != String)
        return false;
    Catom_property_string* pBrands = static_cast<Catom_property_string*>(pProperty);
    for (u32 i = 0; i < pBrands->GetCount(); i++) {
        if (listed(pBrands->GetValue(i))) return true;
    }
    return false;
}

void Cfile_mp4::AddTrackToIod(MP4TrackId trackId) {
    Catom_property* pDescriptorProperty = nullptr;
    FindProperty("moov.iods.esIds", &pDescriptorProperty);
    // The iods atom with its descriptor list must already exist; this method does not create it.
    MP4_ASSERT(pDescriptorProperty && pDescriptorProperty->GetType() == Desc);
    MP4Descriptor* pDescriptor = static_cast<Catom_property_descriptor*>(pDescriptorProperty)
                                     ->AddDescriptor(MP4ESIDIncDescrTag);
    MP4_ASSERT(pDescriptor);
    pDescriptor->Generate();
    Catom_property* pIdProperty = pDescriptor->GetPropertyByName("id");
    MP4_ASSERT(pIdProperty && IsIntegerType(pIdProperty->GetType()));
    // Written after Generate, so the track id is the last value the new descriptor's id receives.
    static_cast<Catom_property_integer*>(pIdProperty)->SetValue(trackId);
}

void Cfile_mp4::RemoveTrackFromIod(MP4TrackId trackId, bool mustExist) {
    Catom_property* pDescriptorProperty = nullptr;
    if (!FindProperty("moov.iods.esIds", &pDescriptorProperty) ||
        pDescriptorProperty->GetType() != Desc) {
        // mustExist concerns the descriptor list, not the entry: if the list is there but holds no
        // such id, the loop below ends without an assertion.
        MP4_ASSERT_TEXT(!mustExist, "(pDescriptorProperty)");
        return;
    }
    Catom_property_descriptor* pList = static_cast<Catom_property_descriptor*>(pDescriptorProperty);
    for (u32 i = 0; i < pList->GetCount(); i++) {
        Catom_property* pIdProperty = pList->GetDescriptor(i)->GetPropertyByName("id");
        MP4_ASSERT(pIdProperty && IsIntegerType(pIdProperty->GetType()));
        if (static_cast<Catom_property_integer*>(pIdProperty)->GetValue() == trackId) {
            pList->DeleteDescriptor(i);
            // Returning at once matters, because the deletion shifts the later descriptors and
            // changes the count under the loop. One matching entry is removed per call.
            return;
        }
    }
}

void Cfile_mp4::AddTrackToOd(MP4TrackId trackId) {
    // An id of 0 means that the file has no object descriptor track, so there is no list to
    // maintain; RemoveTrackFromOd makes the same test.
    if (!m_odTrackId) return;
    AddTrackReference(MakeTrackName(m_odTrackId, "tref.mpod"), trackId);
}

void Cfile_mp4::RemoveTrackFromOd(MP4TrackId trackId) {
    if (!m_odTrackId) return;
    RemoveTrackReference(MakeTrackName(m_odTrackId, "tref.mpod"), trackId);
}

// Fetches the two halves of a reference list, the entry count and the array of track ids. Both are
// asserted to be integer properties, which lets the callers cast them without a further check. The
// reference atom must exist before the call.
void Cfile_mp4::GetTrackReferenceProperties(const char* trefName, Catom_property** ppCountProperty,
                                            Catom_property** ppTrackIdProperty) {
    std::string base(trefName);
    *ppCountProperty = nullptr;
    *ppTrackIdProperty = nullptr;
    FindProperty((base + ".entryCount").c_str(), ppCountProperty);
    MP4_ASSERT_TEXT(*ppCountProperty && IsIntegerType((*ppCountProperty)->GetType()),
                    "(*ppCountProperty)");
    FindProperty((base + ".entries.trackId").c_str(), ppTrackIdProperty);
    MP4_ASSERT_TEXT(*ppTrackIdProperty && IsIntegerType((*ppTrackIdProperty)->GetType()),
                    "(*ppTrackIdProperty)");
}

void Cfile_mp4::AddTrackReference(const char* trefName, MP4TrackId refTrackId) {
    Catom_property* pCount = nullptr;
    Catom_property* pTrackId = nullptr;
    GetTrackReferenceProperties(trefName, &pCount, &pTrackId);
    Catom_property_integer* pIds = static_cast<Catom_property_integer*>(pTrackId);
    Catom_property_integer* pCounter = static_cast<Catom_property_integer*>(pCount);
    // Appends at the end without looking for duplicates; a caller that wants an id once asks
    // FindTrackReference first. Adding 5 to {1, 2} gives {1, 2, 5} and moves the count from 2 to
    // 3.
    pIds->InsertValue(refTrackId, pIds->GetCount());
    // The count may be marked read-only, so the mark is lifted for this one change and then put
    // back as it was found.
    bool readOnly = pCounter->IsReadOnly();
    pCounter->SetReadOnly(false);
    pCounter->SetValue(pCounter->GetValue() + 1);
    pCounter->SetReadOnly(readOnly);
}

// Returns a position counted from 1, leaving 0 free to mean not found: in {4, 7}, the id 7 gives
// 2.
u32 Cfile_mp4::FindTrackReference(const char* trefName, MP4TrackId refTrackId) {
    Catom_property* pCount = nullptr;
    Catom_property* pTrackId = nullptr;
    GetTrackReferenceProperties(trefName, &pCount, &pTrackId);
    Catom_property_integer* pIds = static_cast<Catom_property_integer*>(pTrackId);
    u64 count = static_cast<Catom_property_integer*>(pCount)->GetValue();
    // Bounded by the stored count and by the real array length, as a count larger than the entries
    // would lead past the end of the array.
    for (u32 i = 0; i < count && i < pIds->GetCount(); i++) {
        if (pIds->GetValue(i) == refTrackId) return i + 1;
    }
    return 0;
}

void Cfile_mp4::RemoveTrackReference(const char* trefName, MP4TrackId refTrackId) {
    Catom_property* pCount = nullptr;
    Catom_property* pTrackId = nullptr;
    GetTrackReferenceProperties(trefName, &pCount, &pTrackId);
    Catom_property_integer* pIds = static_cast<Catom_property_integer*>(pTrackId);
    Catom_property_integer* pCounter = static_cast<Catom_property_integer*>(pCount);
    // Goes from the back so that a deletion moves only entries already visited. Removing 3 from
    // {3, 5, 3} deletes index 2, then index 0, and leaves {5} with the count lowered from 3 to 1.
    for (u32 i = pIds->GetCount(); i > 0; i--) {
        if (pIds->GetValue(i - 1) != refTrackId) continue;
        pIds->DeleteValue(i - 1);
        bool readOnly = pCounter->IsReadOnly();
        pCounter->SetReadOnly(false);
        pCounter->SetValue(pCounter->GetValue() - 1);
        pCounter->SetReadOnly(readOnly);
    }
}

void Cfile_mp4::AddDataReference(MP4TrackId trackId, const char* url) {
    Catom* pDrefAtom = FindAtom(MakeTrackName(trackId, "mdia.minf.dinf.dref"));
    MP4_ASSERT(pDrefAtom);
    Catom_property* pCountProperty = nullptr;
    // The path starts with the atom's own type because the search begins at that atom.
    pDrefAtom->FindProperty("dref.entryCount", &pCountProperty);
    MP4_ASSERT(pCountProperty && IsIntegerType(pCountProperty->GetType()));
    Catom_property_integer* pCount = static_cast<Catom_property_integer*>(pCountProperty);
    bool readOnly = pCount->IsReadOnly();
    pCount->SetReadOnly(false);
    // AddChildAtom does not touch this count here, so it is raised by hand to match the url atom
    // added below.
    pCount->SetValue(pCount->GetValue() + 1);
    pCount->SetReadOnly(readOnly);
    Catom* pUrlAtom = AddChildAtom(pDrefAtom, "url ");
    if (url && *url) {
        // Bit 0 of the flags says that the media lie in this same file. A reference with a
        // location must clear it, and one without a location sets it in the other branch; the
        // remaining flag bits are kept.
        pUrlAtom->SetFlags(pUrlAtom->GetFlags() & ~1u);
        Catom_property* pUrlProperty = nullptr;
        pUrlAtom->FindProperty("url .location", &pUrlProperty);
        MP4_ASSERT(pUrlProperty && pUrlProperty->GetType() == String);
        static_cast<Catom_property_string*>(pUrlProperty)->SetValue(url);
    } else {
        pUrlAtom->SetFlags(pUrlAtom->GetFlags() | 1);
    }
}
