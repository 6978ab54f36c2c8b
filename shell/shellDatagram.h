// What quibshellproc makes of one received datagram, and the access-point configuration
// it writes. Parsing runs nothing and touches no file, so it can be checked on any input.
#pragma once

#include <string>

enum class DatagramAction {
    LogoStop,     // end the logo cycle; nothing runs
    AccessPoint,  // write the access-point configuration, then run the export line
    Shell,        // run `command` through the shell
    Refused,      // an access-point text that cannot be written safely; nothing happens
};

struct DatagramPlan {
    DatagramAction action = DatagramAction::Shell;
    // The text that may be printed and logged: for any text holding "ssid_" only the part
    // before "pw_", so the password never reaches a console or a log.
    std::string shown;
    std::string ssid;               // AccessPoint only
    std::string password;           // AccessPoint only: at most 8 characters
    std::string command;            // Shell only: the text after the length cuts
    const char* refusal = nullptr;  // Refused only: why, a fixed text
};

// The most of a datagram that is read; a longer one is cut to this.
constexpr size_t kDatagramMax = 254;

// Decides what the NUL-terminated datagram text `text` asks for. The vocabulary is tested
// in order, each word anywhere in the text: "logo_stop", then "ssid_", else a shell
// command, which is cut after character 18 ("umount"), 46 ("mount"), 86 ("pm enable")
// or 87 ("pm disable").
DatagramPlan ParseDatagram(const char* text);

// nullptr when `value` may stand between the double quotes of the configuration file;
// else why not: a quote, a backslash or a control character could end the value early or
// add keys and network blocks.
const char* WpaValueFault(const std::string& value);

// The configuration file's bytes for `ssid` and `password`: a WPA2 pre-shared-key network
// block for an access point on 2462 MHz, no line end after the closing brace.
std::string FormatWpaConf(const std::string& ssid, const std::string& password);

// Replaces "/data/misc/wifi/wpa_ap.conf" whole (a temporary file renamed over it, mode
// 0640 since it holds the password in the clear; the owner and group of a file it
// replaces are kept). Returns 0, or 1 when the file cannot be written or a value is
// refused by WpaValueFault. Prints the SSID, never the password.
[[nodiscard]] int SetWpaConf(const char* ssid, const char* password);
