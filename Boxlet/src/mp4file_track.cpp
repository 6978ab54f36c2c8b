// The file object's tracks: creation of every kind the library knows, look-ups, per-track
// values, H.264 parameter sets, and the sample and edit calls it forwards to the track.
#include <cstring>
#include <string>

#include "atoms.h"
#include "descriptors.h"
#include "mp4descriptor.h"
#include "mp4file.h"
#include "mp4track.h"

namespace {

// Goes to Mp4Warn together with __LINE__ to mark where a message comes from. It is a fixed label,
// so moving this code to a differently named source file does not change it.
constexpr const char* kMp4SourceUnit = "Boxlet/src/mp4file";

// Object type in the decoder configuration that means MPEG-4 audio. GetTrackAudioMpeg4Type reads
// the configuration bytes for this type alone, because their leading bits have the meaning it
// relies on only there.
constexpr u8 MP4_MPEG4_AUDIO_TYPE = 0x40;

// A four-character code as the big-endian number a 32-bit field holds.
constexpr u32 ATOMID_BE(const char* code) {
    // Each character goes through u8 before it is widened, so a character above 0x7F on a platform
    // with signed char cannot spread sign bits over the higher bytes. "mp4a" becomes 0x6D703461,
    // with 'm' in the top byte.
    return (u32(u8(code[0])) << 24) | (u32(u8(code[1])) << 16) | (u32(u8(code[2])) << 8) |
           u8(code[3]);
}

// The protection scheme and the ES fields of an encrypted sample entry ("enca", "encv"),
// `entry` its path ending in a dot; the original format is `dataFormat`.
struct ProtectedEntry {
    const char* entry;
    // Ends up in sinf.frma.data-format, the field that IsIsmaCrypMediaTrack tests later. The
    // sample entry's own type has become "enca" or "encv", so this is what still tells a reader
    // what the payload was before encryption.
    u32 dataFormat;
    u32 schemeType;
    u16 schemeVersion;
    u8 keyIndicatorLength;
    u8 ivLength;
    bool selectiveEncryption;
    // Borrowed from the caller. The two long AddEnc functions free the string themselves after
    // SetProtectedEntry has returned, so nothing here may release it.
    const char* kmsUri;
    u8 objectType;
    u32 streamType;
};

// Fills the protection boxes and the elementary stream descriptor of one encrypted entry.
// AddEncAudioTrack and AddEncVideoTrack share it, so the entry path is the part that varies:
// "mdia.minf.stbl.stsd.enca." plus "sinf.schm.scheme_type" names one field. The track must already
// have its sample entry, because the values are set by path on existing atoms.
void SetProtectedEntry(Cfile_mp4& file, MP4TrackId trackId, const ProtectedEntry& p) {
    // Returns a std::string by value. The temporary lives to the end of the full call expression,
    // so the c_str() taken from it below stays valid for the whole property call.
    auto at = [&](const char* rest) { return std::string(p.entry) + rest; };
    file.SetTrackIntegerProperty(trackId, at("sinf.frma.data-format").c_str(), p.dataFormat);
    file.SetTrackIntegerProperty(trackId, at("sinf.schm.scheme_type").c_str(), p.schemeType);
    file.SetTrackIntegerProperty(trackId, at("sinf.schm.scheme_version").c_str(), p.schemeVersion);
    file.SetTrackStringProperty(trackId, at("sinf.schi.iKMS.kms_URI").c_str(), p.kmsUri);
    file.SetTrackIntegerProperty(trackId, at("sinf.schi.iSFM.selective-encryption").c_str(),
                                 p.selectiveEncryption ? 1 : 0);
    file.SetTrackIntegerProperty(trackId, at("sinf.schi.iSFM.key-indicator-length").c_str(),
                                 p.keyIndicatorLength);
    file.SetTrackIntegerProperty(trackId, at("sinf.schi.iSFM.IV-length").c_str(), p.ivLength);
    file.SetTrackIntegerProperty(trackId, at("esds.ESID").c_str(), 0);
    file.SetTrackIntegerProperty(trackId, at("esds.decConfigDescr.objectTypeId").c_str(),
                                 p.objectType);
    file.SetTrackIntegerProperty(trackId, at("esds.decConfigDescr.streamType").c_str(),
                                 p.streamType);
}

// Guards the static_casts to Catom_property_integer in this file: the five widths share that
// class, while a string, bytes or descriptor property must not be cast to it. A null pointer, as
// left by a failed look-up, gives false.
bool IsIntegerType(Catom_property* pProperty) {
    if (!pProperty) return false;
    Catom_property_type type = pProperty->GetType();
    return type == I8 || type == I16 || type == I24 || type == I32 || type == I64;
}

// Raises a counter that may be marked read-only, such as an entryCount. The flag is lifted just
// for the write and then put back as it was, so a counter that was writable before stays writable.
// Only the first value of the property is touched.
void ForceAdd(Catom_property_integer* pProperty, u64 delta) {
    bool readOnly = pProperty->IsReadOnly();
    pProperty->SetReadOnly(false);
    pProperty->SetValue(pProperty->GetValue() + delta);
    pProperty->SetReadOnly(readOnly);
}

// Maps a systems track type to the stream type for its decoder configuration. The comparison is
// exact, so callers pass the normalized type. A null or unlisted type falls through to the user
// private stream type instead of failing.
u32 StreamTypeOf(const char* type) {
    static const struct {
        const char* type;
        u32 streamType;
    } kStreamTypes[] = {
        {"odsm", MP4ObjectDescriptionStreamType},
        {"crsm", MP4ClockReferenceStreamType},
        {"sdsm", MP4SceneDescriptionStreamType},
        {"m7sm", MP4Mpeg7StreamType},
        {"ipsm", MP4IPMPStreamType},
        {"ocsm", MP4OCIStreamType},
        {"mjsm", MP4MPEGJStreamType},
    };
    for (const auto& row : kStreamTypes) {
        if (type && !std::strcmp(type, row.type)) return row.streamType;
    }
    return MP4UserPrivateStreamType;
}

}  // namespace

// --- creation ---

MP4TrackId Cfile_mp4::AddTrack(const char* type, u32 timeScale) {
    if (!ProtectWriteOperation("AddTrack")) return 0;
    Catom* pTrakAtom = AddChildAtom("moov", "trak");
    // The id is chosen before it enters m_trakIds and before the MP4Track exists, so the search
    // for a free number cannot run into the new track itself.
    MP4TrackId trackId = AllocTrackId();
    // Appended in the same step order as the trak atom, because MakeTrackName uses the position in
    // this array as the index in "moov.trak[n]". If the two orders drift apart, every path-based
    // call reaches another track's atoms.
    m_trakIds.Add(trackId);

    Catom_property* pInteger32Property = nullptr;
    pTrakAtom->FindProperty("trak.tkhd.trackId", &pInteger32Property);
    MP4_ASSERT(IsIntegerType(pInteger32Property));
    static_cast<Catom_property_integer*>(pInteger32Property)->SetValue(trackId);

    const char* normType = MP4NormalizeTrackType(type, m_verbosity);
    if (normType && std::strlen(normType) > 4 && (m_verbosity & MP4_DETAILS_WARNING))
        std::printf("AddTrack: type truncated to four characters\n");
    Catom_property* pStringProperty = nullptr;
    pTrakAtom->FindProperty("trak.mdia.hdlr.handlerType", &pStringProperty);
    MP4_ASSERT(pStringProperty && pStringProperty->GetType() == String);
    // Five zeroed bytes, of which strncpy fills at most four, so the string is always terminated.
    // A null type leaves it empty.
    char fourCC[5] = {};
    if (normType) std::strncpy(fourCC, normType, 4);
    static_cast<Catom_property_string*>(pStringProperty)->SetValue(fourCC);

    // Cleared so that the assertion below judges this look-up and cannot pass on the pointer left
    // from the trackId search.
    pInteger32Property = nullptr;
    pTrakAtom->FindProperty("trak.mdia.mdhd.timeScale", &pInteger32Property);
    MP4_ASSERT(IsIntegerType(pInteger32Property));
    // A time scale of 0 would make every duration of the track undefined, so it is replaced by
    // 1000 units a second.
    static_cast<Catom_property_integer*>(pInteger32Property)
        ->SetValue(timeScale ? timeScale : 1000);

    m_pTracks.Add(new MP4Track(this, pTrakAtom));
    // Flag 1 in tkhd marks a track as enabled for presentation. Hint tracks carry packetization
    // instructions and are not presented, so they are left out. This is the first call that goes
    // through MakeTrackName, hence its place after m_trakIds has been filled.
    if (std::strcmp(fourCC, "hint")) SetTrackIntegerProperty(trackId, "tkhd.flags", 1);
    AddDataReference(trackId, nullptr);
    return trackId;
}

