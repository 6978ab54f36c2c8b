// One pass of the control server and uevent listener over real sockets under the test root.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "approot.h"
#include "clock.h"
#include "cutils/sockets.h"
#include "qxDetector.h"
#include "uevent.h"
#include "vthr.h"

namespace {

using namespace std::string_literals;

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(detector_.Open(), 0);
        g_resolution_idx = 1;
        g_cam_fps = 60;
    }
    void TearDown() override {
        detector_.Close();
        g_resolution_idx = 1;
        g_cam_fps = 60;
    }
    int Connect() {
        return socket_local_client("vexa", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    }
    int Send(const std::string& command) {
        int fd = Connect();
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::send(fd, command.c_str(), command.size() + 1, 0),
                  static_cast<ssize_t>(command.size() + 1));
        return fd;
    }
    // Passes until one has something for the TV thread (at most about 2 s).
    int Pass() {
        int rc = -2;
        for (int i = 0; i < 100 && rc == -2; ++i) rc = detector_.Monitor();
        return rc;
    }
    static void Inject(const std::string& event) {
        ASSERT_EQ(vexa::uevent::uevent_send(event.data(), event.size()), 0);
    }
    qxDetector detector_;
};

TEST_F(MonitorTest, ControlSocketIsNotWritableByOthers) {
    struct stat st {};
    ASSERT_EQ(::stat(vexa::appliance_path("/dev/socket/vexa").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// With a permissive umask the control socket still never exists with a wider mode, nor
// before it listens: its name appears once, by a rename of a socket that is complete, and
// its mode is not changed afterwards (a bind in place, then a chmod, gave a moment of 0777).
TEST_F(MonitorTest, ControlSocketAppearsWithItsModeAndListening) {
    detector_.Close();
    const std::string dir = vexa::appliance_path("/dev/socket");
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO), 0);
    const mode_t saved = ::umask(0);
    ASSERT_EQ(detector_.Open(), 0);
    ::umask(saved);
    std::vector<std::string> events;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            const std::string name = e->len ? e->name : "";
            if (name == "vexa")
                events.push_back(e->mask & IN_MOVED_TO ? "moved in"
                                 : e->mask & IN_CREATE ? "created"
                                                       : "attributes");
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    EXPECT_EQ(events, std::vector<std::string>{"moved in"});
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/vexa").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    int fd = Send("fps=30");
    EXPECT_EQ(Pass(), -5);
    ::close(fd);
}

TEST_F(MonitorTest, CommandsAndEventsGiveTheirResults) {
    int fd = Send("res=2");
    EXPECT_EQ(Pass(), -5);
    EXPECT_EQ(g_msg_type.load(), 1);
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // closed without a reply
    ::close(fd);

    fd = Send("hello");
    int rc = -2;
    for (int i = 0; i < 20; ++i) rc = rc == -2 ? detector_.Monitor() : rc;
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    ::close(fd);

    Inject("change@/x\0ACTION=change\0HDMI_STATE=online\0"s);
    EXPECT_EQ(Pass(), 0);
    EXPECT_EQ(detector_.OnOff(), 1);
    Inject("change@/x\0HDMI_STATE=offline\0"s);
    EXPECT_EQ(Pass(), 0);
    EXPECT_EQ(detector_.OnOff(), 0);
}

TEST_F(MonitorTest, EventComesFirstAndTheCommandNextPass) {
    int fd = Send("fps=30");
    Inject("change@/x\0HDMI_STATE=online\0"s);
    ::usleep(50 * 1000);
    EXPECT_EQ(detector_.Monitor(), 0);
    EXPECT_EQ(g_cam_fps.load(), 60);
    EXPECT_EQ(Pass(), -5);
    EXPECT_EQ(g_cam_fps.load(), 30);
    ::close(fd);
}

TEST_F(MonitorTest, SilentClientIsHeldAndServedWhenItSpeaks) {
    int silent = Connect();
    ASSERT_GE(silent, 0);
    EXPECT_EQ(detector_.Monitor(), -2);  // accepted, nothing read yet: held
    int other = Send("fps=15");
    EXPECT_EQ(Pass(), -5);  // not stalled by the silent one
    EXPECT_EQ(g_cam_fps.load(), 15);
    ::close(other);
    const char late[] = "fps=20";
    ASSERT_EQ(::send(silent, late, sizeof late, 0), static_cast<ssize_t>(sizeof late));
    EXPECT_EQ(Pass(), -5);
    EXPECT_EQ(g_cam_fps.load(), 20);
    ::close(silent);
}

TEST_F(MonitorTest, HeldConnectionExpiresByTheMonotonicClock) {
    int silent = Connect();
    ASSERT_GE(silent, 0);
    EXPECT_EQ(detector_.Monitor(), -2);  // held
    char c;
    vexa::advance_for_test(qxDetector::kIdleLimitSec * 1000 - 1000);
    detector_.Monitor();
    EXPECT_EQ(::recv(silent, &c, 1, MSG_DONTWAIT), -1);  // still held a second before
    EXPECT_EQ(errno, EAGAIN);
    vexa::advance_for_test(1000);
    detector_.Monitor();
    EXPECT_EQ(::recv(silent, &c, 1, MSG_DONTWAIT), 0);  // closed at the limit
    ::close(silent);
}

TEST_F(MonitorTest, HeldConnectionsAreBounded) {
    int fds[qxDetector::kMaxPending + 3];
    for (int& fd : fds) {
        fd = Connect();
        ASSERT_GE(fd, 0);
        detector_.Monitor();
    }
    for (int i = 0; i < 10; ++i) detector_.Monitor();
    // The oldest ones were let go; the newest are still held.
    char c;
    EXPECT_EQ(::recv(fds[0], &c, 1, MSG_DONTWAIT), 0);
    EXPECT_EQ(::recv(fds[qxDetector::kMaxPending + 2], &c, 1, MSG_DONTWAIT), -1);
    for (int fd : fds) ::close(fd);
}

}  // namespace
