// Placeholders until the image library lands: every operation fails.
#include "fio.h"
#include "pan-tilt.h"

// The output pointer is not written, so after -1 the caller's variable still holds whatever it
// held before the call.
int LoadBMP(const char*, unsigned char**, int) {
    return -1;
}
int SaveBMPFile(const char*, unsigned int, unsigned int, void*) {
    return -1;
}
int SaveNV12toBMPFile(const char*, unsigned int, unsigned int, void*) {
    return -1;
}
int SaveRAWFile(const char*, void*, unsigned int) {
    return -1;
}
int SaveNV12File(const char*, unsigned int, unsigned int, void*) {
    return -1;
}
bool CreateBMP(char*, long, long, long, unsigned char*) {
    return false;
}
bool MergeBMP(char*, long, long, unsigned char*, long, long, long, long, long, long) {
    return false;
}
// 0 is the declared result for no match; a match at x = 0, y = 0 would pack to the same value, (0
// << 16) | 0 = 0.
long FindSimilarImagePosition(char*, long, long, long, long, char*, long, long, long, long, long,
                              char*) {
    return 0;
}
