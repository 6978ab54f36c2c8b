// The codec API on the simulated codec driver: the blocks it sends, the texts and codes of
// every failure, and that a closed handle leaves nothing behind.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "HwMfcEncAPI.h"
#include "codec_fixture.h"
#include "drivers/mfc.h"
#include "sim/mfc.h"
#include "sim/physmem.h"

using vexa::sim::mfc_record;
using vexa::sim::MfcRecord;

namespace {

// A valid H.264 block as the daemon fills it, at w x h.
HW_MFC_ENC_H264_PARAM h264(int w, int h) {
    // Value-initialisation matters here: fields not set below, such as slice_mode, pad_cr,
    // b_frames and the loop offsets, stay zero, and zero passes the library's checks. Tests start
    // from this accepted block and change only what they are about, so a refusal can be traced to
    // that change.
    HW_MFC_ENC_H264_PARAM p{};
    p.codec_type = 12;
    p.width = w;
    p.height = h;
    p.gop_length = 30;
    p.frame_rc = 1;
    p.bitrate = 2000000;
    p.frame_qp = 27;
    p.frame_qp_p = 40;
    p.max_qp = 50;
    p.min_qp = 25;
    p.rc_reaction = 10;
    p.profile_level[0] = 32;
    p.profile_level[1] = 1;
    p.frame_qp_b = 50;
    p.frame_rate = 30;
    p.ref_frames = 1;
    p.ref_frames_p = 1;
    p.loop_filter = 1;
    p.mb_rc = 1;
    for (int32_t& s : p.rc_switch) s = 1;
    return p;
}

// Keeps the session in handle_ so that it still gets closed when a test stops at a failed ASSERT.
// A test that closes the handle itself must set handle_ back to nullptr, or TearDown would close
// it a second time.
class CodecApi : public codectest::CodecTest {
protected:
    void TearDown() override {
        // The close has to come before the base TearDown, which expects the codec's record to show
        // no instance, no mapping and no driver buffer. A test that never opened a handle leaves
        // handle_ null and skips this step.
        if (handle_) {
            EXPECT_EQ(HwMfcEncClose(handle_), 1);
        }
        handle_ = nullptr;
        codectest::CodecTest::TearDown();
    }
    void* open() {
        handle_ = HwMfcEncOpen();
        return handle_;
    }
    void* handle_ = nullptr;
};

// ---- Open -----------------------------------------------------------------------------

struct OpenCase {
    const char* name;
    const char* setting;  // VEXA_SIM_MFC_...=value
    const char* value;
    bool ext;
    const char* text;  // after the banner
};

class OpenFailure : public CodecApi, public ::testing::WithParamInterface<OpenCase> {};

// The result goes to a local variable, not to handle_, because null is the expected outcome. That
// nothing stays open is checked by the base TearDown, which reads the instance, mapping and buffer
// counts after the failed open.
TEST_P(OpenFailure, PrintsItsTextAndLeavesNothingOpen) {
    const OpenCase& c = GetParam();
    set(c.setting, c.value);
    int cache = 3;
    void* h = nullptr;
    std::string out =
        simtest::printed([&] { h = c.ext ? HwMfcEncOpenExt(&cache) : HwMfcEncOpen(); });
    EXPECT_EQ(h, nullptr);
    const std::string fn = c.ext ? "HwMfcEncOpenExt" : "HwMfcEncOpen";
    // The banner and the failure text follow each other without a newline, and only the banner has
    // an opening bracket. For the absent node the whole output is "[HwMfcEncOpen] MFC Library Ver
    // 1.00HwMfcEncOpen] MFC device node not exists".
    EXPECT_EQ(out, "[" + fn + "] MFC Library Ver 1.00" + fn + "] " + c.text);
}

// The failures are staged along the open sequence: the node check, the open itself, the size
// request, the cache request of the Ext variant and the mapping. A regular file as the node gets
// past the open and fails at the first request, so it shares its text with MmapSizeFails.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFailure,
    ::testing::Values(
        OpenCase{"NodeAbsent", "VEXA_SIM_MFC_NODE", "absent", false, "MFC device node not exists"},
        OpenCase{"OpenRefused", "VEXA_SIM_MFC_FAIL", "OPEN:EBUSY", false, "MFC Open failure"},
        OpenCase{"RegularFile", "VEXA_SIM_MFC_NODE", "regular", false,
                 "IOCTL_MFC_GET_MMAP_SIZE failed"},
        OpenCase{"MmapSizeFails", "VEXA_SIM_MFC_FAIL", "GET_MMAP_SIZE", false,
                 "IOCTL_MFC_GET_MMAP_SIZE failed"},
        OpenCase{"MappingFails", "VEXA_SIM_MFC_FAIL", "MMAP:ENOMEM", false,
                 "MFC 5.x driver address mapping failed"},
        OpenCase{"ExtAbsent", "VEXA_SIM_MFC_NODE", "absent", true, "MFC device node not exists"},
        OpenCase{"ExtCacheFails", "VEXA_SIM_MFC_FAIL", "SET_BUF_CACHE", true,
                 "IOCTL_MFC_SET_BUF_CACHE failed"},
        OpenCase{"ExtMappingFails", "VEXA_SIM_MFC_FAIL", "MMAP", true,
                 "MFC 5.x driver address mapping failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CodecApi, OpenExtTellsTheDriverTheCacheValue) {
    int cache = 7;
    // The result is stored in handle_ directly because open() calls only the plain variant;
    // TearDown then closes this handle like any other.
    std::string out = simtest::printed([&] { handle_ = HwMfcEncOpenExt(&cache); });
    ASSERT_NE(handle_, nullptr);
    EXPECT_EQ(out, "[HwMfcEncOpenExt] MFC Library Ver 1.00");
    MfcRecord r = mfc_record();
    EXPECT_EQ(r.cache_sets, 1);
    EXPECT_EQ(r.cache, 7);
    EXPECT_EQ(r.mappings, 1);
}

// The other arguments are valid, for example ids 103 and 105 for the configuration calls, so the
// null handle is the only reason to refuse. The shared result is -4000, and the printed function
// name tells the calls apart.
TEST_F(CodecApi, EveryFunctionRefusesANullHandle) {
    HW_MFC_ENC_INBUF in{};
    HW_MFC_ENC_OUTBUF out{};
    HW_MFC_ENC_H264_PARAM p = h264(320, 240);
    int v = 0;
    struct Row {
        const char* fn;
        std::function<int()> call;
    };
    const std::vector<Row> rows = {
        {"HwMfcEncInit", [&] { return HwMfcEncInit(nullptr, &p); }},
        {"HwMfcEncGetInBuf", [&] { return HwMfcEncGetInBuf(nullptr, &in); }},
        {"HwMfcEncSetInBuf", [&] { return HwMfcEncSetInBuf(nullptr, &in); }},
        {"HwMfcEncExe", [&] { return HwMfcEncExe(nullptr); }},
        {"HwMfcEncGetOutBuf", [&] { return HwMfcEncGetOutBuf(nullptr, &out); }},
        {"HwMfcEncSetConfig", [&] { return HwMfcEncSetConfig(nullptr, 103, &v); }},
        {"HwMfcEncGetConfig", [&] { return HwMfcEncGetConfig(nullptr, 105, &v); }},
        {"HwMfcEncSetOutBuf", [&] { return HwMfcEncSetOutBuf(nullptr, 0, 0, 0); }},
        {"HwMfcEncClose", [&] { return HwMfcEncClose(nullptr); }},
    };
    for (const Row& row : rows) {
        int rc = 0;
        EXPECT_EQ(simtest::printed([&] { rc = row.call(); }),
                  std::string(row.fn) + "] openHandle is NULL");
        EXPECT_EQ(rc, -4000) << row.fn;
    }
}

// Needs an open handle, since a null one would be refused first with another text. Id 103 is
// accepted by HwMfcEncSetConfig but not by HwMfcEncGetConfig, so the last row passes a valid
// pointer and is refused for its id alone.
TEST_F(CodecApi, ConfigValuesAndIdsAreChecked) {
    ASSERT_NE(open(), nullptr);
    int v = 0;
    struct Row {
        std::function<int()> call;
        const char* text;
    };
    const std::vector<Row> rows = {
        {[&] { return HwMfcEncSetConfig(handle_, 106, nullptr); },
         "HwMfcEncSetConfig] value is NULL"},
        {[&] { return HwMfcEncGetConfig(handle_, 105, nullptr); },
         "HwMfcEncGetConfig] value is NULL"},
        {[&] { return HwMfcEncGetConfig(handle_, 103, &v); },
         "HwMfcEncGetConfig] No such conf_type is supported."},
    };
    for (const Row& row : rows) {
        int rc = 0;
        EXPECT_EQ(simtest::printed([&] { rc = row.call(); }), row.text);
        EXPECT_EQ(rc, -4000) << row.text;
    }
}

// ---- Init -----------------------------------------------------------------------------

struct InitCase {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; their
    // auto& parameter is deduced from this signature.
    void (*change)(HW_MFC_ENC_H264_PARAM&);
    const char* refusal;  // nullptr: the block reaches the driver
};

class InitCheck : public CodecApi, public ::testing::WithParamInterface<InitCase> {};

// The inits count separates the two outcomes: it stays 0 when the library refuses the block itself
// and becomes 1 when the block gets as far as the driver. Checking the return code alone would not
// show where a refusal came from.
TEST_P(InitCheck, RefusesBeforeTheDriverOrPassesItOn) {
    ASSERT_NE(open(), nullptr);
    HW_MFC_ENC_H264_PARAM p = h264(320, 240);
    GetParam().change(p);
    int rc = 0;
    std::string out = simtest::printed([&] { rc = HwMfcEncInit(handle_, &p); });
    // Both progress texts are printed before the field checks, so they precede a refusal as well
    // as a success, again without a newline between them.
    const std::string head = "HwMfcEncInit] Encode Init startHwMfcEncInit] H264 Encode";
    if (GetParam().refusal) {
        EXPECT_EQ(rc, -4000);
        EXPECT_EQ(out, head + GetParam().refusal);
        EXPECT_EQ(mfc_record().inits, 0);
    } else {
        EXPECT_EQ(rc, 1) << out;
        EXPECT_EQ(out, head);
        EXPECT_EQ(mfc_record().inits, 1);
    }
}

// Values sit on both sides of each limit: offsets of -6 pass and -7 fails, slice mode 4 passes and
// 3 fails. FrameQpMinus1 passes because QPs are bounded from above only. MinMaxBeforeBQp breaks
// two rules at once, and the Min/Max text shows which is tested first. AlphaIntMin guards against
// a range check built on abs(), since the magnitude of INT32_MIN does not fit in an int32_t.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitCheck,
    ::testing::Values(InitCase{"Valid", [](auto&) {}, nullptr},
                      InitCase{"SliceMode3", [](auto& p) { p.slice_mode = 3; },
                               "HwMfcEncInit] No such slice mode is supported"},
                      InitCase{"SliceMode4", [](auto& p) { p.slice_mode = 4, p.slice_arg = 2; },
                               nullptr},
                      InitCase{"PadValue256", [](auto& p) { p.pad_cr = 256; },
                               "HwMfcEncInit] No such Pad value is supported"},
                      InitCase{"FrameQp52", [](auto& p) { p.frame_qp = 52; },
                               "HwMfcEncInit] No such FrameQp is supported"},
                      InitCase{"FrameQpMinus1", [](auto& p) { p.frame_qp = -1; }, nullptr},
                      InitCase{"PQp52", [](auto& p) { p.frame_qp_p = 52; },
                               "HwMfcEncInit] No such FrameQp is supported"},
                      InitCase{"MaxQp52", [](auto& p) { p.max_qp = 52; },
                               "HwMfcEncInit] No such Min/Max QP is supported"},
                      InitCase{"MinMaxBeforeBQp", [](auto& p) { p.min_qp = 60, p.frame_qp_b = 60; },
                               "HwMfcEncInit] No such Min/Max QP is supported"},
                      InitCase{"BQp52", [](auto& p) { p.frame_qp_b = 52; },
                               "HwMfcEncInit] No such FrameQp is supported"},
                      InitCase{"BFrames3", [](auto& p) { p.b_frames = 3; },
                               "HwMfcEncInit] No such BframeNum is supported"},
                      InitCase{"Refs3", [](auto& p) { p.ref_frames_p = 3; },
                               "HwMfcEncInit] No such ref Num is supported"},
                      InitCase{"AlphaMinus6", [](auto& p) { p.loop_alpha = -6; }, nullptr},
                      InitCase{"AlphaMinus7", [](auto& p) { p.loop_alpha = -7; },
                               "HwMfcEncInit] No such AlphaC0Offset or BetaOffset is supported"},
                      InitCase{"Beta7", [](auto& p) { p.loop_beta = 7; },
                               "HwMfcEncInit] No such AlphaC0Offset or BetaOffset is supported"},
                      InitCase{"AlphaIntMin", [](auto& p) { p.loop_alpha = INT32_MIN; },
                               "HwMfcEncInit] No such AlphaC0Offset or BetaOffset is supported"}),
    [](const auto& info) { return std::string(info.param.name); });

// The output holds neither "Encode Init start" nor a codec name, so the codec type is tested
// before anything else is printed.
TEST_F(CodecApi, UnknownCodecIsRefusedAtOnce) {
    ASSERT_NE(open(), nullptr);
    HW_MFC_ENC_H264_PARAM p = h264(320, 240);
    p.codec_type = 11;
    int rc = 0;
    EXPECT_EQ(simtest::printed([&] { rc = HwMfcEncInit(handle_, &p); }),
              "HwMfcEncInit] Undefined codec type");
    EXPECT_EQ(rc, -4000);
}

// Every ENC_INIT word of the three codecs from a block whose word n holds 100 + n.
TEST_F(CodecApi, InitBlockCarriesTheParameterWordsOfEachCodec) {
    // Describes the block expected for one codec. Words that are copied from the parameters and
    // words with a fixed value are kept apart, and a word named in neither list must be zero.
    struct Expect {
        int32_t codec;
        std::vector<std::pair<int, int>> words;  // block word, parameter word (-1: constant)
        std::vector<std::pair<int, int32_t>> constants;
    };
    // Pairs shared by the three codecs, as block word then parameter word. The order is not the
    // same on both sides: {5, 8} says that block word 5 comes from parameter word 8, while {8, 7}
    // says that block word 8 comes from parameter word 7.
    const std::vector<std::pair<int, int>> common = {
        {2, 1},   {3, 2},  {4, 3},  {5, 8},   {6, 9},   {7, 6},   {8, 7},   {9, 11}, {10, 10},
        {11, 12}, {12, 4}, {14, 5}, {15, 13}, {16, 14}, {17, 15}, {18, 16}, {19, 17}};
    // Takes its argument by value, so each codec's list is extended on its own copy and common
    // stays as it is for the next one.
    auto with = [&](std::vector<std::pair<int, int>> extra) {
        extra.insert(extra.end(), common.begin(), common.end());
        return extra;
    };
    // The same block word can have a different source in each codec. Word 13 comes from parameter
    // word 22 for codec 12, from word 23 for codec 13, and is the constant 0 for codec 14.
    const std::vector<Expect> codecs = {
        {12,
         with({{13, 22},
               {29, 18},
               {30, 19},
               {31, 20},
               {32, 23},
               {33, 30},
               {34, 24},
               {35, 25},
               {36, 21},
               {37, 32},
               {38, 33},
               {39, 34},
               {40, 35},
               {41, 36},
               {42, 26},
               {43, 27},
               {44, 28},
               {45, 29},
               {46, 31}}),
         {{47, 300}, {48, 170}}},
        {13,
         with({{13, 23}, {29, 18}, {30, 19}, {31, 20}, {32, 24}, {33, 25}, {34, 21}, {35, 22}}),
         {}},
        {14, with({{29, 18}}), {{13, 0}, {30, 0}}},
    };
    for (const Expect& e : codecs) {
        SCOPED_TRACE(e.codec);
        // Each codec starts from an empty record and a new handle, so the inits count of 1 below
        // belongs to this codec's call and not to an earlier one.
        vexa::sim::reset_mfc_record();
        ASSERT_NE(open(), nullptr);
        // Every word its own value; where a check sets an upper bound, a negative one
        // (the checks bound from above only); slice mode 4.
        int32_t p[37];
        // Distinct values make a swapped or repeated word visible. If block word 2 were taken from
        // parameter word 2 instead of 1, it would hold 102 where 101 is expected.
        for (int n = 0; n < 37; ++n) p[n] = 100 + n;
        // Values such as 108 or 114 would be refused before the driver sees the block. The negated
        // index passes the upper bounds and is still unique, for example -8 in word 8 and -14 in
        // word 14.
        for (int n : {8, 9, 10, 11, 14, 15, 16, 20, 23, 24, 25}) p[n] = -n;
        p[0] = e.codec;
        p[4] = 4;
        p[27] = -3, p[28] = 5;  // offsets within -6..6
        // The return code is dropped on purpose: the simulated codec encodes H.264 only, so the
        // call fails for codecs 13 and 14. The block is recorded even then, which is what the
        // inits check relies on.
        std::string out = simtest::printed([&] { (void)HwMfcEncInit(handle_, p); });
        MfcRecord r = mfc_record();
        ASSERT_EQ(r.inits, 1) << out;
        EXPECT_EQ(r.init.word[1], e.codec);
        // Marks the words that have been accounted for, so that the last loop can demand zero from
        // the rest. Word 1 is compared with the codec just above and word 21 with the mapping
        // below; word 0 is left out of the comparison.
        std::vector<bool> named(49, false);
        named[0] = named[1] = named[21] = true;
        for (auto [word, param] : e.words) {
            EXPECT_EQ(r.init.word[word], p[param]) << "word " << word;
            named[word] = true;
        }
        for (auto [word, value] : e.constants) {
            EXPECT_EQ(r.init.word[word], value) << "word " << word;
            named[word] = true;
        }
        // The mapping: its own offset (0) in a 64-bit process, its address on the board.
        EXPECT_EQ(r.init.word[21], static_cast<int32_t>(r.mapping_word));
        // Compares two conditions: the mapping word must be zero exactly when pointers are 8 bytes
        // wide, and nonzero in a 32-bit process.
        EXPECT_EQ(r.mapping_word == 0, sizeof(void*) == 8);
        // Catches a value written to a word that the tables do not name. For codec 14, for
        // instance, words 31 to 48 must all be zero, although the parameter words behind them in
        // the other codecs are filled.
        for (int w = 0; w < 49; ++w)
            if (!named[w]) {
                EXPECT_EQ(r.init.word[w], 0) << "word " << w;
            }
        // The handle is closed inside the loop because the next open() overwrites handle_, and the
        // session would then be lost to TearDown.
        EXPECT_EQ(HwMfcEncClose(handle_), 1);
        handle_ = nullptr;
    }
}

TEST_F(CodecApi, Mpeg4AndH263ChecksComeInTheirOwnOrder) {
    struct Row {
        int32_t codec;
        int word;
        int32_t value;
        const char* text;
    };
    const std::vector<Row> rows = {
        {13, 11, 32, "HwMfcEncInit] MPEG4 EncodeHwMfcEncInit] No such Min/Max QP is supported"},
        {13, 14, 256, "HwMfcEncInit] MPEG4 EncodeHwMfcEncInit] No such Pad value is supported"},
        {13, 9, 32, "HwMfcEncInit] MPEG4 EncodeHwMfcEncInit] No such FrameQp is supported"},
        {13, 20, 32, "HwMfcEncInit] MPEG4 EncodeHwMfcEncInit] No such FrameQp is supported"},
        {13, 24, 3, "HwMfcEncInit] MPEG4 EncodeHwMfcEncInit] No such BframeNum is supported"},
        {14, 8, 32, "HwMfcEncInit] H263 EncodeHwMfcEncInit] No such FrameQp is supported"},
        {14, 20, 99, "HwMfcEncInit] H263 EncodeHwMfcEncInit] IOCTL_MFC_ENC_INIT failed"},
    };
    // One handle serves all rows, so this also shows that a refused or failed init leaves the
    // handle usable for another try.
    ASSERT_NE(open(), nullptr);
    for (const Row& row : rows) {
        // All other words are zero, so only the word under test can cause the refusal. Word 20
        // shows the difference between the codecs: 32 is refused as a QP for codec 13, while 99
        // passes the checks for codec 14 and reaches the driver.
        int32_t p[37] = {};
        p[0] = row.codec;
        p[1] = 320, p[2] = 240;
        p[row.word] = row.value;
        int rc = 0;
        std::string out = simtest::printed([&] { rc = HwMfcEncInit(handle_, p); });
        EXPECT_EQ(out, std::string("HwMfcEncInit] Encode Init start") + row.text);
        // The simulated codec encodes H.264 only: a block that passes the checks fails there.
        EXPECT_EQ(rc, std::strstr(row.text, "IOCTL") ? -3000 : -4000);
    }
}

// ---- Buffers, encode, configuration ---------------------------------------------------

TEST_F(CodecApi, InputBuffersAreAlignedAndSharedWithTheirPhysicalAddress) {
    ASSERT_NE(open(), nullptr);
    HW_MFC_ENC_H264_PARAM p = h264(1280, 720);
    simtest::printed([&] { ASSERT_EQ(HwMfcEncInit(handle_, &p), 1); });
    HW_MFC_ENC_INBUF in[2]{};
    std::string out = simtest::printed([&] {
        ASSERT_EQ(HwMfcEncGetInBuf(handle_, &in[0]), 1);
        ASSERT_EQ(HwMfcEncGetInBuf(handle_, &in[1]), 1);
    });
    // Both sizes end on a multiple of 0x10000. The luma plane of 1280 * 720 = 0xE1000 bytes takes
    // 0xF0000, and the chroma plane of half that, 0x70800 bytes, takes 0x80000.
    const std::string line =
        "HwMfcEncGetInBuf => aligned_y_size:000f0000, aligned_c_size:00080000\n";
    EXPECT_EQ(out, line + line);
    for (const HW_MFC_ENC_INBUF& b : in) {
        // The reported sizes are those of the picture, not the aligned ones. Chroma therefore
        // starts at luma + 0xF0000 and not at luma + luma_size; code that fills a buffer has to
        // use the chroma pointer.
        EXPECT_EQ(b.luma_size, 1280 * 720);
        EXPECT_EQ(b.chroma_size, 1280 * 720 / 2);
        EXPECT_EQ(b.chroma_phys, b.luma_phys + 0xF0000u);
        EXPECT_EQ(b.chroma_virt, b.luma_virt + 0xF0000);
        // What the process writes through the mapping is what the codec reads by address.
        b.luma_virt[5] = 0x5A;
        b.chroma_virt[7] = 0xA5;
        uint8_t* y = vexa::sim::PhysArena::board().translate(b.luma_phys, 8, "test");
        uint8_t* c = vexa::sim::PhysArena::board().translate(b.chroma_phys, 8, "test");
        ASSERT_TRUE(y && c);
        EXPECT_EQ(y[5], 0x5A);
        EXPECT_EQ(c[7], 0xA5);
    }
    EXPECT_NE(in[0].luma_phys, in[1].luma_phys);
    EXPECT_EQ(mfc_record().buffers, 4);  // two input buffers, the output and the second
}

// Each HwMfcEncGetOutBuf call moves on to the other half of one output buffer, even without an
// encode in between. The halves are 0x180000 bytes apart, so a third call returns to the address
// of the first.
TEST_F(CodecApi, TwoOutBufsInARowGiveTheHalvesInTurnAndTheFirstHoldsTheHeader) {
    ASSERT_NE(open(), nullptr);
    HW_MFC_ENC_H264_PARAM p = h264(320, 240);
    simtest::printed([&] { ASSERT_EQ(HwMfcEncInit(handle_, &p), 1); });
    HW_MFC_ENC_OUTBUF a{}, b{}, c{};
    ASSERT_EQ(HwMfcEncGetOutBuf(handle_, &a), 1);
    ASSERT_EQ(HwMfcEncGetOutBuf(handle_, &b), 1);
    ASSERT_EQ(HwMfcEncGetOutBuf(handle_, &c), 1);
    EXPECT_EQ(b.phys, a.phys + 0x180000u);
    EXPECT_EQ(b.virt, a.virt + 0x180000);
    EXPECT_EQ(c.phys, a.phys);
    // Two start codes alone take 8 bytes, so a larger size is the least that leaves room for
    // parameter sets behind them.
    ASSERT_GT(a.header_size, 8);
    EXPECT_EQ(a.encoded_size, 0);
    // SPS then PPS, each behind a four-byte start code.
    const uint8_t* h = a.virt;
    EXPECT_EQ(std::vector<uint8_t>(h, h + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
    int starts = 0, pps_at = -1;
    // The bound keeps the four-byte comparison inside the header. pps_at is overwritten at each
    // match and so ends at the last start code, where 0x68 marks a PPS, as 0x67 marks the SPS at
    // the front.
    for (int i = 0; i + 4 <= a.header_size; ++i)
        if (h[i] == 0 && h[i + 1] == 0 && h[i + 2] == 0 && h[i + 3] == 1) ++starts, pps_at = i;
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(h[pps_at + 4], 0x68);
}

TEST_F(CodecApi, EncodeSendsItsHalfAndTagAndFreesEveryBufferAtClose) {
    ASSERT_NE(open(), nullptr);
    HW_MFC_ENC_H264_PARAM p = h264(320, 240);
    HW_MFC_ENC_INBUF in{};
    simtest::printed([&] {
        ASSERT_EQ(HwMfcEncInit(handle_, &p), 1);
        // Five buffers are requested although the frames come from elsewhere, so that the close at
        // the end has several input buffers to free. in keeps the description of the last one.
        for (int i = 0; i < 5; ++i) ASSERT_EQ(HwMfcEncGetInBuf(handle_, &in), 1);
    });
    HW_MFC_ENC_OUTBUF header{};
    ASSERT_EQ(HwMfcEncGetOutBuf(handle_, &header), 1);  // the next encode goes to half 1
    for (int n = 0; n < 3; ++n) {
        Frame f = frame(320, 240, static_cast<uint32_t>(n));
        // The physical addresses are replaced by those of a frame outside the library's own
        // buffers. The codec reads the picture from there without a copy, which the in_luma and
        // in_chroma checks confirm.
        in.luma_phys = f.phys_y;
        in.chroma_phys = f.phys_cbcr;
        ASSERT_EQ(HwMfcEncSetInBuf(handle_, &in), 1);
        int tag = 40 + n;
        ASSERT_EQ(HwMfcEncSetConfig(handle_, 103, &tag), 1);
        ASSERT_EQ(HwMfcEncExe(handle_), 1);
        const mfc_enc_exe sent = mfc_record().exe;
        // The header took half 0, so frame 0 goes to header.phys + 0x180000, frame 1 back to
        // header.phys and frame 2 to the upper half again. This holds only while each encode is
        // followed by one HwMfcEncGetOutBuf.
        const uint32_t start = header.phys + (n % 2 == 0 ? 0x180000u : 0u);
        EXPECT_EQ(sent.out_start, start);
        EXPECT_EQ(sent.out_end, start + 0x180000u) << "each encode stays in its half";
        EXPECT_EQ(sent.frame_tag, 40 + n);
        EXPECT_EQ(sent.in_luma, f.phys_y);
        EXPECT_EQ(sent.in_chroma, f.phys_cbcr);
        int out_tag = -1;
        ASSERT_EQ(HwMfcEncGetConfig(handle_, 105, &out_tag), 1);
        EXPECT_EQ(out_tag, 40 + n);
        HW_MFC_ENC_OUTBUF o{};
        ASSERT_EQ(HwMfcEncGetOutBuf(handle_, &o), 1);
        EXPECT_EQ(o.phys, start);
        // Type 1 is expected for the first frame and 2 for the others; with a GOP length of 30 no
        // second key frame falls within three frames.
        EXPECT_EQ(o.frame_type, n == 0 ? 1 : 2);
        ASSERT_GT(o.encoded_size, 4);
        EXPECT_EQ(std::vector<uint8_t>(o.virt, o.virt + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
    }
    // The frame tag went with the encode, not as a configuration of its own.
    EXPECT_EQ(mfc_record().configs, 0);
    // The test closes the handle itself to read the record afterwards, since left_at_close has a
    // meaning only once the session has ended.
    EXPECT_EQ(HwMfcEncClose(handle_), 1);
    handle_ = nullptr;
    MfcRecord r = mfc_record();
    EXPECT_EQ(r.left_at_close, 0) << "every input buffer, the output and the second buffer";
    EXPECT_EQ(r.mappings, 0);
}

// The array holds three values in both calls. Id 108 passes all of them on, while id 106 passes
// only the first and sends zeros for the rest, so 8 and 9 must not show up there.
TEST_F(CodecApi, SetConfigSendsThreeValuesOnlyFor108) {
    ASSERT_NE(open(), nullptr);
    int values[3] = {7, 8, 9};
    ASSERT_EQ(HwMfcEncSetConfig(handle_, 108, values), 1);
    MfcRecord r = mfc_record();
    EXPECT_EQ(r.configs, 1);
    EXPECT_EQ(r.config.id, 108);
    EXPECT_EQ(std::vector<int>(r.config.value, r.config.value + 3), (std::vector<int>{7, 8, 9}));
    ASSERT_EQ(HwMfcEncSetConfig(handle_, 106, values), 1);
    r = mfc_record();
    EXPECT_EQ(r.config.id, 106);
    EXPECT_EQ(std::vector<int>(r.config.value, r.config.value + 3), (std::vector<int>{7, 0, 0}));
}

// ---- Driver failures ------------------------------------------------------------------

struct DriverFault {
    const char* name;
    const char* fail;  // VEXA_SIM_MFC_FAIL
    const char* text;  // what the failing call prints
    int rc;
};

class DriverFailure : public CodecApi, public ::testing::WithParamInterface<DriverFault> {};

// The daemon's order of calls; the first that fails prints its text and gives its code.
TEST_P(DriverFailure, GivesItsTextAndCode) {
    // The fault is set before the handle is opened, and the open itself still has to succeed. The
    // calls then run in order until one returns something other than 1.
    const DriverFault& c = GetParam();
    set("VEXA_SIM_MFC_FAIL", c.fail);
    ASSERT_NE(open(), nullptr);
    HW_MFC_ENC_H264_PARAM p = h264(320, 240);
    HW_MFC_ENC_INBUF in{};
    HW_MFC_ENC_OUTBUF o{};
    Frame f = frame(320, 240, 0);
    int tag = 0, values[3] = {1, 2, 3};
    std::string out;
    int rc = 1;
    // Once a call has failed the remaining steps do nothing, so out and rc keep the text and code
    // of the first failure. Without this check a later success would overwrite them.
    auto step = [&](auto call) {
        if (rc != 1) return;
        out = simtest::printed([&] { rc = call(); });
    };
    step([&] { return HwMfcEncInit(handle_, &p); });
    for (int i = 0; i < 5; ++i) step([&] { return HwMfcEncGetInBuf(handle_, &in); });
    step([&] { return HwMfcEncGetOutBuf(handle_, &o); });
    step([&] {
        in.luma_phys = f.phys_y;
        in.chroma_phys = f.phys_cbcr;
        HwMfcEncSetInBuf(handle_, &in);
        HwMfcEncSetConfig(handle_, 103, &tag);
        return HwMfcEncExe(handle_);
    });
    step([&] { return HwMfcEncSetConfig(handle_, 108, values); });
    EXPECT_EQ(rc, c.rc);
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
    // The text must be the end of the output and not the whole of it, because HwMfcEncInit prints
    // its progress texts before the failure.
    EXPECT_EQ(out.substr(out.size() - std::strlen(c.text)), c.text);
}

// The number after @ counts requests from zero: GET_IN_BUF@3 lets three input buffers through and
// fails the fourth. Those three must still be freed at close, or the base TearDown reports them.
// Buffer and address failures share the code -3003 and differ only in their text.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverFailure,
    ::testing::Values(
        DriverFault{"EncInit", "ENC_INIT", "HwMfcEncInit] IOCTL_MFC_ENC_INIT failed", -3000},
        DriverFault{"FirstInBuf", "GET_IN_BUF@0:ENOMEM",
                    "HwMfcEncGetInBuf] IOCTL_MFC_GET_IN_BUF failed", -3003},
        DriverFault{"FourthInBuf", "GET_IN_BUF@3", "HwMfcEncGetInBuf] IOCTL_MFC_GET_IN_BUF failed",
                    -3003},
        DriverFault{"RealAddr", "GET_REAL_ADDR@2",
                    "HwMfcEncGetInBuf] IOCTL_MFC_GET_REAL_ADDR failed", -3003},
        DriverFault{"Encode", "ENC_EXE", "HwMfcEncExe] IOCTL_MFC_ENC_EXE failed(ret : -1007)",
                    -3002},
        DriverFault{"Config", "SET_CONFIG",
                    "HwMfcEncSetConfig] IOCTL_MFC_SET_CONFIG failed(ret : -1007)", -3008}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CodecApi, AFrameLargerThanItsHalfFailsInsteadOfOverwritingTheOther) {
    ASSERT_NE(open(), nullptr);
    // Fixed QP 1 on noise: about as many bytes as the picture, more than a half holds.
    HW_MFC_ENC_H264_PARAM p = h264(1920, 1080);
    // Rate control is switched off so that the QP of 1 is really used. The picture has 1920 * 1080
    // * 3 / 2 = 3110400 bytes, and a half holds 0x180000 = 1572864.
    p.frame_rc = 0;
    p.frame_qp = p.frame_qp_p = p.frame_qp_b = 1;
    p.min_qp = 1;
    HW_MFC_ENC_INBUF in{};
    simtest::printed([&] {
        ASSERT_EQ(HwMfcEncInit(handle_, &p), 1);
        ASSERT_EQ(HwMfcEncGetInBuf(handle_, &in), 1);
    });
    HW_MFC_ENC_OUTBUF header{};
    ASSERT_EQ(HwMfcEncGetOutBuf(handle_, &header), 1);
    // A copy of the header in half 0, taken before the encode. The encode goes to half 1, so this
    // half must be unchanged after the failure.
    const std::vector<uint8_t> kept(header.virt, header.virt + header.header_size);
    uint32_t seed = 1;
    // A fixed seed gives the same noise in each run. The top byte is used because the low bits of
    // such a generator repeat after short periods and would compress too well.
    for (int i = 0; i < 1920 * 1080 * 3 / 2; ++i) {
        seed = seed * 1103515245u + 12345u;
        (i < 1920 * 1080 ? in.luma_virt[i] : in.chroma_virt[i - 1920 * 1080]) =
            static_cast<uint8_t>(seed >> 24);
    }
    ASSERT_EQ(HwMfcEncSetInBuf(handle_, &in), 1);
    int rc = 0;
    // The driver's -1006 sets this apart from the -1007 of an injected fault, although HwMfcEncExe
    // returns -3002 for both.
    EXPECT_EQ(simtest::printed([&] { rc = HwMfcEncExe(handle_); }),
              "HwMfcEncExe] IOCTL_MFC_ENC_EXE failed(ret : -1006)");
    EXPECT_EQ(rc, -3002);
    EXPECT_EQ(std::vector<uint8_t>(header.virt, header.virt + header.header_size), kept)
        << "half 0 still holds what was handed out";
}

}  // namespace
