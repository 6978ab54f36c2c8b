// Datagram vocabulary and the access-point configuration file (see shellDatagram.h).
#include "shellDatagram.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "approot.h"
#include "fd.h"

namespace {

struct Cut {
    const char* word;
    size_t keep;
};

// Tested in this order; each cut only shortens, so a later one never undoes an earlier.
constexpr Cut kCuts[] = {
    {"umount", 18},
    {"mount", 46},
    {"pm enable", 86},
    {"pm disable", 87},
};

constexpr char kWpaConfPath[] = "/data/misc/wifi/wpa_ap.conf";

DatagramPlan Refuse(DatagramPlan plan, const char* why) {
    plan.action = DatagramAction::Refused;
    plan.refusal = why;
    plan.ssid.clear();
    plan.password.clear();
    return plan;
}

}  // namespace

DatagramPlan ParseDatagram(const char* text) {
    DatagramPlan plan;
    if (std::strstr(text, "logo_stop") != nullptr) {
        plan.action = DatagramAction::LogoStop;
        plan.shown = text;
        return plan;
    }

    const char* ssidWord = std::strstr(text, "ssid_");
    if (ssidWord != nullptr) {
        const char* pw = std::strstr(text, "pw_");
        plan.shown.assign(text, pw ? static_cast<size_t>(pw - text) : std::strlen(text));
        if (pw == nullptr) return Refuse(plan, "no pw_");
        // The SSID ends one character before "pw_": that character separates the two.
        // Offsets, not pointers: "pw_" may open the text, with nothing before it.
        const size_t ssidBegin = static_cast<size_t>(ssidWord - text) + 5;
        const size_t pwAt = static_cast<size_t>(pw - text);
        if (pwAt <= ssidBegin + 1) return Refuse(plan, "empty SSID");
        const size_t ssidEnd = pwAt - 1;
        plan.shown.assign(text, ssidEnd);
        plan.ssid.assign(text + ssidBegin, ssidEnd - ssidBegin);
        plan.password.assign(pw + 3, strnlen(pw + 3, 8));
        if (WpaValueFault(plan.ssid) || WpaValueFault(plan.password))
            return Refuse(plan, "quote, backslash or control character in SSID or password");
        plan.action = DatagramAction::AccessPoint;
        return plan;
    }

    plan.command = text;
    for (const Cut& cut : kCuts) {
        if (plan.command.find(cut.word) != std::string::npos && plan.command.size() > cut.keep)
            plan.command.resize(cut.keep);
    }
    plan.shown = text;
    return plan;
}

const char* WpaValueFault(const std::string& value) {
    for (unsigned char c : value) {
        if (c == '"') return "quote";
        if (c == '\\') return "backslash";
        if (c < 0x20 || c == 0x7f) return "control character";
    }
    return nullptr;
}

std::string FormatWpaConf(const std::string& ssid, const std::string& password) {
    return "ap_scan=2\nnetwork={\nssid=\"" + ssid +
           "\"\nmode=2\nfrequency=2462\nkey_mgmt=WPA-PSK\nproto=RSN\npairwise=CCMP\npsk=\"" +
           password + "\"\n}";
}

int SetWpaConf(const char* ssid, const char* password) {
    std::printf("********* SetWpaConf start ssid=%s \r\n", ssid);
    if (WpaValueFault(ssid) || WpaValueFault(password)) {
        std::printf("********* SetWpaConf refused \r\n");
        return 1;
    }
    const std::string path = vexa::appliance_path(kWpaConfPath);
    std::string temp = path + ".XXXXXX";
    int fd = ::mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) {
        std::printf("********* SetWpaConf fopen fail \r");
        return 1;
    }
    struct stat old {};
    bool ok = ::fchmod(fd, 0640) == 0;
    // The Wi-Fi service reads the file under the owner and group it was given; keeping
    // them needs the right to, so a failure leaves the writer's own.
    if (ok && ::stat(path.c_str(), &old) == 0 && ::fchown(fd, old.st_uid, old.st_gid) != 0)
        std::printf("********* SetWpaConf keeps its own owner \r\n");
    const std::string conf = FormatWpaConf(ssid, password);
    ok = ok && vexa::WriteAll(fd, conf.data(), conf.size()) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        std::printf("********* SetWpaConf fopen fail \r");
        return 1;
    }
    std::printf("********* SetWpaConf end \r");
    return 0;
}
