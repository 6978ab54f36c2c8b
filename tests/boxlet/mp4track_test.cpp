// The track's sample-table look-ups keep their place between calls: whatever the order of
// the calls, and whatever changed in the tables between them, each answer equals that of a
// plain walk from the first entry of the tables as they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "atoms.h"
#include "atoms_test_util.h"
#include "mp4file.h"
#include "mp4property.h"
#include "mp4track.h"

namespace {

using atomtest::TempDir;

// Every path given to Column is relative to this prefix, so the table paths below begin at the
// table's own name, as in "stts.entryCount".
constexpr const char* kStbl = "trak.mdia.minf.stbl.";

// Yields null when the track lacks the table, which is how Walk tells a missing "stss" from an
// empty one. The cast is unchecked, so the path must name an integer property.
Catom_property_integer* Column(Catom* trak, const std::string& path) {
    Catom_property* property = nullptr;
    if (!trak->FindProperty((kStbl + path).c_str(), &property)) return nullptr;
    return static_cast<Catom_property_integer*>(property);
}

// Copies a column out of its table, cut to the smaller of the entry count and the column's own
// length. When a test lowers an entry count by 10 and leaves the columns alone, the last ten
// entries thus drop out of the walk. A missing table gives an empty vector.
std::vector<u64> Values(Catom* trak, const std::string& count, const std::string& column) {
    std::vector<u64> values;
    Catom_property_integer* pCount = Column(trak, count);
    Catom_property_integer* pColumn = Column(trak, column);
    if (!pCount || !pColumn) return values;
    u64 n = std::min<u64>(pCount->GetValue(), pColumn->GetCount());
    for (u32 i = 0; i < n; i++) values.push_back(pColumn->GetValue(i));
    return values;
}

// Replaces one column and sets the table's entry count to match. Columns of one table are stored
// by separate calls, so they must all have the same length, or the last call's count would misfit
// the others. The table must exist, as nothing here checks for null.
void Store(Catom* trak, const std::string& count, const std::string& column,
           const std::vector<u64>& values) {
    Catom_property_integer* pColumn = Column(trak, column);
    pColumn->SetCount(0);
    for (u32 i = 0; i < values.size(); i++) pColumn->InsertValue(values[i], i);
    Catom_property_integer* pCount = Column(trak, count);
    // The count is read-only in some tables, so the flag is lifted for the write and then put back
    // as it was.
    bool readOnly = pCount->IsReadOnly();
    pCount->SetReadOnly(false);
    pCount->SetValue(values.size());
    pCount->SetReadOnly(readOnly);
}

// The tables of a track as they are, and the answers of plain walks over them.
struct Walk {
    // Takes copies of the tables at the moment of the call. A Walk does not follow later changes,
    // so a test that alters a table has to build a new one before comparing. "stsz" must be
    // present, since its two properties are read without a null check.
    explicit Walk(Catom* trak)
        : sttsCount(Values(trak, "stts.entryCount", "stts.entries.sampleCount")),
          sttsDelta(Values(trak, "stts.entryCount", "stts.entries.sampleDelta")),
          cttsCount(Values(trak, "ctts.entryCount", "ctts.entries.sampleCount")),
          cttsOffset(Values(trak, "ctts.entryCount", "ctts.entries.sampleOffset")),
          stss(Values(trak, "stss.entryCount", "stss.entries.sampleNumber")),
          firstChunk(Values(trak, "stsc.entryCount", "stsc.entries.firstChunk")),
          perChunk(Values(trak, "stsc.entryCount", "stsc.entries.samplesPerChunk")),
          firstSample(Values(trak, "stsc.entryCount", "stsc.entries.firstSample")),
          chunkOffsets(Values(trak, "stco.entryCount", "stco.entries.chunkOffset")),
          sizes(Values(trak, "stsz.sampleCount", "stsz.entries.sampleSize")),
          fixedSize(Column(trak, "stsz.sampleSize")->GetValue()),
          samples(Column(trak, "stsz.sampleCount")->GetValue()),
          hasStss(Column(trak, "stss.entryCount") != nullptr) {}

