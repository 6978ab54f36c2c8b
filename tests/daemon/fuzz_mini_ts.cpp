// Fuzz target: an Annex B stream through the TS packetiser. Every packet that comes out
// must parse back (sync byte, continuity, field lengths) and every PES length must match
// the bytes carried. Input: 1 byte clock choice, 8 bytes first time stamp, then the units.
#include <cstdint>
#include <cstring>
#include <vector>

#include "mini_ts.h"
#include "ts_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9) return 0;
    static const long long kClocks[] = {25, 90000, 1000, 1, 30000, -1, 0, 9223372036854775807LL};
    const long long timescale = kClocks[data[0] % (sizeof kClocks / sizeof kClocks[0])];
    long long first_pts;
    std::memcpy(&first_pts, data + 1, 8);
    ConvertToTS ts(0x100, 0xE0, data[0] >> 4);
    std::vector<uint8_t> out;
    ts_test::FeedAnnexB(ts, data + 9, size - 9, first_pts, timescale, out);
    std::vector<ts_test::Pes> pes;
    if (!ts_test::ParsePackets(out, 0x100, pes)) __builtin_trap();
    for (const ts_test::Pes& p : pes) {
        if (p.bytes.size() < 19) __builtin_trap();
        size_t stated = (static_cast<size_t>(p.bytes[4]) << 8) | p.bytes[5];
        if (stated + 6 != p.bytes.size()) __builtin_trap();
    }
    return 0;
}
