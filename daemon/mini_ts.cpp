// MPEG-2 transport-stream packetiser for H.264: access unit delimiters, parameter sets
// before key pictures, PES packets with PTS/DTS, TS packets with PCR and stuffing.
#include "mini_ts.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>

#include "clock.h"

namespace {

// PTS, DTS and the PCR base are 33-bit counts of a 90 kHz clock, so they wrap to 0 after about
// 26.5 hours.
constexpr unsigned long long kTimestampMask = (1ULL << 33) - 1;

// Each entry is the remainder of one byte after eight shifts, top bit first. For i = 1, seven
// shifts give 0x80000000 and the eighth leaves the polynomial, so table[1] is 0x04C11DB7.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        table[i] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// value x num / den for value >= 0, num > 0, den > 0, saturating instead of overflowing.
long long ScaleTime(long long value, long long num, long long den) {
    long long product;
    // Integer division truncates: 3003 x 1000 / 90000 gives 33. Only a product too large for 64
    // bits takes the floating-point path below.
    if (!__builtin_mul_overflow(value, num, &product)) return product / den;
    long double exact = static_cast<long double>(value) * num / den;
    return exact >= static_cast<long double>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(exact);
}

// The 5-byte PTS/DTS form: 4 prefix bits, 33 bits of time, three marker bits.
void PutTimestamp(unsigned char* p, unsigned long long v, unsigned char prefix) {
    v &= kTimestampMask;
    // The time is split 3, 8, 7, 8 and 7 bits. The first marker bit is already the low bit of the
    // prefix. With v = 90000 and prefix 0x21 the bytes are 21 00 05 BF 21.
    p[0] = static_cast<unsigned char>((((v >> 30) & 7) << 1) | prefix);
    p[1] = static_cast<unsigned char>(v >> 22);
    p[2] = static_cast<unsigned char>((((v >> 15) & 0x7F) << 1) | 1);
    p[3] = static_cast<unsigned char>(v >> 7);
    p[4] = static_cast<unsigned char>(((v & 0x7F) << 1) | 1);
}

const unsigned char kStartCode[4] = {0, 0, 0, 1};
const unsigned char kDelimiterKey[6] = {0, 0, 0, 1, 0x09, 0x10};
// Both delimiters have the same length, so WriteVideoData can reserve the room before it knows
// which one it will write.
const unsigned char kDelimiterOther[6] = {0, 0, 0, 1, 0x09, 0x30};

}  // namespace

void GetSystemTimeAsFileTime(FILETIME* ft) {
    const vexa::WallTime now = vexa::wall_now();
    // Seconds and microseconds become 100-nanosecond units; the constant added last moves the
    // start from 1970 back to 1601.
    unsigned long long v = static_cast<unsigned long long>(now.sec) * 10000000ULL +
                           static_cast<unsigned long long>(now.usec) * 10ULL +
                           116444736000000000ULL;
    ft->dwLowDateTime = static_cast<uint32_t>(v);
    ft->dwHighDateTime = static_cast<uint32_t>(v >> 32);
}

// ---- CRC-32 and byte order ----

const std::array<uint32_t, 256>& CRC32::CRC32Table = kCrcTable;

// `len` is an end index, not a count. When pos >= len nothing is read and the start value
// 0xFFFFFFFF comes back.
uint32_t CRC32::calc_crc32(const unsigned char* data, int pos, int len) {
    uint32_t crc = 0xFFFFFFFFu;
    for (int i = pos; i < len; ++i) crc = (crc << 8) ^ CRC32Table[(crc >> 24) ^ data[i]];
    return crc;
}

int CEdian::m_bCheckEdian = 0;

void CEdian::CheckEdian() {
    // The host is not probed: ToBigEdian takes bytes by shifting, which works alike on either byte
    // order. A 2 stored beforehand is kept and selects little-endian output.
    if (m_bCheckEdian == 0) m_bCheckEdian = 1;
}