    // Sample ids start at 1, and first is the id at which the current run begins. With runs (2
    // samples, duration 10) and (1, 5), id 3 skips the first run, leaving first 3 and time 20, so
    // it starts at 20 and lasts 5. On a miss the outputs stay untouched, which CheckSample relies
    // on.
    bool Times(u64 id, u64* start, u64* duration) const {
        u64 first = 1, time = 0;
        for (size_t i = 0; i < sttsCount.size(); i++) {
            if (id >= first && id < first + sttsCount[i]) {
                *start = time + (id - first) * sttsDelta[i];
                *duration = sttsDelta[i];
                return true;
            }
            first += sttsCount[i];
            time += sttsCount[i] * sttsDelta[i];
        }
        return false;
    }
    // Finds the run that holds a time and divides within it. Returns 0 when the time lies past the
    // last run, or when sync is set and no sync sample follows.
    u64 IdFromTime(u64 when, bool sync) const {
        u64 first = 1, time = 0;
        for (size_t i = 0; i < sttsCount.size(); i++) {
            u64 end = time + sttsCount[i] * sttsDelta[i];
            // The end counts as part of the run, so a time on a boundary is answered from the
            // earlier run but names the next sample. With runs (2, 10) and (1, 5), time 20 gives 1
            // + 20 / 10 = 3. By the same rule the track's total time gives one more than the last
            // sample.
            if (when <= end) {
                // The test for a zero duration prevents a division by zero. Only the first run can
                // get here with one, at time 0, because a later run is reached only by times
                // beyond its start.
                u64 id = sttsDelta[i] ? first + (when - time) / sttsDelta[i] : first;
                // An id that does not fit in 32 bits is reported as 0, like a time with no sample.
                if (id > 0xFFFFFFFF) return 0;
                return sync ? NextSync(id) : id;
            }
            first += sttsCount[i];
            time = end;
        }
        return 0;
    }
    // Returns the entry count when no run covers the id, and then leaves firstOfEntry unwritten.
    // Callers must compare the index with the count before using either result.
    u32 CttsIndex(u64 id, u64* firstOfEntry) const {
        u64 first = 1;
        for (size_t i = 0; i < cttsCount.size(); i++) {
            if (id >= first && id < first + cttsCount[i]) {
                *firstOfEntry = first;
                return static_cast<u32>(i);
            }
            first += cttsCount[i];
        }
        return static_cast<u32>(cttsCount.size());
    }
    // A sample that no run covers has offset 0, as does every sample of a track without the table.
    u64 RenderingOffset(u64 id) const {
        u64 first = 0;
        u32 i = CttsIndex(id, &first);
        return i < cttsOffset.size() ? cttsOffset[i] : 0;
    }
    bool IsSync(u64 id) const {
        // Without the table every sample is a sync sample, while a table that is present but empty
        // makes none of them one.
        if (!hasStss) return true;
        for (u64 number : stss) {
            if (number == id) return true;
            // The sample numbers ascend, so the first larger one settles the answer.
            if (number > id) break;
        }
        return false;
    }
    // A sync sample is its own answer. The result 0 means that no sync sample has this id or a
    // later one.
    u64 NextSync(u64 id) const {
        if (!hasStss) return id;
        for (u64 number : stss)
            if (number >= id) return number;
        return 0;
    }
    // For the column {1, 4, 9}, key 5 gives index 1 and key 9 gives index 2. Among equal values
    // the last one wins. Index 0 also comes back for an empty column or a key below the first
    // value, so callers that go on to use the entry check for both.
    static u32 LastAtOrBefore(const std::vector<u64>& column, u64 key) {
        u32 index = 0;
        for (u32 i = 0; i < column.size() && column[i] <= key; i++) index = i;
        return index;
    }
    u64 Size(u64 id) const {
        // A nonzero common size overrides the size column for any id, even one past the last
        // sample.
        if (fixedSize) return fixedSize;
        return id >= 1 && id <= sizes.size() ? sizes[id - 1] : 0;
    }
    u64 ChunkOffset(u64 chunk) const {
        return chunk >= 1 && chunk <= chunkOffsets.size() ? chunkOffsets[chunk - 1] : 0;
    }
    u64 FileOffset(u64 id) const {
        if (id == 0 || firstSample.empty()) return 0;
        u32 e = LastAtOrBefore(firstSample, id);
        // The first test prevents a division by zero. The second catches an id below the first
        // entry, for which the unsigned subtraction on the next line would wrap.
        if (perChunk[e] == 0 || id < firstSample[e]) return 0;
        // For an entry with first sample 5, first chunk 3 and 3 samples per chunk, id 9 gives (9 -
        // 5) / 3 + 3 = chunk 4.
        u64 chunk = (id - firstSample[e]) / perChunk[e] + firstChunk[e];
        u64 offset = ChunkOffset(chunk);
        // Adds the sizes of the samples that precede this one in its chunk. In the same example (9
        // - 5) % 3 is 1, so only sample 8 is added to the chunk's offset.
        for (u64 k = id - (id - firstSample[e]) % perChunk[e]; k < id; k++) offset += Size(k);
        return offset;
    }
    // The first sample of a chunk, or 0 when the tables have none for it.
    u64 ChunkFirstSample(u64 chunk, u32* entry) const {
        // The entry is not written on this path, so callers start it at 0 and test the returned
        // sample before relying on it.
        if (chunk == 0 || firstChunk.empty()) return 0;
        *entry = LastAtOrBefore(firstChunk, chunk);
        if (chunk < firstChunk[*entry]) return 0;
        // With 3 samples per chunk, first chunk 3 and first sample 5, chunk 4 begins at sample 3 *
        // (4 - 3) + 5 = 8.
        return perChunk[*entry] * (chunk - firstChunk[*entry]) + firstSample[*entry];
    }
    u64 ChunkSize(u64 chunk) const {
        u32 e = 0;
        u64 first = ChunkFirstSample(chunk, &e);
        if (first == 0) return 0;
        u64 size = 0;
        // The bound on samples matters for the last chunk, which may hold fewer samples than its
        // entry says, and for chunk numbers past the end, which add up to 0.
        for (u64 id = first; id < first + perChunk[e] && id <= samples; id++) size += Size(id);
        // The sum is held at the largest 32-bit value instead of wrapping.
        return std::min<u64>(size, 0xFFFFFFFF);
    }
    u64 ChunkTime(u64 chunk) const {
        u32 e = 0;
        u64 first = ChunkFirstSample(chunk, &e);
        u64 start = 0, duration = 0;
        // A first sample beyond 32 bits is not looked up, and one that no time run covers leaves
        // start as it is, so both give time 0.
        if (first && first <= 0xFFFFFFFF) Times(first, &start, &duration);
        return first ? start : 0;
    }
    u64 TotalTime() const {
        u64 time = 0;
        for (size_t i = 0; i < sttsCount.size(); i++) time += sttsCount[i] * sttsDelta[i];
        return time;
    }

