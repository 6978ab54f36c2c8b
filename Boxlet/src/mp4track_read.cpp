// MP4Track, reading every sample at once: one walk of each sample table, so that loading a
// file costs the size of its tables (the per-sample look-ups walk the tables from the start).
#include <algorithm>
#include <cstring>
#include <vector>

#include "atoms.h"
#include "mp4property.h"
#include "mp4track.h"

namespace {

u32 Held(Catom_property_integer* pCount, Catom_property_integer* pColumn) {
    if (!pCount || !pColumn) return 0;
    u64 count = pCount->GetValue();
    u32 held = pColumn->GetCount();
    return count < held ? static_cast<u32>(count) : held;
}

u32 Held(Catom_property_integer* pCount, Catom_property_integer* pFirst,
         Catom_property_integer* pSecond) {
    u32 held = Held(pCount, pFirst);
    return pSecond && pSecond->GetCount() < held ? pSecond->GetCount() : held;
}

}  // namespace

u32 MP4Track::GetReadableSampleCount() {
    if (!m_pStszFixedSampleSizeProperty) return 0;
    u32 count = GetNumberOfSamples();
    u64 fixed = m_pStszFixedSampleSizeProperty->GetValue() * m_bytesPerSample;
    if (fixed == 0) {
        u32 held = m_pStszSampleSizeProperty ? m_pStszSampleSizeProperty->GetCount() : 0;
        return std::min(count, held);
    }
    // Samples of one fixed size must all lie in the file.
    u64 most = m_pFile->GetSize() / fixed;
    return most < count ? static_cast<u32>(most) : count;
}

void MP4Track::GetSampleTables(u32 count, u32* pSizes, bool* pSyncs, u64* pStarts, u64* pDurations,
                               u64* pOffsets, u64* pRenderingOffsets) {
    std::vector<u32> sizes;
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
        for (u32 e = 0; e < entries && id < count; e++) {
            u64 run = m_pSttsSampleCountProperty->GetValue(e);
            u64 delta = m_pSttsSampleDeltaProperty->GetValue(e);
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
        bool all = !m_pStssCountProperty;
        std::fill(pSyncs, pSyncs + count, all);
        u32 entries = Held(m_pStssCountProperty, m_pStssSampleProperty);
        for (u32 e = 0; e < entries; e++) {
            u64 number = m_pStssSampleProperty->GetValue(e);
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
            u64 endChunk = e + 1 < entries ? m_pStscFirstChunkProperty->GetValue(e + 1)
                                           : static_cast<u64>(chunks) + 1;
            if (endChunk > static_cast<u64>(chunks) + 1) endChunk = static_cast<u64>(chunks) + 1;
            u64 perChunk = m_pStscSamplesPerChunkProperty->GetValue(e);
            if (firstChunk == 0 || perChunk == 0) continue;
            for (u64 chunk = firstChunk; chunk < endChunk && id < count; chunk++) {
                u64 offset = GetChunkOffset(static_cast<MP4ChunkId>(chunk));
                for (u64 k = 0; k < perChunk && id < count; k++, id++) {
                    pOffsets[id] = offset;
                    offset += pSizes[id];
                }
            }
        }
    }
}
