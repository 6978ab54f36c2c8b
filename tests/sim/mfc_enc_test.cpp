// The daemon's H.264 encoder on the simulated codec: the parameter block it derives, the
// records it hands out, and camera frames that come out as a stream ffmpeg decodes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codec_fixture.h"
#include "mfc.h"
#include "qxMFCEnc.h"
#include "sim/mfc.h"
#include "sim/state.h"
#include "sim/testpicture.h"
#include "v4lio.h"
#include "vthr.h"

using vexa::sim::mfc_record;
using vexa::sim::MfcRecord;

namespace {

// The initialisers are positional, so the order of the fields is part of the tables below: bit
// rate, max QP, min QP, then the I, P and B QPs. The same type holds the settings put in and the
// values expected in the block.
struct Settings {
    int bitrate, qmax, qmin, fqp, fqp_p, fqp_b;
};

// The encoder takes its rate, QPs, resolution row and frame rate from globals. The fixture saves
// them before a test and puts them back afterwards, so that one test's settings do not reach the
// next.
class Encoder : public codectest::CodecTest {
protected:
    void SetUp() override {
        codectest::CodecTest::SetUp();
        saved_ = {trBitrate, trQSCodeMax, trQSCodeMin, trFrameQp, trFrameQp_P, trFrameQp_B};
        saved_idx_ = g_resolution_idx;
        saved_fps_ = g_cam_fps;
    }
    void TearDown() override {
        // Closing comes before the base TearDown, which expects no instance, mapping or buffer to
        // be left. It must also return 0 when the device was never opened or is already closed, as
        // some tests leave it.
        EXPECT_EQ(enc_.close_device(), 0);
        apply(saved_);
        g_resolution_idx = saved_idx_;
        g_cam_fps = saved_fps_;
        codectest::CodecTest::TearDown();
    }
    static void apply(const Settings& s) {
        trBitrate = s.bitrate;
        trQSCodeMax = s.qmax;
        trQSCodeMin = s.qmin;
        trFrameQp = s.fqp;
        trFrameQp_P = s.fqp_p;
        trFrameQp_B = s.fqp_b;
    }
    // Opens and initialises at resolution row `idx` and `fps` frames per second.
    void start(int idx, int fps) {
        // Both globals have to be set before init_device(), which builds the parameter block from
        // them. Settings changed with apply() must likewise be in place before start() is called.
        g_resolution_idx = idx;
        g_cam_fps = fps;
        std::string out = simtest::printed([&] {
            ASSERT_EQ(enc_.open_device(), 0);
            ASSERT_EQ(enc_.init_device(), 0);
        });
        // A failed ASSERT inside the lambda leaves only the lambda. This check picks the failure
        // up outside it and adds the captured output to the message.
        ASSERT_FALSE(HasFatalFailure()) << out;
    }
    v4lcap_buffer buffer(uint32_t w, uint32_t h, uint32_t n) {
        Frame f = frame(w, h, n);
        return v4lcap_buffer{f.y, f.phys_y, nv12_picture_size(w, h), f.phys_y, f.phys_cbcr};
    }

