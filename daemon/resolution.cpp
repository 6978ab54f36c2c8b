// The resolution table and the row in use (see resolution.h).
#include "resolution.h"

const qxResolution g_resolution[7] = {{1920, 1080}, {1280, 720},  {720, 576}, {720, 480},
                                      {640, 480},   {2560, 1920}, {-1, -1}};
std::atomic<int> g_resolution_idx{1};