// Prefers the counter in mvhd and advances it, which avoids handing out the number of a track
// deleted earlier. The counter is used only if it lies in 1 to 0xFFFF and no track has it;
// otherwise the lowest free id is taken. After 0xFFFF is handed out the counter holds 0x10000 and
// later calls use the search.
MP4TrackId Cfile_mp4::AllocTrackId() {
    u64 next = GetIntegerProperty("moov.mvhd.nextTrackId");
    if (next >= 1 && next <= 0xFFFF &&
        FindTrackIndex(static_cast<MP4TrackId>(next)) == kMP4NoTrackIndex) {
        SetIntegerProperty("moov.mvhd.nextTrackId", next + 1);
        return static_cast<MP4TrackId>(next);
    }
    // Fallback for a missing, exhausted or stale counter, which it leaves unchanged. With tracks
    // 1, 2 and 4 present it returns 3. A result of 0 means that all the ids are taken.
    for (MP4TrackId id = 1; id <= 0xFFFF; id++) {
        if (FindTrackIndex(id) == kMP4NoTrackIndex) return id;
    }
    return 0;
}

// Common base for every track kind in this file: it adds the media header box and one sample entry
// to a plain track. The kind-specific functions set their fields afterwards, on paths that run
// through the entry created here.
MP4TrackId Cfile_mp4::AddTrackWithEntry(const char* type, u32 timeScale, const char* mediaHeader,
                                        const char* entryType) {
    MP4TrackId trackId = AddTrack(type, timeScale);
    if (!trackId) return 0;
    // Index 0 puts the media header first in minf, ahead of the boxes that are already there.
    InsertChildAtom(MakeTrackName(trackId, "mdia.minf"), mediaHeader, 0);
    AddChildAtom(MakeTrackName(trackId, "mdia.minf.stbl.stsd"), entryType);
    Catom_property* pCount = nullptr;
    FindProperty(MakeTrackName(trackId, "mdia.minf.stbl.stsd.entryCount"), &pCount);
    MP4_ASSERT(IsIntegerType(pCount));
    // The stsd count is kept by hand: adding the child atom is followed by raising entryCount, so
    // that the stored count and the entries agree.
    ForceAdd(static_cast<Catom_property_integer*>(pCount), 1);
    return trackId;
}

// AddTrack normalizes the type for itself, so the raw name is passed on. The normalized copy is
// needed here only for StreamTypeOf, whose table lists four-character codes and would send an
// alias to the user private type.
MP4TrackId Cfile_mp4::AddSystemsTrack(const char* type) {
    const char* normType = MP4NormalizeTrackType(type, m_verbosity);
    MP4TrackId trackId = AddTrackWithEntry(type, 1000, "nmhd", "mp4s");
    if (!trackId) return 0;
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.mp4s.esds.ESID", 0);
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.mp4s.esds.decConfigDescr.objectTypeId",
                            MP4SystemsV1ObjectType);
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.mp4s.esds.decConfigDescr.streamType",
                            StreamTypeOf(normType));
    return trackId;
}

MP4TrackId Cfile_mp4::AddODTrack() {
    // A file has a single object descriptor track, remembered in m_odTrackId. A second request
    // gives 0. If creation fails the member is 0 again and a later call may try once more, and
    // DeleteTrack resets it when that track goes.
    if (m_odTrackId) return 0;
    m_odTrackId = AddSystemsTrack("odsm");
    if (!m_odTrackId) return 0;
    AddTrackToIod(m_odTrackId);
    // The mpod reference box is created empty here, as the place where the object descriptor track
    // refers to the media tracks it describes.
    AddDescendantAtoms(MakeTrackName(m_odTrackId, nullptr), "tref.mpod");
    return m_odTrackId;
}

// The scene track is entered in both the initial object descriptor and the object descriptor
// track, whereas AddODTrack uses the first alone and audio and video tracks use the second alone.
MP4TrackId Cfile_mp4::AddSceneTrack() {
    MP4TrackId trackId = AddSystemsTrack("sdsm");
    if (!trackId) return 0;
    AddTrackToIod(trackId);
    AddTrackToOd(trackId);
    return trackId;
}

// Shared by plain, encrypted, AMR and QCELP audio. The entry type is used twice: as the sample
// entry to create and as a path component, so it must be the exact four-character atom name.
MP4TrackId Cfile_mp4::AddAudioTrackDefault(u32 timeScale, const char* entryType,
                                           u64 sampleDuration) {
    MP4TrackId trackId = AddTrackWithEntry("soun", timeScale, "smhd", entryType);
    if (!trackId) return 0;
    AddTrackToOd(trackId);
    // Full volume in the track header, which the format expects for audio tracks.
    SetTrackFloatProperty(trackId, "tkhd.volume", 1.0f);
    std::string path = std::string("mdia.minf.stbl.stsd.") + entryType + ".timeScale";
    // The entry's 16-bit rate field: a rate above it (88200, 96000) is carried by the time
    // scale and the decoder configuration alone.
    SetTrackIntegerProperty(trackId, path.c_str(), timeScale <= 0xFFFF ? timeScale : 0);
    GetTrack(trackId)->SetFixedSampleDuration(sampleDuration);
    return trackId;
}

MP4TrackId Cfile_mp4::AddAudioTrack(u32 timeScale, u64 sampleDuration, u8 audioType) {
    MP4TrackId trackId = AddAudioTrackDefault(timeScale, "mp4a", sampleDuration);
    if (!trackId) return 0;
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.mp4a.esds.ESID", 0);
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.mp4a.esds.decConfigDescr.objectTypeId",
                            audioType);
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.mp4a.esds.decConfigDescr.streamType",
                            MP4AudioStreamType);
    return trackId;
}

// Takes ownership of kmsUri, which must come from malloc or be null. It is freed on every path,
// also when the track could not be created, so the caller must not use or free it after the call.
MP4TrackId Cfile_mp4::AddEncAudioTrack(u32 timeScale, u64 sampleDuration, u8 audioType,
                                       u32 schemeType, u16 schemeVersion, u8 keyIndicatorLength,
                                       u8 ivLength, bool selectiveEncryption, char* kmsUri) {
    MP4TrackId trackId = AddAudioTrackDefault(timeScale, "enca", sampleDuration);
    if (trackId)
        SetProtectedEntry(*this, trackId,
                          {"mdia.minf.stbl.stsd.enca.", ATOMID_BE("mp4a"), schemeType,
                           schemeVersion, keyIndicatorLength, ivLength, selectiveEncryption, kmsUri,
                           audioType, MP4AudioStreamType});
    std::free(kmsUri);
    return trackId;
}

