// The file object's static factories are declared with the class in mp4file.h; this header
// gathers what a user of the file object includes: the class and its atom tree.
#ifndef BOXLET_MP4_H
#define BOXLET_MP4_H

#include "atoms.h"
#include "mp4file.h"
#include "mp4track.h"

#endif  // BOXLET_MP4_H
