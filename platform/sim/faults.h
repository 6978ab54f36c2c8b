// Fault rules of the simulated devices: "REQUEST[@INDEX][:ERRNO][*COUNT]" lists, and the
// table a device asks at each request whether it must fail.
//
// Each device names its own requests (a table of names and ids); the syntax, the errno
// names and the counting are shared. The camera's requests are in settings.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::sim {

// One fault: request `request` (a device's own id; on buffer `index`, or any when -1)
// fails with `error`, `remaining` more times (-1: always).
struct Fault {
    int request = 0;
    int index = -1;
    int error = 5;  // EIO
    int remaining = -1;
};

// A device's request names, as the rules spell them.
struct FaultName {
    std::string_view text;
    int request;
};

// Parses a comma-separated rule list against `names`. Items that do not parse are skipped
// and named in `*bad` (when given); the rest are kept.
std::vector<Fault> parse_fault_rules(std::string_view text, const FaultName* names, size_t count,
                                     std::string* bad = nullptr);
template <size_t N>
std::vector<Fault> parse_fault_rules(std::string_view text, const FaultName (&names)[N],
                                     std::string* bad = nullptr) {
    return parse_fault_rules(text, names, N, bad);
}

// The rules of a "fail RULES|none" control verb ("none": no faults), or nothing with the
// reply naming what does not parse: a run-time change replaces the rules whole or not at all.
std::optional<std::vector<Fault>> fail_verb_rules(std::string_view value, const FaultName* names,
                                                  size_t count, std::string* reply);
template <size_t N>
std::optional<std::vector<Fault>> fail_verb_rules(std::string_view value,
                                                  const FaultName (&names)[N], std::string* reply) {
    return fail_verb_rules(value, names, N, reply);
}

// Takes one firing of a fault on (`request`, buffer `index`) from `faults`: returns the
// errno it fails with, or 0 when no fault applies.
int take_fault(std::vector<Fault>& faults, int request, int index = -1);

// The rules in force on a device, replaceable while the device runs (the run-time control
// replaces them). Thread-safe.
class FaultTable {
public:
    FaultTable() = default;
    explicit FaultTable(std::vector<Fault> rules) : rules_(std::move(rules)) {}
    FaultTable(const FaultTable&) = delete;
    FaultTable& operator=(const FaultTable&) = delete;

    // The errno the request fails with now, or 0; a firing is counted.
    int take(int request, int index = -1);
    void replace(std::vector<Fault> rules);
    // Faults fired since the table was made.
    uint64_t fired() const;

private:
    mutable std::mutex mutex_;
    std::vector<Fault> rules_;
    uint64_t fired_ = 0;
};

}  // namespace vexa::sim
