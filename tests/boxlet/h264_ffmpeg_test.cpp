// The H.264 parsers on streams libx264 makes during the test, checked against what ffmpeg's
// own header trace and ffprobe report: SPS fields, coded and cropped sizes, slice types,
// frame numbers, POC order, access-unit boundaries and the reorder model's output order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "atoms_test_util.h"
#include "h264.h"

using atomtest::RunCommand;
using atomtest::TempDir;

namespace {

// One NAL unit as ffmpeg's trace_headers filter shows it: syntax element name to value.
using TracedNal = std::map<std::string, long long>;
// The units keep their order in the stream, parameter sets and delimiters included, so the test
// can hold them one by one against the walk's NAL types.
struct TracedPacket {
    std::vector<TracedNal> nals;
};

// Packets in decode order; the units traced before the first packet (extradata) are dropped.
std::vector<TracedPacket> TraceHeaders(const std::string& path) {
    // The filter logs its trace to stderr at info level, hence the verbosity and the redirection.
    // Copying the stream leaves its bits as the encoder wrote them.
    std::string text = RunCommand("ffmpeg -nostdin -v info -i '" + path +
                                  "' -c copy -bsf:v trace_headers -f null - 2>&1");
    std::vector<TracedPacket> packets;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t tag = line.find("[trace_headers @");
        if (tag == std::string::npos) continue;
        size_t close = line.find("] ", tag);
        if (close == std::string::npos) continue;
        std::string rest = line.substr(close + 2);
        // Each packet's lines follow its own "Packet:" line, so that line opens a new entry for
        // the fields after it.
        if (rest.rfind("Packet:", 0) == 0) {
            packets.emplace_back();
            continue;
        }
        std::istringstream fields(rest);
        std::string position, name, bits, equals;
        long long value = 0;
        // A field line reads position, name, bits, equals sign, value: "3 nal_unit_type 00111 = 7"
        // stores 7 under nal_unit_type. Headings and other messages do not fit this shape and are
        // skipped.
        if (!(fields >> position >> name >> bits >> equals >> value) || equals != "=") continue;
        if (packets.empty()) continue;
        // forbidden_zero_bit is the first element of each NAL unit, so it marks where one ends and
        // the next begins. The test for an empty list keeps back() below valid.
        if (name == "forbidden_zero_bit" || packets.back().nals.empty())
            packets.back().nals.emplace_back();
        // A name that comes again within a unit keeps its last value.
        packets.back().nals.back()[name] = value;
    }
    return packets;
}

// Blank lines are dropped because the callers take the number of lines as the number of packets or
// frames.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty()) out.push_back(line);
    return out;
}

// Two adjacent commas give an empty field, but a comma at the very end of the line adds none.
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, ',')) out.push_back(field);
    return out;
}

// What the parsers make of one access unit.
struct ParsedUnit {
    // Place of the start code of the unit's first NAL in the file, which is what ffprobe's packet
    // position is held against.
    u32 offset = 0;
    std::vector<u8> nalTypes;
    // A copy of the decoder state after each slice, since the walk goes on changing the one it
    // has.
    std::vector<h264_decode_t> slices;
    bool sync = false;
};

// One encoder setup with the values its stream must show. The encoder text is also searched for
// "slices=" to tell whether several slices per picture are expected.
struct StreamCase {
    const char* name;
    const char* encoder;  // ffmpeg arguments after the source
    const char* size;
    u8 profileIdc;
    const char* profileName;
    u32 pocType;
    bool frameMbsOnly;
};

