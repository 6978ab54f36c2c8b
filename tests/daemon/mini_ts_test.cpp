// TS packetiser: exact packet bytes, PES splitting, stuffing, parameter-set caching, CRC.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "mini_ts.h"
#include "ts_feed.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each unit starts with a four-byte start code. The low five bits of the next byte are the NAL
// type: 7 here, then 8 and 5 in the two below.
const Bytes kSps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x0A, 0x8C, 0x8D, 0x40};
const Bytes kPps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};

// The unit is taken by value, so the packetiser gets a writable copy and the constants stay
// intact. Times count in 1/timescale seconds: with the default of 25, a pts of 1 is 40 ms.
void Write(ConvertToTS& ts, H264NalType::Enum type, Bytes unit, long long pts,
           long long timescale = 25) {
    ts.WriteVideoData(type, unit.data(), 0, static_cast<int>(unit.size()), pts, timescale);
}

Bytes Drained(ConvertToTS& ts) {
    Bytes out;
    ts_test::Drain(ts, out);
    return out;
}

// Joins the two halves into the 64-bit value that the packet carries as its private time stamp, so
// readings before and after a write can bracket it.
unsigned long long FileTimeNow() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    return (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// The size must be at least 5 for the start code and header byte. Any type other than 5 gets the
// header 0x41, so for other units the type passed to Write decides.
Bytes Slice(int type, size_t size) {
    Bytes unit(size, 0x5A);
    unit[0] = unit[1] = unit[2] = 0;
    unit[3] = 1;
    unit[4] = static_cast<uint8_t>(type == 5 ? 0x65 : 0x41);
    return unit;
}

TEST(MiniTs, KeyPictureWithParameterSetsGoldenPacket) {
    ConvertToTS ts(0x100, 0xE0, 0);
    Write(ts, H264NalType::Sps, kSps, 0);
    Write(ts, H264NalType::Pps, kPps, 0);
    EXPECT_TRUE(Drained(ts).empty()) << "parameter sets are only cached";
    const unsigned long long before = FileTimeNow();
    Write(ts, H264NalType::IdrSlice, kIdr, 1);  // 1/25 s: 40 ms, 3600 ticks
    const unsigned long long after = FileTimeNow();
    Bytes out = Drained(ts);
    ASSERT_EQ(out.size(), 188u);

    // The sizes add up to one packet: 4 header bytes, the length byte, 129 of adaptation field, 19
    // of PES header and 35 of payload.
    Bytes want = {0x47, 0x41, 0x00, 0x30,              // start, PID 0x100, af + payload
                  129,  0x52,                          // 19 + 110 stuffing; PCR, RAI, private
                  0x00, 0x00, 0x07, 0x08, 0x7E, 0x00,  // PCR base 3600, extension 0
                  11,   'r',  'u',  'v',  0,    0,    0, 0, 0, 0, 0, 0};
    want.insert(want.end(), 110, 0xFF);
    const Bytes pes = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x30, 0x84, 0xC0, 0x0A,  // 35 + 13
                       0x31, 0x00, 0x01, 0x1C, 0x21,                          // PTS 3600
                       0x11, 0x00, 0x01, 0x1C, 0x21};                         // DTS 3600
    want.insert(want.end(), pes.begin(), pes.end());
    const Bytes payload = {0,    0,    0,    1,    0x09, 0x10, 0,    0,    0,    1,    0x67, 0x42,
                           0xC0, 0x0A, 0x8C, 0x8D, 0x40, 0,    0,    0,    1,    0x68, 0xCE, 0x3C,
                           0x80, 0,    0,    0,    1,    0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};
    want.insert(want.end(), payload.begin(), payload.end());
    ASSERT_EQ(want.size(), 188u);

    unsigned long long stamp = 0;
    // The stamp starts at 16, after 4 header bytes, length, flags, 6 PCR bytes, the private length
    // and "ruv". It is stored high byte first and is zeroed before the comparison, because its
    // value differs in each run.
    for (int i = 0; i < 8; ++i) stamp = (stamp << 8) | out[16 + i];
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    std::memset(&out[16], 0, 8);
    EXPECT_EQ(out, want);
    EXPECT_FALSE(ts.InsertFlag());
    EXPECT_EQ(ts.FirstPts(), 1);
    EXPECT_EQ(ts.CurrentPcr(), 40);
}