void CEdian::ToBigEdian(unsigned char* buf, int pos, uint32_t value) {
    CheckEdian();
    unsigned char* p = buf + pos;
    for (int i = 0; i < 4; ++i) {
        // For 0x11223344, mode 1 writes 11 22 33 44 and mode 2 writes 44 33 22 11.
        int shift = m_bCheckEdian == 1 ? 24 - 8 * i : 8 * i;
        p[i] = static_cast<unsigned char>(value >> shift);
    }
}

// ---- TS packet header and adaptation fields ----

void TsPacket::Set_SyncByte(unsigned char* packet) {
    packet[0] = 0x47;
}

void TsPacket::Set_PayloadStartIndicator(unsigned char* packet, bool start) {
    if (start) packet[1] |= 0x40;
}

void TsPacket::Set_PID(unsigned char* packet, int pid) {
    // The upper 5 of the 13 PID bits share their byte with the start flag, hence the OR. PID 0x100
    // gives 0x01 here and 0x00 in the next byte.
    packet[1] |= static_cast<unsigned char>((pid >> 8) & 0x1F);
    packet[2] = static_cast<unsigned char>(pid);
}

void TsPacket::Set_AdaptationField(unsigned char* packet, bool adaptation, bool payload) {
    if (adaptation) packet[3] |= 0x20;
    if (payload) packet[3] |= 0x10;
}

void TsPacket::Set_ContinuityCounter(unsigned char* packet, int cc) {
    packet[3] |= static_cast<unsigned char>(cc & 0x0F);
}

void TsPacket::Set_Init(unsigned char* packet, bool start, int pid, bool adaptation, bool payload,
                        int cc) {
    // Clearing must come first: the setters below OR their bits in, and a reused buffer still
    // holds its previous packet.
    std::memset(packet, 0, kSize);
    Set_SyncByte(packet);
    Set_PayloadStartIndicator(packet, start);
    Set_PID(packet, pid);
    Set_AdaptationField(packet, adaptation, payload);
    Set_ContinuityCounter(packet, cc);
}

// `length` leaves out the length byte itself, so 0 makes a one-byte field. A length of 3 writes 03
// 00 FF FF, the 00 being the flags byte.
void TsPacket::Set_AdaptationField(unsigned char* buf, int pos, int length) {
    buf[pos] = static_cast<unsigned char>(length);
    if (length > 0) {
        buf[pos + 1] = 0;
        std::memset(buf + pos + 2, 0xFF, static_cast<size_t>(length - 1));
    }
}

void TsPacket::Set_AdaptationFieldForPCR(unsigned char* buf, int& pos, long long pcr_ms,
                                         bool discontinuity, bool key) {
    unsigned char* p = buf + pos;
    // The length excludes its own byte: 1 flags byte and 6 PCR bytes make 7; a key picture adds a
    // private-data length byte and 11 data bytes, making 19.
    p[0] = key ? 19 : 7;
    // 0x10 announces the PCR. A key picture adds 0x40 for random access and 0x02 for private data.
    p[1] = static_cast<unsigned char>(0x10 | (discontinuity ? 0x80 : 0) | (key ? 0x42 : 0));
    // Unsigned arithmetic: the base wraps modulo 2^33 as the clock itself does.
    unsigned long long base = (static_cast<unsigned long long>(pcr_ms) * 90ULL) & kTimestampMask;
    p[2] = static_cast<unsigned char>(base >> 25);
    p[3] = static_cast<unsigned char>(base >> 17);
    p[4] = static_cast<unsigned char>(base >> 9);
    p[5] = static_cast<unsigned char>(base >> 1);
    p[6] = static_cast<unsigned char>(((base & 1) << 7) | 0x7E);  // reserved bits, extension 0
    p[7] = 0;
    if (key) {
        p[8] = 11;
        p[9] = 'r';
        p[10] = 'u';
        p[11] = 'v';
        FILETIME ft{};
        GetSystemTimeAsFileTime(&ft);
        // The high word goes first, so the eight bytes read as one big-endian 64-bit time.
        CEdian::ToBigEdian(p, 12, ft.dwHighDateTime);
        CEdian::ToBigEdian(p, 16, ft.dwLowDateTime);
    }
    pos += key ? 20 : 8;
}

