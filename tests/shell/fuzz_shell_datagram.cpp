// Fuzz target: what quibshellproc makes of a datagram, and the access-point file text.
// Nothing is run and no file is written; the properties the service relies on are checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shellDatagram.h"

namespace {

void Require(bool ok) {
    if (!ok) std::abort();
}

size_t Count(const std::string& s, char c) {
    size_t n = 0;
    for (char x : s) n += (x == c);
    return n;
}

// A configuration from accepted values has exactly its template's lines and quotes.
void CheckConf(const std::string& ssid, const std::string& password) {
    if (WpaValueFault(ssid) || WpaValueFault(password)) return;
    std::string conf = FormatWpaConf(ssid, password);
    Require(Count(conf, '\n') == 9 && Count(conf, '"') == 4);
    Require(conf.compare(0, 26, "ap_scan=2\nnetwork={\nssid=\"") == 0 && conf.back() == '}');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // As the service reads it: a zeroed buffer, at most 254 bytes of the datagram.
    char cmdBuf[255] = {};
    std::memcpy(cmdBuf, data, size < kDatagramMax ? size : kDatagramMax);
    const std::string text(cmdBuf);

    DatagramPlan plan = ParseDatagram(cmdBuf);
    const bool stop = text.find("logo_stop") != std::string::npos;
    const bool ap = !stop && text.find("ssid_") != std::string::npos;
    Require((plan.action == DatagramAction::LogoStop) == stop);
    if (ap) {
        Require(plan.action == DatagramAction::AccessPoint ||
                plan.action == DatagramAction::Refused);
        // Whatever follows "pw_" never reaches a console or a log.
        Require(plan.shown.find("pw_") == std::string::npos);
        Require(text.compare(0, plan.shown.size(), plan.shown) == 0);
    }
    switch (plan.action) {
        case DatagramAction::AccessPoint:
            Require(!plan.ssid.empty() && plan.password.size() <= 8);
            Require(!WpaValueFault(plan.ssid) && !WpaValueFault(plan.password));
            CheckConf(plan.ssid, plan.password);
            break;
        case DatagramAction::Refused:
            Require(plan.refusal != nullptr && plan.ssid.empty() && plan.password.empty());
            break;
        case DatagramAction::Shell:
            Require(!stop && !ap && plan.command.size() <= text.size());
            Require(text.compare(0, plan.command.size(), plan.command) == 0);
            break;
        case DatagramAction::LogoStop:
            break;
    }

    // The file text on its own: the raw bytes split in two at the first NUL.
    const std::string raw(reinterpret_cast<const char*>(data), size);
    size_t nul = raw.find('\0');
    CheckConf(raw.substr(0, nul), nul == std::string::npos ? "" : raw.substr(nul + 1));
    return 0;
}