    // Columns of the same table run in parallel: equal indexes belong to one entry.
    std::vector<u64> sttsCount, sttsDelta, cttsCount, cttsOffset, stss;
    std::vector<u64> firstChunk, perChunk, firstSample, chunkOffsets, sizes;
    // Zero means that each sample has its own size in the sizes column.
    u64 fixedSize;
    u64 samples;
    // Needed because stss is empty both for a missing table and for one without entries, and the
    // two mean opposite things.
    bool hasStss;
};

// Every look-up by sample, against the walk over the tables as they are.
void CheckSample(MP4Track* track, const Walk& walk, u64 argument, const std::string& where) {
    SCOPED_TRACE(where + ", sample " + std::to_string(argument));
    // The walk is asked for the narrowed id too, so both sides answer the same question.
    MP4SampleId id = static_cast<MP4SampleId>(argument);
    // A marker for outputs that were never written. When the walk finds no run for the sample, its
    // own outputs keep the marker, so the comparison also demands that the track leave its outputs
    // alone.
    const u64 none = 0xABCD;
    u64 start = none, duration = none, wantStart = none, wantDuration = none;
    track->GetSampleTimes(id, &start, &duration);
    walk.Times(id, &wantStart, &wantDuration);
    EXPECT_EQ(start, wantStart);
    EXPECT_EQ(duration, wantDuration);
    u32 first = 0;
    u64 wantFirst = 0;
    u32 index = track->GetSampleCttsIndex(id, &first);
    u32 wantIndex = walk.CttsIndex(id, &wantFirst);
    EXPECT_EQ(index, wantIndex);
    // The walk sets wantFirst only when a run covers the sample, so there is nothing to compare
    // otherwise.
    if (wantIndex < walk.cttsCount.size()) {
        EXPECT_EQ(first, wantFirst);
    }
    EXPECT_EQ(track->GetSampleRenderingOffset(id), walk.RenderingOffset(id));
    EXPECT_EQ(track->IsSyncSample(id), walk.IsSync(id));
    EXPECT_EQ(track->GetNextSyncSample(id), walk.NextSync(id));
    EXPECT_EQ(track->GetSampleStscIndex(id), Walk::LastAtOrBefore(walk.firstSample, id));
    EXPECT_EQ(track->GetSampleFileOffset(id), walk.FileOffset(id));
    // Starts as the opposite of the expected answer, so a look-up that failed to write it would be
    // noticed.
    bool sync = !walk.IsSync(id);
    u64 offset = none;
    EXPECT_EQ(track->GetSampleInfo(id, &sync, &start, &duration, &offset), walk.Size(id));
    EXPECT_EQ(sync, walk.IsSync(id));
    EXPECT_EQ(offset, walk.FileOffset(id));
}

// Checks the entry index, size and time of one chunk. GetChunkTime and GetChunkSize are compared
// even for chunk 0 and for chunks past the end.
void CheckChunk(MP4Track* track, const Walk& walk, u64 chunk, const std::string& where) {
    SCOPED_TRACE(where + ", chunk " + std::to_string(chunk));
    MP4ChunkId id = static_cast<MP4ChunkId>(chunk);
    EXPECT_EQ(track->GetChunkStscIndex(id), Walk::LastAtOrBefore(walk.firstChunk, id));
    EXPECT_EQ(track->GetChunkSize(id), walk.ChunkSize(id));
    EXPECT_EQ(track->GetChunkTime(id), walk.ChunkTime(id));
}

// Asks twice for each time, first for the sample itself and then for the next sync sample from it.
void CheckTime(MP4Track* track, const Walk& walk, u64 when, const std::string& where) {
    SCOPED_TRACE(where + ", time " + std::to_string(when));
    EXPECT_EQ(track->GetSampleIdFromTime(when, false), walk.IdFromTime(when, false));
    EXPECT_EQ(track->GetSampleIdFromTime(when, true), walk.IdFromTime(when, true));
}

// The times at which the time table's runs begin and end, a step either side, and some in
// between.
std::vector<u64> TimesToLookUp(const Walk& walk, std::mt19937* random) {
    std::vector<u64> times = {0};
    u64 time = 0;
    for (size_t i = 0; i < walk.sttsCount.size(); i++) {
        time += walk.sttsCount[i] * walk.sttsDelta[i];
        // The subtraction takes off 1, or 0 when the time is 0, so that the step back cannot wrap
        // to a huge value.
        for (u64 t : {time - std::min<u64>(time, 1), time, time + 1}) times.push_back(t);
    }
    // The remainder is at most time + 1, so some of the draws can land just past the end of the
    // track.
    for (int k = 0; k < 2000; k++) times.push_back((*random)() % (time + 2));
    return times;
}

// Runs of random length (1 to 9) of values drawn from a few.
std::vector<u64> Runs(std::mt19937* random, size_t n, const std::vector<u64>& values) {
    std::vector<u64> out;
    while (out.size() < n) {
        // A value listed twice is drawn twice as often. Neighbouring draws can also repeat a
        // value, so a stretch of equal values may be longer than 9.
        u64 value = values[(*random)() % values.size()];
        size_t length = 1 + (*random)() % 9;
        for (size_t k = 0; k < length && out.size() < n; k++) out.push_back(value);
    }
    return out;
}

// One element per sample in each vector, with index 0 standing for sample 1.
struct Recording {
    std::vector<u64> sizes, durations, offsets, syncs;
};

// The seed and the order of the four Runs calls fix the result, because all of them draw from one
// generator. Reordering them changes every recording.
Recording MakeRuns(u32 seed, size_t n) {
    std::mt19937 random(seed);
    Recording r;
    r.sizes = Runs(&random, n, {1, 20, 21, 300});
    // Zero durations too: a time can fall on several samples' start.
    r.durations = Runs(&random, n, {0, 1, 33, 34, 1000});
    r.offsets = Runs(&random, n, {0, 0, 5, 66});
    r.syncs = Runs(&random, n, {0, 1, 1});
    // The first sample is made a sync sample whatever was drawn, so n must be at least 1.
    r.syncs[0] = 1;
    return r;
}

// Each sample is filled with the low byte of its index, at the recorded length.
void WriteOne(Cfile_mp4* file, MP4TrackId track, const Recording& r, size_t i) {
    std::vector<u8> bytes(r.sizes[i], static_cast<u8>(i));
    file->WriteSample(track, bytes.data(), static_cast<u32>(bytes.size()), r.durations[i],
                      r.offsets[i], r.syncs[i] != 0);
}

// The arguments to look up, in an order.
struct Order {
    const char* name;
    // Takes the list by value, so the caller's own list can be arranged again for the next order.
    std::function<std::vector<u64>(std::vector<u64>, std::mt19937*)> arrange;
};

const Order kOrders[] = {
    {"ascending",
     [](std::vector<u64> v, std::mt19937*) {
         std::sort(v.begin(), v.end());
         return v;
     }},
    {"descending",
     [](std::vector<u64> v, std::mt19937*) {
         // Sorting through reverse iterators leaves the list in descending order.
         std::sort(v.rbegin(), v.rend());
         return v;
     }},
    {"random",
     [](std::vector<u64> v, std::mt19937* random) {
         std::shuffle(v.begin(), v.end(), *random);
         return v;
     }},
    {"ascending with steps back",
     [](std::vector<u64> v, std::mt19937* random) {
         std::sort(v.begin(), v.end());
         std::vector<u64> out;
         for (size_t i = 0; i < v.size(); i++) {
             out.push_back(v[i]);
             // After about one element in four, goes back by 0 to 4 places. The smaller of i and
             // the draw keeps the index from passing the front of the list. A step of 0 repeats
             // the same argument.
             if ((*random)() % 4 == 0) out.push_back(v[i - std::min<size_t>(i, (*random)() % 5)]);
         }
         return out;
     }},
};

// A read-back track of 1500 samples whose tables all have many runs; its sample-to-chunk
// table is replaced by one of many runs of 1 to 4 samples per chunk.
class ManyRuns : public ::testing::Test {
protected:
    static constexpr u64 kSamples = 1500;

