// The shell services' shared pieces: log lines, the shell runner, the datagram vocabulary,
// the access-point file, the logo commands and the sender check.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "approot.h"
#include "ipcCred.h"
#include "logoCmds.h"
#include "mounts.h"
#include "netLib.h"
#include "shellDatagram.h"

namespace {

namespace fs = std::filesystem;

// Checks the shell services' helpers by running them on real files, child processes and sockets
// and comparing whole results. Tests that need the appliance tree use a fixture that prepares the
// wifi directory and a shell under the root, while parsing and formatting are tested on strings
// alone. A datagram's text goes through ParseDatagram, which picks one action and fills in just
// the fields that action uses; an accepted SSID and password are of the kind SetWpaConf then
// writes. Several settings come from environment variables, which the tests set before the call
// and clear after it.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Lays out what the helpers expect under the root. The runner starts the shell at system/bin/sh
// there, so the link decides whether commands can run at all.
class ShellRoot : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = vexa::appliance_root();
        fs::create_directories(root_ + "/data/misc/wifi");
        fs::create_directories(root_ + "/system/bin");
        // The check lets several tests share one root, since making a link over an existing one
        // fails; it also brings back the link after the test that removes it.
        if (!fs::exists(root_ + "/system/bin/sh"))
            fs::create_symlink("/bin/sh", root_ + "/system/bin/sh");
    }
    std::string root_;
};

// --- shell runner ---

