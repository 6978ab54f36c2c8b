// The stand-alone recording test: its input's end and its input's failure told apart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "entry.h"

namespace {

namespace fs = std::filesystem;

class ZelmTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zelmtest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        old_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    fs::path dir_, old_;
};

TEST_F(ZelmTest, ARecordCutShortEndsTheInput) {
    // One whole audio record, then a header with no payload behind it.
    std::ofstream("sample.dat", std::ios::binary)
        .write(
            "\x02\x03\x00\x00\x00"
            "abc"
            "\x01\x10\x00\x00\x00",
            13);
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelmtest(0, 1), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Total : Frame_V:0, Frame_A:1\r"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists("sample.mp4"));
}

TEST_F(ZelmTest, AFailedReadIsNoEnd) {
    // A folder opens for reading but every read of it fails (EISDIR).
    fs::create_directory("sample.dat");
    testing::internal::CaptureStdout();
    EXPECT_EQ(zelmtest(1, 1), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Fail : Read File (Is a directory)\n"), std::string::npos) << out;
}

}  // namespace
