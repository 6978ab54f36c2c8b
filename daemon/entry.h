// vexactl's entry: the role the command line chooses, and the daemon's start-up and end.
#pragma once

// The whole program: chooses the role from the command line (daemon, monitor client or
// command client) and returns the exit status.
int VexactlMain(int argc, char** argv);

// The daemon's start-up and end hooks: Init does nothing and returns 0; UnInit (after the
// threads have ended) un-maps and closes the primary camera and closes the TV output.
int Init();
int UnInit();

[[noreturn]] void usage(const char* program);

// Records "./sample.dat" (records: kind byte, 1 video; 32-bit little-endian length;
// payload) into "./sample.mp4". Returns 0, or -1 when the input or the file fails.
int zelmtest(int with_video, int with_audio);