TEST_F(ShellRoot, RunnerReturnsTheRawWaitStatus) {
    struct Case {
        const char* cmd;
        // The status is as wait gives it: an exit code sits in the second byte, so "exit 3" is 768
        // and an unknown command 32512, while death by signal 9 is plain 9.
        int status;
    } cases[] = {
        {"exit 0", 0},      {"exit 1", 256},
        {"exit 3", 3 << 8}, {"no_such_program_here_4711", 127 << 8},
        {"kill -9 $$", 9},  {"test \"$0\" = sh", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(netLib_system(c.cmd), c.status) << c.cmd;
    // Without a command there is no child status to report, so the result is -1.
    EXPECT_EQ(netLib_system(nullptr), -1);
}

TEST_F(ShellRoot, RunnerWithoutAShellReportsTheChildsStatusNotFailure) {
    fs::remove(root_ + "/system/bin/sh");
    // The child starts but finds no shell to run and ends with 127, which comes back as 32512. A
    // result of -1 would wrongly say that no child was run.
    EXPECT_EQ(netLib_system("exit 0"), 127 << 8);
}

TEST_F(ShellRoot, RunnerPassesTheEnvironment) {
    ::setenv("QUIBSHELL_TEST_WORD", "w42", 1);
    EXPECT_EQ(netLib_system("test \"$QUIBSHELL_TEST_WORD\" = w42"), 0);
    ::unsetenv("QUIBSHELL_TEST_WORD");
}

// --- log ---

TEST_F(ShellRoot, LogLineIsStampSeparatorAndTextWithoutAddedLineEnd) {
    // Earlier content that must be gone afterwards: the match below covers the whole file, so
    // SLogStart has to begin it anew.
    std::ofstream(root_ + "/data/misc/t.log") << "old run\n";
    SLogStart("/data/misc/t.log");
    SLog("%d\n", 5);
    // The text ends in a space after its line end. As nothing is added, the next stamp follows
    // that space on the same line.
    SLog(" start t_logothread \n ");
    // Percent signs in an argument are plain text; only the first string is read as a format.
    SLog("received CMD=%s\n", "%n%s%x");
    std::string log = ReadFile(root_ + "/data/misc/t.log");
    std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d> : )";
    EXPECT_TRUE(std::regex_match(log, std::regex(stamp + "5\n" + stamp + " start t_logothread \n " +
                                                 stamp + "received CMD=%n%s%x\n")))
        << log;
}

TEST_F(ShellRoot, LogWithoutItsDirectoryDropsLines) {
    // Neither starting the log nor writing to it creates the missing directory, and the caller
    // gets no failure to deal with.
    SLogStart("/data/nowhere/t.log");
    SLog("lost %d\n", 1);
    EXPECT_FALSE(fs::exists(root_ + "/data/nowhere"));
}

TEST_F(ShellRoot, LogLinesOfTwoThreadsNeverMix) {
    SLogStart("/data/misc/t.log");
    std::string longText(180, 'a');
    auto writer = [&](char tag) {
        // The tag stands at both ends of a long text, so a line cut into by the other thread shows
        // up as a broken pattern.
        for (int i = 0; i < 300; ++i) SLog("%c%s%c\n", tag, longText.c_str(), tag);
    };
    std::thread a(writer, 'x'), b(writer, 'y');
    a.join();
    b.join();
    // Read after both joins, when no thread is writing any more.
    std::istringstream lines(ReadFile(root_ + "/data/misc/t.log"));
    std::string line;
    int count = 0;
    // The \1 demands the same tag at the end as at the start, so a line begun by one thread and
    // ended by the other does not match.
    std::regex whole(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d> : (x|y)a{180}\1)");
    while (std::getline(lines, line)) {
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
        ++count;
    }
    // Two threads with 300 lines each: besides not mixing, no line may be lost.
    EXPECT_EQ(count, 600);
}

// --- datagram vocabulary ---

struct Parsed {
    std::string text;
    DatagramAction action;
    // What may be shown of the text comes first, then the parts for an access point and the
    // command for the shell; parts the action does not use are expected empty.
    std::string shown, ssid, password, command;
};

TEST(ParseDatagram, VocabularyInOrderWithCuts) {
    const std::string sixty = "mount -t vfat /dev/block/vold/179:1 /mnt/sdcard/extra_stuffs";
    ASSERT_EQ(sixty.size(), 60u);
    // 10 characters and 90 more make 100, well past the cut at 86; the disable text below has 101
    // and is cut at 87.
    const std::string pmEnable = "pm enable " + std::string(90, 'e');
    const std::string pmDisable = "pm disable " + std::string(90, 'd');
    // logo_stop wins wherever it stands, then ssid_, and the rest goes to the shell. The one
    // character before pw_ is dropped as a separator whatever it is, so "ssid_MyAPpw_abc" gives
    // the SSID "MyA". Passwords are cut to 8 characters: "12345678901" becomes "12345678".
    const Parsed cases[] = {
        {"echo a; logo_stop; echo b", DatagramAction::LogoStop, "echo a; logo_stop; echo b", "", "",
         ""},
        {"logo_stop ssid_x;pw_y", DatagramAction::LogoStop, "logo_stop ssid_x;pw_y", "", "", ""},
        {"ssid_MyAP;pw_12345678901", DatagramAction::AccessPoint, "ssid_MyAP", "MyAP", "12345678",
         ""},
        {"ssid_MyAPpw_abc", DatagramAction::AccessPoint, "ssid_MyA", "MyA", "abc", ""},
        {"ssid_My AP pw_", DatagramAction::AccessPoint, "ssid_My AP", "My AP", "", ""},
        {"umount /mnt/sdcard; reboot now", DatagramAction::Shell, "umount /mnt/sdcard; reboot now",
         "", "", "umount /mnt/sdcard"},
        {sixty, DatagramAction::Shell, sixty, "", "", sixty.substr(0, 46)},
        {pmEnable, DatagramAction::Shell, pmEnable, "", "", pmEnable.substr(0, 86)},
        {pmDisable, DatagramAction::Shell, pmDisable, "", "", pmDisable.substr(0, 87)},
        {"umount /a", DatagramAction::Shell, "umount /a", "", "", "umount /a"},
        {"echo hello", DatagramAction::Shell, "echo hello", "", "", "echo hello"},
        {"", DatagramAction::Shell, "", "", "", ""},
    };
    for (const Parsed& c : cases) {
        DatagramPlan plan = ParseDatagram(c.text.c_str());
        EXPECT_EQ(plan.action, c.action) << c.text;
        EXPECT_EQ(plan.shown, c.shown) << c.text;
        EXPECT_EQ(plan.ssid, c.ssid) << c.text;
        EXPECT_EQ(plan.password, c.password) << c.text;
        EXPECT_EQ(plan.command, c.command) << c.text;
    }
}

TEST(ParseDatagram, UnsafeAccessPointTextsAreRefusedAndNeverShowThePassword) {
    struct Case {
        const char* text;
        // An empty text here means that the exact wording is not checked, just that the password
        // is absent.
        const char* shown;
        const char* why;
    } cases[] = {
        {"ssid_a\"b;pw_secret12", "ssid_a\"b", "quote"},
        {"ssid_a\\b;pw_secret12", "ssid_a\\b", "backslash"},
        {"ssid_ab\"\n}\nnetwork={\nssid=\"x;pw_secret12", "", "newline in SSID"},
        {"ssid_ab;pw_sec\nret", "ssid_ab", "newline in password"},
        {"ssid_ab;pw_se\"cr", "ssid_ab", "quote in password"},
        {"ssid_a\x7f;pw_secret12", "ssid_a\x7f", "delete"},
        {"ssid_;pw_secret12", "ssid_;", "empty SSID"},
        {"ssid_pw_secret12", "ssid_", "no room for an SSID"},
        {"pw_secret12 ssid_abc", "", "pw_ before ssid_"},
        {"ssid_abc", "ssid_abc", "no pw_"},
    };
    for (const Case& c : cases) {
        DatagramPlan plan = ParseDatagram(c.text);
        EXPECT_EQ(plan.action, DatagramAction::Refused) << c.why;
        EXPECT_NE(plan.refusal, nullptr) << c.why;
        EXPECT_TRUE(plan.ssid.empty() && plan.password.empty()) << c.why;
        // Two rows break the password with a newline or a quote, so this search cannot find it
        // there; the exact comparison below covers those.
        EXPECT_EQ(plan.shown.find("secret"), std::string::npos) << c.why;
        if (*c.shown) {
            EXPECT_EQ(plan.shown, c.shown) << c.why;
        }
    }
}

TEST(ParseDatagram, TextEndsAtItsFirstNul) {
    // The array keeps the bytes after the NUL, but the parser gets a C string and sees just "echo
    // a", so the logo_stop behind it has no effect.
    const char text[] = "echo a\0logo_stop";
    EXPECT_EQ(ParseDatagram(text).action, DatagramAction::Shell);
}

// --- access-point configuration ---

const char kConf[] =
    "ap_scan=2\nnetwork={\nssid=\"MyAP\"\nmode=2\nfrequency=2462\nkey_mgmt=WPA-PSK\n"
    "proto=RSN\npairwise=CCMP\npsk=\"12345678\"\n}";

TEST(WpaConf, TemplateByteForByte) {
    // An exact comparison, so it also fixes that no line end follows the closing brace.
    EXPECT_EQ(FormatWpaConf("MyAP", "12345678"), kConf);
}

TEST_F(ShellRoot, ConfigurationReplacedWholeOwnerAndGroupOnly) {
    const std::string path = root_ + "/data/misc/wifi/wpa_ap.conf";
    // Longer than the new text and, after the chmod, open to everybody, so a leftover tail or an
    // inherited mode would show.
    std::ofstream(path) << std::string(2000, 'z');
    ::chmod(path.c_str(), 0666);
    ASSERT_EQ(SetWpaConf("MyAP", "12345678"), 0);
    EXPECT_EQ(ReadFile(path), kConf);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Owner reads and writes, group reads, others get nothing, although the old file had 0666.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    int entries = 0;
    for (const auto& e : fs::directory_iterator(root_ + "/data/misc/wifi")) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);  // no temporary file left behind
}

