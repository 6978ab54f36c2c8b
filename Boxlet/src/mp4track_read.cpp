// MP4Track, reading every sample at once: one walk of each sample table, so that loading a
// file costs the size of its tables.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "atoms.h"
#include "mp4property.h"
#include "mp4track.h"

namespace {

// Spreads a track's run-length sample tables into per-sample arrays, reads the bytes of samples
// that may lie in another file, and tests the form of the chunk tables. The two helpers here bound
// the table walks: a claimed count is cut to the entries the columns hold. For a read,
// ReadSampleBytes asks GetSampleFile for the stream, which goes from the sample to its description
// and on to a data reference. A stream opened on the way stays owned by the track and is deleted
// when another description's file replaces it.
u32 Held(Catom_property_integer* pCount, Catom_property_integer* pColumn) {
    if (!pCount || !pColumn) return 0;
    u64 count = pCount->GetValue();
    u32 held = pColumn->GetCount();
    return count < held ? static_cast<u32>(count) : held;
}

u32 Held(Catom_property_integer* pCount, Catom_property_integer* pFirst,
         Catom_property_integer* pSecond) {
    // A count of 10 with columns of 8 and 6 entries gives 6. A null second column sets no limit,
    // while a null count or first column gives 0.
    u32 held = Held(pCount, pFirst);
    return pSecond && pSecond->GetCount() < held ? pSecond->GetCount() : held;
}

}  // namespace

u32 MP4Track::GetReadableSampleCount() {
    if (!m_pStszFixedSampleSizeProperty) return 0;
    u32 count = GetNumberOfSamples();
    u64 fixed = m_pStszFixedSampleSizeProperty->GetValue() * m_bytesPerSample;
    // A fixed size of 0 means that the sizes are listed per sample, so the length of that list is
    // the limit. Leaving here also keeps the division below from dividing by zero.
    if (fixed == 0) {
        u32 held = m_pStszSampleSizeProperty ? m_pStszSampleSizeProperty->GetCount() : 0;
        return std::min(count, held);
    }
    // Samples of one fixed size must all lie in the file.
    u64 most = m_pFile->GetSize() / fixed;
    // In a file of 1000 bytes, a fixed size of 300 gives most = 3, so a claimed count of 50 is cut
    // to 3.
    return most < count ? static_cast<u32>(most) : count;
}