MP4TrackId Cfile_mp4::AddEncAudioTrack(u32 timeScale, u64 sampleDuration,
                                       ismacryp_session_params* params, u8 audioType) {
    if (!params) return 0;
    char* kmsUri = params->kmsUri;
    // Moves the URI out of the session parameters, so that it has one owner when the long form
    // frees it. The other fields stay usable, but a second track made from the same params would
    // get a null URI unless the caller sets a new one.
    params->kmsUri = nullptr;  // freed by the long form
    return AddEncAudioTrack(timeScale, sampleDuration, audioType, params->schemeType,
                            params->schemeVersion, params->keyIndicatorLength, params->ivLength,
                            params->selectiveEncryption, kmsUri);
}

MP4TrackId Cfile_mp4::AddAmrAudioTrack(u32 timeScale, u16 modeSet, u8 modeChangePeriod,
                                       u8 framesPerSample, bool isAmrWB) {
    const char* entry = isAmrWB ? "sawb" : "samr";
    // The duration is that of one 20 ms frame in track units: 160 at 8000 and 320 at 16000. The
    // multiplication comes first because timeScale / 1000 would lose the fraction; at 11025 the
    // result is 220, rounded down from 220.5.
    MP4TrackId trackId = AddAudioTrackDefault(timeScale, entry, timeScale * 20 / 1000);
    if (!trackId) return 0;
    // Both AMR kinds keep their settings in a "damr" box, so the narrowband and wideband paths
    // differ only in the entry name.
    std::string base = std::string("mdia.minf.stbl.stsd.") + entry + ".damr.";
    SetTrackIntegerProperty(trackId, (base + "modeSet").c_str(), modeSet);
    SetTrackIntegerProperty(trackId, (base + "modeChangePeriod").c_str(), modeChangePeriod);
    SetTrackIntegerProperty(trackId, (base + "framesPerSample").c_str(), framesPerSample);
    return trackId;
}

MP4TrackId Cfile_mp4::AddQcelpAudioTrack(u32 timeScale, u8 framesPerSample) {
    MP4TrackId trackId = AddAudioTrackDefault(timeScale, "sqcp", timeScale * 20 / 1000);
    if (!trackId) return 0;
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.sqcp.dqcp.framesPerSample",
                            framesPerSample);
    return trackId;
}

// Makes the track and sets its display size in tkhd. The width and height in the sample entry are
// a separate pair, which each caller writes under its own entry name, so a new video kind has to
// do the same.
MP4TrackId Cfile_mp4::AddVideoTrackDefault(u32 timeScale, u64 sampleDuration, u16 width, u16 height,
                                           const char* videoType) {
    MP4TrackId trackId = AddTrackWithEntry("vide", timeScale, "vmhd", videoType);
    if (!trackId) return 0;
    AddTrackToOd(trackId);
    SetTrackFloatProperty(trackId, "tkhd.width", width);
    SetTrackFloatProperty(trackId, "tkhd.height", height);
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsz.sampleSize", sampleDuration);
    GetTrack(trackId)->SetFixedSampleDuration(sampleDuration);
    return trackId;
}

MP4TrackId Cfile_mp4::AddMP4VideoTrack(u32 timeScale, u64 sampleDuration, u16 width, u16 height,
                                       u8 videoType) {
    MP4TrackId trackId = AddVideoTrackDefault(timeScale, sampleDuration, width, height, "mp4v");
    if (!trackId) return 0;
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.mp4v.width", width);
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.mp4v.height", height);
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.mp4v.esds.ESID", 0);
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.mp4v.esds.decConfigDescr.objectTypeId",
                            videoType);
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.mp4v.esds.decConfigDescr.streamType",
                            MP4VisualStreamType);
    return trackId;
}

// Same ownership rule as the encrypted audio form: kmsUri is released here whether or not a track
// results. The size is written under "encv" because the encrypted entry takes the place of "mp4v",
// which survives only as the original format.
MP4TrackId Cfile_mp4::AddEncVideoTrack(u32 timeScale, u64 sampleDuration, u16 width, u16 height,
                                       u8 videoType, u32 schemeType, u16 schemeVersion,
                                       u8 keyIndicatorLength, u8 ivLength, bool selectiveEncryption,
                                       char* kmsUri) {
    MP4TrackId trackId = AddVideoTrackDefault(timeScale, sampleDuration, width, height, "encv");
    if (trackId) {
        SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.encv.width", width);
        SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.encv.height", height);
        SetProtectedEntry(*this, trackId,
                          {"mdia.minf.stbl.stsd.encv.", ATOMID_BE("mp4v"), schemeType,
                           schemeVersion, keyIndicatorLength, ivLength, selectiveEncryption, kmsUri,
                           videoType, MP4VisualStreamType});
    }
    std::free(kmsUri);
    return trackId;
}

MP4TrackId Cfile_mp4::AddEncVideoTrack(u32 timeScale, u64 sampleDuration, u16 width, u16 height,
                                       ismacryp_session_params* params, u8 videoType) {
    if (!params) return 0;
    char* kmsUri = params->kmsUri;
    params->kmsUri = nullptr;  // freed by the long form
    return AddEncVideoTrack(timeScale, sampleDuration, width, height, videoType, params->schemeType,
                            params->schemeVersion, params->keyIndicatorLength, params->ivLength,
                            params->selectiveEncryption, kmsUri);
}

// Creates the avcC settings without any parameter sets. Those are added one at a time by
// AddH264SequenceParameterSet and AddH264PictureParameterSet, which look for the "avc1" entry made
// here.
MP4TrackId Cfile_mp4::AddH264VideoTrack(u32 timeScale, u64 sampleDuration, u16 width, u16 height,
                                        u8 AVCProfileIndication, u8 profile_compatibility,
                                        u8 AVCLevelIndication, u8 sampleLenFieldSizeMinusOne) {
    MP4TrackId trackId = AddVideoTrackDefault(timeScale, sampleDuration, width, height, "avc1");
    if (!trackId) return 0;
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.avc1.width", width);
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.avc1.height", height);
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.avc1.avcC.AVCProfileIndication",
                            AVCProfileIndication);
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.avc1.avcC.profile_compatibility",
                            profile_compatibility);
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.avc1.avcC.AVCLevelIndication",
                            AVCLevelIndication);
    // Stored as one less than the byte count: 3 means that each NAL unit in a sample has a 4-byte
    // length before it. GetTrackH264LengthSize adds the 1 back.
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.avc1.avcC.lengthSizeMinusOne",
                            sampleLenFieldSizeMinusOne);
    return trackId;
}

MP4TrackId Cfile_mp4::AddH263VideoTrack(u32 timeScale, u64 sampleDuration, u16 width, u16 height,
                                        u8 h263Level, u8 h263Profile, u32 avgBitrate,
                                        u32 maxBitrate) {
    MP4TrackId trackId = AddVideoTrackDefault(timeScale, sampleDuration, width, height, "s263");
    if (!trackId) return 0;
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.s263.width", width);
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.s263.height", height);
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.s263.d263.h263Level", h263Level);
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.s263.d263.h263Profile", h263Profile);
    // The bitrate box is not part of what the entry starts with, so it has to be added before its
    // two fields can be set by path. SetH263Bitrates depends on it as well.
    AddChildAtom(MakeTrackName(trackId, "mdia.minf.stbl.stsd.s263.d263"), "bitr");
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.s263.d263.bitr.avgBitrate", avgBitrate);
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.s263.d263.bitr.maxBitrate", maxBitrate);
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsz.sampleSize", sampleDuration);
    return trackId;
}