TEST_F(ShellRoot, ConfigurationRefusalsWriteNothing) {
    const std::string path = root_ + "/data/misc/wifi/wpa_ap.conf";
    std::ofstream(path) << "kept";
    // A refused value gives 1 and is caught before the file is touched, which the check for "kept"
    // confirms.
    EXPECT_EQ(SetWpaConf("a\nb", "12345678"), 1);
    EXPECT_EQ(SetWpaConf("ab", "12\"45678"), 1);
    EXPECT_EQ(ReadFile(path), "kept");
    fs::remove_all(root_ + "/data/misc/wifi");
    // The directory is not made on demand: a missing one is a failure, and it stays missing.
    EXPECT_EQ(SetWpaConf("MyAP", "12345678"), 1);
    EXPECT_FALSE(fs::exists(root_ + "/data/misc/wifi"));
}

// --- logo commands ---

TEST(LogoCommands, BoardTextsWithoutARoot) {
    ::unsetenv("VEXA_ROOT");
    EXPECT_EQ(LogoCommand(LogoPicture::First), "/data/misc/vexactl still=/data/misc/logo.bmp");
    EXPECT_EQ(LogoCommand(LogoPicture::Logo1), "/data/misc/vexactl still=/data/misc/logo1.bmp");
    EXPECT_EQ(LogoCommand(LogoPicture::Logo4), "/data/misc/vexactl still=/data/misc/logo4.bmp");
    EXPECT_EQ(LogoCommand(LogoPicture::Off), "/data/misc/vexactl still=off");
    // $PATH stays as text, for the shell that runs the line to expand.
    EXPECT_EQ(ExportPathCommand(), "export PATH=/data/misc/:$PATH");
}

