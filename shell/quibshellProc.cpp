// quibshellproc: serves command datagrams on "/data/sock_ipc" and cycles the start-up logos.
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "approot.h"
#include "cli.h"
#include "ipcCred.h"
#include "logoCmds.h"
#include "mounts.h"
#include "netLib.h"
#include "shellDatagram.h"

namespace {

constexpr char kSocketPath[] = "/data/sock_ipc";
constexpr char kLogPath[] = "/data/misc/quibshellproc.log";
constexpr int kLogoPictures = 60;
constexpr char kUsage[] =
    "usage: quibshellproc\n"
    "Serves command datagrams on /data/sock_ipc and cycles the start-up logos on the TV\n"
    "(through vexactl still=); takes no arguments.\n";
constexpr ssize_t kDropped = -2;  // ipc_msgq_recv: a datagram from a sender not allowed

uid_t g_allowedUid = 0;

bool SocketAddress(struct sockaddr_un* addr, socklen_t* len) {
    const std::string path = vexa::appliance_path(kSocketPath);
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    *len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size());
    return true;
}

// Runs `cmd`; a shell that could not be started or waited for is reported. The caller
// holds sync_mutex.
bool RunReporting(const char* cmd) {
    if (netLib_system(cmd) >= 0) return true;
    std::printf("netLib_system error..  cmd=%s \n", cmd);
    return false;
}

}  // namespace

int gMsgQidhdmi = -1;
char cmdBuf[255];
pthread_mutex_t sync_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_t plogothread;
std::atomic<int> gLogoOn{1};

void ipc_msgq_close(int fd) {
    if (fd == -1) return;
    if (::close(fd) != 0) std::perror("ipcHandler");
}

// A socket that could not be bound: the line names its path as this root has it and the
// cause (the appliance's text alone names neither, and the folder may simply be missing).
static int BindFailed(int fd, const std::string& path, int err) {
    std::fprintf(stderr, "binding datagram socket %s: %s\n", path.c_str(), std::strerror(err));
    ipc_msgq_close(fd);
    return -1;
}

int ipc_msgq_open(int receive) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket open");
        return -1;
    }
    if (receive) {
        struct sockaddr_un addr;
        socklen_t len = 0;
        if (!SocketAddress(&addr, &len))
            return BindFailed(fd, vexa::appliance_path(kSocketPath), ENAMETOOLONG);
        if (!PassCredentials(fd)) return BindFailed(fd, addr.sun_path, errno);
        // A stale socket that cannot be removed (a read-only root) would fail the bind as
        // "Address already in use": the removal's own cause is the true one.
        if (::unlink(addr.sun_path) != 0 && errno != ENOENT)
            return BindFailed(fd, addr.sun_path, errno);
        // The socket file is born owner-only: no moment in which anyone else may write.
        mode_t old = ::umask(0177);
        int bound = ::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), len);
        const int err = errno;
        ::umask(old);
        if (bound != 0) return BindFailed(fd, addr.sun_path, err);
        // Another allowed user gets the file; every datagram is still checked by sender.
        if (g_allowedUid != ::geteuid() && ::chown(addr.sun_path, g_allowedUid, -1) != 0)
            std::perror("socket owner");
    }
    SLog("socket open success  %s \n", kSocketPath);
    return fd;
}

ssize_t ipc_msgq_recv(int fd) {
    std::memset(cmdBuf, 0, sizeof cmdBuf);
    bool hasCred = false;
    uid_t uid = 0;
    pid_t pid = 0;
    ssize_t n = RecvWithSender(fd, cmdBuf, kDatagramMax, &hasCred, &uid, &pid);
    if (n < 0) {
        std::perror("ipcHandler");
        return n;
    }
    if (!hasCred || uid != g_allowedUid) {
        std::memset(cmdBuf, 0, sizeof cmdBuf);
        if (hasCred) {
            std::printf("***** dropped datagram from uid %u pid %d\n", unsigned(uid), int(pid));
            SLog("dropped datagram from uid %u pid %d\n", unsigned(uid), int(pid));
        } else {
            std::printf("***** dropped datagram without sender\n");
            SLog("dropped datagram without sender\n");
        }
        return kDropped;
    }
    return n;
}

ssize_t ipc_msgq_send(int fd) {
    struct sockaddr_un addr;
    socklen_t len = 0;
    if (!SocketAddress(&addr, &len)) return -1;
    return ::sendto(fd, cmdBuf, strnlen(cmdBuf, sizeof cmdBuf), 0,
                    reinterpret_cast<struct sockaddr*>(&addr), len);
}

int chk_mountFat() {
    const int held = MountsHold("/proc/mounts", "/mnt/sdcard");
    if (held >= 0) return held;
    // 0 as for a table that cannot be opened; not known is still not "not mounted" to
    // whoever reads the console.
    std::fprintf(stderr, "quibshellproc: /proc/mounts: %s\n", std::strerror(errno));
    return 0;
}

