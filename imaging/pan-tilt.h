// Colour conversion, BMP creation and merging, template search (unit pan-tilt).
// Free functions; the conversion tables are built on first use.
#pragma once

// Writes a new BMP file, blank (pixels NULL) or from |height| rows of pixels.
bool CreateBMP(char* path, long width, long height, long bpp, unsigned char* pixels);
// Copies a rectangle from a source picture (a BMP path when sw or sh is 0, else a pixel
// buffer of sw x sh) into the BMP file `dst`, in place.
bool MergeBMP(char* dst, long dx, long dy, unsigned char* src, long sw, long sh, long sx, long sy,
              long w, long h);
// Finds the template region inside the image; returns (y << 16) | x, or 0.
long FindSimilarImagePosition(char* tmpl, long tx, long ty, long bw, long bh, char* image,
                              long cols, long rows, long range, long step, long skip,
                              char* debug_prefix);
