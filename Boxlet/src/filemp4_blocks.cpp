// The player format's trailing boxes ("skip" naming the model, the little-endian "free"
// index with its "PIX " trailer), the MPEG-4 Visual scanners they use, and MP4_BLOCK.
#include <cstdio>
#include <cstring>

#include "filemp4.h"
#include "mpeg4visual.h"

namespace {

// The whole box, header included. BuildSkipBlock writes this number by hand into the size bytes,
// and the model area below runs exactly to the end (240 + 24 = 264), so these constants and bytes
// change together.
constexpr u32 kSkipBlockSize = 264;
constexpr u32 kModelOffset = 240;
constexpr u32 kModelRoom = 24;
const char kDefaultModel[] = "QM-R5/K2";
const char kTemplateModel[] = "QM-R4X";

// Least significant byte first, the reverse of the box sizes that MP4_BLOCK::WriteOnMemory writes:
// 264 becomes 08 01 00 00.
void PutLE32(u8* out, u32 value) {
    out[0] = static_cast<u8>(value);
    out[1] = static_cast<u8>(value >> 8);
    out[2] = static_cast<u8>(value >> 16);
    out[3] = static_cast<u8>(value >> 24);
}

void PutBytes(u8* box, u32 offset, const void* bytes, u32 n) {
    std::memcpy(box + offset, bytes, n);
}

// Fills the box in one of two layouts: a fixed template when the model equals kTemplateModel,
// otherwise a blank box with just the model text. Clearing comes first because neither layout
// writes all the bytes.
void BuildSkipBlock(u8* box, const char* model) {
    std::memset(box, 0, kSkipBlockSize);
    // Big-endian size: 00 00 01 08 is 256 + 8 = 264, the leading zeros coming from the memset.
    box[2] = 0x01;
    box[3] = 0x08;
    PutBytes(box, 4, "skip", 4);
    if (model && !std::strcmp(model, kTemplateModel)) {
        static const u8 kDate[7] = {0x0A, 0x07, 0x0B, 0x16, 0x0B, 0x2E, 0x2A};
        static const u8 kRate[2] = {0x01, 0xF4};
        static const u8 kAudio[4] = {0x10, 0xAC, 0x44, 0x02};
        PutBytes(box, 8, "KTVL", 4);
        PutBytes(box, 13, "Ver1.10", 7);
        PutBytes(box, 24, kDate, sizeof(kDate));
        PutBytes(box, 43, kRate, sizeof(kRate));
        PutBytes(box, 46, kAudio, sizeof(kAudio));
        box[60] = 0x80;
        box[62] = 0x80;
        PutBytes(box, 88, "Mpeg4/MP3", 9);
        PutBytes(box, 104, kTemplateModel, 6);
        PutBytes(box, 248, "DZH", 3);
        // The template's text at 248 lies inside the area 240 to 263 that the other layout gives
        // to the model, so the two must not both be written.
        return;
    }
    const char* text = model ? model : kDefaultModel;
    // The box has room for 24 characters; a longer model text is cut there.
    size_t length = std::strlen(text);
    // A text of 24 characters or more reaches the box's last byte and has no terminating zero; a
    // shorter one is followed by the zeros already there.
    PutBytes(box, kModelOffset, text, static_cast<u32>(length < kModelRoom ? length : kModelRoom));
}

// The common MPEG-4 Visual scan: start codes up to the first VOP.
struct VisualScan {
    bool vop = false, vosh = false, visualObjectStart = false, vo = false, vol = false;
    u32 vopStart = 0;
    u16 width = 0, height = 0;
    bool haveSize = false;
    u8 profileLevel = 0;
    bool haveProfileLevel = false;
};

// Looks for 00 00 01 prefixes and sorts them by the byte behind. Null data or fewer than four
// bytes gives the all-false result. With parseVosh false, haveProfileLevel stays false even when a
// VOSH was seen.
VisualScan ScanVisual(const u8* data, u32 length, bool parseVosh) {
    VisualScan scan;
    if (!data) return scan;
    for (u32 i = 0; i + 3 < length && !scan.vop; i++) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        u8 code = data[i + 3];
        if (code == 0xB6) {
            scan.vop = true;
            scan.vopStart = i;
            break;
        }
        if ((code & 0xF0) == 0x20) {
            scan.vol = true;
            u8 timeBits;
            u16 ticks, duration, width, height;
            MP4ES_Mpeg4ParseVol(data + i, length - i, &timeBits, &ticks, &duration, &width,
                                &height);
            // The first VOL decides the size; later ones are parsed but change nothing.
            if (!scan.haveSize) {
                scan.width = width;
                scan.height = height;
                scan.haveSize = true;
            }
        } else if (code == 0xB0) {
            scan.vosh = true;
            if (parseVosh) {
                MP4ES_Mpeg4ParseVosh(data + i, length - i, &scan.profileLevel);
                scan.haveProfileLevel = true;
            }
        } else if (code == 0xB5) {
            scan.visualObjectStart = true;
        } else if (code < 0x20) {
            scan.vo = true;
        }
        // With the loop's own step this moves three bytes, onto the code byte and not past it,
        // since a code of 00 can be the first zero of the next prefix: in 00 00 01 00 00 01 B6 the
        // second one starts at 3.
        i += 2;
    }
    return scan;
}

}  // namespace

