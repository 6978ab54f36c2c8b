// Console-and-log lines (see log.h); the log file itself is the encoder unit's (mfc.cpp).
#include "log.h"

#include <cstdarg>
#include <cstdio>

void PrintLog(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::printf("%s\n", text);
    WriteLog(text);
}

void PrintLogFramed(const char* text) {
    std::printf("\n%s\n", text);
    WriteLog(text);
}
