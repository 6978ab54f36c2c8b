// EDID reading, caching and support queries (see libedid.h).
#include "libedid.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "drivers/i2c.h"
#include "libddc.h"

// CEA-861 timings, whole frame; vertical values of interlaced rows are halved per field.
const EDIDVideoFormat kEDIDVideoFormatTable[kEDIDVideoFormats] = {
    {800, 160, 525, 45, 1, 1, 0, 2518},       // 640x480p60
    {858, 138, 525, 45, 2, 3, 0, 2700},       // 720x480p60
    {1650, 370, 750, 30, 4, 4, 0, 7425},      // 1280x720p60
    {2200, 280, 1125, 45, 5, 5, 1, 7425},     // 1920x1080i60
    {1716, 276, 525, 45, 6, 7, 1, 2700},      // 1440x480i60
    {1716, 276, 262, 22, 8, 9, 0, 2700},      // 1440x240p60
    {3432, 552, 525, 45, 10, 11, 1, 5400},    // 2880x480i60
    {3432, 552, 262, 22, 12, 13, 0, 5400},    // 2880x240p60
    {1716, 276, 525, 45, 14, 15, 0, 5400},    // 1440x480p60
    {2200, 280, 1125, 45, 16, 16, 0, 14850},  // 1920x1080p60
    {864, 144, 625, 49, 17, 18, 0, 2700},     // 720x576p50
    {1980, 700, 750, 30, 19, 19, 0, 7425},    // 1280x720p50
    {2640, 720, 1125, 45, 20, 20, 1, 7425},   // 1920x1080i50
    {1728, 288, 625, 49, 21, 22, 1, 2700},    // 1440x576i50
    {1728, 288, 312, 24, 23, 24, 0, 2700},    // 1440x288p50
    {3456, 576, 625, 49, 25, 26, 1, 5400},    // 2880x576i50
    {3456, 576, 312, 24, 27, 28, 0, 5400},    // 2880x288p50
    {1728, 288, 625, 49, 29, 30, 0, 5400},    // 1440x576p50
    {2640, 720, 1125, 45, 31, 31, 0, 14850},  // 1920x1080p50
    {2750, 830, 1125, 45, 32, 32, 0, 7425},   // 1920x1080p24
    {2640, 720, 1125, 45, 33, 33, 0, 7425},   // 1920x1080p25
    {2200, 280, 1125, 45, 34, 34, 0, 7425},   // 1920x1080p30
    {3432, 552, 525, 45, 35, 36, 0, 10800},   // 2880x480p60
    {3456, 576, 625, 49, 37, 38, 0, 10800},   // 2880x576p50
    {2304, 384, 1250, 170, 39, 39, 1, 7200},  // 1920x1080i50 (1250 lines)
    {2640, 720, 1125, 45, 40, 40, 1, 14850},  // 1920x1080i100
    {1980, 700, 750, 30, 41, 41, 0, 14850},   // 1280x720p100
    {864, 144, 625, 49, 42, 43, 0, 5400},     // 720x576p100
    {1728, 288, 625, 49, 44, 45, 1, 5400},    // 1440x576i100
    {2200, 280, 1125, 45, 46, 46, 1, 14850},  // 1920x1080i120
    {1650, 370, 750, 30, 47, 47, 0, 14850},   // 1280x720p120
    {858, 138, 525, 45, 48, 49, 0, 5400},     // 720x480p120
    {1716, 276, 525, 45, 50, 51, 1, 5400},    // 1440x480i120
    {864, 144, 625, 49, 52, 53, 0, 10800},    // 720x576p200
    {1728, 288, 625, 49, 54, 55, 1, 10800},   // 1440x576i200
    {858, 138, 525, 45, 56, 57, 0, 10800},    // 720x480p240
    {1716, 276, 525, 45, 58, 59, 1, 10800},   // 1440x480i240
    {3960, 2680, 750, 30, 61, 61, 0, 7425},   // 1280x720p25
    {3300, 2020, 750, 30, 62, 62, 0, 7425},   // 1280x720p30
};

