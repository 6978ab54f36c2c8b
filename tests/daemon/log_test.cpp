// The daemon log: line format, appending, re-creation and rotation.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "approot.h"
#include "log.h"

namespace {

// A missing file reads as an empty string, the same as an empty file.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vexa::make_parent_dirs("/data/misc/vexa.log"));
        log_ = vexa::appliance_path("/data/misc/vexa.log");
        old_ = vexa::appliance_path("/data/misc/vexa_old.log");
        // remove_all is needed because one test below leaves a directory in place of the old log.
        std::filesystem::remove_all(log_);
        std::filesystem::remove_all(old_);
    }
    std::string log_, old_;
};

TEST(LogLine, TimeStampHasThreeMillisecondDigits) {
    char line[1024];
    // The second number is in microseconds: 5123 gives 5 ms, padded to "005".
    size_t n = FormatLogLine(line, 12, 5123, "text");
    EXPECT_EQ(std::string(line, n), "12.005 text\r\n");
    n = FormatLogLine(line, 1700000000, 999999, "");
    EXPECT_EQ(std::string(line, n), "1700000000.999 \r\n");
}

TEST(LogLine, LongTextIsCutToOneKilobyteLine) {
    char line[1024];
    std::string text(5000, 'a');
    // The 1024 bytes are 15 of time stamp, 1007 of text and 2 of line ending, so the cut falls on
    // the text and the ending survives.
    size_t n = FormatLogLine(line, 1700000000, 0, text.c_str());
    ASSERT_EQ(n, 1024u);
    EXPECT_EQ(std::string(line, 15), "1700000000.000 ");
    EXPECT_EQ(std::string(line + 15, 1007), std::string(1007, 'a'));
    EXPECT_EQ(std::string(line + 1022, 2), "\r\n");
}

TEST_F(LogTest, LinesAreAppendedAndTheLogIsRecreated) {
    WriteLog("one");
    WriteLog("two");
    std::string log = Read(log_);
    EXPECT_NE(log.find(" one\r\n"), std::string::npos);
    EXPECT_EQ(log.substr(log.size() - 6), " two\r\n");
    std::filesystem::remove(log_);
    WriteLog("three");
    log = Read(log_);
    // Comparing from the first blank to the end proves that the new file holds this one line only.
    EXPECT_EQ(log.substr(log.find(' ')), " three\r\n");
}

TEST_F(LogTest, BackupCopiesTheWholeLogAndEmptiesIt) {
    std::string big;
    // The pattern repeats every 251 bytes and includes zeros, so a copy that stops at a zero or
    // misplaces a block would differ.
    for (int i = 0; i < 300000; ++i) big.push_back(static_cast<char>(i * 31 % 251));
    Write(log_, big);
    BackupLog();
    EXPECT_EQ(Read(old_), big);
    EXPECT_TRUE(std::filesystem::exists(log_));
    EXPECT_EQ(std::filesystem::file_size(log_), 0u);
}

TEST_F(LogTest, BackupWithoutLogDoesNothing) {
    BackupLog();
    EXPECT_FALSE(std::filesystem::exists(old_));
    EXPECT_FALSE(std::filesystem::exists(log_));
}

TEST_F(LogTest, FailedCopyKeepsTheCurrentLog) {
    Write(log_, "previous run\r\n");
    // A file cannot be renamed over a directory, which makes the last step of the backup fail.
    std::filesystem::create_directory(old_);  // the old log cannot be replaced
    BackupLog();
    EXPECT_EQ(Read(log_), "previous run\r\n");
    EXPECT_FALSE(std::filesystem::exists(old_ + ".tmp"));
}

TEST_F(LogTest, WriteLog2ReplacesTheFile) {
    std::string path = vexa::appliance_path("/data/misc/other.txt");
    Write(path, "something long that goes away");
    // A positive length writes that many raw bytes, while 0 writes a stamped log line; both
    // replace the content.
    WriteLog2(path.c_str(), "abc", 2);
    EXPECT_EQ(Read(path), "ab");
    WriteLog2(path.c_str(), "line", 0);
    std::string s = Read(path);
    EXPECT_EQ(s.substr(s.find(' ')), " line\r\n");
}

}  // namespace
