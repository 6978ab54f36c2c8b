// The simulator's published state (see state.h).
#include "sim/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "approot.h"
#include "clock.h"
#include "fd.h"
#include "sim/physmem.h"

namespace vexa::sim {

namespace {

// Keeps counters and fields for each device in memory and publishes them as one JSON file. The
// DeviceState setters go through change(), which edits an Entry under the board's mutex, marks the
// board dirty and wakes the publisher thread; the process's first change starts that thread and
// registers the write at exit. publish() renders the text under the mutex but writes it after
// letting go, so counting does not wait for the disk. Where both locks are held, write_mutex is
// taken before mutex; the opposite order could deadlock.
constexpr int64_t kIntervalUs = 100 * 1000;
constexpr const char* kStateFile = "/sim/state.json";
// The position of a name here is its index in Entry::common, so the order, the array's size and
// the loops to 6 change together.
constexpr const char* kCommonFields[] = {"open",           "mappings",         "frames_delivered",
                                         "frames_dropped", "arena_violations", "faults_fired"};

using Value = std::variant<int64_t, bool, std::string>;

struct Entry {
    // std::less<> lets find() take a string_view, so counting into an existing field builds no
    // std::string.
    std::map<std::string, Value, std::less<>> fields;  // the device's own fields
    int64_t common[6] = {0, 0, 0, 0, 0, 0};
};

// `mutex` guards the maps, `dirty`, `started` and `seq`; `write_mutex` guards `released` and the
// file itself.
struct Board {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, std::unique_ptr<DeviceState>> handles;
    std::map<std::string, Entry> entries;
    bool dirty = false;
    bool started = false;
    uint64_t seq = 0;
    std::mutex write_mutex;  // one writer of the file at a time
    bool released = false;   // the root let go: the file is not written again (write_mutex)
};

Board& board() {
    static Board* b = new Board;  // never destroyed: devices count until the process ends
    return *b;
}

int common_index(std::string_view field) {
    for (int i = 0; i < 6; ++i)
        if (field == kCommonFields[i]) return i;
    return -1;
}

void append_json_text(std::string* out, std::string_view text) {
    *out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            *out += '\\';
            *out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            *out += esc;
        } else {
            *out += static_cast<char>(c);
        }
    }
    *out += '"';
}

void append_value(std::string* out, const Value& v) {
    if (auto* n = std::get_if<int64_t>(&v))
        *out += std::to_string(*n);
    else if (auto* f = std::get_if<bool>(&v))
        *out += *f ? "true" : "false";
    else
        append_json_text(out, std::get<std::string>(v));
}

// Called with the board's mutex held.
std::string render_locked(Board& b) {
    std::string out =
        "{\"pid\": " + std::to_string(::getpid()) + ", \"seq\": " + std::to_string(b.seq);
    if (PhysArena* arena = PhysArena::board_if_open()) {
        out += ", \"physmem\": {\"base\": " + std::to_string(arena->base()) +
               ", \"size\": " + std::to_string(arena->size()) +
               ", \"violations\": " + std::to_string(arena->violations()) + "}";
    }
    out += ", \"devices\": {";
    bool first_device = true;
    for (const auto& [name, entry] : b.entries) {
        if (!first_device) out += ", ";
        first_device = false;
        append_json_text(&out, name);
        out += ": {";
        for (int i = 0; i < 6; ++i) {
            if (i) out += ", ";
            out += '"';
            out += kCommonFields[i];
            out += "\": " + std::to_string(entry.common[i]);
        }
        for (const auto& [field, value] : entry.fields) {
            out += ", ";
            append_json_text(&out, field);
            out += ": ";
            append_value(&out, value);
        }
        out += '}';
    }
    out += "}}\n";
    return out;
}

void write_file(const std::string& text) {
    // A root that is gone (a test removed it) is not made again.
    const std::string root = appliance_root();
    struct stat st {};
    if (!root.empty() && ::stat(root.c_str(), &st) != 0) return;
    if (!make_parent_dirs(kStateFile)) return;
    const std::string path = appliance_path(kStateFile);
    // The process id keeps two processes that write under the same root from sharing a temporary
    // file.
    const std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.ok()) return;
    bool ok = WriteAll(fd.get(), text.data(), text.size());
    // close() stands first so that it runs even after a failed write; its own failure also counts
    // against the file.
    ok = fd.close() && ok;
    // After any failure the temporary file is removed and the previous state.json stays in place.
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

