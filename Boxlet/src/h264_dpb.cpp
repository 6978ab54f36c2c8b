// A model of the H.264 decoder's reorder buffer: the output position of each decoded frame.
#include <cstddef>

#include "h264.h"

namespace {

// Map entries added at a time.
constexpr size_t kMapGrowth = 1000;

// Records that frame decIndex is output as number outIndex; false when the map cannot grow.
bool map_record(h264_dpb_t* dpb, i32 decIndex, i32 outIndex) {
    // The map grows well past decIndex, so that most calls only store one value. New entries are
    // -1, which DpbFrameOffset reads as no output position known.
    if (decIndex < 0) return false;
    if (decIndex >= dpb->dpb_map_size) {
        const size_t size = static_cast<size_t>(decIndex) + kMapGrowth;
        size_t bytes = 0;
        if (size > 0x7FFFFFFF || !MP4MulSize(size, sizeof(i32), &bytes)) return false;
        i32* grown = static_cast<i32*>(MP4Realloc(dpb->dpb_map, bytes));
        if (grown == nullptr) return false;
        for (size_t i = static_cast<size_t>(dpb->dpb_map_size); i < size; ++i) grown[i] = -1;
        dpb->dpb_map = grown;
        dpb->dpb_map_size = static_cast<i32>(size);
    }
    dpb->dpb_map[decIndex] = outIndex;
    return true;
}

}  // namespace

// Overwrites dpb_map without freeing it, so a model already in use has to go through DpbClean
// first.
void DpbInit(h264_dpb_t* dpb) {
    dpb->dpb_max_depth = 0;
    dpb->dpb_frames_added = 0;
    dpb->dpb_frames_held = 0;
    dpb->dpb_frames_output = 0;
    dpb->dpb_map_size = 0;
    dpb->dpb_map = nullptr;
}

void DpbAdd(h264_dpb_t* dpb, int poc, int isIdr) {
    // Picture order counts start over at an IDR, so all earlier frames must leave before its count
    // is compared with theirs.
    if (isIdr != 0) DpbFlush(dpb);
    // The buffer never holds a full 16 between calls; make room should it ever do.
    if (dpb->dpb_frames_held >= H264_DPB_MAX_FRAMES) DpbUpdate(dpb, 1);
    dpb->dpb_held_dec_index[dpb->dpb_frames_held] = dpb->dpb_frames_added;
    dpb->dpb_held_poc[dpb->dpb_frames_held] = poc;
    dpb->dpb_frames_held++;
    if (dpb->dpb_frames_added < 0x7FFFFFFF) dpb->dpb_frames_added++;
    DpbUpdate(dpb, 0);
}

// Outputs the held frame with the lowest POC, the earliest decoded on a tie. Unless forced, it
// waits until 16 are held.
void DpbUpdate(h264_dpb_t* dpb, int forced) {
    if (dpb->dpb_frames_held <= 0) return;
    if (forced == 0 && dpb->dpb_frames_held < H264_DPB_MAX_FRAMES) return;
    int pick = 0;
    for (int i = 1; i < dpb->dpb_frames_held; ++i) {
        if (dpb->dpb_held_poc[i] < dpb->dpb_held_poc[pick]) pick = i;
    }
    map_record(dpb, dpb->dpb_held_dec_index[pick], dpb->dpb_frames_output);
    if (dpb->dpb_frames_output < 0x7FFFFFFF) dpb->dpb_frames_output++;
    // Held frames stay in decode order, so pick is the number of earlier decoded frames that are
    // shown later. POCs 0, 4, 2 give a depth of 1.
    if (pick > dpb->dpb_max_depth) dpb->dpb_max_depth = pick;
    for (int i = pick + 1; i < dpb->dpb_frames_held; ++i) {
        dpb->dpb_held_dec_index[i - 1] = dpb->dpb_held_dec_index[i];
        dpb->dpb_held_poc[i - 1] = dpb->dpb_held_poc[i];
    }
    dpb->dpb_frames_held--;
}

void DpbFlush(h264_dpb_t* dpb) {
    while (dpb->dpb_frames_held > 0) DpbUpdate(dpb, 1);
}

// The depth shifts all frames so that none is shown before it is decoded. For POCs 0, 4, 2 the
// offsets are 1, 2, 0. Ask after DpbFlush, since the depth can still grow while frames are held.
int DpbFrameOffset(h264_dpb_t* dpb, int decIndex) {
    if (decIndex < 0 || decIndex >= dpb->dpb_frames_output) return 0;
    if (decIndex >= dpb->dpb_map_size || dpb->dpb_map[decIndex] == -1) return dpb->dpb_max_depth;
    const i64 offset = i64{dpb->dpb_max_depth} + dpb->dpb_map[decIndex] - decIndex;
    return offset > 0 ? static_cast<int>(offset) : 0;
}

void DpbClean(h264_dpb_t* dpb) {
    MP4Free(dpb->dpb_map);
    dpb->dpb_map = nullptr;
    dpb->dpb_map_size = 0;
}