namespace {

constexpr int kBlockSize = 128;
constexpr int kExtCountByte = 126;
constexpr int kEstablishedTimingsByte = 35;
// Four 18-byte entries from byte 54 end at 54 + 72 = 126, exactly where the extension count sits.
constexpr int kBaseDTDStart = 54;
constexpr int kBaseDTDCount = 4;
constexpr int kDTDSize = 18;
constexpr int kCEATag = 0x02;
constexpr int kBlockMapTag = 0xF0;
// Matches the 16-bit mask of the 3D data, whose bits refer to the first sixteen listed VICs.
constexpr int kMaxVICs = 16;

// The tag is the top three bits of a data block's header byte, the payload length the low five:
// 0x67 is a vendor block with 7 bytes after the header.
enum DataBlockTag { kTagVideo = 2, kTagVendor = 3, kTagExtended = 7 };
constexpr int kExtTagColorimetry = 5;

// The HDMI 1.4a mandatory 3D formats: {video-format row, 3D structure}.
struct Mandatory3D {
    int row;
    int structure;
};
constexpr Mandatory3D k3DFormats[] = {
    {19, k3DFramePacking}, {2, k3DFramePacking},  {3, k3DSideBySideHalf},  {19, k3DTopAndBottom},
    {2, k3DTopAndBottom},  {11, k3DFramePacking}, {12, k3DSideBySideHalf}, {11, k3DTopAndBottom},
};

// Base block followed by every extension block; empty when nothing is cached.
std::vector<unsigned char> g_edid;
// Kept in step with g_edid, which holds (g_ext_count + 1) * 128 bytes when filled; the loops over
// extensions rely on that.
int g_ext_count = 0;

// Needs a filled cache and i from 0 to g_ext_count. The pointer leads into g_edid and dies with
// EDIDReset.
const unsigned char* Block(int i) {
    return g_edid.data() + i * kBlockSize;
}

// A segment covers two blocks, so block 3 is segment 1 at offset 128. The block is accepted when
// its 128 bytes add up to a multiple of 256, the last byte being there to make that so.
int ReadEDIDBlock(int n, unsigned char* outBuffer) {
    if (outBuffer == nullptr) {
        std::printf("invalid parameter : outBuffer");
        return 0;
    }
    if (!EDDCRead(DDC_SEGMENT_ADDR, static_cast<unsigned char>(n / 2), DDC_EDID_ADDR,
                  static_cast<unsigned char>(kBlockSize * (n % 2)), kBlockSize, outBuffer)) {
        std::printf("Fail to Read %dth EDID Block\n", n);
        return 0;
    }
    unsigned sum = 0;
    for (int i = 0; i < kBlockSize; ++i) sum += outBuffer[i];
    if ((sum & 0xFF) != 0) {
        std::printf("CheckSum fail : %dth EDID Block\n", n);
        return 0;
    }
    return 1;
}

// End of the data block collection of extension block b: byte 2 gives where the detailed
// timings start; a sink's value past the block (or before the collection) is cut to it.
int CollectionEnd(const unsigned char* b) {
    // A value below 4 gives 4, an empty collection for the walk that starts there; 200 is cut to
    // 127, which keeps the checksum byte out.
    int d = b[2];
    if (d < 4) return 4;
    return std::min(d, kBlockSize - 1);
}

// Calls fn(position, length with header) for each data block of extension block b that
// lies wholly inside the collection; stops early when fn returns true.
template <typename Fn>
int ForEachDataBlock(const unsigned char* b, Fn fn) {
    int end = CollectionEnd(b);
    for (int pos = 4; pos < end;) {
        int len = (b[pos] & 0x1F) + 1;
        // A block running past the end stops the walk, so callbacks may read p[0] up to p[len - 1]
        // without further checks.
        if (pos + len > end) break;
        if (fn(pos, len)) return pos;
        pos += len;
    }
    return 0;
}

// The range 0x60 to 0x7F is tag 3 with any length. The three bytes are the HDMI identifier
// 0x000C03, low byte first. A length above 5 guarantees the two physical address bytes that
// EDIDGetCECPhysicalAddress reads.
bool IsHDMIVendorBlock(const unsigned char* p, int len) {
    return p[0] >= 0x60 && p[0] <= 0x7F && len > 5 && p[1] == 0x03 && p[2] == 0x0C && p[3] == 0x00;
}

// Position of the HDMI vendor block in extension i, or 0.
int GetVSDBOffset(int i) {
    if (g_edid.empty() || i < 1 || i > g_ext_count) {
        std::printf("EDID Data is not available");
        return 0;
    }
    const unsigned char* b = Block(i);
    return ForEachDataBlock(b, [b](int pos, int len) { return IsHDMIVendorBlock(b + pos, len); });
}

// Looks at the extensions without filtering them through IsTimingExtension, which calls this
// function itself and would recurse endlessly.
int CheckHDMIMode() {
    if (!EDIDRead()) return 0;
    for (int i = 1; i <= g_ext_count; ++i)
        if (GetVSDBOffset(i)) return 1;
    return 0;
}

// Revision 3 is accepted at once. Other revisions except 2 count just for a sink without an HDMI
// vendor block, so revision 1 passes on a DVI sink and fails on an HDMI one.
int IsTimingExtension(int i) {
    const unsigned char* b = Block(i);
    if (b[0] != kCEATag) return 0;
    return b[1] == 3 || (!CheckHDMIMode() && b[1] != 2);
}

// The HDMI vendor block of the first timing extension that has one.
struct VendorBlock {
    const unsigned char* p = nullptr;
    int len = 0;
    int block = 0;
    int offset = 0;
};

// A null p means no block was found. The length includes the header, so p[k] may be read only when
// k is below len; callers test this because sinks may leave out the later bytes.
VendorBlock FindVendorBlock() {
    VendorBlock v;
    for (int i = 1; i <= g_ext_count; ++i) {
        if (!IsTimingExtension(i)) continue;
        int off = GetVSDBOffset(i);
        if (off == 0) continue;
        v.p = Block(i) + off;
        v.len = (v.p[0] & 0x1F) + 1;
        v.block = i;
        v.offset = off;
        break;
    }
    return v;
}

// Fills the cache as a side effect. The public queries call it first, before anything that goes
// through Block or indexes g_edid.
bool ReadFailed() {
    if (EDIDRead()) return false;
    std::printf("EDID Read Fail!!!");
    return true;
}

// Any aspect other than 16:9 is taken as 4:3.
int RowVIC(const EDIDVideoFormat& f, int aspect) {
    return aspect == kAspect16x9 ? f.vic16x9 : f.vic4x3;
}

// Whether one of `count` detailed timings at d describes row `row`.
int IsContainVideoDTD(const unsigned char* d, int count, int row) {
    const EDIDVideoFormat& f = kEDIDVideoFormatTable[row];
    int hblank = static_cast<int>(f.hblank);
    int hactive = static_cast<int>(f.htotal - f.hblank);
    int vblank = static_cast<int>(f.vblank);
    int vactive = static_cast<int>(f.vtotal - f.vblank);
    // A detailed timing describes one field of an interlaced mode, so 1920x1080i60 is sought with
    // 540 active and 22 blank lines (45 / 2 rounded down).
    if (f.interlaced) {
        vblank /= 2;
        vactive /= 2;
    }
    for (int k = 0; k < count; ++k, d += kDTDSize) {
        // Low byte first, in units of 10 kHz like the table's pixelClock: 7425 is 74.25 MHz.
        int clock = d[0] | (d[1] << 8);
        if (clock == 0) continue;  // a display descriptor
        // Each size has its low eight bits in one byte and its high four in a shared one. With
        // d[2] = 0x00, d[3] = 0x72 and d[4] = 0x51, the active width is 0x500 = 1280 and the
        // blanking 0x172 = 370.
        int e_hactive = d[2] | ((d[4] & 0xF0) << 4);
        int e_hblank = d[3] | ((d[4] & 0x0F) << 8);
        int e_vactive = d[5] | ((d[7] & 0xF0) << 4);
        int e_vblank = d[6] | ((d[7] & 0x0F) << 8);
        std::printf("EDID: hblank = %d,vblank = %d, hactive = %d, vactive = %d\n", e_hblank,
                    e_vblank, e_hactive, e_vactive);
        std::printf("REQ: hblank = %d,vblank = %d, hactive = %d, vactive = %d\n", hblank, vblank,
                    hactive, vactive);
        // Sizes must match exactly, the clocks just in whole megahertz, so the 59.94 Hz variant at
        // 7417 still matches 7425: both give 74.
        if (e_hblank == hblank && e_vblank == vblank && e_hactive == hactive &&
            e_vactive == vactive && clock / 100 == static_cast<int>(f.pixelClock) / 100)
            return 1;
    }
    return 0;
}

// Detailed timings of extension block b: from byte 2 up to the checksum byte.
int IsContainVideoDTDInExtension(const unsigned char* b, int row) {
    int start = b[2];
    if (start < 4 || start >= kBlockSize - 1) return 0;
    return IsContainVideoDTD(b + start, (kBlockSize - 1 - start) / kDTDSize, row);
}

// The VICs of the short video descriptors of extension b, in order, at most kMaxVICs.
int CollectVICs(const unsigned char* b, unsigned char* vics) {
    int n = 0;
    ForEachDataBlock(b, [&](int pos, int len) {
        if ((b[pos] >> 5) != kTagVideo) return false;
        for (int k = 1; k < len && n < kMaxVICs; ++k) vics[n++] = b[pos + k] & 0x7F;
        return n >= kMaxVICs;
    });
    return n;
}

// Tries the cheapest evidence first: the established timing bit, which exists here for row 0
// alone, then the base block's detailed timings, then each timing extension by VIC or detailed
// timing. One match is enough. The caller must have checked row and filled the cache.
int CheckResolution(int row, int aspect) {
    const EDIDVideoFormat& f = kEDIDVideoFormatTable[row];
    if (row == 0 && (g_edid[kEstablishedTimingsByte] & 0x20)) {
        std::printf("Sink Support the Video mode");
        return 1;
    }
    if (IsContainVideoDTD(Block(0) + kBaseDTDStart, kBaseDTDCount, row)) {
        std::printf("Sink Support the Video mode");
        return 1;
    }
    int vic = RowVIC(f, aspect);
    for (int i = 1; i <= g_ext_count; ++i) {
        if (!IsTimingExtension(i)) continue;
        const unsigned char* b = Block(i);
        int found = ForEachDataBlock(b, [&](int pos, int len) {
            int tag = b[pos] >> 5;
            std::printf("tag = %d\n", tag);
            std::printf("blockLen = %d\n", len - 1);
            if (tag != kTagVideo) return false;
            for (int k = 1; k < len; ++k) {
                std::printf("EDIDVIC = %d\n", b[pos + k] & 0x7F);
                std::printf("VIC = %d\n", vic);
                if ((b[pos + k] & 0x7F) == vic) return true;
            }
            return false;
        });
        if (found || IsContainVideoDTDInExtension(b, row)) {
            std::printf("Sink Device supports requested video mode");
            return 1;
        }
    }
    return 0;
}

// No 3D needs no proof from the sink. Other structures must fit 0 to 15, since they are compared
// with four-bit fields and used as a bit number in a 16-bit word.
int Check3D(int row, int aspect, int structure) {
    if (structure == k3DNone) return 1;
    if (structure < 0 || structure > 15) return 0;
    VendorBlock v = FindVendorBlock();
    if (v.p == nullptr || v.len <= 7) return 0;
    const unsigned char* p = v.p;
    std::printf("VSDB Block length[0x%x] = 0x%x\n", v.offset, v.len);
    if (v.len <= 8) return 0;
    std::printf("EDID HDMI Video Present = 0x%x\n", p[8] & 0x20);
    if (!(p[8] & 0x20)) return 0;
    // The optional latency fields shift what follows. With p[8] = 0xA0 the first pair is present
    // and the 3D flags are at 11; with 0xE0 both pairs are, and they are at 13.
    int pos = 9;
    if (p[8] & 0x80) pos += 2;  // video and audio latency
    if (p[8] & 0x40) pos += 2;  // interlaced latencies
    if (pos + 1 >= v.len) return 0;
    int flags = p[pos];
    // One byte holds both lengths: 0x45 means 2 HDMI VIC bytes followed by 5 bytes of 3D data.
    int vic_len = p[pos + 1] >> 5;
    int len_3d = p[pos + 1] & 0x1F;
    std::printf("HDMI VIC LENGTH[%x] = %x\n", pos + 1, vic_len);
    std::printf("HDMI 3D LENGTH[%x] = %x\n", pos + 1, len_3d);
    int vic_start = pos + 2;
    // The announced length comes from the sink, so it is cut to the block; the 3D part below is
    // cut the same way.
    int vic_end = std::min(vic_start + vic_len, v.len);
    int vic = RowVIC(kEDIDVideoFormatTable[row], aspect);
    if (structure == 7) {
        for (int k = vic_start; k < vic_end; ++k)
            if (p[k] == vic) return 1;
        return 0;
    }
    if (!(flags & 0x80)) return 0;
    std::printf("VSDB 3D Present!!!");
    // With the 3D flag set, the mandatory formats are accepted without being listed.
    for (const Mandatory3D& m : k3DFormats)
        if (m.row == row && m.structure == structure) return 1;

    unsigned char vics[kMaxVICs];
    int nvics = CollectVICs(Block(v.block), vics);
    // Stays -1 when the VIC is not among those collected from the vendor block's own extension;
    // neither the mask nor the single entries can then match.
    int index = -1;
    for (int k = 0; k < nvics; ++k)
        if (vics[k] == vic) {
            index = k;
            break;
        }

    // With 1 a structure word follows and applies to all sixteen list places; with 2 a mask word
    // comes after it and names the places. Flags of 0xC0 give 2, 0xA0 gives 1.
    int multi = (flags & 0x60) >> 5;
    std::printf("VSDB 3D Multi Present!!! = 0x%02x\n", multi);
    int q = vic_end;
    int end = std::min(q + len_3d, v.len);
    if ((multi == 1 || multi == 2) && q + 2 <= end) {
        int all = (p[q] << 8) | p[q + 1];
        q += 2;
        int mask = 0xFFFF;
        if (multi == 2 && q + 2 <= end) {
            mask = (p[q] << 8) | p[q + 1];
            q += 2;
        }
        std::printf("VSDB 3D Structure!!! = [0x%02x]\n", all);
        // Bit n of the word stands for structure n, high byte first: the bytes 0x01 0x40 make
        // 0x0140, which offers structures 6 and 8.
        if ((all >> structure) & 1) {
            std::printf("VSDB 3D Structure Contains Current Video Structure!!!");
            if (index >= 0 && ((mask >> index) & 1)) {
                std::printf("VSDB 3D Mask Contains Current Video format!!!");
                return 1;
            }
        }
    }
    // 2D_VIC_order / 3D_Structure entries; structures from 8 up carry a detail byte.
    while (q < end) {
        // 0x26 means list place 2 with structure 6 and takes one byte; 0x28 means structure 8 and
        // takes two. Without the longer step the detail byte would be read as another entry.
        int order = p[q] >> 4;
        int st = p[q] & 0x0F;
        if (index >= 0 && order == index && st == structure) return 1;
        q += st >= 8 ? 2 : 1;
    }
    return 0;
}

}  // namespace

