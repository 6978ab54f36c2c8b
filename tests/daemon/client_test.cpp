// The command and monitor clients of vexactl over a socket pair: what they print, and how
// they end when standard output does not take it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "client.h"

namespace {

struct ClientRun {
    int status = -1;
    std::string err;
};

// Runs do_monitor in a child whose standard output is `out` (a descriptor the child takes
// as fd 1), after the daemon's side wrote `sent` and closed; the child's status and its
// standard error.
ClientRun RunClient(int command_mode, const std::string& sent, int out) {
    int pair[2], errs[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_EQ(::pipe(errs), 0);
    EXPECT_EQ(::write(pair[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    ::close(pair[1]);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_IGN);  // a reader gone shows as EPIPE here
        ::dup2(out, STDOUT_FILENO);
        ::dup2(errs[1], STDERR_FILENO);
        ::_exit(do_monitor(pair[0], command_mode));
    }
    ::close(pair[0]);
    ::close(errs[1]);
    ClientRun run;
    char buf[256];
    for (ssize_t n; (n = ::read(errs[0], buf, sizeof buf)) > 0;) run.err.append(buf, size_t(n));
    ::close(errs[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(Client, AStandardOutputThatTakesNoAnswerEndsTheClientWithItsCause) {
    const std::string answer("Create BMP OK\n\0", 15);
    int gone[2];
    ASSERT_EQ(::pipe(gone), 0);
    ::close(gone[0]);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const struct {
        const char* name;
        int mode;  // 1 command client, 0 monitor (which fails at its first line)
        int out;
        int status;
        const char* err;
    } cases[] = {
        {"command, full", 1, full, ENOSPC, "vexactl: write error: No space left on device\n"},
        {"monitor, full", 0, full, ENOSPC, "vexactl: write error: No space left on device\n"},
        {"command, no reader", 1, gone[1], EPIPE, "vexactl: write error: Broken pipe\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ClientRun run = RunClient(c.mode, answer, c.out);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);  // and nothing read after it: no "Lost connection"
    }
    ::close(full);
    ::close(gone[1]);
}

TEST(Client, AnAnswerPrintedEndsAsTheConnectionDoes) {
    int lines[2];
    ASSERT_EQ(::pipe(lines), 0);
    const ClientRun run = RunClient(1, std::string("Create BMP OK\n\0rest", 19), lines[1]);
    ::close(lines[1]);
    char buf[64];
    const ssize_t n = ::read(lines[0], buf, sizeof buf);
    ::close(lines[0]);
    EXPECT_EQ(run.status, 104);
    EXPECT_EQ(run.err, "Lost connection to VEXA - Maybe Done!!\n");
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "Create BMP OK\n");
}

TEST(Client, AWriteErrorStatusIsNeverOneWithAMeaningOfItsOwn) {
    const struct {
        int err, status;
    } cases[] = {
        {ENOSPC, ENOSPC}, {EPIPE, EPIPE}, {EIO, EIO}, {0, EIO},   {EINTR, EIO},   {E2BIG, EIO},
        {104, EIO},       {110, EIO},     {-1, EIO},  {256, EIO}, {EBADF, EBADF},
    };
    for (const auto& c : cases) EXPECT_EQ(WriteErrorStatus(c.err), c.status) << c.err;
}

}  // namespace
