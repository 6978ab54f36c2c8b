// The platform seams: appliance root, local sockets, device-call routing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "approot.h"
#include "cutils/sockets.h"
#include "devcall.h"
#include "uevent.h"

namespace {

// Checks path mapping, local sockets and device-call routing against real files and kernel
// sockets, with a fake device for the last. The root is taken from VEXA_ROOT at the time of each
// call, so a test moves the whole appliance tree by changing that variable, and the fixture saves
// the starting root to put it back afterwards. The socket tests bind and connect by the short name
// and then look at the file that appears under dev/socket. They run in one thread: the kernel
// queues connections and datagrams, so the connecting or sending side can go first.
class RootTest : public ::testing::Test {
protected:
    void SetUp() override { root_ = vexa::appliance_root(); }
    // The tests change VEXA_ROOT: the wrapper's root is put back after each.
    void TearDown() override { ::setenv("VEXA_ROOT", root_.c_str(), 1); }
    std::string root_;
};

TEST_F(RootTest, FixedPathsGoUnderTheRoot) {
    EXPECT_EQ(vexa::appliance_path("/data/misc/vexa.log"), root_ + "/data/misc/vexa.log");
    // A path without a leading slash is not an appliance path and comes back as it was given.
    EXPECT_EQ(vexa::appliance_path("relative.bmp"), "relative.bmp");
    ::setenv("VEXA_ROOT", (root_ + "//").c_str(), 1);
    // Slashes at the end of the root are dropped: a root of "/r//" gives "/r/dev/socket/vexa", not
    // "/r///dev/socket/vexa".
    EXPECT_EQ(vexa::appliance_path("/dev/socket/vexa"), root_ + "/dev/socket/vexa");
    ::unsetenv("VEXA_ROOT");
    EXPECT_EQ(vexa::appliance_path("/data/misc/vexa.log"), "/data/misc/vexa.log");
}

TEST_F(RootTest, MakeParentDirsBuildsTheTree) {
    // The argument is the appliance path without the root; the function adds the root itself.
    ASSERT_TRUE(vexa::make_parent_dirs("/data/misc/wifi/wpa_ap.conf"));
    EXPECT_TRUE(std::filesystem::is_directory(root_ + "/data/misc/wifi"));
    // The last component is left to the caller, so only the three directories above the file name
    // are made.
    EXPECT_FALSE(std::filesystem::exists(root_ + "/data/misc/wifi/wpa_ap.conf"));
}

TEST_F(RootTest, ReservedLocalSocketsMeetUnderTheRoot) {
    // Nobody listens on the name yet, so the connect has to fail rather than wait for a server.
    EXPECT_EQ(socket_local_client("vexa", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM), -1);
    // The test does not make dev/socket itself; in a fresh root the server call has to.
    int server = socket_local_server("vexa", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    ASSERT_GE(server, 0);
    EXPECT_TRUE(std::filesystem::exists(root_ + "/dev/socket/vexa"));
    int client = socket_local_client("vexa", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    ASSERT_GE(client, 0);
    // The connect above finished as soon as the kernel queued it, so accepting afterwards in the
    // same thread does not deadlock.
    int accepted = ::accept(server, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // Six bytes are the five letters of "close" and its NUL, so the reader gets a finished string.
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
    // With an empty umask a plain bind would leave the socket at 0777, so a result of 0660 must
    // come from the call under test.
    const mode_t saved = ::umask(0);
    struct Case {
        const char* what;
        std::function<void()> before;
        bool made;
    };
    // The order matters, because the cases share one path: closing a socket leaves its file, which
    // the second case binds over and the third replaces with a directory.
    const Case cases[] = {
        {"fresh", [] {}, true},
        {"over a stale socket", [] {}, true},  // the one the first case left
        {"a directory in the way",
         [&] {
             // The socket file has to go first, as create_directories fails on a path that exists
             // and is not a directory.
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
        // This holds for the failing case too, where the one entry is the directory that stood in
        // the way.
        EXPECT_EQ(names, std::vector<std::string>{"vexa"}) << "only the socket, no work directory";
        if (!c.made) continue;
        struct stat st {};
        ASSERT_EQ(::stat((dir + "/vexa").c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // The mask 07777 takes in the set-id and sticky bits, so a stray one of those fails the
        // check as well.
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        int client = socket_local_client("vexa", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
        EXPECT_GE(client, 0);
        ::close(client);
        ::close(server);
    }
    ::umask(saved);
    // Takes away the directory left at the socket's path, which would make a later server of that
    // name fail.
    std::filesystem::remove_all(dir);
}

// Every root whose control socket path fits a socket address (107 bytes at most) gets its
// control socket, though the private directory's path is longer, and the simulator's event
// socket, whose path is 2 bytes longer; one byte more and the control socket is refused,
// leaving nothing behind.
TEST_F(RootTest, LocalSocketsAtEveryRootThatFits) {
    const std::string reserved = "/dev/socket/vexa";
    // The path field holds 108 bytes; less one for the NUL and 16 for "/dev/socket/vexa" leaves
    // 91, so the lengths tried are 80, 85, 90, 91 and 92.
    const size_t longest = sizeof(sockaddr_un{}.sun_path) - 1 - reserved.size();
    const size_t lengths[] = {80, 85, longest - 1, longest, longest + 1};
    for (size_t length : lengths) {
        SCOPED_TRACE(length);
        // At least two characters must be added, the slash and one 'r'.
        if (length < root_.size() + 2) continue;  // the wrapper's root is already longer
        // Pads to the exact length: with a root of 20 characters and a length of 80, a slash and
        // 59 letters are added.
        const std::string root = root_ + "/" + std::string(length - root_.size() - 1, 'r');
        ASSERT_EQ(root.size(), length);
        std::filesystem::create_directories(root);
        ::setenv("VEXA_ROOT", root.c_str(), 1);
        const bool fits = length <= longest;
        int server =
            socket_local_server_perm("vexa", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM, 0660);
        // Saved at once, since the checks and directory calls below may overwrite errno.
        const int error = errno;
        EXPECT_EQ(server >= 0, fits);
        std::vector<std::string> names;
        // A refused call may leave the directory absent or empty; both count as nothing left
        // behind.
        if (std::filesystem::exists(root + "/dev/socket")) {
            for (const auto& e : std::filesystem::directory_iterator(root + "/dev/socket"))
                names.push_back(e.path().filename().string());
        }
        if (!fits) {
            EXPECT_EQ(error, ENAMETOOLONG);
            EXPECT_EQ(names, std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(names, std::vector<std::string>{"vexa"});
        struct stat st {};
        ASSERT_EQ(::stat((root + reserved).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        int client = socket_local_client("vexa", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
        EXPECT_GE(client, 0);
        ::close(client);
        ::close(server);

        // At the longest root this path has 109 bytes, more than an address can hold directly, and
        // the bind must still work.
        int events = vexa::uevent::open_socket();
        ASSERT_GE(events, 0);
        ASSERT_EQ(vexa::uevent::set_pass_credentials(events), 0);
        ASSERT_EQ(vexa::uevent::bind_socket(events), 0) << std::strerror(errno);
        // The length is given because the text holds a NUL: 9 bytes, the NUL and 17 more make 27.
        // Without it the string would end after "change@/x".
        const std::string event("change@/x\0HDMI_STATE=online", 27);
        ASSERT_EQ(vexa::uevent::uevent_send(event.data(), event.size()), 0) << std::strerror(errno);
        char got[64] = {};
        EXPECT_EQ(vexa::uevent::receive(events, got, sizeof got),
                  static_cast<ssize_t>(event.size()));
        EXPECT_EQ(std::string(got, event.size()), event);
        ::close(events);
    }
}

// A client that must not wait connects at once, or fails at once while the server's queue
// of connections is full, and connects again once the server has taken one.
TEST_F(RootTest, NonBlockingClientFailsAtOnceOnAFullQueue) {
    ::alarm(60);  // hang guard: a connect that waits never returns here
    const std::string path = root_ + "/dev/socket/zorn";
    std::filesystem::create_directories(root_ + "/dev/socket");
    // Built by hand instead of through socket_local_server, because the test needs to set the
    // length of the queue itself.
    int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(server, 0), 0);  // room for one waiting connection
    const int type = SOCK_STREAM | SOCK_NONBLOCK;
    int first = socket_local_client("zorn", ANDROID_SOCKET_NAMESPACE_RESERVED, type);
    ASSERT_GE(first, 0);
    EXPECT_NE(::fcntl(first, F_GETFL) & O_NONBLOCK, 0);
    // Cleared so that an old EAGAIN cannot satisfy the check after the failed connect.
    errno = 0;
    EXPECT_EQ(socket_local_client("zorn", ANDROID_SOCKET_NAMESPACE_RESERVED, type), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Accepting the first connection frees its place in the queue, which lets the next connect
    // through.
    int taken = ::accept(server, nullptr, nullptr);
    ASSERT_GE(taken, 0);
    int again = socket_local_client("zorn", ANDROID_SOCKET_NAMESPACE_RESERVED, type);
    EXPECT_GE(again, 0);
    ::alarm(0);
    for (int fd : {first, taken, again, server}) ::close(fd);
    std::filesystem::remove_all(root_ + "/dev");
}

// Owns a real descriptor, an eventfd, from construction to destruction, so the number from fd() is
// valid just as long as the object lives.
class FakeDevice : public vexa::dev::Device {
public:
    FakeDevice() : fd_(::eventfd(0, EFD_CLOEXEC)) {}
    ~FakeDevice() override { ::close(fd_); }
    int fd() const override { return fd_; }
    int ioctl(unsigned long request, void* arg) override {
        // Errors are returned as negative errno values; dev_ioctl turns them into -1 with errno
        // set, as the test below checks with request 43.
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
    // Each open gets a device of its own; the flags and the error output are ignored because this
    // open does not refuse.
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
    // Registering null takes the path out again, so the next open finds nothing there and fails
    // with ENOENT.
    vexa::dev::register_node("/dev/fake0", nullptr);
    EXPECT_EQ(vexa::dev::dev_open("/dev/fake0", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
