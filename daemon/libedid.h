// EDID: reads the TV's E-EDID over DDC once per open of the channel, keeps it, and answers
// what the sink supports (VESA E-EDID base block, CEA-861 timing extensions and their HDMI
// vendor-specific data block, IEEE OUI 00-0C-03, with its HDMI 1.4a 3D fields).
//
// C-style free functions returning 1 for "supported" or success and 0 otherwise; diagnostics
// go to standard output (mostly without a line end). Called from the TV thread only (connect
// and disconnect paths); the cached EDID lives from the first successful EDIDRead after
// EDIDOpen until EDIDClose or a failed re-read.
#pragma once

#include <cstdint>

// The video parameters a query is asked about. The connect path fills only mode and
// colorSpace; the other queries read the rest.
struct HDMIVideoParameter {
    int32_t mode;          // 0 DVI, 1 HDMI
    int32_t resolution;    // row of the video-format table (0 .. kEDIDVideoFormats - 1)
    int32_t colorSpace;    // 0 RGB, 1 YCbCr 4:4:4, 2 YCbCr 4:2:2
    int32_t colorDepth;    // 0 36-bit, 1 30-bit, 2 24-bit
    int32_t colorimetry;   // 0 .. 2 basic, 3 xvYCC601, 4 xvYCC709
    int32_t aspect;        // 1 4:3, 2 16:9
    int32_t reserved;      // not read here
    int32_t hdmi3DFormat;  // -1 a 2D format, else the HDMI 3D_Structure number
};
static_assert(sizeof(HDMIVideoParameter) == 32, "eight 32-bit words");

enum : int32_t { kHDMIModeDVI = 0, kHDMIModeHDMI = 1 };
enum : int32_t { kColorSpaceRGB = 0, kColorSpaceYCbCr444 = 1, kColorSpaceYCbCr422 = 2 };
enum : int32_t { kColorDepth36 = 0, kColorDepth30 = 1, kColorDepth24 = 2 };
enum : int32_t { kColorimetryXvYCC601 = 3, kColorimetryXvYCC709 = 4 };
enum : int32_t { kAspect4x3 = 1, kAspect16x9 = 2 };
enum : int32_t {
    k3DNone = -1,
    k3DFramePacking = 0,
    k3DTopAndBottom = 6,
    k3DSideBySideHalf = 8,
};

// One row of the video-format table: the CEA-861 timing of a format.
struct EDIDVideoFormat {
    uint32_t htotal, hblank, vtotal, vblank;  // whole frame, also for interlaced rows
    uint8_t vic4x3, vic16x9;
    uint8_t interlaced;
    uint32_t pixelClock;  // 10 kHz units
};
constexpr int kEDIDVideoFormats = 39;
extern const EDIDVideoFormat kEDIDVideoFormatTable[kEDIDVideoFormats];

int EDIDOpen();
// Drops the cached EDID, then the DDC reference.
int EDIDClose();
// Reads and caches the EDID unless cached; 1 when a valid EDID is cached.
int EDIDRead();
// Frees the cached EDID.
void EDIDReset();

int EDIDHDMIModeSupport(const HDMIVideoParameter* video);
int EDIDColorSpaceSupport(const HDMIVideoParameter* video);
int EDIDVideoResolutionSupport(const HDMIVideoParameter* video);
int EDIDColorDepthSupport(const HDMIVideoParameter* video);
int EDIDColorimetrySupport(const HDMIVideoParameter* video);
// The sink's CEC physical address (bytes 4 and 5 of its HDMI vendor block, big-endian).
int EDIDGetCECPhysicalAddress(int* outAddr);

// Prints what the sink supports, row by row (diagnostics).
void display_edid();