// Writes when dirty. Returns after the write (or at once).
void publish() {
    Board& b = board();
    // Held from rendering to rename, so files appear in `seq` order; otherwise a slow writer could
    // put an older text over a newer one.
    std::lock_guard<std::mutex> writing(b.write_mutex);
    if (b.released) return;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        if (!b.dirty) return;
        // Cleared in the same locked step that renders, so a change made during the write sets it
        // again and goes out in the next round.
        b.dirty = false;
        ++b.seq;
        text = render_locked(b);
    }
    write_file(text);
}

void publisher() {
    Board& b = board();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(b.mutex);
            // The predicate also covers a change made while the thread was not waiting: `dirty` is
            // already set and the wait returns at once.
            b.cv.wait(lock, [&] { return b.dirty; });
        }
        publish();
        // The rate limit: changes in the next interval go out together.
        std::unique_lock<std::mutex> lock(b.mutex);
        // The predicate stays false so that notifications do not end the pause early. Changes 10
        // ms and 90 ms into it leave `dirty` set and share the next write.
        wait_until_us(b.cv, lock, monotonic_us() + kIntervalUs, [] { return false; });
    }
}

// Once the root is let go the file is not written again (a write under way finishes first).
void release() {
    Board& b = board();
    std::lock_guard<std::mutex> writing(b.write_mutex);
    b.released = true;
}

// The first change makes this process one whose simulated hardware is seen.
void first_change() {
    std::atexit(flush_state);
    on_stop_root_writers(release);
    try {
        // Detached, since nothing joins it; it can run until the process ends because the Board is
        // never destroyed.
        std::thread(publisher).detach();
    } catch (const std::system_error& e) {
        // Without its thread the state is still written at the process's exit.
        std::fprintf(stderr, "[sim] state: no thread (%s); written at exit only\n", e.what());
    }
}

// `f` runs with the board's mutex held, so it must be short and must not call DeviceState or
// state_json(), which lock the same mutex.
template <typename F>
void change(const std::string& name, F&& f) {
    Board& b = board();
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        f(b.entries[name]);
        b.dirty = true;
        first = !b.started;
        b.started = true;
        b.cv.notify_one();
    }
    // `first` is settled under the lock, so only one of several racing threads gets here with it
    // true. The registration and thread start run after the unlock and hold up no other device.
    if (first) first_change();
}

}  // namespace

// Handles are never erased, so callers may keep the reference.
DeviceState& DeviceState::of(const std::string& name) {
    Board& b = board();
    std::lock_guard<std::mutex> lock(b.mutex);
    auto& handle = b.handles[name];
    if (!handle) {
        // The constructor is private, which std::make_unique could not reach.
        handle.reset(new DeviceState(name));
        b.entries[name];  // listed from now on, though it stays unwritten until a change
    }
    return *handle;
}

void DeviceState::add(std::string_view field, int64_t delta) {
    change(name_, [&](Entry& e) {
        int i = common_index(field);
        if (i >= 0) {
            e.common[i] += delta;
            return;
        }
        auto it = e.fields.find(field);
        // A new field starts at 0, so a first add of 3 gives 3. A field that held a flag or a text
        // is replaced by the delta below.
        if (it == e.fields.end()) it = e.fields.emplace(std::string(field), int64_t{0}).first;
        if (auto* n = std::get_if<int64_t>(&it->second))
            *n += delta;
        else
            it->second = delta;
    });
}

void DeviceState::set(std::string_view field, int64_t value) {
    change(name_, [&](Entry& e) {
        int i = common_index(field);
        if (i >= 0)
            e.common[i] = value;
        else
            e.fields.insert_or_assign(std::string(field), value);
    });
}

void DeviceState::set_flag(std::string_view field, bool value) {
    change(name_, [&](Entry& e) { e.fields.insert_or_assign(std::string(field), value); });
}

void DeviceState::set_text(std::string_view field, std::string_view value) {
    change(name_,
           [&](Entry& e) { e.fields.insert_or_assign(std::string(field), std::string(value)); });
}

// Renders the state in memory without touching `seq` or `dirty`, so it can already show changes
// that the next write will carry.
std::string state_json() {
    Board& b = board();
    std::lock_guard<std::mutex> lock(b.mutex);
    return render_locked(b);
}

// Writes on the calling thread without the publisher's pause, after waiting for any write under
// way.
void flush_state() {
    publish();
}

}  // namespace vexa::sim
