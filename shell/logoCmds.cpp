// Logo picture commands and pacing (see logoCmds.h).
#include "logoCmds.h"

#include "approot.h"
#include "clock.h"

namespace {

// Builds the shell text that makes vexactl show a picture or switch it off. A step number becomes
// a LogoPicture, the picture a path under the appliance root, and the path a shell word, so that a
// root with spaces or quotes in its name still arrives as one argument.
const char* PicturePath(LogoPicture picture) {
    switch (picture) {
        case LogoPicture::First:
            return "/data/misc/logo.bmp";
        case LogoPicture::Logo1:
            return "/data/misc/logo1.bmp";
        case LogoPicture::Logo2:
            return "/data/misc/logo2.bmp";
        case LogoPicture::Logo3:
            return "/data/misc/logo3.bmp";
        case LogoPicture::Logo4:
            return "/data/misc/logo4.bmp";
        case LogoPicture::Off:
            break;
    }
    return nullptr;
}

bool PlainChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@' ||
           c == '%' || c == '=';
}

}  // namespace

LogoPicture LogoPictureFor(int step, bool first) {
    if (first) return LogoPicture::First;
    // A caller that counts from 1 and passes `first` at step 1 goes on with logo2 at step 2, and
    // logo1 first appears at step 5.
    switch (step % 4) {
        case 1:
            return LogoPicture::Logo1;
        case 2:
            return LogoPicture::Logo2;
        case 3:
            return LogoPicture::Logo3;
        default:
            return LogoPicture::Logo4;
    }
}

std::string ShellWord(const std::string& word) {
    // An empty word counts as not plain and becomes '', as the shell would otherwise drop it.
    bool plain = !word.empty();
    for (char c : word) plain = plain && PlainChar(c);
    if (plain) return word;
    std::string quoted = "'";
    for (char c : word) {
        // A quote cannot be escaped inside single quotes, so it closes them, adds \' and opens
        // them again: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string LogoCommand(LogoPicture picture) {
    std::string command = ShellWord(vexa::appliance_path("/data/misc/vexactl")) + " still=";
    const char* path = PicturePath(picture);
    return command + (path ? ShellWord(vexa::appliance_path(path)) : std::string("off"));
}

std::string ExportPathCommand() {
    return "export PATH=" + ShellWord(vexa::appliance_path("/data/misc/")) + ":$PATH";
}

void SleepOneSecond() {
    vexa::sleep_ms(1000);
}