class H264Stream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(H264Stream, AgreesWithFfmpeg) {
    const StreamCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.File("stream.264");
    std::string made =
        RunCommand(std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=") + c.size +
                   ":rate=25 -frames:v 30 -pix_fmt yuv420p -c:v libx264 " + c.encoder +
                   " -f h264 '" + path + "' 2>&1");
    ASSERT_EQ(made, "");
    std::ifstream in(path, std::ios::binary);
    const std::vector<u8> data((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    ASSERT_GT(data.size(), 100u);

    // Walk the NAL units as the MP4 writer does.
    h264_decode_t dec;
    // This one state goes through the whole walk, so a boundary can be judged from what earlier
    // units left in it. It has to start zeroed and must not be reset between units.
    std::memset(&dec, 0, sizeof(dec));
    h264_decode_t spsState;
    bool haveSps = false;
    std::vector<ParsedUnit> units;
    const u32 len = static_cast<u32>(data.size());
    for (u32 at = 0; at < len;) {
        ASSERT_TRUE(h264_is_start_code(&data[at])) << at;
        // The result is a distance from the current start code, 0 when no other follows; the last
        // unit then takes all the bytes that are left.
        const u32 next = h264_find_next_start_code(&data[at], len - at);
        const u32 size = next != 0 ? next : len - at;
        const u8 type = h264_nal_unit_type(&data[at]);
        // Only the first parameter set is parsed here, into a state of its own that the slices
        // decoded later do not touch.
        if (type == 7 && !haveSps) {
            std::memset(&spsState, 0, sizeof(spsState));
            EXPECT_EQ(h264_read_seq_info(&data[at], size, &spsState, true), 0);
            haveSps = true;
        }
        // Called for every NAL and not just slices, because a delimiter, parameter set or SEI can
        // be what opens an access unit.
        const int boundary = h264_detect_boundary(&data[at], size, &dec);
        EXPECT_EQ(dec.nal_unit_type, type);
        if (units.empty()) {
            EXPECT_EQ(boundary, 1);
        }
        if (boundary == 1) {
            units.emplace_back();
            units.back().offset = at;
        }
        ASSERT_FALSE(units.empty());
        units.back().nalTypes.push_back(type);
        if (h264_nal_unit_type_is_slice(type)) {
            units.back().slices.push_back(dec);
            // Each slice overwrites the flag, so the last slice of the unit decides.
            units.back().sync = h264_slice_is_idr(dec);
        }
        at += size;
    }
    ASSERT_TRUE(haveSps);

    // Access units and key frames as ffprobe splits the stream.
    std::vector<std::string> packets = Lines(
        RunCommand("ffprobe -v error -show_entries packet=pos,flags -of csv=p=0 '" + path + "'"));
    ASSERT_EQ(units.size(), packets.size());
    std::map<u32, size_t> unitAt;
    for (size_t i = 0; i < packets.size(); ++i) {
        std::vector<std::string> f = Split(packets[i]);
        ASSERT_EQ(f.size(), 2u) << packets[i];
        EXPECT_EQ(units[i].offset, std::stoul(f[0])) << "unit " << i;
        EXPECT_EQ(units[i].sync, f[1][0] == 'K') << "unit " << i;
        // The byte offset is the key that later leads from ffprobe's frames, listed in display
        // order, back to units in decode order.
        unitAt[units[i].offset] = i;
    }

    // Stream fields: profile, and the coded size minus the cropping ffmpeg applies.
    std::vector<std::string> stream =
        Split(Lines(RunCommand(
                        "ffprobe -v error -show_entries stream=profile,width,height -of csv=p=0 '" +
                        path + "'"))
                  .at(0));
    ASSERT_EQ(stream.size(), 3u);
    EXPECT_EQ(stream[0], c.profileName);
    EXPECT_EQ(spsState.profile_idc, c.profileIdc);
    EXPECT_EQ(spsState.pic_order_cnt_type, c.pocType);
    EXPECT_EQ(spsState.frame_mbs_only_flag, c.frameMbsOnly ? 1 : 0);

    std::vector<TracedPacket> traced = TraceHeaders(path);
    ASSERT_EQ(traced.size(), units.size());
    const TracedNal* sps = nullptr;
    // The pointer goes into traced, which must stay unchanged while sps is in use.
    for (const TracedNal& nal : traced[0].nals)
        if (nal.at("nal_unit_type") == 7) sps = &nal;
    ASSERT_NE(sps, nullptr);
    EXPECT_EQ(spsState.level_idc, sps->at("level_idc"));
    EXPECT_EQ(spsState.log2_max_frame_num_minus4, sps->at("log2_max_frame_num_minus4"));
    // The crop offsets are in the stream only when its cropping flag is set, so a missing one
    // counts as 0 where at() would throw.
    auto field = [sps](const char* name) {
        auto it = sps->find(name);
        return it == sps->end() ? 0LL : it->second;
    };
    // In 4:2:0 a vertical crop step is 2 rows, or 4 when field coding is allowed; a horizontal
    // step is 2 columns either way. For 170x100, coded as 176x112, offsets of 3 and 6 take off 6
    // columns and 12 rows.
    const long long cropUnitY = c.frameMbsOnly ? 2 : 4;
    EXPECT_EQ(spsState.pic_width -
                  2 * (field("frame_crop_left_offset") + field("frame_crop_right_offset")),
              std::stoul(stream[1]));
    EXPECT_EQ(spsState.pic_height -
                  cropUnitY * (field("frame_crop_top_offset") + field("frame_crop_bottom_offset")),
              std::stoul(stream[2]));
    EXPECT_EQ(spsState.pic_width % 16, 0u);
    // Padding stays below one macroblock: 176 - 170 = 6. The height has no such bound, as the
    // interlaced case pads 100 rows to 128.
    EXPECT_LT(spsState.pic_width - std::stoul(stream[1]), 16u);

    // Unit by unit: NAL types, slice types, frame numbers and POC lsb.
    bool multiSlice = false;
    for (size_t i = 0; i < units.size(); ++i) {
        std::vector<u8> tracedTypes;
        std::vector<const TracedNal*> tracedSlices;
        for (const TracedNal& nal : traced[i].nals) {
            tracedTypes.push_back(static_cast<u8>(nal.at("nal_unit_type")));
            // Only slice headers carry slice_type, so its presence picks out the slices.
            if (nal.count("slice_type")) tracedSlices.push_back(&nal);
        }
        EXPECT_EQ(units[i].nalTypes, tracedTypes) << "unit " << i;
        ASSERT_EQ(units[i].slices.size(), tracedSlices.size()) << "unit " << i;
        multiSlice = multiSlice || units[i].slices.size() > 1;
        for (size_t s = 0; s < tracedSlices.size(); ++s) {
            const h264_decode_t& got = units[i].slices[s];
            EXPECT_EQ(got.slice_type, tracedSlices[s]->at("slice_type")) << "unit " << i;
            EXPECT_EQ(got.frame_num, tracedSlices[s]->at("frame_num")) << "unit " << i;
            // The slice header holds pic_order_cnt_lsb only with POC type 0; for the baseline
            // stream, type 2, at() would throw.
            if (c.pocType == 0) {
                EXPECT_EQ(got.pic_order_cnt_lsb, tracedSlices[s]->at("pic_order_cnt_lsb"));
            }
            // All slices of a picture must share one count, as the reorder model below is fed from
            // the first slice alone.
            EXPECT_EQ(got.pic_order_cnt, units[i].slices[0].pic_order_cnt);
        }
    }
    // Makes sure the encoder really split its pictures, or the checks on later slices would have
    // passed without running.
    if (std::strstr(c.encoder, "slices=") != nullptr) {
        EXPECT_TRUE(multiSlice);
    }

    // Display order: ffprobe's frames come out in it; the POCs and the reorder model agree.
    std::vector<std::string> frames = Lines(RunCommand(
        "ffprobe -v error -show_entries frame=pkt_pos,pict_type -of csv=p=0 '" + path + "'"));
    ASSERT_EQ(frames.size(), units.size());
    h264_dpb_t dpb;
    DpbInit(&dpb);
    // Units go in by decode order. The sync flag matters because the order count starts again at
    // an IDR picture, so counts alone do not order the whole stream. The map is read only after
    // the flush.
    for (const ParsedUnit& unit : units)
        DpbAdd(&dpb, unit.slices.at(0).pic_order_cnt, unit.sync ? 1 : 0);
    DpbFlush(&dpb);
    std::vector<size_t> byDpb(units.size());
    // Turns the map from decode index to display place around. For units shown at places 0, 3, 1,
    // 2 byDpb becomes 0, 2, 3, 1; a place outside the stream makes at() throw.
    for (size_t d = 0; d < units.size(); ++d) byDpb.at(static_cast<size_t>(dpb.dpb_map[d])) = d;
    for (size_t k = 0; k < frames.size(); ++k) {
        std::vector<std::string> f = Split(frames[k]);
        ASSERT_GE(f.size(), 2u) << frames[k];
        // A frame's packet position must be the start of a known unit, otherwise at() throws and
        // the test fails.
        const size_t unit = unitAt.at(static_cast<u32>(std::stoul(f[0])));
        const char* name = h264_get_slice_name(static_cast<u8>(units[unit].slices[0].slice_type));
        EXPECT_EQ(f[1], name) << "frame " << k;
        EXPECT_EQ(byDpb[k], unit) << "frame " << k;
        EXPECT_GE(DpbFrameOffset(&dpb, static_cast<int>(unit)), 0);
    }
    DpbClean(&dpb);
}

const StreamCase kStreams[] = {
    {"baseline", "-profile:v baseline", "176x144", 66, "Constrained Baseline", 2, true},
    {"main_bframes_slices", "-profile:v main -bf 2 -x264-params slices=3", "176x144", 77, "Main", 0,
     true},
    {"high_cropped_pyramid", "-profile:v high -bf 3 -x264-params keyint=10:cqm=jvt:aud=1",
     "170x100", 100, "High", 0, true},
    {"high_interlaced", "-profile:v high -bf 2 -flags +ildct+ilme", "168x100", 100, "High", 0,
     false},
};

INSTANTIATE_TEST_SUITE_P(Libx264, H264Stream, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                             // GoogleTest puts this name into the test's own, so each case needs a
                             // unique one of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

}  // namespace