TEST(LogoCommands, BothPathsUnderTheRootQuotedWhenNeeded) {
    ::setenv("VEXA_ROOT", "/tmp/r1", 1);
    // The root goes before the program and the picture alike. Nothing in this root needs quoting,
    // so no quotes are added.
    EXPECT_EQ(LogoCommand(LogoPicture::Logo2),
              "/tmp/r1/data/misc/vexactl still=/tmp/r1/data/misc/logo2.bmp");
    EXPECT_EQ(ExportPathCommand(), "export PATH=/tmp/r1/data/misc/:$PATH");
    ::setenv("VEXA_ROOT", "/tmp/it's here", 1);
    // The space and the apostrophe force single quotes. The apostrophe itself closes the quotes,
    // stands escaped and opens them again; the word still=off needs none.
    EXPECT_EQ(LogoCommand(LogoPicture::Off), "'/tmp/it'\\''s here/data/misc/vexactl' still=off");
    ::unsetenv("VEXA_ROOT");
}

TEST(LogoCommands, PictureOrderOfBothPrograms) {
    using P = LogoPicture;
    std::vector<P> proc, cmd;
    // Counts from 1, and the first turn shows First instead of Logo1. After that the number modulo
    // 4 decides, with 0 meaning Logo4: 4 gives Logo4 and 5 gives Logo1.
    for (int n = 1; n <= 9; ++n) proc.push_back(LogoPictureFor(n, n == 1));
    // Counts from 0, so First takes turn 0 and Logo1 follows directly; the last turn, 19, is 3
    // modulo 4 and gives Logo3.
    for (int i = 0; i < 20; ++i) cmd.push_back(LogoPictureFor(i, i == 0));
    EXPECT_EQ(proc, (std::vector<P>{P::First, P::Logo2, P::Logo3, P::Logo4, P::Logo1, P::Logo2,
                                    P::Logo3, P::Logo4, P::Logo1}));
    EXPECT_EQ(cmd.front(), P::First);
    EXPECT_EQ(cmd[1], P::Logo1);
    EXPECT_EQ(cmd[4], P::Logo4);
    EXPECT_EQ(cmd.back(), P::Logo3);
}

// --- sender check ---