// Acts on the datagram in cmdBuf; the caller holds sync_mutex.
static void HandleDatagram() {
    DatagramPlan plan = ParseDatagram(cmdBuf);
    std::printf("***** received CMD=%s\n", plan.shown.c_str());
    switch (plan.action) {
        case DatagramAction::LogoStop:
            gLogoOn = 0;
            return;
        case DatagramAction::Refused:
            std::printf("***** refused access-point command (%s)\n", plan.refusal);
            SLog("refused access-point command (%s)\n", plan.refusal);
            return;
        case DatagramAction::AccessPoint:
            SLog("received CMD=%s\n", plan.shown.c_str());
            if (SetWpaConf(plan.ssid.c_str(), plan.password.c_str()) != 0)
                SLog("SetWpaConf failed\n");
            plan.command = ExportPathCommand();
            break;
        case DatagramAction::Shell:
            break;
    }
    std::snprintf(cmdBuf, sizeof cmdBuf, "%s", plan.command.c_str());
    SLog("received CMD=%s\n", cmdBuf);
    int status = netLib_system(cmdBuf);
    if (status < 0)
        std::printf("netLib_system error..  cmd=%s \n", cmdBuf);
    else
        SLog("cmd status=%d\n", status);
}

void* t_logothread(void*) {
    SLog(" start t_logothread \n ");
    const std::string exportLine = ExportPathCommand();
    pthread_mutex_lock(&sync_mutex);
    std::snprintf(cmdBuf, sizeof cmdBuf, "%s", exportLine.c_str());
    RunReporting(cmdBuf);
    pthread_mutex_unlock(&sync_mutex);

    int n = 0;
    while (gLogoOn != 0) {
        bool first = (n == 0);
        ++n;
        const std::string picture = LogoCommand(LogoPictureFor(n, first));
        pthread_mutex_lock(&sync_mutex);
        std::snprintf(cmdBuf, sizeof cmdBuf, "%s", picture.c_str());
        RunReporting(cmdBuf);
        pthread_mutex_unlock(&sync_mutex);
        // A failed start takes its second and counts too, so a shell that never starts
        // cannot turn this loop into a spin.
        SleepOneSecond();
        if (n >= kLogoPictures) break;
    }

    const std::string off = LogoCommand(LogoPicture::Off);
    pthread_mutex_lock(&sync_mutex);
    std::snprintf(cmdBuf, sizeof cmdBuf, "%s", off.c_str());
    RunReporting(cmdBuf);
    pthread_mutex_unlock(&sync_mutex);
    SLog(" end t_logothread \n ");
    return nullptr;
}

namespace {

int Run(int argc, char** argv) {
    const int usage = CheckHelp(argc, argv, kUsage);
    if (usage >= 0) return usage;
    SLogStart(kLogPath);
    SLog(" start quibshellProc \n ");
    std::printf("********* start quibshellProc %d %s \r\n", argc, argv[0]);
    bool badUid = false;
    g_allowedUid = AllowedSenderUid(&badUid);
    if (badUid) SLog("QUIBSHELL_ALLOWED_UID unreadable: only root may send\n");

    gMsgQidhdmi = ipc_msgq_open(1);
    // A service that could not open its socket never served: a failed start, not a success.
    int status = 0;
    if (gMsgQidhdmi < 0) {
        std::printf("****** ipc_msgq_open error[MSG_QUEUE_HDMI_KEY].. exit \r");
        status = 1;
    } else {
        std::printf("ipc_msgq_open success \r");
        if (pthread_create(&plogothread, nullptr, t_logothread, nullptr) != 0)
            SLog(" start logo thread fail \n");
        for (;;) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(gMsgQidhdmi, &readable);
            int ready = ::select(gMsgQidhdmi + 1, &readable, nullptr, nullptr, nullptr);
            if (ready < 0) {
                if (errno == EINTR) continue;
                // The service stops serving: a failure with its cause, as a failed bind is.
                const int err = errno;
                std::printf("select failed \r");
                std::fprintf(stderr, "quibshellproc: select: %s\n", std::strerror(err));
                status = 1;
                break;
            }
            if (ready == 0) {
                std::printf("select == 0 \r");
                continue;
            }
            std::printf("select >= 0 \r");
            if (!FD_ISSET(gMsgQidhdmi, &readable)) continue;
            pthread_mutex_lock(&sync_mutex);
            ssize_t n = ipc_msgq_recv(gMsgQidhdmi);
            if (n == kDropped) {
                // already reported with its sender
            } else if (n <= 0) {
                std::printf("ipc_msgq_recv error.. exit oamIpcRecv_task \r");
            } else {
                HandleDatagram();
            }
            pthread_mutex_unlock(&sync_mutex);
            std::fflush(stdout);
        }
    }
    std::printf("************* end quibshellProc \r");
    if (gMsgQidhdmi > 0) ipc_msgq_close(gMsgQidhdmi);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    return vexa::RunCheckingStdout("quibshellproc", Run, argc, argv);
}
