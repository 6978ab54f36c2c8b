// Colour conversion, BMP creation and merging, template search (unit pan-tilt).
// Free functions; the conversion tables are built on first use, without a lock: in the
// daemon the YUV-to-RGB table is used by the camera thread's snapshot and the RGB-to-YUV
// table by the control server's template search. Buffers handed in stay the caller's.
#pragma once

// ---- Colour conversion (BT.601 studio swing, fixed point) ----

// Eight sub-tables of 256: R->Y, G->Y, B->Y, R->Cb, G->Cb, B->Cb and R->Cr, G->Cr, B->Cr.
extern long RGBtoYUV_Table[2048];
extern unsigned char RGBtoYUV_Flag;
// Five sub-tables of 256 (input clamped to 16..240): luma, Cr->R, Cr->G, Cb->G, Cb->B.
extern long YUVtoRGB_Table[1280];
extern unsigned char YUVtoRGB_Flag;

// NULL: the global table, built once. A caller's array of 2048 / 1280 entries is filled
// every time. Returns the table filled.
long* Init_RGBtoYUV(long* table);
long* Init_YUVtoRGB(long* table);

// Planar layout types: 0 NV12, 1 NV21, 2 I420, anything else YV12. A NULL chroma address
// means directly behind the Y plane. A height >= 0 means bottom-up RGB rows. Depths 24 and
// 32 (the fourth byte left as it was); others convert nothing.
void YV12toRGB(unsigned char* rgb, long width, long height, long bpp, unsigned char* y,
               unsigned char* chroma, unsigned char type);
// A negative bpp reads the source pixels red first. Returns 0, or -1 without memory.
int RGBtoYV12(unsigned char* rgb, long width, long height, long bpp, unsigned char* y,
              unsigned char* chroma, unsigned char type);
// YUY2 byte orders: 0 Y0 Cb Y1 Cr, 1 Y0 Cr Y1 Cb, 2 Cb Y0 Cr Y1, 3 Cr Y0 Cb Y1.
void YUY2toYV12(unsigned char* yuy2, long width, long height, unsigned char order,
                long extra_per_row, unsigned char* y, unsigned char* chroma, unsigned char type);

// ---- BMP creation and merging ----

// Writes a new BMP file, blank (pixels NULL) or from |height| rows of pixels.
bool CreateBMP(char* path, long width, long height, long bpp, unsigned char* pixels);
// Copies a rectangle from a source picture (a BMP path when sw or sh is 0, else a pixel
// buffer of sw x sh) into the BMP file `dst`, in place. On false errno is the system's cause
// when a call failed (an open; a read of the headers, which prints "Merge condition Error
// ..."; or a read, seek, write or close of the copy, which prints "... Copy Error: cause"),
// EIO when a read ended before the bytes the headers claim (the cause "cut short at byte N
// of M"), and 0 when a file or the rectangle was refused ("Merge condition Error ...").
bool MergeBMP(char* dst, long dx, long dy, unsigned char* src, long sw, long sh, long sx, long sy,
              long w, long h);

// ---- Block statistics and template search ----

// Squares 0..255, filled on first use.
extern long Square_Table[256];

// Finds the template region inside the image; returns (y << 16) | x, or 0. When a read of
// the image or the template fails (or ends before the bytes their headers claim) the result
// is 0 and errno its cause (EIO for an early end); otherwise errno is as it was at the call.
long FindSimilarImagePosition(char* tmpl, long tx, long ty, long bw, long bh, char* image,
                              long cols, long rows, long range, long step, long skip,
                              char* debug_prefix);
// A region of a 24- or 32-bit BMP file, zero outside the picture; free() it. NULL on failure
// (errno the cause when a read failed, EIO when the file ended early).
// *info (optional): (bits per pixel << 24) | (rows taken from the file << 12) | width.
unsigned char* LoadBMPEx(char* path, long x, long y, long width, long height, long* info);
// Depth codes: 24/32 colour channels, -24/-32 grey values, 12 an 8-bit plane. A block
// size of 0 reaches the buffer's edge; blocks are clipped to the buffer.
long GetBitmapColorMean(unsigned char* buf, long width, long height, long depth, long x, long y,
                        long bw, long bh);