int EDIDOpen() {
    return DDCOpen();
}

// Dropping the cache here makes the next EDIDRead ask the connected TV again, not answer from the
// last one.
int EDIDClose() {
    EDIDReset();
    return DDCClose();
}

// Blocks are gathered in a local buffer and moved to the cache after the last check, so a failure
// part way leaves the cache empty and the next query reads anew.
int EDIDRead() {
    if (!g_edid.empty()) return 1;
    unsigned char base[kBlockSize];
    if (!ReadEDIDBlock(0, base)) return 0;
    int ext = base[kExtCountByte];
    // The count is a single byte, so this is at most 256 * 128 = 32768 bytes.
    std::vector<unsigned char> edid(static_cast<size_t>(ext + 1) * kBlockSize);
    std::copy(base, base + kBlockSize, edid.begin());
    for (int i = 1; i <= ext; ++i)
        if (!ReadEDIDBlock(i, edid.data() + i * kBlockSize)) return 0;
    // With two or more extensions the first must be a block map; a lone extension may be of any
    // kind.
    if (ext >= 2 && edid[kBlockSize] != kBlockMapTag) {
        std::printf("EDID has more than 1 extension but, first extension block is not block map");
        return 0;
    }
    g_edid = std::move(edid);
    g_ext_count = ext;
    return 1;
}