    // The file has to be closed before Reload can read the finished tables back from it.
    void SetUp() override {
        Recording r = MakeRuns(22, kSamples);
        std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Create(Path().c_str(), nullptr, false, 0, 0));
        MP4TrackId video = file->AddH264VideoTrack(1000, 40, 64, 48, 66, 0xC0, 30, 3);
        for (size_t i = 0; i < r.sizes.size(); i++) WriteOne(file.get(), video, r, i);
        file->Close();
        Reload();
    }

    std::string Path() const { return m_dir.File("runs.mp4"); }

    // The track read back, with its new sample-to-chunk table.
    void Reload() {
        // The track belongs to the file object that the next line destroys, so the pointer is
        // cleared first and stays null if the read fails.
        m_track = nullptr;
        m_file.reset(Cfile_mp4::Read(Path().c_str(), nullptr, 0));
        ASSERT_TRUE(m_file);
        m_track = m_file->m_pTracks[0];
        m_trak = m_track->GetTrakAtom();
        // A fixed seed gives every reload the same sample-to-chunk table, so each change is tried
        // on the same starting point.
        std::mt19937 random(7);
        std::vector<u64> firstChunk, perChunk, firstSample, offsets;
        u64 sample = 1, chunk = 1, run = 0;
        while (sample <= kSamples) {
            // Here run counts the chunks left in the current entry. At 0 a new entry opens at the
            // present chunk and sample, covering 1 to 6 chunks.
            if (run == 0) {
                run = 1 + random() % 6;
                firstChunk.push_back(chunk);
                perChunk.push_back(1 + random() % 4);
                firstSample.push_back(sample);
            }
            // Made-up offsets, 5000 apart, so chunk 2 sits at 110000. They serve the look-ups
            // alone; no sample is read through them.
            offsets.push_back(100000 + 5000 * chunk);
            // The last chunk may reach past the final sample: 4 samples starting at 1499 would end
            // at 1502. ChunkSize counts only those that exist.
            sample += perChunk.back();
            chunk++;
            run--;
        }
        Store(m_trak, "stsc.entryCount", "stsc.entries.firstChunk", firstChunk);
        Store(m_trak, "stsc.entryCount", "stsc.entries.samplesPerChunk", perChunk);
        Store(m_trak, "stsc.entryCount", "stsc.entries.firstSample", firstSample);
        Store(m_trak, "stco.entryCount", "stco.entries.chunkOffset", offsets);
        Walk walk(m_trak);
        // These limits make sure that the tables have enough runs for an early change and a late
        // look-up to be far apart.
        ASSERT_GT(walk.sttsCount.size(), 200u);
        ASSERT_GT(walk.cttsCount.size(), 100u);
        ASSERT_GT(walk.firstChunk.size(), 100u);
        ASSERT_GT(walk.stss.size(), 500u);
        // A common size would hide the size column, and changes to single sizes would then have no
        // effect.
        ASSERT_EQ(walk.fixedSize, 0u);
        // A late chunk of three samples or more: its third sample is the late one.
        m_late = 0;
        for (u32 e = 0; e < perChunk.size() && !m_late; e++) {
            // Three samples are required so that the late sample has two others before it in its
            // chunk, whose sizes go into its file offset.
            if (firstSample[e] >= 1300 && perChunk[e] >= 3) {
                m_lateEntry = e;
                m_lateChunk = firstChunk[e];
                m_late = firstSample[e] + 2;
            }
        }
        ASSERT_NE(m_late, 0u);
        // Close to the end of the track, so that the time look-up stops in one of the last runs.
        m_lateTime = walk.TotalTime() - 100;
    }

