// The simulator's run-time control server and its verb table (see control.h).
#include "sim/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "approot.h"
#include "clock.h"
#include "fd.h"
#include "sim/control_client.h"
#include "sim/state.h"

namespace vexa::sim {

namespace {

constexpr size_t kRequestMax = 8192;
constexpr int kReceiveTimeoutSec = 2;  // a silent client must not hold the control thread
constexpr int64_t kRetryUs = 1000000;  // how often a process that does not serve looks again

struct Verbs {
    std::mutex mutex;
    std::map<std::string, Verb> table;
};

Verbs& verbs() {
    static Verbs* v = new Verbs;  // never destroyed: the control thread may outlive statics
    return *v;
}

VerbResult help_verb(const std::vector<std::string>&, std::string* reply) {
    Verbs& v = verbs();
    std::lock_guard<std::mutex> lock(v.mutex);
    for (const auto& [name, verb] : v.table) *reply += verb.usage + "\n";
    return VerbResult::kDone;
}

VerbResult show_verb(const std::vector<std::string>&, std::string* reply) {
    *reply = state_json();
    return VerbResult::kDone;
}

const VerbRegistrar kHelp({"help", "help", help_verb});
const VerbRegistrar kShow({"show", "show", show_verb});

bool make_address(sockaddr_un* addr) {
    const std::string path = control_socket_path();
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size());
    return true;
}

bool peer_allowed(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == 0 || cred.uid == ::getuid();
}

// The answer to a request that did not end: it is never run, whatever words of it came.
std::string cut_short(size_t got, int err) {
    const std::string why =
        err == EAGAIN || err == EWOULDBLOCK
            ? "it did not end within " + std::to_string(kReceiveTimeoutSec) + " s"
            : std::strerror(err);
    return "ERR the command was cut short at byte " + std::to_string(got) + ": " + why + "\n";
}

void serve_one(int fd) {
    timeval timeout{kReceiveTimeoutSec, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string request;
    char piece[1024];
    int err = 0;
    while (request.size() < kRequestMax) {
        ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        request.append(piece, static_cast<size_t>(n));
    }
    // A request ends where its client shuts its side.
    const std::string answer = err == 0 ? answer_request(request) : cut_short(request.size(), err);
    size_t sent = 0;
    while (sent < answer.size()) {
        ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
}

void serve(int listener) {
    // A thread blocked in accept holds the descriptor number it will return, the lowest free
    // one, for as long as it waits: the simulated devices of the program would never get that
    // number (0, once a program closes its standard input). The wait is a poll, and the
    // listener does not block, so accept takes a number only for a connection that is there.
    int flags = ::fcntl(listener, F_GETFL);
    if (flags == -1 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) == -1) return;
    for (;;) {
        pollfd ready{listener, POLLIN, 0};
        if (::poll(&ready, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd.ok()) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return;
        }
        if (peer_allowed(fd.get())) serve_one(fd.get());
    }
}

}  // namespace

void register_verb(Verb verb) {
    Verbs& v = verbs();
    std::lock_guard<std::mutex> lock(v.mutex);
    std::string name = verb.name;
    v.table.insert_or_assign(std::move(name), std::move(verb));
}

VerbResult run_verb(const std::vector<std::string>& words, std::string* reply) {
    if (words.empty()) {
        *reply = "no command (try: help)";
        return VerbResult::kUsage;
    }
    std::function<VerbResult(const std::vector<std::string>&, std::string*)> run;
    {
        Verbs& v = verbs();
        std::lock_guard<std::mutex> lock(v.mutex);
        auto it = v.table.find(words[0]);
        if (it != v.table.end()) run = it->second.run;
    }
    if (!run) {
        *reply = "unknown command \"" + words[0] + "\" (try: help)";
        return VerbResult::kUsage;
    }
    return run(words, reply);
}

std::string answer_request(const std::string& request) {
    if (request.size() >= kRequestMax) return "USAGE the command is too long\n";
    std::vector<std::string> words;
    size_t start = 0;
    for (size_t i = 0; i < request.size(); ++i) {
        if (request[i] != '\0') continue;
        words.emplace_back(request, start, i - start);
        start = i + 1;
    }
    std::string reply;
    switch (run_verb(words, &reply)) {
        case VerbResult::kDone:
            return "OK\n" + reply;
        case VerbResult::kRefused:
            return "ERR " + reply + "\n";
        case VerbResult::kUsage:
            break;
    }
    return "USAGE " + reply + "\n";
}

namespace {

// Set once the root is let go (stop_root_writers): a process that waits to serve no longer
// makes its socket there.
std::atomic<bool> g_released{false};

// Becomes the root's control server: the lock decides between live processes (held for the
// process's life), then the socket replaces any stale one. Returns the listening socket or -1.
int claim() {
    if (g_released) return -1;
    sockaddr_un addr;
    if (!make_address(&addr) || !make_parent_dirs("/sim/control")) return -1;
    const std::string lock_path = appliance_path("/sim/control.lock");
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.ok() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return -1;
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.ok()) return -1;
    ::unlink(addr.sun_path);
    // Owner only; a peer that connects before the mode is set is still refused by its
    // credentials.
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(addr.sun_path, 0600) != 0 || ::listen(listener.get(), 4) != 0)
        return -1;
    lock.release();  // kept until the process ends
    return listener.release();
}

// Another live process serves the root: take over once it has ended.
void claim_later() {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wait_until_us(never, lock, monotonic_us() + kRetryUs, [] { return false; });
        int listener = claim();
        if (listener >= 0) return serve(listener);
    }
}

}  // namespace

void start_control() {
    static const bool started = [] {
        on_stop_root_writers([] { g_released = true; });
        int listener = claim();
        try {
            if (listener >= 0)
                std::thread(serve, listener).detach();
            else
                std::thread(claim_later).detach();
        } catch (const std::system_error& e) {
            // The program runs on; only the run-time control is missing.
            std::fprintf(stderr, "[sim] control: no thread (%s); vexa-sim cannot reach %d\n",
                         e.what(), static_cast<int>(::getpid()));
            if (listener >= 0) ::close(listener);
        }
        return true;
    }();
    (void)started;
}

}  // namespace vexa::sim