void EDIDReset() {
    if (g_edid.empty()) return;
    g_edid.clear();
    g_edid.shrink_to_fit();
    g_ext_count = 0;
    std::printf("\t\t\t\tEDID is reset!!!");
}

int EDIDHDMIModeSupport(const HDMIVideoParameter* video) {
    if (ReadFailed() || video == nullptr) return 0;
    // For any other mode a readable EDID is enough.
    if (video->mode != kHDMIModeHDMI) return 1;
    if (CheckHDMIMode()) return 1;
    std::printf("HDMI mode Not Supported");
    return 0;
}

int EDIDColorSpaceSupport(const HDMIVideoParameter* video) {
    if (ReadFailed() || video == nullptr) return 0;
    int bit = 0;
    // RGB needs no flag from the sink. The other two have a bit each in byte 3 of a timing
    // extension, and an unknown value leaves bit at 0 and is refused.
    switch (video->colorSpace) {
        case kColorSpaceRGB:
            return 1;
        case kColorSpaceYCbCr444:
            bit = 0x20;
            break;
        case kColorSpaceYCbCr422:
            bit = 0x10;
            break;
        default:
            break;
    }
    if (bit != 0)
        for (int i = 1; i <= g_ext_count; ++i)
            if (IsTimingExtension(i) && (Block(i)[3] & bit)) return 1;
    std::printf("Color Space Not Supported");
    return 0;
}

