// Where two dumps of a tree (atoms or descriptors, one field a line) part, for the fuzz
// targets' findings.
#pragma once

#include <string>

namespace dumpdiff {

// The first line where a and b differ, with both forms of it: "dump line N "A" <aIs>, "B"
// <bIs>" (aIs and bIs say where each dump came from).
inline std::string FirstOtherLine(const std::string& a, const std::string& b, const char* aIs,
                                  const char* bIs) {
    size_t at = 0, line = 1;
    while (at < a.size() && at < b.size() && a[at] == b[at]) {
        if (a[at] == '\n') line++;
        at++;
    }
    size_t begin = at;
    while (begin > 0 && a[begin - 1] != '\n') begin--;
    auto lineOf = [begin](const std::string& text) {
        size_t end = text.find('\n', begin);
        return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    };
    return "dump line " + std::to_string(line) + " \"" + lineOf(a) + "\" " + aIs + ", \"" +
           lineOf(b) + "\" " + bIs;
}

}  // namespace dumpdiff
