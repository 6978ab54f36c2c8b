// The command-line tools' file arguments: inputs that are no regular file, outputs through a
// symlink, into a device or a pipe, and an output that is the input.
#include "tool_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class ToolIo : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = (fs::temp_directory_path() / "tool-io-XXXXXX").string();
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        dir_ = name;
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string Bytes(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir_;
};

// Each input kind with the refusal both readers print, a FIFO refused and not waited on.
TEST_F(ToolIo, InputsThatAreNoRegularFile) {
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string file = (dir_ / "file").string();
    std::ofstream(file, std::ios::binary) << "abc";
    const std::string missing = (dir_ / "missing").string();
    const std::string folder = dir_.string();
    struct Row {
        std::string path, refusal;
    };
    const Row rows[] = {
        {file, ""},
        {fifo, "prog: " + fifo + ": not a regular file\n"},
        {"/dev/zero", "prog: /dev/zero: not a regular file\n"},
        {folder, "prog: " + folder + ": Is a directory\n"},
        {missing, "prog: " + missing + ": No such file or directory\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        std::vector<uint8_t> bytes;
        testing::internal::CaptureStderr();
        EXPECT_EQ(vexa::tool::ReadInput("prog", row.path.c_str(), bytes), row.refusal.empty());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.refusal);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), row.refusal.empty() ? "abc" : "");
        testing::internal::CaptureStderr();
        EXPECT_EQ(vexa::tool::CheckInput("prog", row.path.c_str()), row.refusal.empty());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.refusal);
    }
}

// A device output is written into, not replaced by a file renamed over it.
TEST_F(ToolIo, OutputToDevNullLeavesTheDevice) {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(vexa::tool::WriteOutput("prog", "/dev/null", "abc", 3));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    struct stat st {};
    ASSERT_EQ(::lstat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A writer that takes the path of a FIFO output, and removes what it names after a failure,
// removes no FIFO: the path names the open descriptor.
TEST_F(ToolIo, ADirectOutputsPathIsNoName) {
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    vexa::tool::Output out("prog", fifo.c_str());
    ASSERT_TRUE(out.Open());
    EXPECT_NE(std::string(out.TempPath()), fifo);
    EXPECT_NE(::unlink(out.TempPath()), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_TRUE(out.Commit());
    ::close(reader);
}

// A symlink output stays a link; the file it names gets the bytes, and no temporary file is
// left in either folder.
TEST_F(ToolIo, OutputThroughSymlinkKeepsTheLink) {
    fs::create_directory(dir_ / "real");
    const fs::path target = dir_ / "real" / "out";
    std::ofstream(target, std::ios::binary) << "old";
    fs::permissions(target, fs::perms(0640));
    const fs::path link = dir_ / "link";
    fs::create_symlink("real/out", link);
    EXPECT_TRUE(vexa::tool::WriteOutput("prog", link.c_str(), "new bytes", 9));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "real/out");
    EXPECT_EQ(Bytes(target), "new bytes");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 2);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "real"), {}), 1);
}

// A pipe named through /proc/self/fd, as /dev/stdout names one, is written into; a writer
// that seeks is refused with the cause before anything is made.
TEST_F(ToolIo, OutputIntoAPipeNamedThroughALink) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const std::string name = "/proc/self/fd/" + std::to_string(ends[1]);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(vexa::tool::WriteOutput("prog", name.c_str(), "abc", 3));
    vexa::tool::Output seeking("prog", name.c_str());
    EXPECT_FALSE(seeking.Open(vexa::tool::Writes::kWithSeeks));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "prog: " + name +
                  ": Illegal seek (the file is written with seeks, which a pipe or a terminal "
                  "cannot take)\n");
    ::close(ends[1]);
    char got[8] = {};
    EXPECT_EQ(::read(ends[0], got, sizeof got), 3);
    EXPECT_STREQ(got, "abc");
    ::close(ends[0]);
}

// The same file under two names, through a symlink or a hard link too, is refused with both
// names as given; so are two names of one place where neither file exists yet (two outputs
// that would be one file). A hard link is one file but not one path.
TEST_F(ToolIo, AnInputNamedAsTheOutput) {
    const std::string file = (dir_ / "file").string(), other = (dir_ / "other").string();
    std::ofstream(file, std::ios::binary) << "abc";
    std::ofstream(other, std::ios::binary) << "abc";
    fs::create_symlink("file", dir_ / "link");
    fs::create_hard_link(dir_ / "file", dir_ / "hard");
    fs::create_directory(dir_ / "sub");
    const std::string link = (dir_ / "link").string(), hard = (dir_ / "hard").string();
    const std::string dotted = (dir_ / "sub" / ".." / "file").string();
    const std::string missing = (dir_ / "missing").string();
    const std::string missingDotted = (dir_ / "." / "missing").string();
    struct Row {
        std::string first, second, refusal;
        bool samePath;
    };
    const Row rows[] = {
        {file, file, "prog: '" + file + "' and '" + file + "' are the same file\n", true},
        {file, link, "prog: '" + file + "' and '" + link + "' are the same file\n", true},
        {file, dotted, "prog: '" + file + "' and '" + dotted + "' are the same file\n", true},
        {file, hard, "prog: '" + file + "' and '" + hard + "' are the same file\n", false},
        {file, other, "", false},
        {file, missing, "", false},
        {missing, missingDotted,
         "prog: '" + missing + "' and '" + missingDotted + "' are the same file\n", false},
        {missing, (dir_ / "missing2").string(), "", false},
        {missing, (dir_ / "sub" / "missing").string(), "", false},
        // A folder that does not exist holds no file.
        {(dir_ / "none" / "x").string(), (dir_ / "none" / "x").string(), "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.first + " " + row.second);
        testing::internal::CaptureStderr();
        EXPECT_EQ(vexa::tool::DistinctFiles("prog", row.first.c_str(), row.second.c_str()),
                  row.refusal.empty());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.refusal);
        EXPECT_EQ(vexa::tool::SamePath(row.first.c_str(), row.second.c_str()), row.samePath);
    }
}

}  // namespace