TEST(MiniTs, NonKeyPictureOfHundredBytesIsOnePacket) {
    ConvertToTS ts(0x1FF, 0xE0, 5);
    Write(ts, H264NalType::Slice, Slice(1, 100), 2);  // 80 ms, 7200 ticks
    Bytes out = Drained(ts);
    ASSERT_EQ(out.size(), 188u);
    // The payload is 6 delimiter bytes plus 100, and with the 19-byte PES header 125 bytes. That
    // leaves 63: 4 header bytes, the length byte and a field of 58, of which 7 are flags and PCR
    // and 51 are stuffing.
    const Bytes head = {0x47, 0x41, 0xFF, 0x35, 58, 0x10, 0x00, 0x00, 0x0E, 0x10, 0x7E, 0x00};
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), head);
    EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 63), Bytes(51, 0xFF));
    const Bytes pes = {0x00, 0x00, 0x01, 0xE0, 0x00, 119,  0x84, 0xC0, 0x0A, 0x31,
                       0x00, 0x01, 0x38, 0x41, 0x11, 0x00, 0x01, 0x38, 0x41};
    EXPECT_EQ(Bytes(out.begin() + 63, out.begin() + 82), pes);
    const Bytes delimiter = {0, 0, 0, 1, 0x09, 0x30};
    EXPECT_EQ(Bytes(out.begin() + 82, out.begin() + 88), delimiter);
    EXPECT_EQ(Bytes(out.begin() + 88, out.end()), Slice(1, 100));
}

TEST(MiniTs, FortyThousandBytesMakeTwoPesPacketsWithContinuousCounters) {
    ConvertToTS ts(0x100, 0xE0, 14);
    // With the 6-byte delimiter the picture comes to 40000 bytes, which split into 32777 and 7223.
    Bytes picture = Slice(1, 39994);
    for (size_t i = 5; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7);
    Write(ts, H264NalType::Slice, picture, 25);
    Bytes out = Drained(ts);
    std::vector<ts_test::Pes> pes;
    ASSERT_TRUE(ts_test::ParsePackets(out, 0x100, pes));
    ASSERT_EQ(pes.size(), 2u);
    // The first packet of a PES holds 157 payload bytes and later ones up to 184. So 32777 - 157 =
    // 32620 bytes need 178 more packets, and 7223 - 157 = 7066 need 39.
    EXPECT_EQ(out.size() / 188, 219u);  // 1 + 178 and 1 + 39 packets
    EXPECT_EQ(pes[0].first_cc, 14);
    Bytes joined;
    const size_t sizes[2] = {32777, 7223};
    for (int k = 0; k < 2; ++k) {
        const Bytes& b = pes[k].bytes;
        ASSERT_GE(b.size(), 19u);
        EXPECT_EQ((b[4] << 8) | b[5], static_cast<int>(sizes[k] + 13));
        // The PES length counts the 13 header bytes that follow it. Both PES packets repeat the
        // time of the picture, 25/25 s or 90000 ticks.
        EXPECT_EQ(ts_test::ReadTimestamp(&b[9]), 90000u);
        EXPECT_EQ(ts_test::ReadTimestamp(&b[14]), 90000u);
        ASSERT_EQ(b.size(), 19 + sizes[k]);
        joined.insert(joined.end(), b.begin() + 19, b.end());
    }
    // Both PES packets begin a packet that carries a PCR.
    size_t second = (1 + 178) * 188;
    EXPECT_EQ(out[second + 1] & 0x40, 0x40);
    EXPECT_EQ(out[second + 5], 0x10);
    EXPECT_EQ(out[5], 0x10);
    Bytes want = {0, 0, 0, 1, 0x09, 0x30};
    want.insert(want.end(), picture.begin(), picture.end());
    EXPECT_EQ(joined, want);
}