// A hint track describes how another track is sent, so an unknown reference track is refused
// before anything is created. It takes over that track's time scale, which lets packet times and
// media times be compared without conversion.
MP4TrackId Cfile_mp4::AddHintTrack(MP4TrackId refTrackId) {
    if (FindTrackIndex(refTrackId) == kMP4NoTrackIndex) return 0;
    u32 timeScale = GetTrackTimeScale(refTrackId);
    MP4TrackId trackId = AddTrackWithEntry("hint", timeScale, "hmhd", "rtp ");
    if (!trackId) return 0;
    // The space in "rtp " belongs to the four-character code, and the same holds for "sdp " below.
    // Without it the path would name a different atom.
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.rtp .tims.timeScale", timeScale);
    // The reference container has to exist before AddTrackReference can put the media track's id
    // in it.
    AddDescendantAtoms(MakeTrackName(trackId, nullptr), "tref.hint");
    AddTrackReference(MakeTrackName(trackId, "tref.hint"), refTrackId);
    AddDescendantAtoms(MakeTrackName(trackId, nullptr), "udta.hnti.sdp ");
    AddDescendantAtoms(MakeTrackName(trackId, nullptr), "udta.hinf");
    return trackId;
}

MP4TrackId Cfile_mp4::AddCntlTrackDefault(u32 timeScale, u64 sampleDuration, const char* type) {
    MP4TrackId trackId = AddTrackWithEntry("cntl", timeScale, "nmhd", type);
    if (!trackId) return 0;
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsz.sampleSize", sampleDuration);
    GetTrack(trackId)->SetFixedSampleDuration(sampleDuration);
    return trackId;
}

MP4TrackId Cfile_mp4::AddHrefTrack(u32 timeScale, u64 sampleDuration) {
    return AddCntlTrackDefault(timeScale, sampleDuration, "href");
}

void Cfile_mp4::DeleteTrack(MP4TrackId trackId) {
    if (!ProtectWriteOperation("DeleteTrack")) return;
    // Both positions and the atom are fetched before anything is removed, since the deletions
    // below shorten the arrays they refer to. The two indices are looked up separately and used
    // each on its own array.
    u16 trakIndex = FindTrakAtomIndex(trackId);
    u16 trackIndex = FindTrackIndex(trackId);
    MP4Track* pTrack = GetTrack(trackId);
    Catom* pTrakAtom = pTrack ? pTrack->GetTrakAtom() : nullptr;
    MP4_ASSERT(pTrakAtom);
    Catom* pMoovAtom = FindAtom("moov");
    MP4_ASSERT(pMoovAtom);
    // The descriptors are cleared first, while the track can still be found by its id, so that no
    // entry is left pointing to a track that is gone.
    RemoveTrackFromIod(trackId, ShallHaveIods());
    RemoveTrackFromOd(trackId);
    if (trackId == m_odTrackId) m_odTrackId = 0;
    // The atom leaves moov and its id leaves m_trakIds together. Later tracks move down by one in
    // both, so "moov.trak[n]" still names the right atom for them.
    pMoovAtom->DeleteChildAtom(pTrakAtom);
    m_trakIds.Delete(trakIndex);
    m_pTracks.Delete(trackIndex);
    // The MP4Track was built over the trak atom and holds a pointer to it, so it is destroyed
    // before the atom. Any MP4Track pointer a caller has kept for this id is invalid from here on.
    delete pTrack;
    delete pTrakAtom;
}

// --- look-ups ---

MP4Track* Cfile_mp4::GetTrack(MP4TrackId trackId) {
    u16 index = FindTrackIndex(trackId);
    return index == kMP4NoTrackIndex ? nullptr : m_pTracks[index];
}

// Position in m_pTracks, the array of track objects. It serves GetTrack; path names need the
// position among the trak atoms, which FindTrakAtomIndex gives. The scan stops below 0xFFFF to
// keep the result within u16.
u16 Cfile_mp4::FindTrackIndex(MP4TrackId trackId) {
    for (u32 i = 0; i < m_pTracks.Size() && i < 0xFFFF; i++) {
        if (m_pTracks[i]->GetId() == trackId) return static_cast<u16>(i);
    }
    return kMP4NoTrackIndex;
}

u16 Cfile_mp4::FindTrakAtomIndex(MP4TrackId trackId) {
    // Id 0 means "no track" throughout this code, so it is rejected even if an entry in the array
    // holds 0.
    if (trackId == 0) return kMP4NoTrackIndex;
    for (u32 i = 0; i < m_trakIds.Size() && i < 0xFFFF; i++) {
        if (m_trakIds[i] == trackId) return static_cast<u16>(i);
    }
    return kMP4NoTrackIndex;
}

// Counts matching tracks by asking FindTrackId for match 0, 1, 2 and so on until it returns 0.
// This keeps the filter rules in one place, at the price of rescanning the list for each match. A
// null type counts everything and ignores subType.
u32 Cfile_mp4::GetNumberOfTracks(const char* type, u8 subType) {
    if (!type) return m_pTracks.Size();
    u32 count = 0;
    for (u32 i = 0; i < m_pTracks.Size(); i++) {
        if (FindTrackId(static_cast<u16>(count), type, subType) == 0) break;
        count++;
    }
    return count;
}

MP4TrackId Cfile_mp4::FindTrackId(u16 trackIndex, const char* type, u8 subType) {
    if (!type) return trackIndex < m_pTracks.Size() ? m_pTracks[trackIndex]->GetId() : 0;
    const char* normType = MP4NormalizeTrackType(type, m_verbosity);
    // The subtype is an object type from the esds, which is compared only for sound and video
    // tracks. For other types, or with subType 0, it has no effect.
    bool filter = subType && (!std::strcmp(normType, "soun") || !std::strcmp(normType, "vide"));
    u32 seen = 0;
    for (u32 i = 0; i < m_pTracks.Size(); i++) {
        const char* trackType = m_pTracks[i]->GetType();
        if (!trackType || std::strcmp(trackType, normType)) continue;
        MP4TrackId id = m_pTracks[i]->GetId();
        if (filter && GetTrackEsdsObjectTypeId(id) != subType) continue;
        // The index counts matches, not tracks. With tracks of type soun, vide, soun, index 1 for
        // "soun" gives the id of the third track. The counter moves on only for tracks that have
        // passed both tests.
        if (seen++ == trackIndex) return id;
    }
    return 0;
}

// Turns a track id into an atom path by position: if the trak atoms have ids 5 and 7, track 7 is
// "moov.trak[1]". The result lies in a buffer shared by the whole file object and is overwritten
// by the next call, so copy it if it must outlast one. A null or empty subPath gives the path
// without a trailing dot.
const char* Cfile_mp4::MakeTrackName(MP4TrackId trackId, const char* subPath) {
    u16 index = FindTrakAtomIndex(trackId);
    if (subPath && *subPath)
        std::snprintf(m_trakName, sizeof(m_trakName), "moov.trak[%u].%s", index, subPath);
    else
        std::snprintf(m_trakName, sizeof(m_trakName), "moov.trak[%u]", index);
    return m_trakName;
}