    // Looks the late time, chunk and sample up (in this order, so that none moves another's
    // place back), leaving every place late in its table; changes the tables; then looks up
    // the same and others again.
    void LookUpLateThenAfter(const std::function<void()>& change, const std::string& name) {
        // Must be built before change runs, since it copies the tables.
        Walk before(m_trak);
        CheckTime(m_track, before, m_lateTime, name);
        CheckChunk(m_track, before, m_lateChunk, name);
        CheckSample(m_track, before, m_late, name);
        change();
        Walk after(m_trak);
        std::string changed = name + ", changed";
        // The same arguments come first, because a place kept from the earlier look-ups would fit
        // them best and a stale answer would show here.
        CheckSample(m_track, after, m_late, changed);
        CheckChunk(m_track, after, m_lateChunk, changed);
        CheckTime(m_track, after, m_lateTime, changed);
        // Then come samples near the start, around the middle, just after the late one and one
        // past the end.
        for (u64 a : {u64{1}, u64{700}, u64{701}, m_late + 1, after.samples + 1})
            CheckSample(m_track, after, a, changed);
        for (u64 c : {u64{1}, u64{300}, m_lateChunk + 1}) CheckChunk(m_track, after, c, changed);
        for (u64 t : {u64{0}, after.TotalTime() / 2}) CheckTime(m_track, after, t, changed);
    }

