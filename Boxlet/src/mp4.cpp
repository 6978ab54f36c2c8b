// Opening a file object's stream and reading the atom tree of a whole file.
#include "mp4.h"

#include <new>

namespace {

constexpr const char* kMp4SourceUnit = "Boxlet/src/mp4";

}  // namespace

bool MP4OpenFileStream(Cfile_mp4* pFile, const char* fileName, const char* mode) {
    if (pFile->m_dataStream) return false;
    Mp4DataStream* pStream = new (std::nothrow) Mp4DataStream();
    if (!pStream) return false;
    if (!pStream->_fopen(fileName, mode, true)) {
        delete pStream;
        return false;
    }
    pFile->m_dataStream = pStream;
    bool reading = mode[0] == 'r' && !std::strchr(mode, '+');
    pFile->m_mode = reading ? 'r' : 'w';
    pFile->m_fileSize = reading ? pStream->_getfilelength() : 0;
    pFile->m_orgFileSize = pFile->m_fileSize;
    return true;
}

Catom* MP4ReadRootAtom(Cfile_mp4* pFile) {
    MP4_ASSERT(pFile->m_dataStream);
    u64 size = pFile->m_dataStream->_getfilelength();
    Catom* pRoot = Catom::create(nullptr);
    pRoot->SetFile(pFile);
    pRoot->SetStart(0);
    pRoot->SetSize(size);
    pRoot->SetEnd(size);
    pFile->SetPosition(0);
    pRoot->Read();
    return pRoot;
}
