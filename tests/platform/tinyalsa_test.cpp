// The PCM capture layer over ALSA, with a capture device of the test's own ALSA
// configuration (the file plugin reading a known file), and its seam for simulated sources.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <tinyalsa/asoundlib.h>

#include "pcmseam.h"

namespace {

// Runs the pcm_* calls on two kinds of capture: an ALSA device that reads a file with known bytes,
// and fake sources registered for a card and device. The fixture writes the file and the ALSA
// configuration, then points the environment at them, which must happen before the first pcm_open.
// A registered source is asked first; it can serve the stream, fail with a text of its own, or
// give no stream and no text, which sends the open on to ALSA. VEXA_ALSA_DEVICE picks the ALSA
// device by name, and without it the name is built from card and device.
pcm_config capture_config() {
    pcm_config c{};
    c.channels = 2;
    c.rate = 44100;
    c.period_size = 2048;
    c.period_count = 2;
    c.format = PCM_FORMAT_S16_LE;
    return c;
}

class TinyAlsa : public ::testing::Test {
protected:
    void SetUp() override {
        const char* root = std::getenv("VEXA_ROOT");
        // Stops the setup here, since building a string from a null pointer is undefined.
        ASSERT_NE(root, nullptr);
        dir_ = std::string(root) + "/alsa-test";
        ::mkdir(dir_.c_str(), 0755);
        ::mkdir((dir_ + "/alsa").c_str(), 0755);
        // Known capture bytes: a counter of 16-bit words.
        infile_ = dir_ + "/in.raw";
        // 8192 words are 16384 bytes, or 4096 stereo frames.
        for (int i = 0; i < 8192; ++i) {
            // Low byte first, to match the S16_LE format: 300 is stored as 0x2C, 0x01.
            bytes_.push_back(static_cast<uint8_t>(i));
            bytes_.push_back(static_cast<uint8_t>(i >> 8));
        }
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before a device opens it.
        std::ofstream(infile_, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
        // The test's own ALSA configuration: ALSA reads $XDG_CONFIG_HOME/alsa/asoundrc.
        std::ofstream(dir_ + "/alsa/asoundrc") << "pcm.vexa_test_capture {\n"
                                                  "    type file\n"
                                                  "    slave.pcm null\n"
                                                  "    file \"/dev/null\"\n"
                                                  "    infile \""
                                               << infile_
                                               << "\"\n"
                                                  "    format raw\n"
                                                  "}\n";
        ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
        ::unsetenv("VEXA_ALSA_DEVICE");
    }
    void TearDown() override { ::unsetenv("VEXA_ALSA_DEVICE"); }

    std::string dir_, infile_;
    // The same bytes as in the file, kept to compare with what is captured.
    std::vector<uint8_t> bytes_;
};

TEST_F(TinyAlsa, ADeviceOfTheConfigurationCapturesItsBytesInFrames) {
    ::setenv("VEXA_ALSA_DEVICE", "vexa_test_capture", 1);
    pcm_config c = capture_config();
    pcm* p = pcm_open(0, 0, PCM_IN, &c);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(pcm_is_ready(p)) << pcm_get_error(p);
    // Two periods of 2048 frames; in bytes the same buffer would be 16384.
    EXPECT_EQ(pcm_get_buffer_size(p), 4096u) << "frames, not bytes";
    // A frame is two channels of two bytes, so 1024 frames take 4096 bytes.
    EXPECT_EQ(pcm_frames_to_bytes(p, 1024), 4096u);
    std::vector<uint8_t> got(4096);
    // Three blocks take 12288 of the file's 16384 bytes, so the reads stay short of its end.
    for (int block = 0; block < 3; ++block) {
        // The count passed in is in bytes, and success is 0, not the number of bytes read.
        ASSERT_EQ(pcm_read(p, got.data(), static_cast<unsigned>(got.size())), 0)
            << pcm_get_error(p);
        // Block 1 must be bytes 4096 to 8191: each read goes on exactly where the last one
        // stopped, with nothing lost or repeated.
        EXPECT_EQ(got, std::vector<uint8_t>(bytes_.begin() + block * 4096,
                                            bytes_.begin() + (block + 1) * 4096))
            << "block " << block;
    }
    EXPECT_EQ(pcm_stop(p), 0);
    EXPECT_EQ(pcm_close(p), 0);
}

TEST_F(TinyAlsa, AFailedOpenGivesAHandleThatTellsWhy) {
    struct Row {
        unsigned card, device, flags;
        // Null leaves the variable unset, so the name comes from card and device, as in 'hw:7,3'.
        const char* device_setting;
        bool config;
        // Only the start of the message. The hw:7,3 row ends after the colon, as the reason that
        // follows depends on the machine.
        std::string error;
    };
    const std::vector<Row> rows = {
        {0, 0, PCM_IN, "vexa_no_such_device", true,
         "cannot open device 'vexa_no_such_device': No such file or directory"},
        {7, 3, PCM_IN, nullptr, true, "cannot open device 'hw:7,3': "},
        {0, 0, PCM_OUT, "vexa_test_capture", true, "only capture is supported"},
        {0, 0, PCM_IN, "vexa_test_capture", false, "no configuration"},
    };
    for (const Row& row : rows) {
        if (row.device_setting)
            ::setenv("VEXA_ALSA_DEVICE", row.device_setting, 1);
        else
            ::unsetenv("VEXA_ALSA_DEVICE");
        pcm_config c = capture_config();
        pcm* p = pcm_open(row.card, row.device, row.flags, row.config ? &c : nullptr);
        // A failed open still gives a handle; callers must ask pcm_is_ready, because a null check
        // does not show the failure.
        ASSERT_NE(p, nullptr) << row.error;
        EXPECT_FALSE(pcm_is_ready(p));
        EXPECT_EQ(std::string(pcm_get_error(p)).substr(0, row.error.size()), row.error);
        uint8_t buffer[16];
        EXPECT_LT(pcm_read(p, buffer, sizeof buffer), 0);
        // The failed handle has to be closed like a good one, and closing it succeeds.
        EXPECT_EQ(pcm_close(p), 0);
    }
}

// A source that counts what it is asked and hands out a fixed byte.
class FakeSource : public vexa::pcm::CaptureSource {
public:
    // With serve false, a text in error means the open failed, and an empty one means the source
    // passes the open on.
    explicit FakeSource(std::string error, bool serve) : error_(std::move(error)), serve_(serve) {}
    std::unique_ptr<vexa::pcm::CaptureStream> open(const pcm_config& config,
                                                   std::string* error) override {
        // Counted before the decision, so opens that are refused or passed on count too.
        ++opens;
        if (!serve_) {
            *error = error_;
            return nullptr;
        }
        struct Stream : vexa::pcm::CaptureStream {
            // Differs from the 4096 frames of the configuration, so the size a handle reports
            // shows who serves it.
            unsigned int buffer_frames() const override { return 300; }
            int read(void* data, unsigned int frames) override {
                // Four bytes a frame, for two channels of 16 bits; a read of 8 bytes arrives here
                // as 2 frames.
                std::memset(data, 0x5A, frames * 4);
                return 0;
            }
            int start() override { return 0; }
            int stop() override { return 0; }
            int htimestamp(unsigned int* avail, timespec* stamp) override { return -ENODATA; }
        };
        return std::make_unique<Stream>();
    }
    int opens = 0;

private:
    std::string error_;
    bool serve_;
};

TEST_F(TinyAlsa, ASourceOnTheSeamServesItsCardBeforeAlsa) {
    ::setenv("VEXA_ALSA_DEVICE", "vexa_test_capture", 1);
    auto serving = std::make_shared<FakeSource>("", true);
    auto failing = std::make_shared<FakeSource>("cannot open device 3 for card 2: gone", false);
    auto passing = std::make_shared<FakeSource>("", false);
    vexa::pcm::register_capture(2, 0, serving);
    vexa::pcm::register_capture(2, 1, failing);
    vexa::pcm::register_capture(2, 2, passing);
    pcm_config c = capture_config();

    pcm* p = pcm_open(2, 0, PCM_IN, &c);
    ASSERT_TRUE(pcm_is_ready(p));
    EXPECT_EQ(pcm_get_buffer_size(p), 300u);
    uint8_t frame[8] = {};
    ASSERT_EQ(pcm_read(p, frame, sizeof frame), 0);
    // The last byte of the second frame: had the byte count been turned into too few frames, it
    // would still be 0.
    EXPECT_EQ(frame[7], 0x5A);
    pcm_close(p);

    p = pcm_open(2, 1, PCM_IN, &c);
    EXPECT_FALSE(pcm_is_ready(p));
    // The source's text is passed on word for word, even though it names device 3 and device 1 was
    // opened, and ALSA is not tried.
    EXPECT_STREQ(pcm_get_error(p), "cannot open device 3 for card 2: gone");
    pcm_close(p);

    // Not served by its source: ALSA's device it is.
    p = pcm_open(2, 2, PCM_IN, &c);
    EXPECT_TRUE(pcm_is_ready(p)) << pcm_get_error(p);
    // 4096 frames, not 300, shows that the stream comes from ALSA.
    EXPECT_EQ(pcm_get_buffer_size(p), 4096u);
    pcm_close(p);
    // One open for each of the three handles: no source was asked twice or for another's device.
    EXPECT_EQ(serving->opens + failing->opens + passing->opens, 3);

    // The registry outlives the fixture, so the sources are taken out by hand or a later test
    // would meet them.
    for (unsigned d = 0; d < 3; ++d) vexa::pcm::register_capture(2, d, nullptr);
    EXPECT_EQ(vexa::pcm::find_capture(2, 0), nullptr);
}

}  // namespace