    // Declared ahead of m_file, so the file object is destroyed before the directory that holds
    // its file.
    TempDir m_dir;
    std::unique_ptr<Cfile_mp4> m_file;
    // Borrowed from m_file, as is m_trak; both become invalid with each Reload.
    MP4Track* m_track = nullptr;
    Catom* m_trak = nullptr;
    u64 m_late = 0;
    // A chunk number counted from 1, while m_lateEntry is an index counted from 0.
    u64 m_lateChunk = 0;
    u32 m_lateEntry = 0;
    u64 m_lateTime = 0;
};

TEST_F(ManyRuns, EveryOrderGivesTheWalksAnswers) {
    // One walk serves the whole test, because nothing here changes the tables.
    Walk walk(m_trak);
    std::mt19937 random(1);
    std::vector<u64> samples;
    // Includes id 0 and two ids past the last sample, where there is nothing to find.
    for (u64 a = 0; a <= walk.samples + 2; a++) samples.push_back(a);
    std::vector<u64> chunks;
    for (u64 c = 0; c <= walk.chunkOffsets.size() + 2; c++) chunks.push_back(c);
    std::vector<u64> times = TimesToLookUp(walk, &random);
    // All orders use the same track, so each one begins with the places the previous one left
    // behind.
    for (const Order& order : kOrders) {
        for (u64 a : order.arrange(samples, &random)) CheckSample(m_track, walk, a, order.name);
        for (u64 c : order.arrange(chunks, &random)) CheckChunk(m_track, walk, c, order.name);
        for (u64 t : order.arrange(times, &random)) CheckTime(m_track, walk, t, order.name);
        if (HasFailure()) return;
    }
}

