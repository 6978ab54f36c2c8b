// BMP file I/O of the image library (unit fio): still pictures in, snapshots out.
// Free functions, no state between calls; diagnostics on standard output. Safe to call
// from any thread; buffers stay the caller's (LoadBMP may replace the caller's block).
#pragma once

// Loads a 24- or 32-bit BMP file into a 32-bit picture buffer (alpha 0xFF). *buf may be
// NULL; `capacity` is the size of the caller's block (0: unknown). Returns 0 or -1. A read
// that fails, or a file that ends before the pixels its headers claim, fails the load (errno
// the cause, EIO for the early end): a block made by the call is freed again (*buf NULL),
// a kept block holds what came and is not a picture.
int LoadBMP(const char* path, unsigned char** buf, int capacity);
// Writes a 32-bit BMP file; a negative height (as a 32-bit value) writes a top-down file.
int SaveBMPFile(const char* path, unsigned int width, unsigned int height, void* pixels);
// Writes an NV12 picture (Y plane start) as a top-down 32-bit BMP file. Returns 0 or -1.
// Converts a strip of rows at a time into one static buffer: calls from several threads take
// turns. The picture is read until the call returns (the camera thread's capture buffer).
int SaveNV12toBMPFile(const char* path, unsigned int width, unsigned int height, void* nv12);
int SaveRAWFile(const char* path, void* data, unsigned int size);
int SaveNV12File(const char* path, unsigned int width, unsigned int height, void* nv12);