// The row is checked before it indexes the table. Then the clock limit, the timing and the 3D
// structure must all pass, so a yes for a 3D format covers its 2D timing too.
int EDIDVideoResolutionSupport(const HDMIVideoParameter* video) {
    if (ReadFailed() || video == nullptr) return 0;
    int row = video->resolution;
    if (row < 0 || row >= kEDIDVideoFormats) {
        std::printf("Video Resolution Not Supported");
        return 0;
    }
    VendorBlock v = FindVendorBlock();
    if (v.p != nullptr && v.len > 7) {
        // The sink gives its limit in steps of 5 MHz, and 0 means it states none. For 1920x1080p60
        // the clock is 14850 / 100 = 148; at 36 bits it becomes 222 and at 30 bits 185, so a limit
        // byte of 45 (225 MHz) admits both.
        int max_tmds = 5 * v.p[7];
        int clock = static_cast<int>(kEDIDVideoFormatTable[row].pixelClock) / 100;
        if (video->colorDepth == kColorDepth36)
            clock = clock * 3 / 2;
        else if (video->colorDepth == kColorDepth30)
            clock = clock * 5 / 4;
        std::printf("MAX TMDS = %d, Current TMDS = %d\n", max_tmds, clock);
        if (max_tmds != 0 && clock > max_tmds) {
            std::printf("Pixel clock is beyond Maximun TMDS in EDID");
            return 0;
        }
    }
    if (!CheckResolution(row, video->aspect)) {
        std::printf("Video Resolution Not Supported");
        return 0;
    }
    if (!Check3D(row, video->aspect, video->hdmi3DFormat)) {
        std::printf("3D Format Not Supported");
        return 0;
    }
    return 1;
}