// Element i of an output describes sample i + 1, and each output passed in must have room for
// count elements. The time, offset and sync outputs are filled with a default first, so samples
// that a table does not reach keep it.
void MP4Track::GetSampleTables(u32 count, u32* pSizes, bool* pSyncs, u64* pStarts, u64* pDurations,
                               u64* pOffsets, u64* pRenderingOffsets) {
    std::vector<u32> sizes;
    // File offsets are sums of sample sizes, so the sizes are needed even when the caller did not
    // ask for them; a local array then takes them.
    if (!pSizes && pOffsets) {
        sizes.resize(count);
        pSizes = sizes.data();
    }
    if (pSizes) {
        for (u32 i = 0; i < count; i++) pSizes[i] = GetSampleSize(i + 1);
    }

    if (pStarts) std::fill(pStarts, pStarts + count, 0);
    if (pDurations) std::fill(pDurations, pDurations + count, 0);
    if (pStarts || pDurations) {
        u32 entries =
            Held(m_pSttsCountProperty, m_pSttsSampleCountProperty, m_pSttsSampleDeltaProperty);
        u64 time = 0;
        u32 id = 0;
        // Runs (2 samples, delta 100) and (1 sample, delta 50) give starts 0, 100, 200 and
        // durations 100, 100, 50.
        for (u32 e = 0; e < entries && id < count; e++) {
            u64 run = m_pSttsSampleCountProperty->GetValue(e);
            u64 delta = m_pSttsSampleDeltaProperty->GetValue(e);
            // Testing id here as well stops a run that claims more samples than the arrays hold.
            for (u64 k = 0; k < run && id < count; k++, id++) {
                if (pStarts) pStarts[id] = time;
                if (pDurations) pDurations[id] = delta;
                time += delta;
            }
        }
    }

    if (pRenderingOffsets) {
        std::fill(pRenderingOffsets, pRenderingOffsets + count, 0);
        u32 entries =
            Held(m_pCttsCountProperty, m_pCttsSampleCountProperty, m_pCttsSampleOffsetProperty);
        u32 id = 0;
        for (u32 e = 0; e < entries && id < count; e++) {
            u64 run = m_pCttsSampleCountProperty->GetValue(e);
            u64 offset = m_pCttsSampleOffsetProperty->GetValue(e);
            for (u64 k = 0; k < run && id < count; k++) pRenderingOffsets[id++] = offset;
        }
    }

    if (pSyncs) {
        // Without a sync table every sample counts as a sync sample; with one, even an empty one,
        // a sample must be listed to count.
        bool all = !m_pStssCountProperty;
        std::fill(pSyncs, pSyncs + count, all);
        u32 entries = Held(m_pStssCountProperty, m_pStssSampleProperty);
        for (u32 e = 0; e < entries; e++) {
            u64 number = m_pStssSampleProperty->GetValue(e);
            // Sample numbers start at 1, so a 0 would index before the array. Entries may come in
            // any order or twice, as each one just sets its flag.
            if (number >= 1 && number <= count) pSyncs[number - 1] = true;
        }
    }

    if (pOffsets) {
        std::fill(pOffsets, pOffsets + count, 0);
        u32 entries =
            Held(m_pStscCountProperty, m_pStscFirstChunkProperty, m_pStscSamplesPerChunkProperty);
        u32 chunks = GetNumberOfChunks();
        u32 id = 0;
        for (u32 e = 0; e < entries && id < count; e++) {
            u64 firstChunk = m_pStscFirstChunkProperty->GetValue(e);
            // A run ends where the next one starts, and the last run goes on through the last
            // chunk. With 4 chunks, runs (first chunk 1, 2 samples) and (first chunk 3, 1 sample)
            // put samples 1 to 4 in chunks 1 and 2, and samples 5 and 6 in chunks 3 and 4.
            u64 endChunk = e + 1 < entries ? m_pStscFirstChunkProperty->GetValue(e + 1)
                                           : static_cast<u64>(chunks) + 1;
            // A next entry that names a chunk past the table must not stretch this run beyond the
            // chunks that exist.
            if (endChunk > static_cast<u64>(chunks) + 1) endChunk = static_cast<u64>(chunks) + 1;
            u64 perChunk = m_pStscSamplesPerChunkProperty->GetValue(e);
            // Chunk numbers start at 1, and a run without samples would step through its chunks
            // without advancing id. A skipped entry uses up no samples: the next run goes on with
            // the same id.
            if (firstChunk == 0 || perChunk == 0) continue;
            for (u64 chunk = firstChunk; chunk < endChunk && id < count; chunk++) {
                u64 offset = GetChunkOffset(static_cast<MP4ChunkId>(chunk));
                // Samples lie back to back in a chunk: at chunk offset 1000, sizes 10 and 20 give
                // offsets 1000 and 1010.
                for (u64 k = 0; k < perChunk && id < count; k++, id++) {
                    pOffsets[id] = offset;
                    offset += pSizes[id];
                }
            }
        }
    }
}

