// The simulator's published state: "$VEXA_ROOT/sim/state.json", so other processes (tests,
// vexa-sim, a person) see what the simulated hardware of a running program did.
//
// Every device keeps an entry named by its node path ("/dev/video0"). Each entry holds the
// fields every device has, counted by the device:
//   open              descriptors open now
//   mappings          buffer mappings alive now
//   frames_delivered  frames (or pictures, units) the device handed on
//   frames_dropped    frames it had to drop
//   arena_violations  physical addresses it was given that were not inside one allocation
//   faults_fired      requests its fault rules failed
// and whatever fields of its own it sets (numbers, flags, texts). A new device gets its
// entry with device_state("/dev/...") and counts into it; nothing else is needed.
//
// The file is written only by a process whose simulated devices did something, at most
// every 100 ms and only after a change, as a temporary file renamed over the old one (a
// reader never sees half a file), and once more when the process exits; never again once
// the process has let its root go (stop_root_writers in approot.h). Its form:
//   {"pid": N, "seq": N, "physmem": {"base": N, "size": N, "violations": N},
//    "devices": {"/dev/video0": {"open": 1, ...}, ...}}
// with devices and their own fields in name order ("physmem" only once the arena is open).
// One process owns a root's simulated hardware (the daemon); tests that use devices in
// their own process write their own root's file.
//
// Thread-safe; the counting calls are cheap (one lock, no I/O).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vexa::sim {

class DeviceState {
public:
    // The entry of device `name`, made on first use; it lives as long as the process.
    static DeviceState& of(const std::string& name);

    void add(std::string_view field, int64_t delta = 1);
    void set(std::string_view field, int64_t value);
    void set_flag(std::string_view field, bool value);
    void set_text(std::string_view field, std::string_view value);

    const std::string& name() const { return name_; }

private:
    explicit DeviceState(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// The JSON text the file holds now (for tests and the run-time control's "show").
std::string state_json();

// Writes the file now if anything changed since the last write (tests; process exit).
void flush_state();

}  // namespace vexa::sim
