// The logo picture commands both shell programs run, and their one-second pacing.
#pragma once

#include <string>

// The pictures a logo command can show: the start picture, logo1 to logo4, or none.
enum class LogoPicture { First, Logo1, Logo2, Logo3, Logo4, Off };

// The picture of a sequence step: `first` for the opening step, else by `step` mod 4
// (1 logo1, 2 logo2, 3 logo3, 0 logo4).
LogoPicture LogoPictureFor(int step, bool first);

// The command line that shows `picture`: "/data/misc/vexactl still=/data/misc/logo1.bmp"
// and its siblings, both paths placed under the appliance root so that a daemon running
// under the same root loads the same files. A path holding characters the shell would
// read specially is single-quoted; on the board the text is exactly the plain form.
std::string LogoCommand(LogoPicture picture);

// "export PATH=/data/misc/:$PATH", the directory under the appliance root.
std::string ExportPathCommand();

// Sleeps one pacing second (the clock seam's sleep: VEXA_SLEEP_SCALE shortens it for tests).
void SleepOneSecond();

// Quotes `word` for the shell when it holds anything but plain path characters.
std::string ShellWord(const std::string& word);
