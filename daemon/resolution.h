// The camera and TV resolutions the daemon knows, and the row in use.
#pragma once

struct Resolution {
    int width;
    int height;
};

// The rows 0 to 5, ended by a row of -1, -1.
inline constexpr Resolution g_resolution[] = {
    {1920, 1080}, {1280, 720}, {720, 576}, {720, 480}, {640, 480}, {2560, 1920}, {-1, -1},
};
inline constexpr int kResolutionRows = 6;

// The row in use: 1 at start; set by main from the command line and by the control
// server's "res" command; read by the capture, the TV output, the encoder and snapshots.
extern int g_resolution_idx;

// True when `idx` names a row of g_resolution (0 to 5).
constexpr bool valid_resolution_idx(int idx) {
    return idx >= 0 && idx < kResolutionRows;
}