struct FillCase {
    int len;
    bool key;
    int af_length;
};

TEST(MiniTs, FirstPacketStuffing) {
    // Flags and PCR take 7 bytes, and a key picture adds 12 of private data, so the packet is full
    // at 157 or 145 payload bytes. Anything shorter is made up with stuffing: an empty payload
    // gives 7 + 157 = 164.
    const FillCase cases[] = {{157, false, 7}, {156, false, 8}, {145, true, 19},
                              {144, true, 20}, {0, false, 164}, {200, false, 7}};
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.len);
        ConvertToTS ts;
        // The extra leading byte lets the call start at offset 1 and keeps the pointer valid for a
        // length of 0.
        Bytes data(c.len + 1, 0xAB);
        int cc = 3;
        ts.MakePayload32780(data.data(), 1, c.len, 0x100, 0xE0, cc, 0, true, c.key);
        Bytes out = Drained(ts);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[4], c.af_length);
        int pes_at = 5 + c.af_length;
        EXPECT_EQ(Bytes(out.begin() + pes_at, out.begin() + pes_at + 3), (Bytes{0, 0, 1}));
        // The counter comes back through the reference, advanced by one per packet and kept to 4
        // bits.
        EXPECT_EQ(cc, static_cast<int>(3 + out.size() / 188) & 15);
    }
}

