// vexactl's entry: the command line's roles, and the daemon's start-up and end.
#include "entry.h"

#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "approot.h"
#include "cli.h"
#include "client.h"
#include "cutils/sockets.h"
#include "hdmi.h"
#include "log.h"
#include "protocol.h"
#include "v4lio.h"
#include "vthr.h"

namespace {

// Held for the daemon's life: the connect probe alone races with a second daemon's bind.
constexpr const char* kDaemonLock = "/data/misc/vexa.lock";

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

// The refusal of a second daemon; a standard output that takes it not is told (the status
// stays 4).
void AlreadyRunning() {
    vexa::WatchStdout();  // nothing else prints: the process ends
    std::puts("VEXA is already runing");
    (void)vexa::FlushStdout("vexactl");
}

int RunDaemon(int argc, char** argv) {
    if (!LockDaemon()) {
        AlreadyRunning();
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
    PrintLogFramed("==== VEXA START ====");
    if (Init() != 0) {
        PrintLogFramed("Init() is fail");
        return 1;
    }
    char text[96];
    std::snprintf(text, sizeof text, "g_resolution_idx:%d, width:%d, height:%d", idx,
                  g_resolution[idx].width, g_resolution[idx].height);
    PrintLogFramed(text);
    int rc = ThreadMain();
    UnInit();
    return rc == 0 ? 0 : 1;
}

}  // namespace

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
        // Every message is flushed as it is printed; the stream keeps a failed write's cause.
        vexa::WatchStdout();
        int rc = std::strcmp(argv[1], "monitor") == 0 ? do_monitor(fd, 0) : do_cmd(fd, argc, argv);
        ::close(fd);
        return rc;
    }
    if (fd >= 0) {
        ::close(fd);
        AlreadyRunning();
        return 4;
    }
    return RunDaemon(argc, argv);
}
