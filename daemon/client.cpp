// vexactl entry: the command and monitor clients and the daemon's start-up.
#include "client.h"

#include <sys/file.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "approot.h"
#include "cutils/sockets.h"
#include "hdmi.h"
#include "mfc.h"
#include "v4lio.h"
#include "vthr.h"

namespace {

constexpr const char* kControlSocket = "vexa";
// Held for the daemon's life: the connect probe alone races with a second daemon's bind.
constexpr const char* kDaemonLock = "/data/misc/vexa.lock";

int ReadInt(const char* s) {
    long v = std::strtol(s, nullptr, 10);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

void PrintAndLog(const char* text) {
    std::printf("\n%s\n", text);
    WriteLog(text);
}

// Takes the daemon lock; false when another daemon holds it. The descriptor stays open.
bool LockDaemon() {
    vexa::make_parent_dirs(kDaemonLock);
    std::string path = vexa::appliance_path(kDaemonLock);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return true;  // no lock to be had: the connect probe still guards
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;
}

int RunDaemon(int argc, char** argv) {
    if (!LockDaemon()) {
        std::puts("VEXA is already runing");
        return 4;
    }
    int idx = 1;
    if (argc > 1 && argv[1][0] == '.') {
        int n = ReadInt(argv[1] + 1);
        if (n >= 0 && n <= 5) idx = n;
    }
    g_resolution_idx = idx;
    vexa::make_parent_dirs("/data/misc/vexa.log");
    BackupLog();
    PrintAndLog("==== VEXA START ====");
    if (Init() != 0) {
        PrintAndLog("Init() is fail");
        return 1;
    }
    char text[96];
    std::snprintf(text, sizeof text, "g_resolution_idx:%d, width:%d, height:%d", idx,
                  g_resolution[idx].width, g_resolution[idx].height);
    PrintAndLog(text);
    int rc = ThreadMain();
    UnInit();
    return rc == 0 ? 0 : 1;
}

}  // namespace

bool BuildCommand(int argc, char** argv, std::string* text) {
    text->clear();
    for (int i = 1; i < argc; ++i) {
        std::string arg(argv[i]);
        if (arg.find(' ') != std::string::npos) arg = '"' + arg + '"';
        if (i + 1 < argc) arg += ' ';
        if (text->size() + arg.size() > static_cast<size_t>(kCommandMax)) return false;
        *text += arg;
    }
    return true;
}

int do_cmd(int fd, int argc, char** argv) {
    std::string text;
    if (!BuildCommand(argc, argv, &text)) {
        std::fprintf(stderr, "VEXA Command too long (more than %d characters), not sent\n",
                     kCommandMax);
        return E2BIG;
    }
    if (::send(fd, text.c_str(), text.size() + 1, MSG_NOSIGNAL) < 0) {
        int err = errno;
        std::perror("write");
        return err;
    }
    return do_monitor(fd, 1);
}

int do_monitor(int fd, int command_mode) {
    if (!command_mode) {
        std::puts("[Connected to VEXA]");
        std::fflush(stdout);
    }
    std::vector<char> buf(4096);
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval timeout{10, 0};
        int ready = ::select(fd + 1, &set, nullptr, nullptr, &timeout);
        if (ready < 0) {
            int err = errno;
            std::fprintf(stderr, "Error in select (%s)\n", std::strerror(err));
            return err;
        }
        if (ready == 0) {
            std::fprintf(stderr, "[TIMEOUT]\n");
            return 110;
        }
        std::fill(buf.begin(), buf.end(), 0);
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n == 0) {
            std::fprintf(stderr, "Lost connection to VEXA - Maybe Done!!\n");
            return 104;
        }
        if (n < 0) {
            int err = errno;
            std::fprintf(stderr, "Error reading data (%s)\n", std::strerror(err));
            return err;
        }
        const char* start = buf.data();
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[static_cast<size_t>(i)] != '\0') continue;
            const char* message = start;
            start = buf.data() + i + 1;
            char code[4] = {0, 0, 0, 0};
            std::strncpy(code, message, 3);
            int number = std::atoi(code);
            size_t len = std::strlen(message);
            // One line per message; a reply's own line end is not doubled.
            if (len > 0 && message[len - 1] == '\n') --len;
            std::printf("%.*s\n", static_cast<int>(len), message);
            std::fflush(stdout);
            if (command_mode && number >= 200 && number <= 599) return 0;
        }
    }
}

int Init() {
    return 0;
}

int UnInit() {
    g_CamIn.uninit_device();
    g_CamIn.close_device();
    g_Hdmi.Close();
    return 0;
}

void usage(const char* program) {
    std::fprintf(stderr, "Usage: %s <monitor>|<cmd> [arg1] [arg2...]\n", program);
    std::exit(1);
}

int VexactlMain(int argc, char** argv) {
    // Lines reach a log file or pipe as they are printed, in order with standard error.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int fd = socket_local_client(kControlSocket, ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    if (argc > 1 && argv[1][0] != '\0' && argv[1][0] != '.') {
        if (fd < 0) {
            std::fprintf(stderr, "VEXA Connecting Error (%s)\n", std::strerror(errno));
            return 4;
        }
        int rc = std::strcmp(argv[1], "monitor") == 0 ? do_monitor(fd, 0) : do_cmd(fd, argc, argv);
        ::close(fd);
        return rc;
    }
    if (fd >= 0) {
        ::close(fd);
        std::puts("VEXA is already runing");
        return 4;
    }
    return RunDaemon(argc, argv);
}
