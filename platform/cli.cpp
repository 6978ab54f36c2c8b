// What the command-line programs share (see cli.h).
#include "cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vexa {

namespace {

// Standard output as RunCheckingStdout hands it to the program: the first failed write's
// cause is kept here, as a stream's flush drops its bytes and the cause goes with them.
struct WatchedStdout {
    int error = 0;
    bool reported = false;
};
WatchedStdout g_stdout;

#ifdef __GLIBC__
ssize_t WriteStdout(void*, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(STDOUT_FILENO, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (g_stdout.error == 0) g_stdout.error = n < 0 ? errno : EIO;
            break;  // a short count is the stream's failed write
        }
        done += size_t(n);
    }
    return ssize_t(done);
}
#endif

// "prog: write error: cause", once whatever the number of failures.
void ReportWriteError(const char* prog, int err) {
    if (g_stdout.reported) return;
    // A cause that has gone is not made up: "write error" alone, as coreutils says it.
    if (err != 0)
        std::fprintf(stderr, "%s: write error: %s\n", prog, std::strerror(err));
    else
        std::fprintf(stderr, "%s: write error\n", prog);
    g_stdout.reported = true;
}

}  // namespace

bool WholeNumber(const char* text, long long lo, long long hi, long long* value, std::string* why,
                 bool nonzero) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    const bool starts = (*text >= '0' && *text <= '9') || *text == '-' || *text == '+';
    if (!starts || end == text || *end != '\0' || errno == ERANGE) {
        *why = std::string("\"") + text + "\" is not a whole number";
        return false;
    }
    if (v < lo || v > hi || (nonzero && v == 0)) {
        *why = std::to_string(v) + " is out of range, " + std::to_string(lo) + " to " +
               std::to_string(hi) + (nonzero ? " but not 0" : "");
        return false;
    }
    *value = v;
    return true;
}

int FinishStdout(const char* prog, int status) {
    int err = std::fflush(stdout) != 0 ? errno : 0;
    if (g_stdout.error != 0) err = g_stdout.error;
    const bool failed = std::ferror(stdout) != 0;
    // A file system that reports a failed write only at a close (NFS) does so at the close
    // of any descriptor of the file.
    const int copy = ::dup(STDOUT_FILENO);
    if (copy >= 0 && ::close(copy) != 0 && err == 0) err = errno;
    if (!failed && err == 0) return status;
    ReportWriteError(prog, err);
    return status != 0 ? status : 1;
}

int FlushStdout(const char* prog) {
    int err = std::fflush(stdout) != 0 ? errno : 0;
    if (g_stdout.error != 0) err = g_stdout.error;
    if (err == 0 && std::ferror(stdout) == 0) return 0;
    ReportWriteError(prog, err);
    return err != 0 ? err : EIO;
}

void WatchStdout() {
#ifdef __GLIBC__
    cookie_io_functions_t io{};
    io.write = WriteStdout;
    std::fflush(stdout);
    if (FILE* watched = ::fopencookie(nullptr, "w", io)) {
        // Buffered as standard output is: by lines on a terminal, else by blocks.
        std::setvbuf(watched, nullptr, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
        stdout = watched;
    }
#endif
}

int RunCheckingStdout(const char* prog, int (*run)(int, char**), int argc, char** argv) {
    WatchStdout();
    return FinishStdout(prog, run(argc, argv));
}

}  // namespace vexa
