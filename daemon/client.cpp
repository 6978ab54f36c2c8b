// The command and monitor clients of vexactl.
#include "client.h"

#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli.h"

int WriteErrorStatus(int err) {
    switch (err) {
        case 0:
        case 4:      // no daemon
        case E2BIG:  // a command too long
        case 104:    // the daemon closed the connection
        case 110:    // 10 quiet seconds
            return EIO;
        default:
            return err > 0 && err < 256 ? err : EIO;
    }
}

namespace {

// Prints one message as a line; 0, or the status of a standard output that took it not.
int PrintMessage(const char* message) {
    size_t len = std::strlen(message);
    // One line per message; a reply's own line end is not doubled.
    if (len > 0 && message[len - 1] == '\n') --len;
    std::printf("%.*s\n", static_cast<int>(len), message);
    const int err = vexa::FlushStdout("vexactl");
    return err != 0 ? WriteErrorStatus(err) : 0;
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
        if (int status = PrintMessage("[Connected to VEXA]")) return status;
    }
    std::vector<char> buf(4096);
    for (;;) {
        fd_set set;
        timeval timeout{10, 0};
        int ready;
        // An interrupted wait is no failure: it goes on with what is left of its 10 s.
        do {
            FD_ZERO(&set);
            FD_SET(fd, &set);
            ready = ::select(fd + 1, &set, nullptr, nullptr, &timeout);
        } while (ready < 0 && errno == EINTR);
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
        ssize_t n;
        do {
            n = ::read(fd, buf.data(), buf.size());
        } while (n < 0 && errno == EINTR);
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
            if (int status = PrintMessage(message)) return status;
            if (command_mode && number >= 200 && number <= 599) return 0;
        }
    }
}