namespace {

// The file a "file:" location names, resolved in the directory of the movie file; empty
// when it names anything outside that directory (or nothing that exists).
std::string ResolveInDirectory(const char* location, const char* movieFile) {
    if (!location || std::strncmp(location, "file:", 5) || !movieFile) return "";
    const char* rest = location + 5;
    if (!std::strncmp(rest, "//", 2)) {
        rest = std::strchr(rest + 2, '/');
        if (!rest) return "";
    }
    if (!*rest) return "";
    const char* slash = std::strrchr(movieFile, '/');
    std::string directory = slash ? std::string(movieFile, slash - movieFile + 1) : "./";
    // With the movie at "/media/movie.mp4", "file:clip.mp4" becomes "/media/clip.mp4". An absolute
    // path is taken as it stands and must still pass the directory test below.
    std::string candidate = rest[0] == '/' ? std::string(rest) : directory + rest;
    // realpath resolves links and ".." parts, so the comparison sees where the paths really lead.
    // It returns null for a path that does not exist, and its results are malloc'ed, hence the
    // frees below.
    char* realDirectory = realpath(directory.c_str(), nullptr);
    char* realCandidate = realpath(candidate.c_str(), nullptr);
    std::string resolved;
    if (realDirectory && realCandidate) {
        // The closing slash keeps "/media2/x" from passing as part of "/media". The root directory
        // already ends in one and gets no second.
        std::string inside =
            std::string(realDirectory) + (std::strcmp(realDirectory, "/") ? "/" : "");
        if (!std::strncmp(realCandidate, inside.c_str(), inside.size())) resolved = realCandidate;
    }
    std::free(realDirectory);
    std::free(realCandidate);
    return resolved;
}

}  // namespace

// Returns true with a null stream when the data lies in the movie file itself, and false only when
// a reference leads nowhere usable. The caller must not delete the stream, nor keep it past a
// later call, which may replace it.
bool MP4Track::GetSampleFile(MP4SampleId sampleId, Mp4DataStream** ppStream) {
    *ppStream = nullptr;
    u64 description = 1;
    u32 entries = Held(m_pStscCountProperty, m_pStscFirstSampleProperty);
    if (entries && m_pStscSampleDescrIndexProperty &&
        m_pStscSampleDescrIndexProperty->GetCount() >= entries)
        description = m_pStscSampleDescrIndexProperty->GetValue(GetSampleStscIndex(sampleId));
    Catom* pStsd = m_pTrakAtom->FindAtom("trak.mdia.minf.stbl.stsd");
    // A description number that matches no entry is treated as data in this file, unlike a bad
    // data reference below, which fails.
    if (!pStsd || description == 0 || description > pStsd->GetNumberOfChildAtoms()) return true;
    Catom* pEntry = pStsd->GetChildAtom(static_cast<u32>(description - 1));
    Catom_property* pIndex = nullptr;
    // Asked for every sample read: the path is made without an allocation.
    char entryPath[32];
    std::snprintf(entryPath, sizeof(entryPath), "%s.dataReferenceIndex", pEntry->GetType());
    if (!pEntry->FindProperty(entryPath, &pIndex) || pIndex->GetType() != I16) return true;
    u64 reference = static_cast<Catom_property_integer*>(pIndex)->GetValue();
    if (reference == 0) return true;
    Catom* pDref = m_pTrakAtom->FindAtom("trak.mdia.minf.dinf.dref");
    if (!pDref || reference > pDref->GetNumberOfChildAtoms()) return false;
    Catom* pUrl = pDref->GetChildAtom(static_cast<u32>(reference - 1));
    if (pUrl->GetFlags() & 1) return true;  // self-contained
    // The kept stream is tied to the description number, so consecutive samples of one description
    // open the file once.
    if (m_pSampleFile && m_sampleFileIndex == description) {
        *ppStream = m_pSampleFile;
        return true;
    }
    Catom_property* pLocation = nullptr;
    char locationPath[16];
    std::snprintf(locationPath, sizeof(locationPath), "%s.location", pUrl->GetType());
    if (!pUrl->FindProperty(locationPath, &pLocation) || pLocation->GetType() != String)
        return false;
    const char* location = static_cast<Catom_property_string*>(pLocation)->GetValue();
    u32 verbosity = m_pFile->GetVerbosity();
    if ((verbosity & MP4_DETAILS_READ) && (verbosity & MP4_DETAILS_SAMPLE))
        std::printf("dref url = %s\n", location ? location : "");
    std::string path = ResolveInDirectory(location, m_pFile->m_fileName);
    if (path.empty()) return false;
    Mp4DataStream* pStream = new Mp4DataStream();
    // The old stream is deleted only after the new one has opened, so a failed open leaves the
    // kept stream and its description number matching.
    if (!pStream->_fopen(path.c_str(), "rb", true)) {
        delete pStream;
        return false;
    }
    delete m_pSampleFile;
    m_pSampleFile = pStream;
    m_sampleFileIndex = static_cast<u32>(description);
    *ppStream = pStream;
    return true;
}