// ---- PES header ----

void PES_Packet::SetPESHeader(unsigned char* buf, int& pos, int stream_id, int payload_len,
                              long long pts, long long dts, bool no_alignment) {
    const bool has_pts = pts >= 0;
    const bool has_dts = dts >= 0;
    const int stamps = (has_pts ? 5 : 0) + (has_dts ? 5 : 0);
    // The length field counts what follows it: 3 header bytes, the stamps and the payload. A
    // payload of 100 with both stamps gives 113.
    long long pes_len = static_cast<long long>(payload_len) + 3 + stamps;
    // Too long for the 16-bit field: 0, which a video PES in a transport stream may carry.
    if (pes_len > 0xFFFF || pes_len < 0) pes_len = 0;
    unsigned char* p = buf + pos;
    p[0] = 0;
    p[1] = 0;
    p[2] = 1;
    p[3] = static_cast<unsigned char>(stream_id);
    p[4] = static_cast<unsigned char>(pes_len >> 8);
    p[5] = static_cast<unsigned char>(pes_len);
    p[6] = no_alignment ? 0x80 : 0x84;
    p[7] = static_cast<unsigned char>((has_pts ? 0x80 : 0) | (has_dts ? 0x40 : 0));
    p[8] = static_cast<unsigned char>(stamps);
    int at = 9;
    if (has_pts) {
        // The upper four bits tell a PTS that stands alone (2) from one followed by a DTS (3).
        PutTimestamp(p + at, static_cast<unsigned long long>(pts), has_dts ? 0x31 : 0x21);
        at += 5;
    }
    if (has_dts) {
        PutTimestamp(p + at, static_cast<unsigned long long>(dts), 0x11);
        at += 5;
    }
    // With both stamps this is 9 + 10 = 19 bytes, the kHeaderSize that MakePayload32780 reserves.
    pos += at;
}

// ---- The packetiser ----

ConvertToTS::ConvertToTS(int pid, int stream_id, int cc)
    : m_pid(pid), m_stream_id(stream_id), m_cc(cc & 0x0F) {}

// Frees packets still in either queue, but not those a consumer has taken and not returned. No
// lock is taken, so both threads must be done with the object.
ConvertToTS::~ConvertToTS() {
    delete[] m_sps;
    delete[] m_pps;
    delete[] m_work;
    for (RuvQueue* q : {&m_fill, &m_pool}) {
        while (unsigned char* p = q->front()) {
            q->pop();
            delete[] p;
        }
    }
}

unsigned char* ConvertToTS::GetEmptyPacket() {
    unsigned char* p;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        p = m_pool.front();
        if (p) m_pool.pop();
    }
    // Allocation happens outside the lock, so it doesn't hold up the consumer. A pooled buffer
    // comes back with its old contents.
    return p ? p : new unsigned char[TsPacket::kSize];
}

void ConvertToTS::EnqueueFillPackt(unsigned char* packet) {
    // The queue methods lock for themselves and the mutex is not recursive, so they must not be
    // called between Lock and UnLock on the same thread.
    std::lock_guard<std::mutex> hold(m_mutex);
    m_fill.push(packet);
}

unsigned char* ConvertToTS::TakeFillPacket() {
    std::lock_guard<std::mutex> hold(m_mutex);
    unsigned char* p = m_fill.front();
    if (p) m_fill.pop();
    return p;
}

void ConvertToTS::ReturnEmptyPacket(unsigned char* packet) {
    // A null in the pool would look like an empty queue to GetEmptyPacket, which would then not
    // pop it and would stop reusing the buffers behind it.
    if (!packet) return;
    std::lock_guard<std::mutex> hold(m_mutex);
    m_pool.push(packet);
}

void ConvertToTS::UpdateCurrentPCR(long long pts, long long timescale) {
    if (timescale <= 0) return;
    // Kept in whole milliseconds, so the PCR is coarser than the PTS: pts 3003 at timescale 90000
    // gives 33 ms, a PCR base of 2970.
    m_pcr_time = ScaleTime(std::max(pts, 0LL), 1000, timescale);
}

