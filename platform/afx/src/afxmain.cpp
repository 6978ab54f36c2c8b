// The program entry of a framework program on the headless backend. The program takes no
// arguments: "--help" prints its usage (status 0), any other argument is a usage error (2).
#include <cstdio>
#include <cstring>
#include <string>

#include "afx/afxtest.h"
#include "afx/afxwin.h"

namespace {

void PrintUsage(FILE* to, const char* program) {
    std::fprintf(to,
                 "usage: %s\n"
                 "Runs the program's dialog on the headless backend; takes no arguments.\n"
                 "Lines on standard input drive it (click ID, command ID, select ID [ROW...],\n"
                 "escape, dump, wait MS, echo TEXT); every change of a control is printed on\n"
                 "standard output. The end of input presses Esc.\n",
                 program);
}

}  // namespace

int main(int argc, char** argv) {
    const char* slash = argc > 0 ? std::strrchr(argv[0], '/') : nullptr;
    const std::string program = slash ? slash + 1 : argc > 0 ? argv[0] : "program";
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        PrintUsage(stdout, program.c_str());
        return 0;
    }
    if (argc > 1) {
        std::fprintf(stderr, "%s: takes no arguments, not '%s'\n", program.c_str(), argv[1]);
        PrintUsage(stderr, program.c_str());
        return 2;
    }
    afxtest::StartStdinDriver();
    int status = AfxWinMain();
    afxtest::StopStdinDriver();
    return status;
}