// Edit ids count from 1 while table entries count from 0, so edit 2 of the first track gives
// "moov.trak[0].edts.elst.entries[1].mediaTime" for that name. The 1024-byte buffer is allocated
// on first use and reused, which makes each result valid only until the next call.
const char* Cfile_mp4::MakeTrackEditName(MP4TrackId trackId, MP4EditId editId, const char* name) {
    if (!m_editName) {
        m_editName = static_cast<char*>(MP4Malloc(1024));
        if (!m_editName) return nullptr;
    }
    std::string track = MakeTrackName(trackId, nullptr);
    std::snprintf(m_editName, 1024, "%s.edts.elst.entries[%u].%s", track.c_str(), editId - 1, name);
    return m_editName;
}

// --- per-track properties ---

u64 Cfile_mp4::GetTrackIntegerProperty(MP4TrackId trackId, const char* name) {
    return GetIntegerProperty(MakeTrackName(trackId, name));
}
void Cfile_mp4::SetTrackIntegerProperty(MP4TrackId trackId, const char* name, u64 value) {
    SetIntegerProperty(MakeTrackName(trackId, name), value);
}
float Cfile_mp4::GetTrackFloatProperty(MP4TrackId trackId, const char* name) {
    return GetFloatProperty(MakeTrackName(trackId, name));
}
void Cfile_mp4::SetTrackFloatProperty(MP4TrackId trackId, const char* name, float value) {
    SetFloatProperty(MakeTrackName(trackId, name), value);
}
const char* Cfile_mp4::GetTrackStringProperty(MP4TrackId trackId, const char* name) {
    return GetStringProperty(MakeTrackName(trackId, name));
}
void Cfile_mp4::SetTrackStringProperty(MP4TrackId trackId, const char* name, const char* value) {
    SetStringProperty(MakeTrackName(trackId, name), value);
}
void Cfile_mp4::GetTrackBytesProperty(MP4TrackId trackId, const char* name, u8** ppValue,
                                      u32* pValueSize) {
    GetBytesProperty(MakeTrackName(trackId, name), ppValue, pValueSize);
}
void Cfile_mp4::SetTrackBytesProperty(MP4TrackId trackId, const char* name, const u8* pValue,
                                      u32 valueSize) {
    SetBytesProperty(MakeTrackName(trackId, name), pValue, valueSize);
}

Catom* Cfile_mp4::FindTrackAtom(MP4TrackId trackId, const char* name) {
    return FindAtom(MakeTrackName(trackId, name));
}

const char* Cfile_mp4::GetTrackType(MP4TrackId trackId) {
    MP4Track* pTrack = GetTrack(trackId);
    return pTrack ? pTrack->GetType() : nullptr;
}

// Gives the sample entry type, such as "avc1" or "mp4a". The answer is unambiguous only when stsd
// has exactly one entry, so any other number gives null. The string belongs to the atom and must
// not be freed.
const char* Cfile_mp4::GetTrackMediaDataName(MP4TrackId trackId) {
    Catom* pStsd = FindTrackAtom(trackId, "mdia.minf.stbl.stsd");
    if (!pStsd) return nullptr;
    if (pStsd->GetNumberOfChildAtoms() != 1) {
        if (m_verbosity & MP4_DETAILS_ERROR)
            std::fprintf(stderr, "track %d has more than 1 child atoms in stsd\n", trackId);
        return nullptr;
    }
    return pStsd->GetChildAtom(0)->GetType();
}

u32 Cfile_mp4::GetTrackTimeScale(MP4TrackId trackId) {
    MP4Track* pTrack = GetTrack(trackId);
    return pTrack ? pTrack->GetTimeScale() : 0;
}

// Zero is ignored, since the time scale serves as a divisor. Existing durations are not converted:
// changing 1000 to 2000 makes a stored duration of 5000 mean 2.5 seconds instead of 5.
void Cfile_mp4::SetTrackTimeScale(MP4TrackId trackId, u32 value) {
    if (value == 0) return;
    SetTrackIntegerProperty(trackId, "mdia.mdhd.timeScale", value);
}

u64 Cfile_mp4::GetTrackDuration(MP4TrackId trackId) {
    return GetTrackIntegerProperty(trackId, "mdia.mdhd.duration");
}

u32 Cfile_mp4::GetTrackNumberOfSamples(MP4TrackId trackId) {
    MP4Track* pTrack = GetTrack(trackId);
    return pTrack ? pTrack->GetNumberOfSamples() : 0;
}

u64 Cfile_mp4::GetTrackFixedSampleDuration(MP4TrackId trackId) {
    MP4Track* pTrack = GetTrack(trackId);
    return pTrack ? pTrack->GetFixedSampleDuration() : 0;
}

namespace {

// QuickTime files hold the decoder configuration of a sound entry in its "wave" box.
constexpr const char* kEsdsPaths[] = {"mdia.minf.stbl.stsd.*[0].esds",
                                      "mdia.minf.stbl.stsd.*[0].wave.esds"};

// A field of the track's first "esds" on the paths above, or 0 when it has none.
u64 EsdsInteger(Cfile_mp4& file, MP4TrackId trackId, const char* field) {
    // The direct path is tried before the QuickTime one, and the first that exists decides.
    // FindProperty serves as a probe, so that a track without esds yields 0 without a read on a
    // missing path. The name is built twice because the second call makes its own.
    for (const char* esds : kEsdsPaths) {
        std::string path = std::string(esds) + field;
        Catom_property* pProperty = nullptr;
        if (file.FindProperty(file.MakeTrackName(trackId, path.c_str()), &pProperty))
            return file.GetTrackIntegerProperty(trackId, path.c_str());
    }
    return 0;
}

}  // namespace

u8 Cfile_mp4::GetTrackEsdsObjectTypeId(MP4TrackId trackId) {
    return static_cast<u8>(EsdsInteger(*this, trackId, ".decConfigDescr.objectTypeId"));
}

// The average rate as stated in the esds, not measured from the samples. Entries without that box,
// such as plain H.264, give 0.
u32 Cfile_mp4::GetTrackBitRate(MP4TrackId trackId) {
    return static_cast<u32>(EsdsInteger(*this, trackId, ".decConfigDescr.avgBitrate"));
}

