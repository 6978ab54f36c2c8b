// The program entry of a framework program on the headless backend. The program takes no
// arguments: "--help" prints its usage (status 0), any other argument is a usage error (2).
// Standard output, which carries the trace, is checked as an output: a failed write ends
// the run with "prog: write error: cause" and status 1.
#include <cstdio>
#include <cstring>
#include <string>

#include "afx/afxtest.h"
#include "afx/afxwin.h"
#include "cli.h"

namespace {

std::string g_program = "program";

void PrintUsage(FILE* to, const char* program) {
    std::fprintf(to,
                 "usage: %s\n"
                 "Runs the program's dialog on the headless backend; takes no arguments.\n"
                 "Lines on standard input drive it (click ID, command ID, select ID [ROW...],\n"
                 "escape, dump, wait MS, echo TEXT); every change of a control is printed on\n"
                 "standard output. The end of input presses Esc.\n",
                 program);
}

int Run(int argc, char** argv) {
    const char* program = g_program.c_str();
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        PrintUsage(stdout, program);
        return 0;
    }
    if (argc > 1) {
        std::fprintf(stderr, "%s: takes no arguments, not '%s'\n", program, argv[1]);
        PrintUsage(stderr, program);
        return 2;
    }
    afxtest::StartStdinDriver();
    int status = AfxWinMain();
    afxtest::StopStdinDriver();
    // A script cut off by a failed read did not run to its end.
    if (const int error = afxtest::StdinReadError()) {
        std::fprintf(stderr, "%s: standard input: %s\n", program, std::strerror(error));
        if (status == 0) status = 1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const char* slash = argc > 0 ? std::strrchr(argv[0], '/') : nullptr;
    g_program = slash ? slash + 1 : argc > 0 ? argv[0] : "program";
    return vexa::RunCheckingStdout(g_program.c_str(), Run, argc, argv);
}
