// Helpers for the TS packetiser, shared by ts_tool and its tests: Annex B input cut into NAL
// units, the fill queue drained, and the packets parsed back into PES packets.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mini_ts.h"

namespace ts_test {

// Moves every finished packet to out and gives the buffers back to the pool.
inline void Drain(ConvertToTS& ts, std::vector<uint8_t>& out) {
    while (unsigned char* p = ts.TakeFillPacket()) {
        out.insert(out.end(), p, p + TsPacket::kSize);
        ts.ReturnEmptyPacket(p);
    }
}

// Feeds an Annex B stream unit by unit (3-byte start codes become 4-byte ones); every
// slice that starts a picture (first_mb_in_slice 0) takes the next time stamp.
// Returns the number of pictures fed; *units (when given) counts the NAL units fed.
inline long long FeedAnnexB(ConvertToTS& ts, const uint8_t* data, size_t size, long long first_pts,
                            long long timescale, std::vector<uint8_t>& out,
                            long long* units = nullptr) {
    std::vector<size_t> starts;  // first byte of each NAL unit
    for (size_t i = 0; i + 3 <= size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    long long pictures = 0;
    std::vector<unsigned char> unit;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t begin = starts[k];
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : size;
        while (end > begin && data[end - 1] == 0) --end;  // zeros of the next start code
        if (end <= begin) continue;
        if (units) ++*units;
        unit.assign({0, 0, 0, 1});
        unit.insert(unit.end(), data + begin, data + end);
        int type = unit[4] & 0x1F;
        bool first_slice = (type == 1 || type == 5) && unit.size() > 5 && (unit[5] & 0x80);
        if (first_slice) ++pictures;
        // A first stamp near the end of the clock stays there rather than wrapping.
        long long pts;
        if (__builtin_add_overflow(first_pts, pictures > 0 ? pictures - 1 : 0, &pts))
            pts = LLONG_MAX;
        ts.WriteVideoData(static_cast<H264NalType::Enum>(type), unit.data(), 0,
                          static_cast<int>(unit.size()), pts, timescale);
        Drain(ts, out);
    }
    return pictures;
}

struct Pes {
    std::vector<uint8_t> bytes;  // header and payload as carried
    int first_cc = -1;
};

// Parses 188-byte packets of one PID back into PES packets. Returns false on any packet
// that breaks the layout: sync byte, continuity, adaptation field length.
inline bool ParsePackets(const std::vector<uint8_t>& ts, int pid, std::vector<Pes>& pes) {
    if (ts.size() % TsPacket::kSize) return false;
    int last_cc = -1;
    for (size_t at = 0; at < ts.size(); at += TsPacket::kSize) {
        const uint8_t* p = &ts[at];
        if (p[0] != 0x47) return false;
        if ((((p[1] & 0x1F) << 8) | p[2]) != pid) return false;
        if (!(p[3] & 0x10)) return false;
        int cc = p[3] & 0x0F;
        if (last_cc >= 0 && cc != ((last_cc + 1) & 0x0F)) return false;
        last_cc = cc;
        size_t payload = 4;
        if (p[3] & 0x20) payload = 5 + p[4];
        if (payload > TsPacket::kSize) return false;
        if (p[1] & 0x40) {
            pes.push_back(Pes{});
            pes.back().first_cc = cc;
        } else if (pes.empty()) {
            return false;
        }
        pes.back().bytes.insert(pes.back().bytes.end(), p + payload, p + TsPacket::kSize);
    }
    return true;
}

// The 33-bit time of a 5-byte PTS/DTS field.
inline unsigned long long ReadTimestamp(const uint8_t* p) {
    return (static_cast<unsigned long long>((p[0] >> 1) & 7) << 30) |
           (static_cast<unsigned long long>(p[1]) << 22) |
           (static_cast<unsigned long long>(p[2] >> 1) << 15) |
           (static_cast<unsigned long long>(p[3]) << 7) | (p[4] >> 1);
}

}  // namespace ts_test
