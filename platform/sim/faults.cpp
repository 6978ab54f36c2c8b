// Fault rules (see faults.h).
#include "sim/faults.h"

#include <cerrno>
#include <optional>

#include "sim/settings.h"

namespace vexa::sim {

namespace {

// Turns rule text such as "OPEN@2:EBUSY*3" into Fault records and decides, request by request,
// whether one of them fires. Text is split at commas, and parse_rule takes a single item apart
// against the caller's name table. The resulting vector is handed to a FaultTable, whose take()
// runs take_fault under the table's mutex, so matching a rule, using up a firing and counting it
// happen as one step. The firings left are stored in the rules themselves, so replacing the rules
// also replaces those counts.
struct ErrnoName {
    std::string_view text;
    int value;
};

constexpr ErrnoName kErrnoNames[] = {
    {"EIO", EIO},       {"EINVAL", EINVAL}, {"EAGAIN", EAGAIN}, {"EBUSY", EBUSY},
    {"ENOMEM", ENOMEM}, {"ENODEV", ENODEV}, {"EINTR", EINTR},   {"EFAULT", EFAULT},
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Cuts the suffixes off from the right: first the count, then the errno, then the index, so what
// is left must equal a known name exactly. "ENC_EXE@2:EBUSY*3" gives remaining 3, error EBUSY,
// index 2 and the name ENC_EXE. A suffix that is absent leaves the default of Fault in place.
std::optional<Fault> parse_rule(std::string_view item, const FaultName* names, size_t count) {
    Fault f;
    size_t star = item.find('*');
    if (star != std::string_view::npos) {
        auto n = parse_u32(item.substr(star + 1));
        // A count of 0 is accepted and gives a rule that never fires, as take_fault passes over
        // rules with nothing remaining.
        if (!n || *n > 1000000) return std::nullopt;
        f.remaining = static_cast<int>(*n);
        item = item.substr(0, star);
    }
    size_t colon = item.find(':');
    if (colon != std::string_view::npos) {
        std::string_view err = item.substr(colon + 1);
        bool named = false;
        for (const ErrnoName& e : kErrnoNames) {
            if (e.text == err) {
                f.error = e.value;
                named = true;
            }
        }
        if (!named) {
            auto number = parse_u32(err);
            if (!number || *number == 0 || *number > 4095) return std::nullopt;
            f.error = static_cast<int>(*number);
        }
        item = item.substr(0, colon);
    }
    size_t at = item.find('@');
    if (at != std::string_view::npos) {
        auto index = parse_u32(item.substr(at + 1));
        if (!index || *index > 1000) return std::nullopt;
        f.index = static_cast<int>(*index);
        item = item.substr(0, at);
    }
    for (size_t i = 0; i < count; ++i) {
        if (names[i].text == item) {
            f.request = names[i].request;
            return f;
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<Fault> parse_fault_rules(std::string_view text, const FaultName* names, size_t count,
                                     std::string* bad) {
    std::vector<Fault> faults;
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view item = trim(text.substr(0, comma));
        // Without a comma the rest becomes empty, which ends the loop; substr(npos + 1) would
        // start again at 0 and never finish.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (item.empty()) continue;
        if (auto f = parse_rule(item, names, count)) {
            faults.push_back(*f);
        } else if (bad) {
            if (!bad->empty()) *bad += ',';
            *bad += item;
        }
    }
    return faults;
}

std::optional<std::vector<Fault>> fail_verb_rules(std::string_view value, const FaultName* names,
                                                  size_t count, std::string* reply) {
    if (value == "none") return std::vector<Fault>();
    std::string bad;
    std::vector<Fault> rules = parse_fault_rules(value, names, count, &bad);
    if (!bad.empty()) {
        *reply = "cannot read the fault rules \"" + bad + "\"";
        return std::nullopt;
    }
    return rules;
}

int take_fault(std::vector<Fault>& faults, int request, int index) {
    for (Fault& f : faults) {
        // The first matching rule in list order wins. A used-up rule stays in the list but is
        // passed over, so "OPEN:EIO*1,OPEN:EBUSY" fails the first OPEN with EIO and later ones
        // with EBUSY.
        if (f.request != request || f.remaining == 0) continue;
        if (f.index >= 0 && f.index != index) continue;
        if (f.remaining > 0) --f.remaining;
        return f.error;
    }
    return 0;
}

int FaultTable::take(int request, int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    int error = take_fault(rules_, request, index);
    if (error != 0) ++fired_;
    return error;
}

void FaultTable::replace(std::vector<Fault> rules) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_ = std::move(rules);
}

uint64_t FaultTable::fired() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
}

}  // namespace vexa::sim
