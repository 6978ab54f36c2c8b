// The camera and TV resolutions the daemon knows, and the row in use.
#pragma once

#include <atomic>

// Rows of the resolution table, ended by -1,-1.
struct qxResolution {
    int width;
    int height;
};
extern const qxResolution g_resolution[7];
// Row of g_resolution in use (main, control server); 1 at start. Read by the capture,
// the TV output, the encoder and snapshots.
extern std::atomic<int> g_resolution_idx;

// True when `idx` names a row of g_resolution (0 to 5).
constexpr bool valid_resolution_idx(int idx) {
    return idx >= 0 && idx < 6;
}
