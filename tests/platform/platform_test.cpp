// The platform seams: appliance root, local sockets, device-call routing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "approot.h"
#include "cutils/sockets.h"
#include "devcall.h"

namespace {

class RootTest : public ::testing::Test {
protected:
    void SetUp() override { root_ = vexa::appliance_root(); }
    // The tests change VEXA_ROOT: the wrapper's root is put back after each.
    void TearDown() override { ::setenv("VEXA_ROOT", root_.c_str(), 1); }
    std::string root_;
};

TEST_F(RootTest, FixedPathsGoUnderTheRoot) {
    EXPECT_EQ(vexa::appliance_path("/data/misc/vexa.log"), root_ + "/data/misc/vexa.log");
    EXPECT_EQ(vexa::appliance_path("relative.bmp"), "relative.bmp");
    ::setenv("VEXA_ROOT", (root_ + "//").c_str(), 1);
    EXPECT_EQ(vexa::appliance_path("/dev/socket/vexa"), root_ + "/dev/socket/vexa");
    ::unsetenv("VEXA_ROOT");
    EXPECT_EQ(vexa::appliance_path("/data/misc/vexa.log"), "/data/misc/vexa.log");
}

TEST_F(RootTest, MakeParentDirsBuildsTheTree) {
    ASSERT_TRUE(vexa::make_parent_dirs("/data/misc/wifi/wpa_ap.conf"));
    EXPECT_TRUE(std::filesystem::is_directory(root_ + "/data/misc/wifi"));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/data/misc/wifi/wpa_ap.conf"));
}

TEST_F(RootTest, ReservedLocalSocketsMeetUnderTheRoot) {
    EXPECT_EQ(socket_local_client("vexa", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM), -1);
    int server = socket_local_server("vexa", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    ASSERT_GE(server, 0);
    EXPECT_TRUE(std::filesystem::exists(root_ + "/dev/socket/vexa"));
    int client = socket_local_client("vexa", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    ASSERT_GE(client, 0);
    int accepted = ::accept(server, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ASSERT_EQ(::write(client, "close", 6), 6);
    char buf[8] = {};
    EXPECT_EQ(::read(accepted, buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "close");
    ::close(accepted);
    ::close(client);
    ::close(server);
}

// A server socket with its permissions: in place with exactly that mode whatever the
// umask, over a stale socket file; a directory in the way fails it and leaves nothing
// behind.
TEST_F(RootTest, ServerSocketWithPermissions) {
    const std::string dir = root_ + "/dev/socket";
    const mode_t saved = ::umask(0);
    struct Case {
        const char* what;
        std::function<void()> before;
        bool made;
    };
    const Case cases[] = {
        {"fresh", [] {}, true},
        {"over a stale socket", [] {}, true},  // the one the first case left
        {"a directory in the way",
         [&] {
             std::filesystem::remove(dir + "/vexa");
             std::filesystem::create_directories(dir + "/vexa");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        int server =
            socket_local_server_perm("vexa", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM, 0660);
        EXPECT_EQ(server >= 0, c.made);
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"vexa"}) << "only the socket, no work directory";
        if (!c.made) continue;
        struct stat st {};
        ASSERT_EQ(::stat((dir + "/vexa").c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        int client = socket_local_client("vexa", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
        EXPECT_GE(client, 0);
        ::close(client);
        ::close(server);
    }
    ::umask(saved);
    std::filesystem::remove_all(dir);
}

class FakeDevice : public vexa::dev::Device {
public:
    FakeDevice() : fd_(::eventfd(0, EFD_CLOEXEC)) {}
    ~FakeDevice() override { ::close(fd_); }
    int fd() const override { return fd_; }
    int ioctl(unsigned long request, void* arg) override {
        if (request != 42) return -ENOTTY;
        *static_cast<int*>(arg) = 7;
        return 0;
    }

private:
    int fd_;
};

class FakeNode : public vexa::dev::DeviceNode {
public:
    int stat(struct stat* st) override {
        *st = {};
        st->st_mode = S_IFCHR | 0660;
        return 0;
    }
    std::unique_ptr<vexa::dev::Device> open(int, int*) override {
        return std::make_unique<FakeDevice>();
    }
};

TEST(DevCall, RegisteredPathsReachTheSimulatedDevice) {
    vexa::dev::register_node("/dev/fake0", std::make_shared<FakeNode>());
    struct stat st;
    ASSERT_EQ(vexa::dev::dev_stat("/dev/fake0", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    int fd = vexa::dev::dev_open("/dev/fake0", O_RDWR);
    ASSERT_GE(fd, 0);
    int value = 0;
    EXPECT_EQ(vexa::dev::dev_ioctl(fd, 42, &value), 0);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(vexa::dev::dev_ioctl(fd, 43, &value), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(vexa::dev::dev_close(fd), 0);
    vexa::dev::register_node("/dev/fake0", nullptr);
    EXPECT_EQ(vexa::dev::dev_open("/dev/fake0", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