long GetBitmapColorSquare(unsigned char* buf, long width, long height, long depth, long x, long y,
                          long bw, long bh, unsigned char* mean_word);
void ChangeToBlackWhite(unsigned char* buf, long width, long height, long bpp, long x, long y,
                        long bw, long bh);
// Reads a whole file (or at most *size bytes) into buf (malloc'ed when NULL). NULL when it
// cannot be opened, the block cannot be had, or a read fails or ends before the file's size
// (errno the cause, EIO for the early end; *size then as it was).
unsigned char* DumpFile(char* path, unsigned char* buf, long* size);

// ---- JPEG-style block measure ----

extern unsigned char QtbLumi[64];
void fdct(long* block, long* quantisers);
void GetYUV_for_JPEG(unsigned char* buf, long width, long height, long bytes_per_pixel, long row,
                     long col, long block_rows, long block_cols, long* y, long* cb, long* cr,
                     long* fourth);
long GetBitmapColorSquare2(unsigned char* buf, long width, long height, long depth, long x, long y,
                           long bw, long bh, long quality);

// ---- Pan/tilt (keystone) remap ----
//
// A position map holds 2 x W x H entries: first half, per destination pixel W*y+x, the
// source pixel W*i+j that supplies it or -1 (a hole); second half, same index, that
// source pixel's Cb/Cr offset in an interleaved chroma plane of stride W rounded down to
// even. Build the map once per size and setting; remapping only reads it, so one map may
// serve several threads. Pictures larger than 2^24 on a side or 2^31 pixels (where long is
// 32 bits, LONG_MAX / 4 pixels) are refused (the map is left alone), as are non-positive
// sizes.
//
// Layouts (Wp = W rounded up to even): 12 bits, a Y plane of Wp x H, then Cb and Cr planes
// of ((W+1)/2) x ((H+1)/2); 16 bits, rows of 2 x Wp bytes, Y0 Cb Y1 Cr; 24 bits, rows of
// (3W+3) & ~3 bytes; 32 bits, rows of 4W bytes; NV12, a Y plane of Wp x H and an
// interleaved Cb/Cr plane of Wp x ((H+1)/2). Map entries that name no pixel of the source
// count as holes, so no map makes a remapper read outside its buffers.

// Forward map about the picture centre; c vertical and d horizontal factor in per cent.
void GetCorrectPositionWithPanTilt(long* map, long width, long height, long c, long d);
// Factors per mille about (x0, y0); reverse: every destination pixel names its source.
void GetCorrectPositionWithPanTilt2(long* map, long width, long height, long c, long d, long x0,
                                    long y0, bool reverse);
// bpp 12, 16, 24 or 32; others, or a NULL buffer or map, do nothing.
void FillPixelValueWithPanTilt(unsigned char* dst, unsigned char* src, long* map, long width,
                               long height, long bpp);
// NV12; a NULL chroma address means directly behind that Y plane.
void FillPixelValueWithPanTilt_YUV420(unsigned char* dst_y, unsigned char* dst_c,
                                      unsigned char* src_y, unsigned char* src_c, long* map,
                                      long width, long height);
// NV12 (interleaved chroma) in four quadrant passes about (x0, y0) taken down to even.
void FillPixelValueWithPanTilt_YV12(unsigned char* dst_y, unsigned char* dst_c,
                                    unsigned char* src_y, unsigned char* src_c, long* map,
                                    long width, long height, long x0, long y0);
// 32 bits per pixel in four passes about (x0, y0).
void FillPixelValueWithPanTilt_RGB32(unsigned char* dst, unsigned char* src, long* map, long width,
                                     long height, long x0, long y0);
