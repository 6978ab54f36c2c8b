// The file object's static factories.
#include "mp4.h"

// Builds file objects in two steps, first the constructor and then the member Create or Read that
// does the actual opening. If the second step fails, the object is deleted and the caller gets
// nullptr, so a returned pointer is always ready for use and is the caller's to release.
Cfile_mp4* Cfile_mp4::CreateEx(const char* fileName, const wchar_t* wideFileName, bool onMemory,
                               u32 verbosity, u32 createFlags, unsigned long reserveSize,
                               char* majorBrand, u32 minorVersion, char** compatibleBrands,
                               u32 compatibleBrandsCount) {
    Cfile_mp4* pFile = new Cfile_mp4(verbosity);
    if (!pFile->Create(fileName, wideFileName, onMemory, createFlags, reserveSize, majorBrand,
                       minorVersion, compatibleBrands, compatibleBrandsCount)) {
        delete pFile;
        return nullptr;
    }
    return pFile;
}

Cfile_mp4* Cfile_mp4::Create(const char* fileName, const wchar_t* wideFileName, bool onMemory,
                             u32 verbosity, u32 createFlags) {
    // Passes no reserve size, brands or minor version.
    return CreateEx(fileName, wideFileName, onMemory, verbosity, createFlags, 0, nullptr, 0,
                    nullptr, 0);
}

Cfile_mp4* Cfile_mp4::Read(const char* fileName, const wchar_t* wideFileName, u32 verbosity) {
    Cfile_mp4* pFile = new Cfile_mp4(verbosity);
    if (!pFile->Read(fileName, wideFileName)) {
        delete pFile;
        return nullptr;
    }
    return pFile;
}