TEST(SenderCheck, AllowedUidSetting) {
    struct Case {
        const char* text;
        uid_t uid;
        // Text that is not a plain number gives uid 0 too, the same as an unset variable, so this
        // flag is what tells the two apart.
        bool bad;
    } cases[] = {
        {nullptr, 0, false}, {"", 0, false},   {"1000", 1000, false},   {"abc", 0, true},
        {"-1", 0, true},     {"12x", 0, true}, {"65534", 65534, false},
    };
    for (const Case& c : cases) {
        if (c.text)
            ::setenv("QUIBSHELL_ALLOWED_UID", c.text, 1);
        else
            ::unsetenv("QUIBSHELL_ALLOWED_UID");
        // Starts as the opposite of what is expected, so the function has to write the flag in
        // both outcomes.
        bool bad = !c.bad;
        EXPECT_EQ(AllowedSenderUid(&bad), c.uid) << (c.text ? c.text : "unset");
        EXPECT_EQ(bad, c.bad) << (c.text ? c.text : "unset");
    }
    ::unsetenv("QUIBSHELL_ALLOWED_UID");
}

TEST(SenderCheck, DatagramCarriesItsSenderAndIsCutToTheBuffer) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    // Turned on at the receiving end before anything is sent, so that the datagram is queued with
    // its sender's credentials.
    ASSERT_TRUE(PassCredentials(pair[0]));
    std::string big(300, 'q');
    ASSERT_EQ(::send(pair[1], big.data(), big.size(), 0), 300);
    // One byte larger than the most that is received, and zeroed, so the text always ends in a
    // NUL.
    char buf[255] = {};
    bool hasCred = false;
    // Values that are not the expected ones, so a call that leaves them untouched is noticed.
    uid_t uid = 12345;
    pid_t pid = 0;
    // The result is the 254 bytes stored, not the 300 sent; the other 46 are lost with the
    // datagram.
    EXPECT_EQ(RecvWithSender(pair[0], buf, kDatagramMax, &hasCred, &uid, &pid), 254);
    EXPECT_TRUE(hasCred);
    EXPECT_EQ(uid, ::getuid());
    EXPECT_EQ(pid, ::getpid());
    EXPECT_EQ(std::string(buf), std::string(254, 'q'));
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(Mounts, TheMountPointIsFoundInLinesOfAnyLengthAndAFailedReadIsNoAnswer) {
    const std::string dir = vexa::appliance_root();
    // "/mnt/sdcard" across the 99th character of a long line, as long overlay lines have it.
    const std::string lead(90, 'o');
    const struct {
        const char* name;
        std::string text;
        // 1 for found and 0 for not found; -1 is kept for a table that could not be read.
        int held;
    } cases[] = {
        {"short line", "/dev/block/vold/179:1 /mnt/sdcard vfat rw 0 0\n", 1},
        {"across a piece", "overlay /x " + lead + " /mnt/sdcard overlay rw 0 0\n", 1},
        {"last line, no line end", "proc /proc proc rw 0 0\n" + lead + " /mnt/sdcard", 1},
        {"not there", "proc /proc proc rw 0 0\n" + lead + " /mnt/sdcar\n", 0},
        {"empty", "", 0},
    };
    const std::string table = dir + "/mounts";
    // In the row without a line end, 90 letters and a space put the mount point at offsets 91 to
    // 101. The "not there" row is one letter short, so a partial match must not count.
    for (const auto& c : cases) {
        std::ofstream(table, std::ios::trunc) << c.text;
        EXPECT_EQ(MountsHold(table.c_str(), "/mnt/sdcard"), c.held) << c.name;
    }
    // A read that fails (a folder opens, its reads fail) or no file: no answer.
    errno = 0;
    // Failure must differ from 0, or a caller would take an unreadable table to mean that nothing
    // is mounted.
    EXPECT_EQ(MountsHold(dir.c_str(), "/mnt/sdcard"), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(MountsHold((dir + "/missing").c_str(), "/mnt/sdcard"), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