void ConvertToTS::CacheParameterSet(unsigned char*& copy, int& copy_len, const unsigned char* unit,
                                    int len) {
    const unsigned char* body = unit + 4;
    const int body_len = len - 4;
    // An encoder may repeat an unchanged set; returning here avoids a needless insertion before
    // the next picture.
    if (copy && copy_len == body_len && std::memcmp(copy, body, body_len) == 0) return;
    delete[] copy;
    copy = new unsigned char[std::max(body_len, 1)];
    std::memcpy(copy, body, body_len);
    // The stored length excludes the start code. A set with an empty body has length 0 and so does
    // not count as known in WriteVideoData.
    copy_len = body_len;
    m_insert = true;
}

// Parameter sets are cached and produce no packets at once. A slice is copied into m_work behind a
// delimiter and, when due, the sets, then cut into PES packets. Each slice unit gets its own
// delimiter and time stamp.
void ConvertToTS::WriteVideoData(H264NalType::Enum type, unsigned char* buf, int offset, int len,
                                 long long pts, long long timescale) {
    // A unit must at least hold its start code.
    if (!buf || offset < 0 || len < 4) return;
    unsigned char* unit = buf + offset;
    if (type == H264NalType::Sps) return CacheParameterSet(m_sps, m_sps_len, unit, len);
    if (type == H264NalType::Pps) return CacheParameterSet(m_pps, m_pps_len, unit, len);

    bool key;
    if (type == H264NalType::IdrSlice) {
        m_insert = true;
        key = true;
    } else if (type == H264NalType::Slice) {
        key = false;
    } else {
        // Other unit types are dropped, including incoming delimiters, since this method writes
        // its own.
        return;
    }
    if (pts < 0) pts = 0;
    if (timescale <= 0) return;  // no clock to convert the time with
    UpdateCurrentPCR(pts, timescale);

    // Parameter sets go in only when both are known; the delimiter always has its room.
    const bool have_sets = m_sps_len > 0 && m_pps_len > 0;
    const long long sets_len = have_sets ? 4LL + m_sps_len + 4 + m_pps_len : 0;
    // The slice is placed behind the largest possible prefix. With an SPS of 20 bytes and a PPS of
    // 4, sets_len is 32 and the slice starts at byte 38.
    const long long prefix = 6 + sets_len;
    const long long need = prefix + len;
    if (need > INT_MAX) return;
    // The buffer only grows, and its old contents are not needed, so nothing is copied across.
    if (m_work_cap < need) {
        delete[] m_work;
        m_work = new unsigned char[need];
        m_work_cap = static_cast<int>(need);
    } else {
        std::memset(m_work, 0, static_cast<size_t>(need));
    }
    std::memcpy(m_work + prefix, unit, static_cast<size_t>(len));

    int start;
    // The request stays pending while a set is missing; the first slice after both are known then
    // carries them, key picture or not. A changed set also triggers this before an ordinary slice.
    if (m_insert && have_sets) {
        unsigned char* p = m_work;
        std::memcpy(p, kDelimiterKey, 6);
        p += 6;
        std::memcpy(p, kStartCode, 4);
        std::memcpy(p + 4, m_sps, static_cast<size_t>(m_sps_len));
        p += 4 + m_sps_len;
        std::memcpy(p, kStartCode, 4);
        std::memcpy(p + 4, m_pps, static_cast<size_t>(m_pps_len));
        start = 0;
        m_insert = false;
    } else {
        // Without sets the delimiter sits directly before the slice and the unused room ahead of
        // it is skipped: with sets_len 32, output starts at byte 32.
        start = static_cast<int>(prefix - 6);
        std::memcpy(m_work + start, kDelimiterOther, 6);
    }
    const int total = static_cast<int>(need) - start;

    // -2 means no picture yet. The value stays in the caller's timescale, unlike the millisecond
    // minimum and maximum below.
    if (m_first_pts == -2) m_first_pts = pts;

    // The 33-bit clock wraps; reducing first keeps the conversion defined for any pts.
    double ticks = std::fmod(static_cast<double>(pts) * (90000.0 / static_cast<double>(timescale)),
                             static_cast<double>(kTimestampMask + 1));
    const unsigned long long pts90 = static_cast<unsigned long long>(ticks);

    // A total of 70000 bytes becomes PES packets of 32777, 32777 and 4446 payload bytes, all with
    // the same time stamp.
    for (int done = 0; done < total;) {
        const int n = std::min(kMaxPesPayload, total - done);
        // m_cc goes in by reference, so the continuity count runs on across PES packets and
        // pictures.
        MakePayload32780(m_work, start + done, n, m_pid, m_stream_id, m_cc, pts90, true, key);
        done += n;
    }

    const long long ms = ScaleTime(pts, 1000, timescale);
    // Both bounds are compared for each picture, so times need not arrive in ascending order.
    if (m_min_time < 0 || ms < m_min_time) m_min_time = ms;
    if (ms > m_max_time) m_max_time = ms;
}