void CFileMP4::Append_SkipBlock(const char* name, const wchar_t*, const char* model) {
    u8 box[kSkipBlockSize];
    BuildSkipBlock(box, model);
    if (m_onMemory || name) AppendBlock(box, sizeof(box));
}

// Lays out an 8-byte header, the video pairs, the audio pairs and an 88-byte trailer that
// describes both tables. The VOL search runs first because the trailer stores the position it
// updates.
void CFileMP4::Append_FreeBlock(const char* name, const wchar_t*) {
    if (m_esdsVolPos) Find_EsdsVolPos(name);
    if (!m_pFile || (!m_onMemory && !name)) return;
    u32 videoEntries = static_cast<u32>(m_videoBlocks.size() / 2);
    u32 audioEntries = static_cast<u32>(m_audioBlocks.size() / 2);
    // The 12 covers 96 bytes, header plus trailer: 3 video and 2 audio entries give 8 * 17 = 136.
    // MP4_BLOCK::GetFreeInfo subtracts the same 96 to get the entry count back.
    u32 size = 8 * (videoEntries + audioEntries + 12);
    std::vector<u8> box(size, 0);
    PutLE32(box.data(), size);
    PutBytes(box.data(), 4, "free", 4);
    // Positions are absolute: the box starts at the current end of the file.
    u32 start = static_cast<u32>(m_pFile->m_dataStream && m_pFile->m_dataStream->HasFile()
                                     ? m_pFile->m_dataStream->_getfilelength()
                                     : m_pFile->GetCurPosOnMemory());
    // With start at 1000 and 3 video entries, the video table is at 1008 and the audio table at
    // 1032.
    u32 videoIndex = start + 8;
    u32 videoSum = 0;
    u32 at = 8;
    for (u32 i = 0; i < videoEntries; i++, at += 8) {
        PutLE32(&box[at], m_videoBlocks[2 * i]);
        PutLE32(&box[at + 4], m_videoBlocks[2 * i + 1]);
        videoSum += m_videoBlocks[2 * i + 1];
    }
    u32 audioIndex = start + at;
    u32 audioSum = 0;
    for (u32 i = 0; i < audioEntries; i++, at += 8) {
        PutLE32(&box[at], m_audioBlocks[2 * i]);
        PutLE32(&box[at + 4], m_audioBlocks[2 * i + 1]);
        audioSum += m_audioBlocks[2 * i + 1];
    }
    u8* trailer = &box[at];
    PutBytes(trailer, 0, "PIX ", 4);
    PutLE32(trailer + 4, 5);
    PutBytes(trailer, 8, "MP4V", 4);
    PutLE32(trailer + 12, m_video.width);
    PutLE32(trailer + 16, m_video.height);
    PutLE32(trailer + 20, 15);
    PutLE32(trailer + 24, videoEntries);
    PutLE32(trailer + 28, 0);
    PutLE32(trailer + 32, videoSum);
    PutLE32(trailer + 36, m_volLength);
    PutLE32(trailer + 40, m_esdsVolPos);
    PutLE32(trailer + 44, videoEntries * 4);
    PutLE32(trailer + 48, videoIndex);
    PutBytes(trailer, 52, "MP3 ", 4);
    PutLE32(trailer + 56, m_audio.bitRate ? m_audio.bitRate : 16);
    PutLE32(trailer + 60, m_audio.sampleRate);
    PutLE32(trailer + 64, m_audio.channels);
    PutLE32(trailer + 68, audioEntries);
    PutLE32(trailer + 72, 8);
    PutLE32(trailer + 76, audioSum);
    PutLE32(trailer + 80, audioEntries * 4);
    PutLE32(trailer + 84, audioIndex);
    AppendBlock(box.data(), size);
}

// Turns m_esdsVolPos from the position of the esds box into that of the VOL bytes inside it. The
// result is in the member, not in the return value; without a match the member keeps the box
// position. The stream position is put back at the end.
u32 CFileMP4::Find_EsdsVolPos(const char*) {
    // Read back through the open file: the esds box at its recorded position.
    if (!m_pFile || !m_pFile->m_dataStream || !m_volBytes || m_volLength == 0) return 0;
    u64 position = m_pFile->GetPosition();
    m_pFile->SetPosition(m_esdsVolPos);
    u32 size = m_pFile->ReadUInt32();
    if (size > 4 && size < 0x100000) {
        std::vector<u8> bytes(size - 4);
        if (m_pFile->ReadBytes(bytes.data(), size - 4) == size - 4 && bytes.size() >= m_volLength) {
            for (u32 i = 0; i + m_volLength <= bytes.size(); i++) {
                if (!std::memcmp(&bytes[i], m_volBytes, m_volLength)) {
                    // The bytes searched begin behind the 4-byte size field, so a match at i = 30
                    // lies 34 bytes into the box.
                    m_esdsVolPos += i + 4;
                    break;
                }
            }
        }
    }
    m_pFile->SetPosition(position);
    return 0;
}

