// What Airloader and the appliance's upload service exchange: the upgrade file's trailer,
// the upgrade start header and reply, the voice list and the percent bytes. Pure functions,
// usable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "afx/afxstr.h"

// The appliance's fixed address on its own Wi-Fi network.
constexpr const char* kApplianceAddress = "192.168.0.1";
constexpr UINT PORT_UPGRADE = 35487;
constexpr UINT PORT_STATUS = 25403;
constexpr UINT PORT_FILE_TRANS = 25404;
constexpr UINT PORT_PERCENT = 25405;
constexpr UINT PORT_ZIP_SIGNAL = 25406;
constexpr UINT SOCKET_TIMEOUT_MS = 5000;

constexpr int kCountryCount = 25;
constexpr size_t kStartReplyMax = 1024;
constexpr size_t kUpgradeChunk = 1024;
constexpr size_t kVoiceListMax = 102400;
constexpr size_t kPackPiece = 262144;

#pragma pack(push, 1)
struct UpgradeTrailer {
    char maker[4];  // "VURM"
    uint8_t zero0;
    char product[4];  // "QUIB"
    char underscore;
    char edition[3];
    uint8_t zero1[3];
    char code1[2];
    char code2[2];
    char code3[2];
    uint8_t zero2;
    char code4[3];
    uint8_t zero3[4];
};
static_assert(sizeof(UpgradeTrailer) == 30 && offsetof(UpgradeTrailer, product) == 5 &&
                  offsetof(UpgradeTrailer, edition) == 10 &&
                  offsetof(UpgradeTrailer, code1) == 16 && offsetof(UpgradeTrailer, code2) == 18 &&
                  offsetof(UpgradeTrailer, code3) == 20 && offsetof(UpgradeTrailer, code4) == 23 &&
                  offsetof(UpgradeTrailer, zero3) == 26,
              "upgrade trailer is 30 bytes");

struct UpgradeHeader {
    char maker[4];
    char product[4];
    uint8_t zero0[2];
    uint8_t length[8];  // little-endian
    uint8_t zero1;
    uint8_t one;
    uint8_t zero2;
    uint8_t edition;
    uint8_t zero3;
    uint8_t two;
    char code1[2];
    char code2[2];
    char code3[2];
    uint8_t end[2];  // 0xFF, 0xFF
};
static_assert(sizeof(UpgradeHeader) == 32 && offsetof(UpgradeHeader, product) == 4 &&
                  offsetof(UpgradeHeader, length) == 10 && offsetof(UpgradeHeader, one) == 19 &&
                  offsetof(UpgradeHeader, edition) == 21 && offsetof(UpgradeHeader, two) == 23 &&
                  offsetof(UpgradeHeader, code1) == 24 && offsetof(UpgradeHeader, code3) == 28 &&
                  offsetof(UpgradeHeader, end) == 30,
              "upgrade header is 32 bytes");
#pragma pack(pop)

struct TrailerFields {
    CString edition, code1, code2, code3, code4;
};

// Takes the fields of a trailer (one character per byte, zeros kept) whether or not it is
// valid; returns whether every fixed byte holds.
bool ParseUpgradeTrailer(const UpgradeTrailer& trailer, TrailerFields* fields);
uint8_t EditionCode(const CString& edition);
// Codes shorter than their field leave zeros.
UpgradeHeader BuildUpgradeHeader(ULONGLONG fileLength, const TrailerFields& fields);
// The reply buffer was zeroed before the one receive, so a short reply fails.
bool IsStartReply(const uint8_t* reply, size_t length);

// The number between the first "_" and the last "." of an upgrade file name: its leading
// digits, 0 without any, -1 when it does not fit an int (such a file is not counted).
int UpgradeFileNumber(const CString& name);

// Whole minutes and the seconds left over, as the dialog shows a time taken.
void SplitElapsed(DWORD elapsedMs, int* minutes, int* seconds);

// The truncated percentage of total that sent is.
int PercentOf(ULONGLONG sent, ULONGLONG total);

struct VoiceRow {
    const char* voices[2];  // the second may be null
};
extern const VoiceRow VoiceTable[kCountryCount];

// The voice list as text: the bytes up to the first zero.
CString VoiceListText(const uint8_t* bytes, size_t length);
// A row is installed when each of its voices first occurs after position 0.
bool IsRowInstalled(const CString& voiceList, int row);