u16 Cfile_mp4::GetTrackVideoWidth(MP4TrackId trackId) {
    return static_cast<u16>(GetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.*.width"));
}

u16 Cfile_mp4::GetTrackVideoHeight(MP4TrackId trackId) {
    return static_cast<u16>(GetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.*.height"));
}

u32 Cfile_mp4::GetTrackAudioChannels(MP4TrackId trackId) {
    return static_cast<u32>(GetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.*[0].channels"));
}

// Reads the audio object type from the top five bits of the first configuration byte: 0x12 shifted
// right by 3 gives 2, which is AAC LC. Other object types and an empty configuration give 0.
u8 Cfile_mp4::GetTrackAudioMpeg4Type(MP4TrackId trackId) {
    if (GetTrackEsdsObjectTypeId(trackId) != MP4_MPEG4_AUDIO_TYPE) return 0;
    u8* pConfig = nullptr;
    u32 size = 0;
    GetTrackESConfiguration(trackId, &pConfig, &size);
    u8 type = pConfig && size ? static_cast<u8>(pConfig[0] >> 3) : 0;
    // The configuration bytes are handed to the caller as an allocated block, so each user of
    // GetTrackESConfiguration has to release them with MP4Free.
    MP4Free(pConfig);
    return type;
}

// An average over the whole track: 250 samples in 10000 ms give 25. The duration is brought to
// milliseconds first, and a track that is empty or shorter than one unit gives 0 instead of a
// division by zero.
double Cfile_mp4::GetTrackVideoFrameRate(MP4TrackId trackId) {
    u64 ms = ConvertFromTrackDuration(trackId, GetTrackDuration(trackId), 1000);
    if (ms == 0) return 0;
    return static_cast<double>(GetTrackNumberOfSamples(trackId)) / static_cast<double>(ms) * 1000;
}

// Recognizes an encrypted track by the original format that SetProtectedEntry stores. A track
// without a sinf box is not encrypted, and neither is one whose field holds 0xFFFFFFFF, which is
// treated as unset.
bool Cfile_mp4::IsIsmaCrypMediaTrack(MP4TrackId trackId) {
    Catom_property* pProperty = nullptr;
    if (!FindProperty(MakeTrackName(trackId, "mdia.minf.stbl.stsd.*.sinf.frma.data-format"),
                      &pProperty) ||
        !IsIntegerType(pProperty))
        return false;
    return static_cast<Catom_property_integer*>(pProperty)->GetValue() != 0xFFFFFFFF;
}

void Cfile_mp4::GetTrackVideoMetadata(MP4TrackId trackId, u8** ppConfig, u32* pConfigSize) {
    GetTrackBytesProperty(trackId, "mdia.minf.stbl.stsd.*[0].*.metadata", ppConfig, pConfigSize);
}

// Tries the plain esds and then the one inside "wave", and stops at the first that yields bytes.
// Since the pointer is what decides, callers should start with it set to null, as
// GetTrackAudioMpeg4Type does.
void Cfile_mp4::GetTrackESConfiguration(MP4TrackId trackId, u8** ppConfig, u32* pConfigSize) {
    for (const char* esds : kEsdsPaths) {
        std::string path = std::string(esds) + ".decConfigDescr.decSpecificInfo[0].info";
        GetTrackBytesProperty(trackId, path.c_str(), ppConfig, pConfigSize);
        if (*ppConfig) return;
    }
}

// Replaces the decoder configuration, creating its descriptor if the list is still empty. It works
// on the esds directly below the sample entry; where that list is absent it returns without a
// change, so calling it for an avc1 track has no effect.
void Cfile_mp4::SetTrackESConfiguration(MP4TrackId trackId, const u8* pConfig, u32 configSize) {
    Catom_property* pList = nullptr;
    // Kept as a std::string because the path is needed again for the "[0].info" name, after the
    // shared name buffer may have been rewritten.
    std::string base =
        MakeTrackName(trackId, "mdia.minf.stbl.stsd.*[0].esds.decConfigDescr.decSpecificInfo");
    if (!FindProperty(base.c_str(), &pList) || pList->GetType() != Desc) return;
    Catom_property* pInfoProperty = nullptr;
    std::string info = base + "[0].info";
    if (!FindProperty(info.c_str(), &pInfoProperty)) {
        MP4Descriptor* pDescriptor =
            static_cast<Catom_property_descriptor*>(pList)->AddDescriptor(MP4DecSpecificDescrTag);
        // Generate gives the new descriptor its properties. Until then there is no "info" for the
        // repeated search to find.
        pDescriptor->Generate();
        FindProperty(info.c_str(), &pInfoProperty);
    }
    MP4_ASSERT(pInfoProperty && pInfoProperty->GetType() == Bytes);
    static_cast<Catom_property_bytes*>(pInfoProperty)->SetValue(pConfig, configSize);
}

namespace {

// Property names of one avcC parameter set list, relative to the avcC's parent name. The count is
// a single number, while length and unit are parallel tables in which row i of each describes set
// i. This lets one routine handle sequence and picture sets.
struct ParameterSetList {
    const char* count;
    const char* length;
    const char* unit;
};

constexpr ParameterSetList kSequenceSets = {"avcC.numOfSequenceParameterSets",
                                            "avcC.sequenceEntries.sequenceParameterSetLength",
                                            "avcC.sequenceEntries.sequenceParameterSetNALUnit"};
constexpr ParameterSetList kPictureSets = {"avcC.numOfPictureParameterSets",
                                           "avcC.pictureEntries.pictureParameterSetLength",
                                           "avcC.pictureEntries.pictureParameterSetNALUnit"};

// Adds a parameter set to an avcC list unless an equal one is there; false without avcC.
// The sequence list holds at most 31 sets (5 bits), the picture list 255.
bool AddParameterSet(Catom* pAvcC, const ParameterSetList& list, const u8* unit, u16 length,
                     u32 maxSets, int* pIndex) {
    Catom_property* pCount = nullptr;
    Catom_property* pLength = nullptr;
    Catom_property* pUnit = nullptr;
    if (!pAvcC || !pAvcC->FindProperty(list.count, &pCount) || !IsIntegerType(pCount) ||
        !pAvcC->FindProperty(list.length, &pLength) || !IsIntegerType(pLength) ||
        !pAvcC->FindProperty(list.unit, &pUnit) || pUnit->GetType() != Bytes)
        return false;
    Catom_property_integer* pLengths = static_cast<Catom_property_integer*>(pLength);
    Catom_property_bytes* pUnits = static_cast<Catom_property_bytes*>(pUnit);
    u32 count = static_cast<u32>(static_cast<Catom_property_integer*>(pCount)->GetValue());
    // The stored count is cut down to the rows that both tables really have, so that a file whose
    // count is too large cannot lead to reads past their end.
    if (count > pLengths->GetCount()) count = pLengths->GetCount();
    if (count > pUnits->GetCount()) count = pUnits->GetCount();
    for (u32 i = 0; i < count; i++) {
        // The cheap length test comes first and skips most sets without looking at their bytes.
        // The stored size is checked again below before memcmp, because the length table and the
        // unit's real size are separate values.
        if (pLengths->GetValue(i) != length) continue;
        const u8* stored = pUnits->PeekValue(i);
        if (pUnits->GetValueSize(i) == length &&
            (length == 0 || (stored && unit && !std::memcmp(stored, unit, length)))) {
            *pIndex = static_cast<int>(i);
            return true;
        }
    }
    *pIndex = -1;
    if (count >= maxSets) return true;  // the list is full: the sample still carries the set
    // Length, unit and count have to change together: the tables are only meaningful when row i of
    // one belongs to row i of the other and the count covers both. The count goes last and through
    // ForceAdd, as it may be read-only.
    pLengths->InsertValue(length, count);
    pUnits->AddValue(unit, length);
    ForceAdd(static_cast<Catom_property_integer*>(pCount), 1);
    *pIndex = static_cast<int>(count + 1);
    return true;
}

}  // namespace

// True means that the avcC box was usable, not that the list grew: a set that is already there and
// a full list also give true. False means that the track has no avc1 entry with these properties.
bool Cfile_mp4::AddH264SequenceParameterSet(MP4TrackId trackId, const u8* pSequence,
                                            u16 sequenceLen) {
    int index = 0;
    return AddParameterSet(FindTrackAtom(trackId, "mdia.minf.stbl.stsd.avc1.avcC"), kSequenceSets,
                           pSequence, sequenceLen, 31, &index);
}

bool Cfile_mp4::AddH264PictureParameterSet(MP4TrackId trackId, const u8* pPict, u16 pictLen) {
    int index = 0;
    Catom* pAvcC = FindTrackAtom(trackId, "mdia.minf.stbl.stsd.avc1.avcC");
    if (!AddParameterSet(pAvcC, kPictureSets, pPict, pictLen, 255, &index)) {
        if (m_verbosity & MP4_DETAILS_ERROR)
            Mp4Warn("\"Could not find avcC picture table properties\"", kMp4SourceUnit, __LINE__);
        return false;
    }
    if (m_verbosity & MP4_DETAILS_WRITE) {
        if (index >= 0 && pAvcC)
            std::fprintf(stderr, "picture matches %d\n", index);
        else
            std::fprintf(stderr, "new picture added %d\n", index);
    }
    return true;
}

void Cfile_mp4::SetH264HighProfileFields(MP4TrackId trackId, u8 chromaFormat, u8 bitDepthLumaMinus8,
                                         u8 bitDepthChromaMinus8) {
    Catom* pAvcC = FindTrackAtom(trackId, "mdia.minf.stbl.stsd.avc1.avcC");
    if (!pAvcC) return;
    // The cast rests on the path: the look-up ends in "avcC", so the atom found is of the class
    // made for that type. Using another path here would need another cast.
    static_cast<Catom_avcc*>(pAvcC)->SetHighProfileFields(chromaFormat, bitDepthLumaMinus8,
                                                          bitDepthChromaMinus8);
}

void Cfile_mp4::GetTrackH264ProfileLevel(MP4TrackId trackId, u8* pProfile, u8* pLevel) {
    *pProfile = static_cast<u8>(
        GetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.*[0].avcC.AVCProfileIndication"));
    *pLevel = static_cast<u8>(
        GetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.*[0].avcC.AVCLevelIndication"));
}

void Cfile_mp4::GetTrackH264LengthSize(MP4TrackId trackId, u32* pLength) {
    *pLength = 1 + static_cast<u32>(GetTrackIntegerProperty(
                       trackId, "mdia.minf.stbl.stsd.*[0].avcC.lengthSizeMinusOne"));
}

// Copies both lists into memory that the caller owns. Each list is an array of buffers with a
// matching array of sizes, all from malloc, so the caller frees every buffer and then both arrays.
bool Cfile_mp4::GetTrackH264SeqPictHeaders(MP4TrackId trackId, u8*** pSeqHeaders,
                                           u32** pSeqHeaderSize, u8*** pPictHeader,
                                           u32** pPictHeaderSize) {
    Catom* pAvcC = FindTrackAtom(trackId, "mdia.minf.stbl.stsd.avc1.avcC");
    auto copyList = [&](const ParameterSetList& list, u8*** ppSets, u32** ppSizes) {
        Catom_property* pCount = nullptr;
        Catom_property* pLength = nullptr;
        Catom_property* pUnit = nullptr;
        if (!pAvcC || !pAvcC->FindProperty(list.count, &pCount) || !IsIntegerType(pCount) ||
            !pAvcC->FindProperty(list.length, &pLength) || !IsIntegerType(pLength) ||
            !pAvcC->FindProperty(list.unit, &pUnit) || pUnit->GetType() != Bytes)
            return false;
        Catom_property_bytes* pUnits = static_cast<Catom_property_bytes*>(pUnit);
        u32 count = static_cast<u32>(static_cast<Catom_property_integer*>(pCount)->GetValue());
        if (count > pUnits->GetCount()) count = pUnits->GetCount();
        // One slot more than there are sets: two sets need three slots, and the last holds a null
        // pointer and size 0. The caller gets no count and finds the end by that entry, which is
        // also why an empty list still gives valid arrays.
        u8** sets = static_cast<u8**>(std::malloc((count + 1) * sizeof(u8*)));
        u32* sizes = static_cast<u32*>(std::malloc((count + 1) * sizeof(u32)));
        if (!sets || !sizes) {
            std::free(sets);
            std::free(sizes);
            return false;
        }
        for (u32 i = 0; i < count; i++) {
            u32 size = pUnits->GetValueSize(i);
            // At least one byte is requested, because malloc(0) may return null, and a null
            // pointer would look like the end of the list.
            sets[i] = static_cast<u8*>(std::malloc(size ? size : 1));
            sizes[i] = sets[i] ? size : 0;
            if (sets[i] && size) pUnits->CopyValue(sets[i], i);
        }
        sets[count] = nullptr;
        sizes[count] = 0;
        *ppSets = sets;
        *ppSizes = sizes;
        return true;
    };
    if (!copyList(kSequenceSets, pSeqHeaders, pSeqHeaderSize)) return false;
    return copyList(kPictureSets, pPictHeader, pPictHeaderSize);
}

void Cfile_mp4::SetAmrVendor(MP4TrackId trackId, u32 vendor) {
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.*.damr.vendor", vendor);
}
void Cfile_mp4::SetAmrDecoderVersion(MP4TrackId trackId, u8 decoderVersion) {
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.*.damr.decoderVersion", decoderVersion);
}
void Cfile_mp4::SetAmrModeSet(MP4TrackId trackId, u16 modeSet) {
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.*.damr.modeSet", modeSet);
}
u16 Cfile_mp4::GetAmrModeSet(MP4TrackId trackId) {
    return static_cast<u16>(GetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.*.damr.modeSet"));
}
void Cfile_mp4::SetH263Vendor(MP4TrackId trackId, u32 vendor) {
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.s263.d263.vendor", vendor);
}
void Cfile_mp4::SetH263DecoderVersion(MP4TrackId trackId, u8 decoderVersion) {
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.s263.d263.decoderVersion",
                            decoderVersion);
}
void Cfile_mp4::SetH263Bitrates(MP4TrackId trackId, u32 avgBitrate, u32 maxBitrate) {
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.s263.d263.bitr.avgBitrate", avgBitrate);
    SetTrackIntegerProperty(trackId, "mdia.minf.stbl.stsd.s263.d263.bitr.maxBitrate", maxBitrate);
}

void Cfile_mp4::GetMatrix(MP4TrackId trackId, u8* pMatrix) {
    MP4Track* pTrack = GetTrack(trackId);
    if (pTrack) pTrack->GetMatrix(pMatrix);
}

void Cfile_mp4::SetMatrix(MP4TrackId trackId, u8* pMatrix) {
    MP4Track* pTrack = GetTrack(trackId);
    if (pTrack) pTrack->SetMatrix(pMatrix);
}

// --- samples and edits, forwarded ---

u32 MP4GetSampleSize(Cfile_mp4* file, MP4TrackId trackId, MP4SampleId sampleId) {
    return file ? file->GetSampleSize(trackId, sampleId) : 0;
}

u32 Cfile_mp4::GetSampleSize(MP4TrackId trackId, MP4SampleId sampleId) {
    MP4Track* pTrack = GetTrack(trackId);
    return pTrack ? pTrack->GetSampleSize(sampleId) : 0;
}

u32 Cfile_mp4::GetTrackMaxSampleSize(MP4TrackId trackId) {
    MP4Track* pTrack = GetTrack(trackId);
    return pTrack ? pTrack->GetMaxSampleSize() : 0;
}

MP4SampleId Cfile_mp4::GetSampleIdFromTime(MP4TrackId trackId, u64 when, bool wantSyncSample) {
    MP4Track* pTrack = GetTrack(trackId);
    return pTrack ? pTrack->GetSampleIdFromTime(when, wantSyncSample) : 0;
}

// Start and duration come from the same track call, and the output that is not wanted is passed as
// null. GetSampleDuration does the reverse. Without such a track the result is 0, which is also a
// valid start time, so check the id separately if the difference matters.
u64 Cfile_mp4::GetSampleTime(MP4TrackId trackId, MP4SampleId sampleId) {
    u64 start = 0;
    MP4Track* pTrack = GetTrack(trackId);
    if (pTrack) pTrack->GetSampleTimes(sampleId, &start, nullptr);
    return start;
}

u64 Cfile_mp4::GetSampleDuration(MP4TrackId trackId, MP4SampleId sampleId) {
    u64 duration = 0;
    MP4Track* pTrack = GetTrack(trackId);
    if (pTrack) pTrack->GetSampleTimes(sampleId, nullptr, &duration);
    return duration;
}

u64 Cfile_mp4::GetSampleFileOffset(MP4TrackId trackId, MP4SampleId sampleId) {
    MP4Track* pTrack = GetTrack(trackId);
    return pTrack ? pTrack->GetSampleFileOffset(sampleId) : 0;
}

u64 Cfile_mp4::GetSampleRenderingOffset(MP4TrackId trackId, MP4SampleId sampleId) {
    MP4Track* pTrack = GetTrack(trackId);
    return pTrack ? pTrack->GetSampleRenderingOffset(sampleId) : 0;
}

bool Cfile_mp4::GetSampleSync(MP4TrackId trackId, MP4SampleId sampleId) {
    MP4Track* pTrack = GetTrack(trackId);
    return pTrack ? pTrack->IsSyncSample(sampleId) : false;
}

// Without such a track none of the outputs is written, so callers should initialize them, above
// all the byte pointer and the size.
void Cfile_mp4::ReadSample(MP4TrackId trackId, MP4SampleId sampleId, u8** ppBytes, u32* pNumBytes,
                           u64* pStartTime, u64* pDuration, u64* pRenderingOffset,
                           bool* pIsSyncSample) {
    MP4Track* pTrack = GetTrack(trackId);
    if (pTrack)
        pTrack->ReadSample(sampleId, ppBytes, pNumBytes, pStartTime, pDuration, pRenderingOffset,
                           pIsSyncSample);
}

bool Cfile_mp4::ReadSampleFromTime(MP4TrackId trackId, u64 when, u8** ppBytes, u32* pNumBytes,
                                   u64* pStartTime, u64* pDuration, u64* pRenderingOffset,
                                   bool* pIsSyncSample) {
    MP4SampleId sampleId = GetSampleIdFromTime(trackId, when, false);
    ReadSample(trackId, sampleId, ppBytes, pNumBytes, pStartTime, pDuration, pRenderingOffset,
               pIsSyncSample);
    return true;
}

void Cfile_mp4::WriteSample(MP4TrackId trackId, const u8* pBytes, u32 numBytes, u64 duration,
                            u64 renderingOffset, bool isSyncSample, u32* pChunkOffset,
                            u32* pChunkSize) {
    if (!ProtectWriteOperation("MP4WriteSample")) return;
    MP4Track* pTrack = GetTrack(trackId);
    if (!pTrack) return;
    pTrack->WriteSample(pBytes, numBytes, duration, renderingOffset, isSyncSample, pChunkOffset,
                        pChunkSize);
    // The modification time is set after the track has taken the sample, so a refused write or an
    // unknown track leaves it alone. The property pointer may be null, in which case no stamp is
    // kept.
    if (m_pModificationTimeProperty) m_pModificationTimeProperty->SetValue(MP4GetAbsTimestamp());
}

void Cfile_mp4::SetSampleRenderingOffset(MP4TrackId trackId, MP4SampleId sampleId,
                                         u64 renderingOffset) {
    if (!ProtectWriteOperation("MP4SetSampleRenderingOffset")) return;
    MP4Track* pTrack = GetTrack(trackId);
    if (!pTrack) return;
    pTrack->SetSampleRenderingOffset(sampleId, renderingOffset);
    if (m_pModificationTimeProperty) m_pModificationTimeProperty->SetValue(MP4GetAbsTimestamp());
}

// Gives the id of the new edit, or 0 when the file may not be written or the track is unknown.
// Since edit ids count from 1, 0 cannot be mistaken for an edit.
MP4EditId Cfile_mp4::AddTrackEdit(MP4TrackId trackId, MP4EditId editId) {
    if (!ProtectWriteOperation("AddTrackEdit")) return 0;
    MP4Track* pTrack = GetTrack(trackId);
    return pTrack ? pTrack->AddEdit(editId) : 0;
}

void Cfile_mp4::DeleteTrackEdit(MP4TrackId trackId, MP4EditId editId) {
    if (!ProtectWriteOperation("DeleteTrackEdit")) return;
    MP4Track* pTrack = GetTrack(trackId);
    if (pTrack) pTrack->DeleteEdit(editId);
}

u32 Cfile_mp4::GetTrackNumberOfEdits(MP4TrackId trackId) {
    return static_cast<u32>(GetTrackIntegerProperty(trackId, "edts.elst.entryCount"));
}

u64 Cfile_mp4::GetTrackEditTotalDuration(MP4TrackId trackId, MP4EditId editId) {
    MP4Track* pTrack = GetTrack(trackId);
    // A total of 0 can be a real answer, so an unknown track is reported with the separate value
    // kMP4NoDuration. GetTrackEditStart does the same.
    return pTrack ? pTrack->GetEditTotalDuration(editId) : kMP4NoDuration;
}

u64 Cfile_mp4::GetTrackEditStart(MP4TrackId trackId, MP4EditId editId) {
    MP4Track* pTrack = GetTrack(trackId);
    return pTrack ? pTrack->GetEditStart(editId) : kMP4NoDuration;
}

// Media start is counted in the track's time scale, but the segment duration below in that of the
// movie. With a movie scale of 1000 and a track scale of 48000, two seconds are 96000 here and
// 2000 there.
u64 Cfile_mp4::GetTrackEditMediaStart(MP4TrackId trackId, MP4EditId editId) {
    return GetIntegerProperty(MakeTrackEditName(trackId, editId, "mediaTime"));
}
void Cfile_mp4::SetTrackEditMediaStart(MP4TrackId trackId, MP4EditId editId, u64 startTime) {
    SetIntegerProperty(MakeTrackEditName(trackId, editId, "mediaTime"), startTime);
}
u64 Cfile_mp4::GetTrackEditDuration(MP4TrackId trackId, MP4EditId editId) {
    return GetIntegerProperty(MakeTrackEditName(trackId, editId, "segmentDuration"));
}
void Cfile_mp4::SetTrackEditDuration(MP4TrackId trackId, MP4EditId editId, u64 duration) {
    SetIntegerProperty(MakeTrackEditName(trackId, editId, "segmentDuration"), duration);
}
// A media rate of 0 holds a single media time for the length of the edit, which is what a dwell
// is; any other rate counts as normal playback.
bool Cfile_mp4::GetTrackEditDwell(MP4TrackId trackId, MP4EditId editId) {
    return GetIntegerProperty(MakeTrackEditName(trackId, editId, "mediaRate")) == 0;
}
void Cfile_mp4::SetTrackEditDwell(MP4TrackId trackId, MP4EditId editId, bool dwell) {
    // Switching the dwell off writes rate 1, not the rate the edit had before.
    SetIntegerProperty(MakeTrackEditName(trackId, editId, "mediaRate"), dwell ? 0 : 1);
}

// Looks a sample up on the edited timeline, where GetSampleIdFromTime uses the media's own. For an
// unknown track it returns 0 and leaves both outputs unwritten.
MP4SampleId Cfile_mp4::GetSampleIdFromEditTime(MP4TrackId trackId, u64 when, u64* pStartTime,
                                               u64* pDuration) {
    MP4Track* pTrack = GetTrack(trackId);
    return pTrack ? pTrack->GetSampleIdFromEditTime(when, pStartTime, pDuration) : 0;
}
