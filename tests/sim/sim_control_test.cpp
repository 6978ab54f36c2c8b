// The simulator as other processes see it: the published state file and the run-time
// control through the real vexa-sim program.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "approot.h"
#include "devcall.h"
#include "sim/control_client.h"
#include "sim/state.h"
#include "sim/tv.h"
#include "sim_fixture.h"

using namespace vexa::dev;
using namespace vexa::sim;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct CliRun {
    int status;
    std::string out, err;
};

// Runs the built vexa-sim with `args` (shell words, which may send standard output elsewhere)
// under this test's root.
CliRun VexaSim(const std::string& args) {
    const std::string dir = vexa::appliance_root();
    const std::string out = dir + "/sim.out", err = dir + "/sim.err";
    const std::string command =
        std::string(VEXA_BIN_DIR) + "/vexa-sim >" + out + " 2>" + err + " " + args;
    int rc = std::system(command.c_str());
    return CliRun{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ReadFile(out), ReadFile(err)};
}

class SimControl : public simtest::CameraFixture {
protected:
    void TearDown() override {
        std::string reply;
        control_request({"camera", "0", "default"}, &reply);
        simtest::CameraFixture::TearDown();
    }
    std::string StateFile() {
        flush_state();
        return ReadFile(vexa::appliance_path("/sim/state.json"));
    }
};