// A VOP at offset 0 gives false: the answer is true when something precedes the VOP.
bool CFileMP4::FindVOP(const u8* data, u32 length) {
    static VisualScan last;
    last = ScanVisual(data, length, false);
    return last.vop && last.vopStart != 0;
}

// Returns the start of the first VOP, which is also the length of what precedes it. 0 means either
// no VOP or one at the very front.
u32 Find_VolStart(const u8* data, u32 length) {
    VisualScan scan = ScanVisual(data, length, true);
    return scan.vop ? scan.vopStart : 0;
}

void CFileMP4::CheckVOP_mp4v(const u8* data, u32 length) {
    VisualScan scan = ScanVisual(data, length, true);
    m_foundVOP = scan.vop;
    m_foundVOSH = scan.vosh;
    m_foundVisualObjectStart = scan.visualObjectStart;
    m_foundVO = scan.vo;
    m_foundVOL = scan.vol;
    m_vopStart = scan.vopStart;
    m_pendingDuration = m_frameDuration;
    if (scan.haveSize) {
        // A dimension that is already set wins over the stream's.
        if (m_video.width == 0) m_video.width = scan.width;
        if (m_video.height == 0) m_video.height = scan.height;
    }
    if (scan.haveProfileLevel) m_profileLevel = scan.profileLevel;
}

// Returns 1 for non-null data even when no VOL was found; the outputs are then untouched, so the
// caller has to preset them.
int CFileMP4::GetInfoFromMP4VStreamData(const u8* data, u32 length, u32* pWidth, u32* pHeight) {
    if (!data) return 0;
    VisualScan scan = ScanVisual(data, length, false);
    if (scan.haveSize) {
        if (pWidth) *pWidth = scan.width;
        if (pHeight) *pHeight = scan.height;
    }
    return 1;
}

// --- MP4_BLOCK ---

MP4_BLOCK::MP4_BLOCK()
    : size(0),
      type{},
      reserved1(0),
      childCount(0),
      children(nullptr),
      reserved2(0),
      payload(nullptr) {}

// A block owns its children and payload, so deleting the root frees the tree and no child may have
// two parents.
MP4_BLOCK::~MP4_BLOCK() {
    for (u32 i = 0; i < childCount; i++) delete children[i];
    delete[] children;
    delete[] payload;
}

void MP4_BLOCK::Write(u32 depth) {
    for (u32 i = 0; i < childCount; i++) children[i]->Write(depth + 1);
}

// Writes the header, the children depth first, then the payload, and returns the bytes written.
// The size field goes out as stored, so it must be set beforehand.
u32 MP4_BLOCK::WriteOnMemory(u8* out) {
    out[0] = static_cast<u8>(size >> 24);
    out[1] = static_cast<u8>(size >> 16);
    out[2] = static_cast<u8>(size >> 8);
    out[3] = static_cast<u8>(size);
    std::memcpy(out + 4, type, 4);
    u32 at = 8;
    for (u32 i = 0; i < childCount; i++) at += children[i]->WriteOnMemory(out + at);
    // The size includes the header: a childless block of size 20 copies 12 payload bytes and
    // returns 20.
    if (payload && size >= 8) {
        std::memcpy(out + at, payload, size - 8);
        at += size - 8;
    }
    return at;
}

// Appends to the text, which must therefore be terminated before the call. A line has at most 27
// characters, so 32 bytes hold it.
void MP4_BLOCK::GetFreeInfo(char* text) {
    if (!payload || size < 96) return;
    u32 entries = (size - 96) / 8;
    for (u32 i = 0; i < entries; i++) {
        const u8* entry = payload + 8 * i;
        u32 offset =
            u32(entry[0]) | (u32(entry[1]) << 8) | (u32(entry[2]) << 16) | (u32(entry[3]) << 24);
        u32 length =
            u32(entry[4]) | (u32(entry[5]) << 8) | (u32(entry[6]) << 16) | (u32(entry[7]) << 24);
        char line[32];
        std::snprintf(line, sizeof(line), "%d : %d\r\n", static_cast<int>(offset),
                      static_cast<int>(length));
        std::strcat(text, line);
    }
}

// Searches direct children, not deeper levels, and returns the first match. The parent still owns
// it.
MP4_BLOCK* Find_Block(MP4_BLOCK* parent, const char* type) {
    if (!parent || !type || std::strlen(type) < 4) return nullptr;
    for (u32 i = 0; i < parent->childCount; i++) {
        if (!std::memcmp(parent->children[i]->type, type, 4)) return parent->children[i];
    }
    return nullptr;
}

MP4_BLOCK* _findBlock(MP4_BLOCK* parent, char* type) {
    return Find_Block(parent, type);
}
