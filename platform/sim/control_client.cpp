// The client side of the simulator's run-time control (see control_client.h).
#include "sim/control_client.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "approot.h"
#include "fd.h"
#include "uevent.h"

namespace vexa::sim {

namespace {

// The event of a TV cable change, laid out as the kernel sends it.
int send_hdmi_state(const std::string& value, const char* program) {
    std::string event("change@/devices/virtual/switch/hdmi");
    event.push_back('\0');
    // Every field, the last one included, ends in its own NUL, so the event is passed on by its
    // size and not as one C string.
    for (const char* field :
         {"ACTION=change", "DEVPATH=/devices/virtual/switch/hdmi", "SUBSYSTEM=switch"}) {
        event += field;
        event.push_back('\0');
    }
    event += "HDMI_STATE=" + value;
    event.push_back('\0');
    if (uevent::uevent_send(event.data(), event.size()) != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", program, uevent::sim_socket_path().c_str(),
                     std::strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace

std::string control_socket_path() {
    return appliance_path("/sim/control");
}

int control_request(const std::vector<std::string>& words, std::string* reply) {
    const std::string path = control_socket_path();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path has to leave a byte for its NUL: sun_path holds 108 bytes on Linux, so 107
    // characters still pass. The zeroed addr supplies that NUL, as the copy below leaves it out.
    if (path.size() >= sizeof addr.sun_path) {
        *reply = path + ": " + std::strerror(ENAMETOOLONG);
        return 2;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A socket file left behind by an ended process also fails here, with ECONNREFUSED from
    // connect.
    if (!fd.ok() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *reply = path + ": " + std::strerror(errno) + " (no simulated appliance runs on this root)";
        return 2;
    }
    std::string request;
    // Ending each word with a NUL lets a word hold spaces or be empty: "tv" and "plug" become the
    // 8 bytes tv\0plug\0.
    for (const std::string& w : words) {
        request += w;
        request.push_back('\0');
    }
    // Shutting the write side marks the end of the request. Without it the server would go on
    // receiving until its two-second timeout and answer ERR. MSG_NOSIGNAL makes a vanished server
    // an EPIPE error here instead of a SIGPIPE that ends the program.
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()) ||
        ::shutdown(fd.get(), SHUT_WR) != 0) {
        *reply = path + ": " + std::strerror(errno);
        return 2;
    }
    // A stream may split the answer anywhere, so its status word is looked at only once recv
    // returns 0.
    std::string answer;
    char piece[4096];
    for (;;) {
        const ssize_t n = ::recv(fd.get(), piece, sizeof piece, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Part of an answer is no answer: what was done cannot be told.
            *reply = path + ": " + std::strerror(errno);
            return 2;
        }
        if (n == 0) break;
        answer.append(piece, static_cast<size_t>(n));
    }
    // rfind from position 0 can match only at the start, so this is a prefix test. The output
    // after it keeps its own newlines.
    if (answer.rfind("OK\n", 0) == 0) {
        *reply = answer.substr(3);
        return 0;
    }
    const bool refused = answer.rfind("ERR ", 0) == 0;
    // The prefixes are 4 and 6 characters long. Trailing newlines go because control_main adds
    // one: "ERR busy\n" yields "busy" and status 1.
    if (refused || answer.rfind("USAGE ", 0) == 0) {
        *reply = answer.substr(refused ? 4 : 6);
        while (!reply->empty() && reply->back() == '\n') reply->pop_back();
        return refused ? 1 : 2;
    }
    *reply = path + ": no answer";
    return 2;
}

int control_main(const std::vector<std::string>& words, const char* program) {
    if (words.empty()) {
        std::fprintf(stderr, "usage: %s COMMAND [ARGUMENTS...]   (%s help: the commands)\n",
                     program, program);
        return 2;
    }
    // Handled before any connection is made, so this verb needs no control server on the root.
    if (words[0] == "uevent") {
        if (words.size() != 2) {
            std::fprintf(stderr, "usage: %s uevent <HDMI_STATE value>\n", program);
            return 2;
        }
        return send_hdmi_state(words[1], program);
    }
    std::string reply;
    int rc = control_request(words, &reply);
    if (rc == 0) {
        std::fputs(reply.c_str(), stdout);
        // The server's help lists only its own verb table, so the verb handled above adds its line
        // here.
        if (words[0] == "help") std::printf("uevent VALUE\n");
    } else {
        std::fprintf(stderr, "%s: %s\n", program, reply.c_str());
    }
    return rc;
}

}  // namespace vexa::sim