TEST_F(SimControl, StateFileShowsWhatTheCameraDid) {
    ASSERT_NO_FATAL_FAILURE(setup(0, 320, 240, 2));
    ASSERT_EQ(qbuf(0), 0);
    ASSERT_EQ(stream(VIDIOC_STREAMON), 0);
    v4l2_buffer b;
    ASSERT_EQ(next_frame(&b), 0);
    std::string state = StateFile();
    EXPECT_TRUE(std::regex_search(state, std::regex("^\\{\"pid\": " + std::to_string(::getpid()) +
                                                    ", \"seq\": [0-9]+, \"physmem\": \\{")))
        << state;
    EXPECT_NE(state.find("\"/dev/video0\": {\"open\": 1, \"mappings\": 2, \"frames_delivered\": 1, "
                         "\"frames_dropped\": "),
              std::string::npos)
        << state;
    EXPECT_NE(state.find("\"arena_violations\": 0, \"faults_fired\": 0, \"streaming\": true}"),
              std::string::npos)
        << state;

    ASSERT_EQ(stream(VIDIOC_STREAMOFF), 0);
    for (auto& m : maps_) dev_munmap(m.first, m.second);
    maps_.clear();
    dev_close(fd_);
    fd_ = -1;
    state = StateFile();
    EXPECT_NE(state.find("\"/dev/video0\": {\"open\": 0, \"mappings\": 0, \"frames_delivered\": 1"),
              std::string::npos)
        << state;
    // Written by rename: no temporary file stays behind.
    for (const auto& entry : std::filesystem::directory_iterator(vexa::appliance_path("/sim")))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

struct CliCase {
    const char* name;
    const char* args;
    int status;
    const char* out;  // exact standard output
    const char* err;  // exact standard error
};

class SimCli : public SimControl, public ::testing::WithParamInterface<CliCase> {};

TEST_P(SimCli, AnswersAsTheCommandSays) {
    ASSERT_NO_FATAL_FAILURE(setup(0, 320, 240, 2));  // this process now serves the control
    const CliCase& c = GetParam();
    CliRun r = VexaSim(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SimCli,
    ::testing::Values(
        CliCase{"Help", "help", 0,
                "camera 0|1 stall on|off | node chr|absent|regular | fail RULES|none | default\n"
                "help\nlcd IMAGE\n"
                "mfc node chr|absent|regular | fail RULES|none | default\n"
                "mic node on|off|absent | fail RULES|none | default\n"
                "show\ntv unplug | plug [EDID-FILE]\nuevent VALUE\n",
                ""},
        // Words or values a command does not take are usage errors (2); a command the
        // simulator cannot carry out is refused (1).
        CliCase{"Unknown", "frobnicate", 2, "",
                "vexa-sim: unknown command \"frobnicate\" (try: help)\n"},
        CliCase{"BadValue", "camera 0 node bogus", 2, "",
                "vexa-sim: camera 0: cannot set node to \"bogus\"\n"},
        CliCase{"BadRules", "camera 1 fail DQBUF:EIO,NOPE", 2, "",
                "vexa-sim: cannot read the fault rules \"NOPE\"\n"},
        CliCase{"BadCamera", "camera 2 stall on", 2, "",
                "vexa-sim: usage: camera 0|1 stall on|off | node chr|absent|regular | "
                "fail RULES|none | default\n"},
        CliCase{"CameraNoValue", "camera 0 stall", 2, "",
                "vexa-sim: camera 0 stall: one value expected\n"},
        CliCase{"TvNoArgument", "tv", 2, "", "vexa-sim: usage: tv unplug | tv plug [EDID-FILE]\n"},
        CliCase{"TvPlugTwoFiles", "tv plug /a /b", 2, "",
                "vexa-sim: usage: tv unplug | tv plug [EDID-FILE]\n"},
        CliCase{"TvMissingFile", "tv plug /no/such.bin", 1, "",
                "vexa-sim: tv plug: /no/such.bin: No such file or directory\n"},
        CliCase{"LcdNoArgument", "lcd", 2, "", "vexa-sim: usage: lcd IMAGE (a PNG file)\n"},
        CliCase{"LcdRelative", "lcd x.png", 1, "",
                "vexa-sim: lcd: give the picture as an absolute path (it is read by the program "
                "that runs the simulator)\n"},
        CliCase{"LcdMissingFile", "lcd /no/such.png", 1, "",
                "vexa-sim: lcd: /no/such.png: No such file or directory\n"},
        CliCase{"MfcBadNode", "mfc node bogus", 2, "",
                "vexa-sim: mfc: cannot set node to \"bogus\"\n"},
        CliCase{"MfcNoValue", "mfc node", 2, "",
                "vexa-sim: usage: mfc node chr|absent|regular | fail RULES|none | default\n"},
        CliCase{"MicBadNode", "mic node bogus", 2, "",
                "vexa-sim: usage: mic node on|off|absent | fail RULES|none | default\n"},
        CliCase{"MicBadRules", "mic fail NOPE", 2, "",
                "vexa-sim: cannot read the fault rules \"NOPE\"\n"},
        CliCase{"UeventNoValue", "uevent", 2, "", "usage: vexa-sim uevent <HDMI_STATE value>\n"},
        CliCase{"ShowToAFullDisk", "show >/dev/full", 1, "",
                "vexa-sim: write error: No space left on device\n"},
        CliCase{"HelpToAFullDisk", "--help >/dev/full", 1, "",
                "vexa-sim: write error: No space left on device\n"},
        CliCase{"NoCommand", "", 2, "",
                "usage: vexa-sim COMMAND [ARGUMENTS...]   (vexa-sim help: the commands)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimControl, NodeComesAndGoesWhileTheProgramRuns) {
    ASSERT_NO_FATAL_FAILURE(setup(1, 320, 240, 2));
    struct stat st;
    ASSERT_EQ(VexaSim("camera 0 node absent").status, 0);
    EXPECT_EQ(dev_stat("/dev/video0", &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(dev_open("/dev/video0", O_RDWR), -1);
    ASSERT_EQ(VexaSim("camera 0 node regular").status, 0);
    ASSERT_EQ(dev_stat("/dev/video0", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(VexaSim("camera 0 default").status, 0);
    ASSERT_EQ(dev_stat("/dev/video0", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(SimControl, StallAndFaultRulesChangeARunningStream) {
    set("VEXA_SIM_VIDEO0_STALL", "1");
    ASSERT_NO_FATAL_FAILURE(setup(0, 320, 240, 2));
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.extendedmode = 120;
    ASSERT_EQ(dev_ioctl(fd_, VIDIOC_S_PARM, &parm), 0);
    ASSERT_EQ(qbuf(0), 0);
    ASSERT_EQ(qbuf(1), 0);
    ASSERT_EQ(stream(VIDIOC_STREAMON), 0);
    ASSERT_EQ(VexaSim("camera 0 stall off").status, 0);
    v4l2_buffer b;
    ASSERT_EQ(next_frame(&b), 0);  // the stalled stream delivers again

    ASSERT_EQ(VexaSim("camera 0 fail DQBUF:EBUSY*1").status, 0);
    pollfd p{fd_, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    b = v4l2_buffer{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    EXPECT_EQ(dev_ioctl(fd_, VIDIOC_DQBUF, &b), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(dev_ioctl(fd_, VIDIOC_DQBUF, &b), 0);  // the rule fired once
    EXPECT_NE(StateFile().find("\"faults_fired\": 1"), std::string::npos);

    ASSERT_EQ(VexaSim("camera 0 stall on").status, 0);
    ASSERT_EQ(qbuf(b.index), 0);
    if (next_frame(&b, 0) == 0) {  // filled before the stall
        ASSERT_EQ(qbuf(b.index), 0);
    }
    // 24 frame periods at 120 per second without a frame.
    EXPECT_EQ(next_frame(&b, 200), -1);
}

TEST_F(SimControl, OnlyTheSameUserOrRootIsServed) {
    ASSERT_NO_FATAL_FAILURE(setup(0, 320, 240, 2));
    struct stat st {};
    ASSERT_EQ(::stat(control_socket_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (::getuid() != 0) GTEST_SKIP() << "needs root to try another user";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        std::string reply;
        ::_exit(control_request({"show"}, &reply));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);  // refused before a word was read
}

// A request whose client never shuts its side is cut short by the server's wait: it is
// answered so and not run, though every word of it came (it would stall the camera).
TEST_F(SimControl, ARequestThatDoesNotEndIsNotRun) {
    ASSERT_NO_FATAL_FAILURE(setup(0, 320, 240, 2));
    const std::string path = control_socket_path();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string words(
        "camera\0"
        "0\0"
        "stall\0"
        "on\0",
        18);
    ASSERT_EQ(::send(fd, words.data(), words.size(), MSG_NOSIGNAL), ssize_t(words.size()));
    timeval hang{60, 0};  // against a hang only
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &hang, sizeof hang);
    std::string answer;
    char piece[256];
    for (ssize_t n; (n = ::recv(fd, piece, sizeof piece, 0)) > 0;) answer.append(piece, size_t(n));
    ::close(fd);
    EXPECT_EQ(answer, "ERR the command was cut short at byte 18: it did not end within 2 s\n");
    ASSERT_EQ(qbuf(0), 0);
    ASSERT_EQ(stream(VIDIOC_STREAMON), 0);
    v4l2_buffer b;
    EXPECT_EQ(next_frame(&b), 0);  // not stalled
}

// vexa-sim whose read of the answer fails after its first part (strace injects the error):
// no answer, status 2 with the cause, and nothing printed of the part that came.
TEST_F(SimControl, AnAnswerNotReadToItsEndIsNoAnswer) {
    if (std::system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "needs strace";
    ASSERT_NO_FATAL_FAILURE(setup(0, 320, 240, 2));
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The leak checker cannot stop a traced program's threads.
    const std::string env = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0 ";
    CliRun r = VexaSim("show");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string dir = vexa::appliance_root();
    const std::string out = dir + "/sim.out", err = dir + "/sim.err";
    const std::string command = env +
                                "strace -qq -o /dev/null -e inject=recvfrom:error=EIO:when=2 " +
                                VEXA_BIN_DIR + "/vexa-sim show >" + out + " 2>" + err;
    const int rc = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 2);
    EXPECT_EQ(ReadFile(out), "");
    EXPECT_EQ(ReadFile(err), "vexa-sim: " + control_socket_path() + ": Input/output error\n");
}

// A program that removes its root before it ends (a benchmark) first lets it go: the TV
// picture and the published state are no longer written there, while the program runs on
// and at its exit, so nothing is left behind nor made again.
TEST(SimRootRelease, NothingIsWrittenUnderALetGoRoot) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::filesystem::path sim = vexa::appliance_path("/sim");
    EXPECT_EXIT(
        {
            const int fd = vexa::dev::dev_open("/dev/video16", O_RDWR);  // starts the composer
            if (fd < 0 || !vexa::sim::tv_write_picture_now()) std::_Exit(3);
            if (!std::filesystem::exists(sim / "tv.png")) std::_Exit(4);
            vexa::stop_root_writers();
            std::filesystem::remove_all(sim);
            vexa::sim::tv_unplug();  // a new picture and a new state, neither written
            ::usleep(700 * 1000);    // the composer's looks and the state's interval pass
            if (vexa::sim::tv_write_picture_now()) std::_Exit(5);
            flush_state();
            vexa::dev::dev_close(fd);
            std::exit(std::filesystem::exists(sim) ? 6 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(std::filesystem::exists(sim));  // nor at the exit
}

TEST(SimControlClient, SaysWhenNoSimulatorRuns) {
    // This test program serves its own root; another root has no simulator.
    const std::string root = vexa::appliance_root();
    ::setenv("VEXA_ROOT", (root + "/elsewhere").c_str(), 1);
    std::string reply;
    EXPECT_EQ(control_request({"show"}, &reply), 2);
    EXPECT_EQ(reply, control_socket_path() +
                         ": No such file or directory (no simulated appliance runs on this root)");
    ::setenv("VEXA_ROOT", root.c_str(), 1);
}

}  // namespace
