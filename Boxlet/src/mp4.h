// The file object's side of the atom tree that reading needs: opening its stream on a file
// and reading every atom of the file under a root atom. One thread at a time uses a file
// object; the tree it hands out stays valid until the caller deletes it.
#ifndef BOXLET_MP4_H
#define BOXLET_MP4_H

#include "atoms.h"
#include "mp4file.h"

// Builds the data stream and opens the file with the stdio mode ("rb", "wb+", "r+b"). In a
// read mode the file's length becomes m_fileSize and m_orgFileSize and the mode 'r';
// otherwise both stay 0 and the mode is 'w'. False when the file cannot be opened (the
// stream is then released) or a stream exists already.
bool MP4OpenFileStream(Cfile_mp4* pFile, const char* fileName, const char* mode);

// A new root atom spanning the whole file, read from position 0 with every atom and its
// children; the caller owns it. The stream must be open.
Catom* MP4ReadRootAtom(Cfile_mp4* pFile);

#endif  // BOXLET_MP4_H
