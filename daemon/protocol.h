// What the command client and the control server share: the control socket's name and
// how numbers in command texts are read.
#pragma once

#include <climits>
#include <cstdlib>

// The control server's local stream socket in the reserved namespace.
constexpr const char kControlSocket[] = "vexa";

// Reads a decimal number as atoi does (leading blanks, optional sign, digits; no digits
// read as 0), saturating at the int range instead of overflowing.
inline int ReadInt(const char* s) {
    long v = std::strtol(s, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}
