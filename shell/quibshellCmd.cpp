// quibshellcmd: shows the 20 logo pictures once, one a second, then switches the still off.
#include <cstdio>
#include <memory>
#include <string>

#include "cli.h"
#include "logoCmds.h"
#include "netLib.h"

namespace {

// Runs one vexactl command per picture through the appliance shell, with a second's pause after
// each, and a last one that ends the display. Main answers a help request before SLogStart, which
// deletes the earlier log, so asking for usage leaves that log in place.
constexpr int kPictures = 20;
constexpr char kUsage[] =
    "usage: quibshellcmd\n"
    "Shows the 20 logo pictures on the TV once, one a second, then switches the still off\n"
    "(through vexactl still=); takes no arguments.\n";
constexpr size_t kCmdBufSize = 255;

void Run(char* cmdBuf, const std::string& command, bool pace) {
    std::snprintf(cmdBuf, kCmdBufSize, "%s", command.c_str());
    // Only a failed vfork or wait is negative. A shell that cannot start exits with 127, a status
    // of 32512, and still gets its pause.
    if (netLib_system(cmdBuf) < 0) {
        std::printf("netLib_system error..  cmd=%s \n", cmdBuf);
        return;
    }
    if (pace) SleepOneSecond();
}

int Main(int argc, char** argv) {
    const int usage = CheckHelp(argc, argv, kUsage);
    if (usage >= 0) return usage;
    auto cmdBuf = std::make_unique<char[]>(kCmdBufSize);
    SLogStart("/data/misc/quibshellcmd.log");
    SLog(" start quibshellcmd \n ");
    for (int i = 0; i < kPictures; ++i)
        Run(cmdBuf.get(), LogoCommand(LogoPictureFor(i, i == 0)), true);
    Run(cmdBuf.get(), LogoCommand(LogoPicture::Off), false);
    SLog(" end quibshellcmd \n ");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    return vexa::RunCheckingStdout("quibshellcmd", Main, argc, argv);
}