void ConvertToTS::MakePayload32780(unsigned char* data, int offset, int len, int pid, int stream_id,
                                   int& cc, unsigned long long pts90, bool pcr, bool key) {
    if (!data || offset < 0 || len < 0) return;
    const unsigned char* src = data + offset;
    const long long stamp = static_cast<long long>(pts90 & kTimestampMask);

    // Without a PCR the first packet still needs a field of its own when it must be stuffed.
    const int bare_room = TsPacket::kSize - 4 - PES_Packet::kHeaderSize;
    unsigned char* p = GetEmptyPacket();
    // The adaptation flag must be settled before the header is written, so it is also set when a
    // short payload will need stuffing.
    TsPacket::Set_Init(p, true, pid, pcr || len < bare_room, true, cc);
    cc = (cc + 1) & 0x0F;
    int pos = 4;
    if (pcr) TsPacket::Set_AdaptationFieldForPCR(p, pos, m_pcr_time, false, key);
    // Payload room in the first packet is 145 bytes with a key PCR field, 157 with a plain one and
    // 165 without.
    const int room = TsPacket::kSize - PES_Packet::kHeaderSize - pos;
    if (len < room) {
        const int stuffing = room - len;
        if (pcr) {
            // Stuffing extends the PCR field already written. With len 100 and a plain PCR, 57
            // bytes are added, the field length goes from 7 to 64 and the payload ends exactly at
            // byte 188.
            p[4] = static_cast<unsigned char>(p[4] + stuffing);
            std::memset(p + pos, 0xFF, static_cast<size_t>(stuffing));
        } else {
            // The length byte itself takes up one stuffing byte, hence the minus one.
            TsPacket::Set_AdaptationField(p, 4, stuffing - 1);
        }
        pos += stuffing;
    }
    // The PES length covers the whole payload, not just the part in this packet. PTS and DTS are
    // equal.
    PES_Packet::SetPESHeader(p, pos, stream_id, len, stamp, stamp, false);
    const int first = std::min(len, room);
    std::memcpy(p + pos, src, static_cast<size_t>(first));
    // Once queued, the packet may be taken by the consumer, so it must be complete here and not be
    // touched afterwards.
    EnqueueFillPackt(p);

    int done = first;
    while (done < len) {
        const int left = len - done;
        p = GetEmptyPacket();
        if (left >= TsPacket::kSize - 4) {
            TsPacket::Set_Init(p, false, pid, false, true, cc);
            std::memcpy(p + 4, src + done, TsPacket::kSize - 4);
            done += TsPacket::kSize - 4;
        } else {
            TsPacket::Set_Init(p, false, pid, true, true, cc);
            // The last packet is filled by its adaptation field. With 100 bytes left the field is
            // 83 and the payload starts at 88; with 183 left it is 0, just the length byte.
            const int field = TsPacket::kSize - 5 - left;
            TsPacket::Set_AdaptationField(p, 4, field);
            std::memcpy(p + 5 + field, src + done, static_cast<size_t>(left));
            done = len;
        }
        cc = (cc + 1) & 0x0F;
        EnqueueFillPackt(p);
    }
}