// A table changed between two look-ups: the second answers from the table as it is now.
TEST_F(ManyRuns, ChangedTablesAreWalkedAgain) {
    auto column = [this](const char* path) { return Column(m_trak, path); };
    const u32 late = static_cast<u32>(m_late);
    // Column indexes count from 0 and sample ids from 1. If the late chunk starts at sample 1301,
    // late is 1303, and index late - 3 = 1300 holds the size of sample 1301, the chunk's first.
    const struct {
        const char* name;
        std::function<void()> change;
    } changes[] = {
        {"an early duration", [&] { column("stts.entries.sampleDelta")->SetValue(77, 3); }},
        {"an early run's length", [&] { column("stts.entries.sampleCount")->SetValue(1, 5); }},
        {"the time table's count",
         [&] {
             Catom_property_integer* count = column("stts.entryCount");
             count->SetReadOnly(false);
             // Only the count shrinks; the columns keep their values, so the last ten entries must
             // be ignored from now on.
             count->SetValue(count->GetValue() - 10);
         }},
        {"an early rendering-offset run's length",
         [&] { column("ctts.entries.sampleCount")->SetValue(2, 4); }},
        {"a rendering offset split off a run",
         [&] { m_track->SetSampleRenderingOffset(700, 12345); }},
        {"an early sync sample dropped",
         [&] { column("stss.entries.sampleNumber")->DeleteValue(2); }},
        {"the late chunk's run begins later",
         [&] { column("stsc.entries.firstSample")->SetValue(late + 1, m_lateEntry); }},
        {"the late chunk's run begins with another chunk",
         [&] { column("stsc.entries.firstChunk")->SetValue(m_lateChunk + 1, m_lateEntry); }},
        {"the late chunk's run has more samples a chunk",
         [&] { column("stsc.entries.samplesPerChunk")->SetValue(9, m_lateEntry); }},
        {"a size before the late sample in its chunk",
         [&] { column("stsz.entries.sampleSize")->SetValue(4000, late - 3); }},
        {"the late chunk moved",
         [&] { column("stco.entries.chunkOffset")->SetValue(7, m_lateChunk - 1); }},
    };
    for (const auto& c : changes) {
        // Starts again from unchanged tables, so that the changes do not add up.
        Reload();
        LookUpLateThenAfter(c.change, c.name);
        if (HasFailure()) return;
    }
}