int EDIDColorDepthSupport(const HDMIVideoParameter* video) {
    if (ReadFailed() || video == nullptr) return 0;
    // This depth passes without a look at the vendor block; the deeper ones need its byte 6.
    if (video->colorDepth == kColorDepth24) return 1;
    VendorBlock v = FindVendorBlock();
    if (v.p != nullptr && v.len > 6) {
        int dc = v.p[6];
        std::printf("EDID deepColor = %x\n", dc);
        // Deep colour in YCbCr 4:4:4 has a flag of its own (0x08), needed on top of the flag for
        // the depth.
        bool y444_ok = video->colorSpace != kColorSpaceYCbCr444 || (dc & 0x08);
        if (video->colorDepth == kColorDepth36 && (dc & 0x20) && y444_ok) return 1;
        if (video->colorDepth == kColorDepth30 && (dc & 0x10) && y444_ok) return 1;
    }
    std::printf("Color Depth Not Supported");
    return 0;
}

int EDIDColorimetrySupport(const HDMIVideoParameter* video) {
    if (ReadFailed() || video == nullptr) return 0;
    // Values 0 to 2 are accepted without a colorimetry block; the xvYCC ones must be announced in
    // it.
    if (video->colorimetry >= 0 && video->colorimetry <= 2) return 1;
    int bit = video->colorimetry == kColorimetryXvYCC601   ? 0x01
              : video->colorimetry == kColorimetryXvYCC709 ? 0x02
                                                           : 0;
    if (bit != 0) {
        for (int i = 1; i <= g_ext_count; ++i) {
            if (!IsTimingExtension(i)) continue;
            const unsigned char* b = Block(i);
            int found = ForEachDataBlock(b, [&](int pos, int len) {
                // A length of 4 is the header, the extended tag and two payload bytes. It is
                // tested before the tag byte is read, since an extended block of length 1 has no
                // such byte.
                if ((b[pos] >> 5) != kTagExtended || len != 4 || b[pos + 1] != kExtTagColorimetry)
                    return false;
                std::printf("EDID extened colorimetry = %x\n", b[pos + 2]);
                std::printf("EDID gamut metadata profile = %x\n", b[pos + 3]);
                // The gamut metadata byte must be non-zero as well; the colorimetry bit alone is
                // not enough.
                return (b[pos + 2] & bit) != 0 && b[pos + 3] != 0;
            });
            if (found) return 1;
        }
    }
    std::printf("Colorimetry Not Supported");
    return 0;
}