bool MP4Track::ReadSampleBytes(MP4SampleId sampleId, u64 offset, u32 size, u8* pBytes) {
    Mp4DataStream* pStream = nullptr;
    if (!GetSampleFile(sampleId, &pStream)) return false;
    u64 length = pStream ? pStream->_getfilelength() : m_pFile->GetSize();
    // Testing the offset first keeps length - offset from wrapping. With length 100 and offset 90,
    // a size of 20 fails because only 10 bytes remain.
    if (offset > length || size > length - offset) return false;
    u64 position = m_pFile->GetPosition();
    m_pFile->SetPosition(offset, pStream);
    bool ok = m_pFile->ReadBytes(pBytes, size, pStream) == size || size == 0;
    // While writing, the movie file's position marks where output goes on, so it is put back after
    // the read, whether that succeeded or not.
    if (m_pFile->GetMode() == 'w') m_pFile->SetPosition(position);
    return ok;
}

bool MP4Track::HasExternalData() {
    Catom* pDref = m_pTrakAtom->FindAtom("trak.mdia.minf.dinf.dref");
    if (!pDref) return false;
    // Looks at every data reference, whether or not a sample description uses it; bit 0 of the
    // flags marks data in this file.
    for (u32 i = 0; i < pDref->GetNumberOfChildAtoms(); i++) {
        if (!(pDref->GetChildAtom(i)->GetFlags() & 1)) return true;
    }
    return false;
}

bool MP4Track::HasOneChunkTable() {
    if (!m_pChunk32CountProperty) return true;
    if (!m_pChunkCountProperty || !m_pChunkOffsetProperty || !m_pChunk32OffsetProperty ||
        m_pChunkCountProperty->GetValue() != m_pChunk32CountProperty->GetValue())
        return false;
    // Compares the entries actually held as well as the claimed counts, so the loop stays inside
    // both columns.
    u32 count = m_pChunkOffsetProperty->GetCount();
    if (count != m_pChunk32OffsetProperty->GetCount()) return false;
    for (u32 i = 0; i < count; i++) {
        if (m_pChunkOffsetProperty->GetValue(i) != m_pChunk32OffsetProperty->GetValue(i))
            return false;
    }
    return true;
}

bool MP4Track::HasChunkOffsets32() {
    // A lone chunk table is bound to the main properties whatever its width, so its type has to be
    // checked too.
    return m_pChunk32OffsetProperty ||
           (m_pChunkOffsetProperty && m_pChunkOffsetProperty->GetType() != I64);
}

bool MP4Track::HasPlainSampleToChunk() {
    u32 entries =
        Held(m_pStscCountProperty, m_pStscFirstChunkProperty, m_pStscSamplesPerChunkProperty);
    u64 previous = 0;
    for (u32 e = 0; e < entries; e++) {
        u64 first = m_pStscFirstChunkProperty->GetValue(e);
        // First chunks 1, 3, 5 pass; 1, 3, 3 fail because they must rise strictly, and 2, 4 fail
        // because chunk 1 would belong to no run. An empty table passes.
        bool plain = e == 0 ? first == 1 : first > previous;
        if (!plain || m_pStscSamplesPerChunkProperty->GetValue(e) == 0) return false;
        previous = first;
    }
    return true;
}
