// Simulator settings (see settings.h): parsing of the VEXA_SIM_… environment variables.
#include "sim/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vexa::sim {

namespace {

struct Name {
    std::string_view text;
    int value;
};

constexpr Name kRequestNames[] = {
    {"QUERYCAP", static_cast<int>(Request::QUERYCAP)},
    {"S_INPUT", static_cast<int>(Request::S_INPUT)},
    {"S_FMT", static_cast<int>(Request::S_FMT)},
    {"REQBUFS", static_cast<int>(Request::REQBUFS)},
    {"QUERYBUF", static_cast<int>(Request::QUERYBUF)},
    {"PADDR_Y", static_cast<int>(Request::PADDR_Y)},
    {"PADDR_CB", static_cast<int>(Request::PADDR_CB)},
    {"QBUF", static_cast<int>(Request::QBUF)},
    {"DQBUF", static_cast<int>(Request::DQBUF)},
    {"STREAMON", static_cast<int>(Request::STREAMON)},
    {"STREAMOFF", static_cast<int>(Request::STREAMOFF)},
    {"S_PARM", static_cast<int>(Request::S_PARM)},
    {"MMAP", static_cast<int>(Request::MMAP)},
    {"MUNMAP", static_cast<int>(Request::MUNMAP)},
};

constexpr Name kErrnoNames[] = {
    {"EIO", EIO},       {"EINVAL", EINVAL}, {"EAGAIN", EAGAIN}, {"EBUSY", EBUSY},
    {"ENOMEM", ENOMEM}, {"ENODEV", ENODEV}, {"EINTR", EINTR},   {"EFAULT", EFAULT},
};

template <size_t N>
std::optional<int> lookup(const Name (&table)[N], std::string_view text) {
    for (const Name& n : table)
        if (n.text == text) return n.value;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<FaultRule> parse_rule(std::string_view item,
                                    const std::vector<std::string_view>& names) {
    FaultRule f;
    size_t star = item.find('*');
    if (star != std::string_view::npos) {
        auto count = parse_u32(item.substr(star + 1));
        if (!count || *count > 1000000) return std::nullopt;
        f.remaining = static_cast<int>(*count);
        item = item.substr(0, star);
    }
    size_t colon = item.find(':');
    if (colon != std::string_view::npos) {
        std::string_view err = item.substr(colon + 1);
        if (auto named = lookup(kErrnoNames, err)) {
            f.error = *named;
        } else {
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
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] != item) continue;
        f.request = static_cast<int>(i);
        return f;
    }
    return std::nullopt;
}

}  // namespace

std::optional<uint32_t> parse_u32(std::string_view text) {
    text = trim(text);
    if (text.empty() || text.size() > 32) return std::nullopt;
    std::string s(text);
    if (s[0] == '-' || s[0] == '+') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || end != s.c_str() + s.size() || v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(v);
}

std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

uint32_t env_u32(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    if (!v) return fallback;
    auto parsed = parse_u32(v);
    if (!parsed) {
        std::fprintf(stderr, "[sim] %s=\"%s\" is not a number; using %#x\n", name, v, fallback);
        return fallback;
    }
    return *parsed;
}

std::vector<FaultRule> parse_fault_rules(std::string_view text,
                                         const std::vector<std::string_view>& names,
                                         std::string* bad) {
    std::vector<FaultRule> rules;
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view item = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (item.empty()) continue;
        if (auto f = parse_rule(item, names)) {
            rules.push_back(*f);
        } else if (bad) {
            if (!bad->empty()) *bad += ',';
            *bad += item;
        }
    }
    return rules;
}

int take_fault_rule(std::vector<FaultRule>& rules, int request, int index) {
    for (FaultRule& f : rules) {
        if (f.request != request || f.remaining == 0) continue;
        if (f.index >= 0 && f.index != index) continue;
        if (f.remaining > 0) --f.remaining;
        return f.error;
    }
    return 0;
}

std::vector<Fault> parse_faults(std::string_view text, std::string* bad) {
    std::vector<std::string_view> names;
    for (const Name& n : kRequestNames) names.push_back(n.text);
    std::vector<Fault> faults;
    for (const FaultRule& r : parse_fault_rules(text, names, bad))
        faults.push_back(Fault{static_cast<Request>(kRequestNames[r.request].value), r.index,
                               r.error, r.remaining});
    return faults;
}

int take_fault(std::vector<Fault>& faults, Request request, int index) {
    for (Fault& f : faults) {
        if (f.request != request || f.remaining == 0) continue;
        if (f.index >= 0 && f.index != index) continue;
        if (f.remaining > 0) --f.remaining;
        return f.error;
    }
    return 0;
}

}  // namespace vexa::sim
