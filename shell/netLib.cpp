// Service log lines and the shell runner (see netLib.h).
#include "netLib.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "approot.h"
#include "cli.h"
#include "clock.h"

extern char** environ;

FILE* logFp = nullptr;

namespace {

std::string g_logPath;  // set once at start, read by every thread afterwards

}  // namespace

void SLogStart(const char* fixedPath) {
    g_logPath = vexa::appliance_path(fixedPath);
    ::unlink(g_logPath.c_str());
}

void SLog(const char* format, ...) {
    if (g_logPath.empty()) return;
    int fd = ::open(g_logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;

    time_t now = static_cast<time_t>(vexa::wall_now().sec);
    struct tm local {};
    ::localtime_r(&now, &local);
    char stamp[64];
    int stampLen =
        std::snprintf(stamp, sizeof stamp, "%d-%02d-%02d %02d:%02d:%02d> : ", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string line(stamp, stampLen > 0 ? static_cast<size_t>(stampLen) : 0);

    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int textLen = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (textLen > 0) {
        size_t at = line.size();
        line.resize(at + static_cast<size_t>(textLen) + 1);
        std::vsnprintf(&line[at], static_cast<size_t>(textLen) + 1, format, again);
        line.pop_back();
    }
    va_end(again);

    // One write per line: O_APPEND places it whole at the end, whichever thread logs.
    ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
}

int netLib_system(const char* cmd) {
    if (cmd == nullptr) return -1;
    // Everything the child needs is prepared before vfork: the child may only exec or exit.
    std::string shell = vexa::appliance_path("/system/bin/sh");
    char argSh[] = "sh";
    char argC[] = "-c";
    char* argv[] = {argSh, argC, const_cast<char*>(cmd), nullptr};

    pid_t child = ::vfork();
    if (child < 0) return -1;
    if (child == 0) {
        ::execve(shell.c_str(), argv, environ);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::printf("\t execve error : errno=%d\n", errno);
            return -1;
        }
    }
    return status;
}

int CheckHelp(int argc, char** argv, const char* usage) {
    if (argc == 2 && vexa::IsHelp(argv[1])) {
        std::fputs(usage, stdout);
        return 0;
    }
    return -1;
}
