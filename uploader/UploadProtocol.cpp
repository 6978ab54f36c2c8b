// The upload protocol's fixed layouts and the voice list's reading.
#include "UploadProtocol.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i]) return false;
    }
    return true;
}

// Text longer than the field is cut and gets no terminator; "A" in a two-byte field becomes 'A',
// 0.
void CopyField(char* to, size_t size, const CString& from) {
    std::memset(to, 0, size);
    std::memcpy(to, from.str().data(), std::min(size, from.str().size()));
}

}  // namespace

// IsRowInstalled indexes this by row and searches the voice list for these exact names, so both
// order and spelling matter.
const VoiceRow VoiceTable[kCountryCount] = {
    {{"Nizar", "Leila"}},    {{"Lisa", "Tyler"}},   {{"Jeroen", "Sofie"}},    {{"Marcia", nullptr}},
    {{"Lucy", "Peter"}},     {{"Louise", nullptr}}, {{"Laia", nullptr}},      {{"Eliska", nullptr}},
    {{"Mette", "Rasmus"}},   {{"Sanna", nullptr}},  {{"Bruno", "Margaux"}},   {{"Julia", "Klaus"}},
    {{"Dimitris", nullptr}}, {{"Deepa", nullptr}},  {{"Chiara", "Vittorio"}}, {{"Lulu", nullptr}},
    {{"Kari", "Olav"}},      {{"Ania", "Monika"}},  {{"Celia", nullptr}},     {{"Alyona", nullptr}},
    {{"Antonio", "Maria"}},  {{"Emma", "Erik"}},    {{"Ipek", nullptr}},      {{"Heather", "Ryan"}},
    {{"Rodrigo", "Rosa"}},
};

// The arrays carry no terminator, hence the explicit lengths.
bool ParseUpgradeTrailer(const UpgradeTrailer& t, TrailerFields* fields) {
    fields->edition = CString(t.edition, 3);
    fields->code1 = CString(t.code1, 2);
    fields->code2 = CString(t.code2, 2);
    fields->code3 = CString(t.code3, 2);
    fields->code4 = CString(t.code4, 3);
    return std::memcmp(t.maker, "VURM", 4) == 0 && t.zero0 == 0 &&
           std::memcmp(t.product, "QUIB", 4) == 0 && t.underscore == '_' &&
           AllZero(t.zero1, sizeof t.zero1) && t.zero2 == 0 && AllZero(t.zero3, sizeof t.zero3);
}

// Case is ignored, so "PRO" gives 1; an edition that is neither gives 0xFF.
uint8_t EditionCode(const CString& edition) {
    if (edition.CompareNoCase("adv") == 0) return 2;
    if (edition.CompareNoCase("pro") == 0) return 1;
    return 0xFF;
}

// Clearing the whole struct first sets the zero bytes between the fields. The header has no place
// for code4.
UpgradeHeader BuildUpgradeHeader(ULONGLONG fileLength, const TrailerFields& fields) {
    UpgradeHeader h;
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.maker, "VURM", 4);
    std::memcpy(h.product, "QUIB", 4);
    // Lowest byte first, whatever the machine's byte order: 0x012345 is stored as 45 23 01 and
    // five zeros.
    for (int i = 0; i < 8; ++i) h.length[i] = static_cast<uint8_t>(fileLength >> (8 * i));
    h.one = 1;
    h.edition = EditionCode(fields.edition);
    h.two = 2;
    CopyField(h.code1, sizeof h.code1, fields.code1);
    CopyField(h.code2, sizeof h.code2, fields.code2);
    CopyField(h.code3, sizeof h.code3, fields.code3);
    h.end[0] = h.end[1] = 0xFF;
    return h;
}

bool IsStartReply(const uint8_t* reply, size_t length) {
    return length >= 5 && std::memcmp(reply, "START", 5) == 0;
}

// In "TR260K_12.bin" the underscore is at 6 and the point at 9, so two characters from 7 are read,
// giving 12.
int UpgradeFileNumber(const CString& name) {
    const int underscore = name.Find('_');
    const int point = name.ReverseFind('.');
    if (underscore < 0 || point <= underscore) return 0;
    const CString digits = name.Mid(underscore + 1, point - underscore - 1);
    long long value = 0;
    for (int i = 0; i < digits.GetLength() && digits[i] >= '0' && digits[i] <= '9'; ++i) {
        value = value * 10 + (digits[i] - '0');
        // Checked after each digit, so value itself cannot overflow however long the name;
        // 2147483648 already returns -1.
        if (value > INT_MAX) return -1;
    }
    return static_cast<int>(value);
}

// 125500 ms gives 2 minutes and 5 seconds; the remaining 500 ms are dropped.
void SplitElapsed(DWORD elapsedMs, int* minutes, int* seconds) {
    *minutes = static_cast<int>(elapsedMs / 60000);
    *seconds = static_cast<int>((elapsedMs % 60000) / 1000);
}

// An empty total counts as complete, which avoids dividing by zero. 199 of 200 gives 99, so 100 is
// not shown early by rounding up.
int PercentOf(ULONGLONG sent, ULONGLONG total) {
    if (total == 0) return 100;
    return static_cast<int>(static_cast<double>(sent) / static_cast<double>(total) * 100.0);
}

// Without a zero byte the whole length is taken, so the buffer needs no terminator.
CString VoiceListText(const uint8_t* bytes, size_t length) {
    const void* zero = std::memchr(bytes, 0, length);
    const size_t n = zero ? static_cast<const uint8_t*>(zero) - bytes : length;
    return CString(reinterpret_cast<const char*>(bytes), static_cast<int>(n));
}

// An index outside the table is not installed. A null second voice is skipped, so row 3 depends on
// "Marcia" alone.
bool IsRowInstalled(const CString& voiceList, int row) {
    if (row < 0 || row >= kCountryCount) return false;
    for (const char* voice : VoiceTable[row].voices) {
        if (voice && voiceList.Find(voice) <= 0) return false;
    }
    return true;
}