// The address is four hex digits, high byte first: bytes 0x10 and 0x00 give 0x1000, the port
// 1.0.0.0. On failure outAddr is left as it was.
int EDIDGetCECPhysicalAddress(int* outAddr) {
    if (ReadFailed() || outAddr == nullptr) return 0;
    VendorBlock v = FindVendorBlock();
    if (v.p == nullptr) return 0;
    *outAddr = (v.p[4] << 8) | v.p[5];
    std::printf("phyAddr = %x\n", *outAddr);
    return 1;
}

// Varies one property at a time through the public queries and puts it back to its plain value
// before the next, so each printed result depends on that property alone.
void display_edid() {
    HDMIVideoParameter video = {kHDMIModeHDMI, 0, kColorSpaceRGB, kColorDepth24, 0,
                                kAspect16x9,   0, k3DNone};
    std::printf("\n=== EDID support ===\n");
    std::printf("HDMI mode: %d\n", EDIDHDMIModeSupport(&video));
    for (int cs = kColorSpaceRGB; cs <= kColorSpaceYCbCr422; ++cs) {
        video.colorSpace = cs;
        std::printf("\ncolour space %d: %d\n", cs, EDIDColorSpaceSupport(&video));
    }
    video.colorSpace = kColorSpaceRGB;
    for (int depth = kColorDepth36; depth <= kColorDepth24; ++depth) {
        video.colorDepth = depth;
        std::printf("\ncolour depth %d: %d\n", depth, EDIDColorDepthSupport(&video));
    }
    video.colorDepth = kColorDepth24;
    for (int c = 0; c <= kColorimetryXvYCC709; ++c) {
        video.colorimetry = c;
        std::printf("\ncolorimetry %d: %d\n", c, EDIDColorimetrySupport(&video));
    }
    video.colorimetry = 0;
    for (int row = 0; row < kEDIDVideoFormats; ++row) {
        video.resolution = row;
        const EDIDVideoFormat& f = kEDIDVideoFormatTable[row];
        for (int aspect = kAspect4x3; aspect <= kAspect16x9; ++aspect) {
            // Where both columns hold the same VIC, as 4 for 1280x720p60, the 4:3 pass would
            // repeat the 16:9 one.
            if (aspect == kAspect4x3 && f.vic4x3 == f.vic16x9) continue;
            video.aspect = aspect;
            video.hdmi3DFormat = k3DNone;
            int r = EDIDVideoResolutionSupport(&video);
            std::printf("\nVIC %d: %d", RowVIC(f, aspect), r);
            for (int st : {k3DFramePacking, k3DTopAndBottom, k3DSideBySideHalf}) {
                video.hdmi3DFormat = st;
                std::printf("\nVIC %d 3D %d: %d", RowVIC(f, aspect), st,
                            EDIDVideoResolutionSupport(&video));
            }
            std::printf("\n");
        }
    }
    int addr = 0;
    std::printf("\nCEC physical address: %d\n", EDIDGetCECPhysicalAddress(&addr));
}