TEST(MiniTs, LaterPacketStuffing) {
    // remaining bytes after the first packet -> adaptation field length, payload start
    const int cases[][3] = {{183, 0, 5}, {182, 1, 6}, {2, 181, 186}, {184, -1, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        ConvertToTS ts;
        // The first 157 bytes fill the first packet, so exactly c[0] bytes reach the second.
        Bytes data(157 + c[0], 0x11);
        data.back() = 0x99;
        int cc = 0;
        ts.MakePayload32780(data.data(), 0, static_cast<int>(data.size()), 0x100, 0xE0, cc, 0, true,
                            false);
        Bytes out = Drained(ts);
        ASSERT_EQ(out.size(), 2u * 188);
        const uint8_t* p = &out[188];
        EXPECT_EQ(p[1], 0x01);
        if (c[1] < 0) {
            EXPECT_EQ(p[3], 0x11);
        } else {
            EXPECT_EQ(p[3], 0x31);
            EXPECT_EQ(p[4], c[1]);
            if (c[1] > 0) {
                EXPECT_EQ(p[5], 0x00);
            }
            for (int i = 6; i < c[2]; ++i) EXPECT_EQ(p[i], 0xFF) << i;
        }
        EXPECT_EQ(p[c[2]], 0x11);
        EXPECT_EQ(p[187], 0x99);
    }
}

TEST(MiniTs, ParameterSetCache) {
    ConvertToTS ts;
    Write(ts, H264NalType::Sps, kSps, 0);
    Write(ts, H264NalType::Pps, kPps, 0);
    Write(ts, H264NalType::IdrSlice, kIdr, 0);
    Drained(ts);
    EXPECT_FALSE(ts.InsertFlag());
    Write(ts, H264NalType::Sps, kSps, 0);
    EXPECT_FALSE(ts.InsertFlag()) << "an identical SPS changes nothing";
    Bytes changed = kSps;
    changed[10] = 0x41;
    Write(ts, H264NalType::Sps, changed, 0);
    EXPECT_TRUE(ts.InsertFlag());
    Write(ts, H264NalType::Slice, Slice(1, 20), 1);  // the next picture carries the new set
    Bytes out = Drained(ts);
    std::vector<ts_test::Pes> pes;
    ASSERT_TRUE(ts_test::ParsePackets(out, 0x100, pes));
    ASSERT_EQ(pes.size(), 1u);
    // Only the SPS changed, yet both sets are sent again. The delimiter byte is 0x10 when sets go
    // along and 0x30 when they do not.
    Bytes want = {0, 0, 0, 1, 0x09, 0x10};
    want.insert(want.end(), changed.begin(), changed.end());
    want.insert(want.end(), kPps.begin(), kPps.end());
    Bytes slice = Slice(1, 20);
    want.insert(want.end(), slice.begin(), slice.end());
    EXPECT_EQ(Bytes(pes[0].bytes.begin() + 19, pes[0].bytes.end()), want);
    EXPECT_EQ(out[5], 0x10) << "not a key picture";
}

TEST(MiniTs, KeyPictureBeforeAnyParameterSet) {
    ConvertToTS ts;
    Write(ts, H264NalType::IdrSlice, kIdr, 0);
    Bytes out = Drained(ts);
    std::vector<ts_test::Pes> pes;
    ASSERT_TRUE(ts_test::ParsePackets(out, 0x100, pes));
    ASSERT_EQ(pes.size(), 1u);
    // Without cached sets even a key picture gets the 0x30 delimiter and goes out alone.
    Bytes want = {0, 0, 0, 1, 0x09, 0x30};
    want.insert(want.end(), kIdr.begin(), kIdr.end());
    EXPECT_EQ(Bytes(pes[0].bytes.begin() + 19, pes[0].bytes.end()), want);
    EXPECT_TRUE(ts.InsertFlag()) << "the sets still go before the next picture";
}

TEST(MiniTs, UnitsThatAreNotPicturesOrAreMalformedGiveNothing) {
    ConvertToTS ts;
    Write(ts, H264NalType::Sei, Slice(6, 20), 0);
    // Types without a name: reserved, extensions, unspecified.
    for (int type : {13, 20, 23, 24, 31}) {
        Bytes unit = Slice(1, 20);
        unit[4] = static_cast<uint8_t>(0x60 | type);
        Write(ts, static_cast<H264NalType::Enum>(type), unit, 0);
    }
    Write(ts, H264NalType::Slice, Slice(1, 20), 0, 0);  // no clock
    Write(ts, H264NalType::Slice, Slice(1, 20), 0, -25);
    Bytes shorter = {0, 0, 1};
    // Three bytes are too short to hold a start code and a header, so the unit is neither cached
    // nor sent.
    Write(ts, H264NalType::Sps, shorter, 0);
    Write(ts, H264NalType::Slice, shorter, 0);
    EXPECT_TRUE(Drained(ts).empty());
    EXPECT_FALSE(ts.InsertFlag());
    // -2 is the value before any picture was accepted, so none of the units above touched the
    // times.
    EXPECT_EQ(ts.FirstPts(), -2);
}

TEST(MiniTs, TimesAndTimestampWrap) {
    ConvertToTS ts;
    Write(ts, H264NalType::Slice, Slice(1, 20), -5, 1000);  // negative counts as 0
    Write(ts, H264NalType::Slice, Slice(1, 20), 3000, 1000);
    Write(ts, H264NalType::Slice, Slice(1, 20), 1500, 1000);
    EXPECT_EQ(ts.FirstPts(), 0);
    // The third picture is earlier than the second, so the maximum must stay at 3000 and not
    // follow the latest time.
    EXPECT_EQ(ts.MinTime(), 0);
    EXPECT_EQ(ts.MaxTime(), 3000);
    Drained(ts);
    // 2^33 ticks + 90 (1 ms after the wrap): the 33-bit clock restarts, nothing overflows.
    const long long wrap_ms = (1LL << 33) / 90;  // 95443717 ms, 8589934530 ticks
    Write(ts, H264NalType::Slice, Slice(1, 20), wrap_ms + 1, 1000);
    Bytes out = Drained(ts);
    ASSERT_EQ(out.size(), 188u);
    size_t pes_at = 5 + out[4];
    // 95443718 ms make 8589934620 ticks; less 2^33 that leaves 28.
    EXPECT_EQ(ts_test::ReadTimestamp(&out[pes_at + 9]), (wrap_ms + 1) * 90 - (1ULL << 33));
    // At one tick per second, converting this time to milliseconds would overflow 64 bits, so the
    // result has to stop at the largest value.
    Write(ts, H264NalType::Slice, Slice(1, 20), LLONG_MAX, 1);
    out = Drained(ts);
    EXPECT_EQ(out.size(), 188u);
    EXPECT_EQ(ts.MaxTime(), LLONG_MAX);
}

TEST(MiniTs, PacketBuffersComeBackFromThePool) {
    ConvertToTS ts;
    unsigned char* p = ts.GetEmptyPacket();
    ts.ReturnEmptyPacket(p);
    // The buffer just returned is handed out again, not a new one. It then passes through the
    // filled queue and goes back to the pool at the end.
    EXPECT_EQ(ts.GetEmptyPacket(), p);
    ts.EnqueueFillPackt(p);
    EXPECT_EQ(ts.TakeFillPacket(), p);
    EXPECT_EQ(ts.TakeFillPacket(), nullptr);
    ts.ReturnEmptyPacket(p);
}

TEST(MiniTs, QueueIsFirstInFirstOut) {
    RuvQueue q;
    unsigned char a = 0, b = 0;
    EXPECT_EQ(q.front(), nullptr);
    q.push(&a);
    q.push(&b);
    EXPECT_EQ(q.size(), 2);
    EXPECT_EQ(q.front(), &a);
    q.pop();
    EXPECT_EQ(q.front(), &b);
    q.pop();
    // One pop more than there were pushes: on an empty queue it must do nothing and leave the size
    // at 0. The queue holds plain pointers, here to locals, and must not free them.
    q.pop();
    EXPECT_EQ(q.size(), 0);
}

TEST(MiniTs, Crc32CheckValue) {
    const unsigned char text[] = "123456789";
    EXPECT_EQ(CRC32::calc_crc32(text, 0, 9), 0x0376E6E7u);
    EXPECT_EQ(CRC32::CRC32Table[1], 0x04C11DB7u);
    // The third argument is an end position, not a count. From 9 to 9 nothing is read, which
    // leaves the start value of all ones.
    EXPECT_EQ(CRC32::calc_crc32(text, 9, 9), 0xFFFFFFFFu);
}

TEST(MiniTs, ByteOrderHelper) {
    unsigned char buf[6] = {};
    CEdian::ToBigEdian(buf, 1, 0x01020304u);
    EXPECT_EQ(CEdian::m_bCheckEdian, 1);
    EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{0, 1, 2, 3, 4, 0}));
    // The flag is set by the first call and reused. Forcing 2 makes the helper store the bytes in
    // host order, which on a little-endian machine comes out reversed. It is static, so it is put
    // back to 1 for later callers.
    CEdian::m_bCheckEdian = 2;
    CEdian::ToBigEdian(buf, 1, 0x01020304u);
    CEdian::m_bCheckEdian = 1;
    EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{0, 4, 3, 2, 1, 0}));
}

TEST(MiniTs, PesHeaderWithoutTimestamps) {
    unsigned char buf[32] = {};
    int pos = 2;
    // A DTS of -1 leaves that stamp out, so the header is 9 + 5 bytes and the position moves from
    // 2 to 16. The length is 10 + 3 + 5 = 18.
    PES_Packet::SetPESHeader(buf, pos, 0xE0, 10, 0x1FFFFFFFFLL, -1, true);
    EXPECT_EQ(pos, 16);
    EXPECT_EQ(Bytes(buf + 2, buf + 16),
              (Bytes{0, 0, 1, 0xE0, 0, 18, 0x80, 0x80, 5, 0x2F, 0xFF, 0xFF, 0xFF, 0xFF}));
    pos = 0;
    // 70000 does not fit the 16-bit length field, so 0 is written. Without either stamp the header
    // ends after 9 bytes.
    PES_Packet::SetPESHeader(buf, pos, 0xE0, 70000, -1, -1, false);
    EXPECT_EQ(pos, 9);
    EXPECT_EQ(Bytes(buf, buf + 9), (Bytes{0, 0, 1, 0xE0, 0, 0, 0x84, 0, 0}));
}

}  // namespace