// While a track is written, every sample appended changes its tables: look-ups made before
// and after each one agree with the walk, the newest sample included.
TEST(WrittenTrack, LookUpsFollowTheAppendedSamples) {
    TempDir dir;
    std::string path = dir.File("written.mp4");
    Recording r = MakeRuns(5, 400);
    std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Create(path.c_str(), nullptr, false, 0, 0));
    MP4TrackId video = file->AddH264VideoTrack(1000, 40, 64, 48, 66, 0xC0, 30, 3);
    MP4Track* track = file->GetTrack(video);
    Catom* trak = track->GetTrakAtom();
    std::mt19937 random(3);
    for (size_t i = 0; i < r.sizes.size(); i++) {
        // The id that the sample written in this round will get.
        u64 next = i + 1;
        // The places are left just past the end, where the next sample goes.
        Walk before(trak);
        CheckSample(track, before, next, "before");
        CheckChunk(track, before, next, "before");
        // The total time is the end of the last run, which names the sample about to be appended.
        // In the first round the tables are empty and the answer is 0.
        CheckTime(track, before, before.TotalTime(), "before");
        WriteOne(file.get(), video, r, i);
        Walk after(trak);
        // The random id lies between 1 and next, which sends the look-up back to an earlier place
        // between appends.
        for (u64 a : {next, next + 1, u64{1 + random() % next}}) {
            CheckSample(track, after, a, "after");
            CheckChunk(track, after, a, "after");
        }
        CheckTime(track, after, after.TotalTime(), "after");
        // Leaves the loop instead of the test, so the file is still closed.
        if (::testing::Test::HasFailure()) break;
    }
    file->Close();
}

// With the read trace on, each time look-up warns of every zero duration it passes, the
// second as the first.
TEST(TimeToSample, ReadTraceWarnsOfEveryZeroDurationPassed) {
    TempDir dir;
    std::string path = dir.File("zero.mp4");
    std::unique_ptr<Cfile_mp4> file(Cfile_mp4::Create(path.c_str(), nullptr, false, 0, 0));
    MP4TrackId video = file->AddH264VideoTrack(1000, 40, 64, 48, 66, 0xC0, 30, 3);
    const u8 byte = 0;
    // "stts": (2, 0), (1, 33), (3, 0), (1, 10).
    for (u64 duration : {0, 0, 33, 0, 0, 0, 10}) file->WriteSample(video, &byte, 1, duration);
    MP4Track* track = file->GetTrack(video);
    // Switched on only after the samples are written, so the trace covers the look-ups alone.
    file->SetVerbosity(MP4_DETAILS_READ);
    const std::string warnings =
        "Warning: Zero sample duration, stts entry 0\n"
        "Warning: Zero sample duration, stts entry 2\n";
    // The last run covers times 33 to 43, so both times fall within sample 7: 7 + (40 - 33) / 10 =
    // 7, and the same for 42. The second look-up could carry on from the run already found, yet it
    // has to print both warnings again.
    for (u64 when : {40, 42}) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(track->GetSampleIdFromTime(when, false), 7u);
        // Pushes out text still held in the stdio buffer before the captured output is collected.
        std::fflush(stdout);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), warnings) << when;
    }
    // Turned off again so that closing the file is not traced.
    file->SetVerbosity(0);
    file->Close();
}

}  // namespace