    qxMFCEnc enc_;
    Settings saved_{};
    int saved_idx_ = 1, saved_fps_ = 60;
};

// ---- The parameter block ----------------------------------------------------------------

struct DeriveCase {
    const char* name;
    Settings set;
    Settings expect;  // bit rate, max QP, min QP, I, P and B QP in the block
};

class Derive : public Encoder, public ::testing::WithParamInterface<DeriveCase> {};

// Row 4 and 30 fps are the same for all cases, so the six settings are the only thing that varies
// between the blocks.
TEST_P(Derive, DriverReceivesTheDerivedRateAndQps) {
    apply(GetParam().set);
    start(4, 30);
    const mfc_enc_init& w = mfc_record().init.enc_init;
    const Settings& e = GetParam().expect;
    EXPECT_EQ(w.bitrate, e.bitrate);
    EXPECT_EQ(w.max_qp, e.qmax);
    EXPECT_EQ(w.min_qp, e.qmin);
    EXPECT_EQ(w.frame_qp, e.fqp);
    EXPECT_EQ(w.frame_qp_p, e.fqp_p);
    EXPECT_EQ(w.frame_qp_b, e.fqp_b);
}

// Zero or a negative setting keeps the built-in value. An I QP that was set and is not above the
// minimum becomes minimum + 1: 23 or 30 with minimum 30 gives 31. A P QP above the maximum becomes
// maximum - 1: 48 with maximum 40 gives 39. Built-in QPs are not adjusted, so 27 stays under a
// minimum of 30, and the B QP of 51 stays over a maximum of 40.
INSTANTIATE_TEST_SUITE_P(
    Cases, Derive,
    ::testing::Values(
        DeriveCase{"Defaults", {5000000, 50, 22, 23, 48, 48}, {5000000, 50, 22, 23, 48, 48}},
        DeriveCase{"BuiltIns", {0, 0, 0, 0, 0, 0}, {2000000, 50, 25, 27, 40, 50}},
        DeriveCase{
            "NegativeKeepsBuiltIns", {-1, -5, -5, -5, -5, -5}, {2000000, 50, 25, 27, 40, 50}},
        DeriveCase{"FrameQpRaisedAboveMin", {0, 0, 30, 23, 0, 0}, {2000000, 50, 30, 31, 40, 50}},
        DeriveCase{"FrameQpEqualToMin", {0, 0, 30, 30, 0, 0}, {2000000, 50, 30, 31, 40, 50}},
        DeriveCase{"PQpLoweredBelowMax", {0, 40, 0, 0, 48, 0}, {2000000, 40, 25, 27, 39, 50}},
        DeriveCase{"NoClampWithoutOverride", {0, 0, 30, 0, 0, 0}, {2000000, 50, 30, 27, 40, 50}},
        DeriveCase{"PNoClampWithoutOverride", {0, 35, 0, 0, 0, 0}, {2000000, 35, 25, 27, 40, 50}},
        DeriveCase{"BQpHasNoClamp", {0, 40, 0, 0, 0, 51}, {2000000, 40, 25, 27, 40, 51}}),
    [](const auto& info) { return std::string(info.param.name); });

// No settings are applied, so this checks the globals' own starting values, the same as in the
// Defaults case. It depends on the other tests restoring them. The GOP length in word 4 equals the
// 30 fps passed to start().
TEST_F(Encoder, DefaultBlockWordForWord) {
    start(4, 30);
    // Starts from zeros so that words not listed are compared too; a stray value in one of them
    // fails the test.
    std::vector<int32_t> expect(49, 0);
    const std::vector<std::pair<int, int32_t>> words = {
        {1, 12},  {2, 640}, {3, 480}, {4, 30}, {5, 23},  {6, 48},   {7, 1},   {8, 5000000}, {9, 22},
        {10, 50}, {11, 10}, {29, 32}, {30, 1}, {31, 48}, {34, 1},   {35, 1},  {36, 30},     {37, 1},
        {38, 1},  {39, 1},  {40, 1},  {41, 1}, {42, 1},  {47, 300}, {48, 170}};
    for (auto [n, v] : words) expect[n] = v;
    expect[21] = static_cast<int32_t>(mfc_record().mapping_word);  // 0 in a 64-bit process
    const mfc_block& b = mfc_record().init;
    EXPECT_EQ(std::vector<int32_t>(b.word, b.word + 49), expect);
}

// ---- Records ----------------------------------------------------------------------------

TEST_F(Encoder, HeaderFirstThenFramesEachValidUntilTheSecondFollowingEncode) {
    // The output halves explain how long a record lasts: the header lies in half 0, the first
    // frame in half 1, the second in half 0 and the third in half 1. The second frame therefore
    // overwrites the header, and the third overwrites the first. A caller has to use or copy a
    // record before that.
    start(4, 30);
    v4lcap_buffer frames[3] = {buffer(640, 480, 0), buffer(640, 480, 1), buffer(640, 480, 2)};
    _ENC_OMX_DATA header{};
    ASSERT_EQ(enc_.encode(&frames[0], &header), 0);
    EXPECT_EQ(header.flags, 0x90u);
    EXPECT_EQ(mfc_record().frames_in, 0u) << "the first call encodes nothing";
    ASSERT_GT(header.data_len, 8u);
    EXPECT_EQ(header.alloc_len, header.data_len);
    EXPECT_EQ(std::vector<uint8_t>(header.data, header.data + 5),
              (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
    const std::vector<uint8_t> header_bytes(header.data, header.data + header.data_len);

    _ENC_OMX_DATA first{}, second{}, third{};
    ASSERT_EQ(enc_.encode(&frames[0], &first), 0);
    EXPECT_EQ(first.flags, 0x30u);
    // The low five bits of the byte after the start code are the NAL unit type: 5 is an IDR slice
    // and 1 a slice of a non-IDR picture.
    EXPECT_EQ(first.data[4] & 0x1F, 5);  // IDR slice
    EXPECT_EQ(std::vector<uint8_t>(header.data, header.data + header.data_len), header_bytes)
        << "the header is still valid after the next encode";
    const std::vector<uint8_t> first_bytes(first.data, first.data + first.data_len);
    ASSERT_EQ(enc_.encode(&frames[1], &second), 0);
    EXPECT_EQ(second.flags, 0x10u);
    EXPECT_EQ(second.data[4] & 0x1F, 1);
    EXPECT_EQ(std::vector<uint8_t>(first.data, first.data + first.data_len), first_bytes)
        << "a record stays valid through the next encode";
    ASSERT_EQ(enc_.encode(&frames[2], &third), 0);
    EXPECT_EQ(third.data, first.data) << "the second following encode reuses its half";
    EXPECT_EQ(mfc_record().frames_in, 3u);
    // The codec's published state shows the session.
    const std::string state = vexa::sim::state_json();
    const size_t at = state.find("\"/dev/mfc\": {");
    ASSERT_NE(at, std::string::npos) << state;
    // Cuts out the codec's entry up to the first closing brace, so that a match cannot come from
    // another device. This works as long as the entry holds no nested object.
    const std::string entry = state.substr(at, state.find('}', at) - at);
    EXPECT_NE(entry.find("\"encoder\": \"H.264 640x480@30 gop 30 abr 5000 kbit/s qp 22-50 cavlc "
                         "main\""),
              std::string::npos)
        << entry;
    EXPECT_NE(entry.find("\"frames_delivered\": 3"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\"mappings\": 1"), std::string::npos) << entry;
}

TEST_F(Encoder, FrameTagsRunFrom0To16) {
    start(4, 30);
    v4lcap_buffer f = buffer(640, 480, 0);
    _ENC_OMX_DATA out{};
    // The first call returns the header and sends no tag, which leaves 19 encodes. Their tags run
    // from 0 to 16 and then start again with 0 and 1.
    for (int i = 0; i < 1 + 19; ++i) ASSERT_EQ(enc_.encode(&f, &out), 0);
    const std::vector<int32_t> tags = mfc_record().tags;
    ASSERT_EQ(tags.size(), 19u);
    for (int i = 0; i < 19; ++i) EXPECT_EQ(tags[i], i % 17) << "encode " << i + 1;
    EXPECT_EQ(tags[17], 0) << "the 18th frame";
}

// The same encoder object is opened twice. Closing has to reset its progress, or the second
// session would begin with a frame and the decoder would get no parameter sets.
TEST_F(Encoder, ARestartBeginsWithANewHeader) {
    start(4, 30);
    v4lcap_buffer f = buffer(640, 480, 0);
    _ENC_OMX_DATA out{};
    ASSERT_EQ(enc_.encode(&f, &out), 0);
    ASSERT_EQ(enc_.encode(&f, &out), 0);
    EXPECT_EQ(out.flags, 0x30u);
    ASSERT_EQ(enc_.close_device(), 0);
    EXPECT_EQ(mfc_record().mappings, 0);
    start(4, 30);
    ASSERT_EQ(enc_.encode(&f, &out), 0);
    EXPECT_EQ(out.flags, 0x90u);
    ASSERT_EQ(enc_.encode(&f, &out), 0);
    EXPECT_EQ(out.flags, 0x30u);
}

// ---- Failures ---------------------------------------------------------------------------

struct EncFailure {
    const char* name;
    const char* node;  // VEXA_SIM_MFC_NODE or nullptr
    const char* fail;  // VEXA_SIM_MFC_FAIL or nullptr
    const char* step;  // "open", "init" or "encode": where it fails
    const char* text;  // the end of what that step printed
};

class Failure : public Encoder, public ::testing::WithParamInterface<EncFailure> {};

TEST_P(Failure, PrintsItsLineAndReturnsMinus1) {
    const EncFailure& c = GetParam();
    if (c.node) set("VEXA_SIM_MFC_NODE", c.node);
    if (c.fail) set("VEXA_SIM_MFC_FAIL", c.fail);
    // The globals are set here and the calls made one by one because start() asserts success,
    // while here one of the calls is meant to fail.
    g_resolution_idx = 4;
    v4lcap_buffer f = buffer(640, 480, 0);
    _ENC_OMX_DATA out{};
    std::string step, printed;
    int rc = 0;
    // The third and fourth steps both call encode(). They have separate names because the first
    // call only returns the header, so an ENC_EXE fault must show up at "encode" and not at
    // "header".
    for (std::string s : {"open", "init", "header", "encode"}) {
        printed = simtest::printed([&] {
            rc = s == "open"   ? enc_.open_device()
                 : s == "init" ? enc_.init_device()
                               : enc_.encode(&f, &out);
        });
        step = s;
        if (rc != 0) break;
    }
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(rc, -1);
    // Without this check a shorter output would make the subtraction below wrap around, and
    // substr() would throw instead of reporting a plain mismatch.
    ASSERT_GE(printed.size(), std::strlen(c.text));
    EXPECT_EQ(printed.substr(printed.size() - std::strlen(c.text)), c.text) << printed;
}

// Each text is the library's message followed directly by the encoder's own line. In
// ThirdInputBuffer two buffers have already been granted when init_device() fails, and closing the
// encoder must free them. The Encode text contains the full signature of encode(), so it has to
// match what that method prints to the letter.
INSTANTIATE_TEST_SUITE_P(
    Cases, Failure,
    ::testing::Values(EncFailure{"NoNode", "absent", nullptr, "open",
                                 "HwMfcEncOpen] MFC device node not existsMFC Open Error\n"},
                      EncFailure{"InitRefused", nullptr, "ENC_INIT", "init",
                                 "HwMfcEncInit] IOCTL_MFC_ENC_INIT failedMFC Init Error\n"},
                      EncFailure{"ThirdInputBuffer", nullptr, "GET_IN_BUF@2", "init",
                                 "HwMfcEncGetInBuf] IOCTL_MFC_GET_IN_BUF failedMFC Init Error2\n"},
                      EncFailure{
                          "Encode", nullptr, "ENC_EXE", "encode",
                          "HwMfcEncExe] IOCTL_MFC_ENC_EXE failed(ret : -1007)In int "
                          "qxMFCEnc::encode(v4lcap_buffer*, _ENC_OMX_DATA*) : HwMfcEncExe OR "
                          "HwMfcEncGetOutBuf Failed!!!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Encoder, InitWithoutOpen) {
    EXPECT_EQ(simtest::printed([&] { EXPECT_EQ(enc_.init_device(), -1); }), "MFC Not Opened!\n");
}

// The fault lets one encode through and fails the next one once. The header call sends no encode,
// so the third call to encode() is the one that fails. The following frame reuses tag 1 and is an
// ordinary frame, not a new IDR.
TEST_F(Encoder, AFailedEncodeLeavesTheStateForTheNextFrame) {
    set("VEXA_SIM_MFC_FAIL", "ENC_EXE@1*1");
    start(4, 30);
    v4lcap_buffer f = buffer(640, 480, 0);
    _ENC_OMX_DATA out{};
    ASSERT_EQ(enc_.encode(&f, &out), 0);  // header
    ASSERT_EQ(enc_.encode(&f, &out), 0);
    simtest::printed([&] { EXPECT_EQ(enc_.encode(&f, &out), -1); });
    ASSERT_EQ(enc_.encode(&f, &out), 0);
    EXPECT_EQ(out.flags, 0x10u);
    EXPECT_EQ(mfc_record().tags, (std::vector<int32_t>{0, 1, 1})) << "the failed tag is sent again";
}

// ---- Camera frames to a decoded stream -------------------------------------------------

struct StreamCase {
    const char* name;
    int idx, fps, frames;
};

class CameraStream : public Encoder, public ::testing::WithParamInterface<StreamCase> {
protected:
    void TearDown() override {
        // The camera is stopped and closed before the encoder, and both before the base class
        // checks what is left. This also runs when the test stopped early at a failed ASSERT.
        cam_.stop_stream();
        cam_.uninit_device();
        cam_.close_device();
        Encoder::TearDown();
    }
    V4LCapture cam_;
};

// Identical planes would divide by zero, so they count as 99 dB. A constant error of 1 gives about
// 48 dB; the 32 dB asked for below corresponds to a root mean square error of about 6.4.
double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(n) / sum);
}

TEST_P(CameraStream, DecodesToTheCameraPicturesWithAnIdrEveryGop) {
    const StreamCase& c = GetParam();
    const uint32_t w = g_resolution[c.idx].width, h = g_resolution[c.idx].height;
    simtest::printed([&] {
        ASSERT_EQ(cam_.open_device("/dev/video0"), 0);
        ASSERT_EQ(cam_.init_device(0, c.idx, V4L2_PIX_FMT_NV12), 0);
        ASSERT_EQ(cam_.set_fps(60), 0);
        ASSERT_EQ(cam_.start_stream(), 0);
    });
    ASSERT_FALSE(HasFatalFailure());
    start(c.idx, c.fps);

    std::string stream;
    std::vector<uint32_t> numbers;  // of the camera frames encoded
    std::vector<uint32_t> flags;
    // One pass more than the number of frames, because the first encode() returns the header and
    // encodes nothing.
    while (static_cast<int>(flags.size()) < c.frames + 1) {
        ASSERT_EQ(cam_.wait_poll(2), 0);
        const int i = cam_.get_que();
        // No buffer being ready is not an error here; the loop waits again and does not count the
        // pass.
        if (i == V4L_ERR_NOBUF) continue;
        ASSERT_GE(i, 0);
        v4lcap_buffer* b = cam_.get_buffer(i);
        _ENC_OMX_DATA out{};
        ASSERT_EQ(enc_.encode(b, &out), 0);
        vexa::sim::FrameStamp stamp;
        // The stamp has to be read before put_que() gives the buffer back, after which the camera
        // may fill it again. It tells which picture was encoded, since the camera can move on by
        // more than one frame between two passes.
        ASSERT_TRUE(vexa::sim::read_stamp(static_cast<const uint8_t*>(b->start), w, h, 1, &stamp));
        // flags is still empty on the header pass, so the number of that picture is left out and
        // numbers[k] belongs to decoded frame k.
        if (!flags.empty()) numbers.push_back(stamp.frame);
        flags.push_back(out.flags);
        stream.append(reinterpret_cast<const char*>(out.data), out.data_len);
        ASSERT_EQ(cam_.put_que(i), 0);
    }
    EXPECT_EQ(flags[0], 0x90u);
    for (int n = 0; n < c.frames; ++n)
        EXPECT_EQ(flags[n + 1], n % c.fps == 0 ? 0x30u : 0x10u) << "frame " << n;

    const std::string file = codectest::scratch("camera.h264");
    // The temporary stream is destroyed at the end of this statement, which writes and closes the
    // file before ffprobe reads it.
    std::ofstream(file, std::ios::binary) << stream;
    std::string probe = codectest::run(
        "ffprobe -v error -select_streams v -show_entries frame=key_frame,width,height "
        "-of csv=p=0 '" +
        file + "'");
    std::istringstream lines(probe);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        // The GOP length follows the frame rate given to start(): at 10 fps frames 0, 10 and 20
        // are key frames, so a 640x480 stream begins with the line "1,640,480".
        const char* key = n % c.fps == 0 ? "1" : "0";
        EXPECT_EQ(line, std::string(key) + "," + std::to_string(w) + "," + std::to_string(h))
            << "frame " << n;
        ++n;
    }
    EXPECT_EQ(n, c.frames) << probe;

    const std::string raw = codectest::scratch("camera.nv12");
    // run() returns the standard output, or a text beginning with "failed: " when the exit code is
    // not 0. An empty string therefore means that ffmpeg ended normally.
    ASSERT_EQ(codectest::run("ffmpeg -nostdin -v error -y -i '" + file +
                             "' -f rawvideo -pix_fmt nv12 '" + raw + "'"),
              "");
    std::ifstream in(raw, std::ios::binary);
    const std::string pictures((std::istreambuf_iterator<char>(in)), {});
    const size_t size = size_t(w) * h * 3 / 2;
    ASSERT_EQ(pictures.size(), size * c.frames);
    std::vector<uint8_t> expect(size);
    for (int k = 0; k < c.frames; ++k) {
        // The expected picture is drawn again from the frame number instead of being kept from the
        // capture, so the comparison covers the camera path as well as the codec.
        vexa::sim::draw_test_nv12(expect.data(), expect.data() + size_t(w) * h, w, h, 0,
                                  numbers[k]);
        const auto* got = reinterpret_cast<const uint8_t*>(pictures.data()) + k * size;
        EXPECT_GT(psnr(got, expect.data(), size_t(w) * h), 32.0) << "luma of frame " << k;
        EXPECT_GT(psnr(got + size_t(w) * h, expect.data() + size_t(w) * h, size - size_t(w) * h),
                  32.0)
            << "chroma of frame " << k;
    }
}

// Both cases run past at least one GOP boundary: 25 frames at 10 fps have IDRs at 0, 10 and 20,
// and 5 frames at 3 fps have them at 0 and 3.
INSTANTIATE_TEST_SUITE_P(Rows, CameraStream,
                         ::testing::Values(StreamCase{"Vga", 4, 10, 25},
                                           StreamCase{"FullHd", 0, 3, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
