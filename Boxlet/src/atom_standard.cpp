// Catom_standard: every code without a class of its own. One table gives each code its
// payload fields, in payload order, and its expected children; this table is a file format.
#include "atoms.h"

#include "mp4descriptor.h"

namespace {

namespace af = atomfield;

// A pointer and a count over a constant array, so that lists of different lengths fit the same row
// type. It owns and copies nothing; the arrays it points to are constants of this unit and live as
// long as the program.
template <class T>
struct AtomSpan {
    const T* items;
    u32 count;
};

// Taking the array by reference lets the compiler deduce N, so a list that grows needs no count
// kept in step by hand: Span(kBitr) has a count of 2.
template <class T, size_t N>
constexpr AtomSpan<T> Span(const T (&items)[N]) {
    return {items, N};
}

// The code is the look-up key and either span may be empty. The constructor stops at the first row
// that matches, so a second row with the same code would never be used.
struct StandardRow {
    const char* code;
    AtomSpan<AtomFieldSpec> fields;
    AtomSpan<AtomChildSpec> children;
};

// Field lists shared by several codes.
constexpr AtomFieldSpec kU64Bytes[] = {af::U64("bytes")};
constexpr AtomFieldSpec kU32Bytes[] = {af::U32("bytes")};
constexpr AtomFieldSpec kMilliSecs[] = {af::U32("milliSecs")};
constexpr AtomFieldSpec kOffset[] = {af::U32("offset")};
constexpr AtomFieldSpec kVersionFlags[] = {af::VersionFlags()};

// The names are the keys by which GetPropertyByName finds a field, compared in full, so renaming
// one here also means changing each place that asks for it.
constexpr AtomFieldSpec kBitr[] = {af::U32("avgBitrate"), af::U32("maxBitrate")};
constexpr AtomFieldSpec kBtrt[] = {af::U32("bufferSizeDB"), af::U32("avgBitrate"),
                                   af::U32("maxBitrate")};
// Table("entries", 1) turns the one row after it into the table's column instead of a field of the
// atom. The table is counted by the integer just before it, so entryCount has to stay directly in
// front.
constexpr AtomFieldSpec kCo64[] = {af::VersionFlags(), af::U32("entryCount"),
                                   af::Table("entries", 1), af::U64("chunkOffset")};
constexpr AtomFieldSpec kCprt[] = {af::VersionFlags(), af::U16("language"), af::String("notice")};
// Here the table takes the next two rows as columns, so each entry is 8 bytes: a sampleCount and
// then a sampleOffset.
constexpr AtomFieldSpec kCtts[] = {af::VersionFlags(), af::U32("entryCount"),
                                   af::Table("entries", 2), af::U32("sampleCount"),
                                   af::U32("sampleOffset")};
// MakeField hands both numbers to the descriptor property and narrows them to u8, so each has to
// fit one byte.
constexpr AtomFieldSpec kEsds[] = {af::VersionFlags(), af::DescList(0x03, 0x03)};
constexpr AtomFieldSpec kFrma[] = {af::U32("data-format")};
constexpr AtomFieldSpec kHmhd[] = {af::VersionFlags(),    af::U16("maxPduSize"),
                                   af::U16("avgPduSize"), af::U32("maxBitRate"),
                                   af::U32("avgBitRate"), af::U32("slidingAvgBitRate")};
constexpr AtomFieldSpec kIKMS[] = {af::VersionFlags(), af::String("kms_URI")};
// The 1-bit and 7-bit rows share one byte. Their widths have to add up to 8, or the two byte-wide
// fields after them would no longer start on a byte boundary.
constexpr AtomFieldSpec kISFM[] = {af::VersionFlags(), af::Bits("selective-encryption", 1),
                                   af::Bits("reserved", 7), af::U8("key-indicator-length"),
                                   af::U8("IV-length")};
constexpr AtomFieldSpec kIods[] = {af::VersionFlags(), af::DescList(0x10, 0x11)};
constexpr AtomFieldSpec kMaxr[] = {af::U32("granularity"), af::U32("bytes")};
constexpr AtomFieldSpec kMfhd[] = {af::VersionFlags(), af::U32("sequenceNumber")};
constexpr AtomFieldSpec kNump[] = {af::U64("packets")};
constexpr AtomFieldSpec kPayt[] = {af::U32("payloadNumber"), af::CountedString("rtpMap")};
constexpr AtomFieldSpec kSchm[] = {af::VersionFlags(), af::U32("scheme_type"),
                                   af::U32("scheme_version")};
// A reserved row becomes a read-only bytes property; a value is put into one through
// ForceBytesValue, which lifts that mark for the moment.
constexpr AtomFieldSpec kSmhd[] = {af::VersionFlags(), af::Reserved("reserved", 4)};
constexpr AtomFieldSpec kStco[] = {af::VersionFlags(), af::U32("entryCount"),
                                   af::Table("entries", 1), af::U32("chunkOffset")};
constexpr AtomFieldSpec kStsh[] = {af::VersionFlags(), af::U32("entryCount"),
                                   af::Table("entries", 2), af::U32("shadowedSampleNumber"),
                                   af::U32("syncSampleNumber")};
constexpr AtomFieldSpec kStss[] = {af::VersionFlags(), af::U32("entryCount"),
                                   af::Table("entries", 1), af::U32("sampleNumber")};
constexpr AtomFieldSpec kStts[] = {af::VersionFlags(), af::U32("entryCount"),
                                   af::Table("entries", 2), af::U32("sampleCount"),
                                   af::U32("sampleDelta")};
constexpr AtomFieldSpec kTims[] = {af::U32("timeScale")};
constexpr AtomFieldSpec kTrex[] = {af::VersionFlags(),
                                   af::U32("trackId"),
                                   af::U32("defaultSampleDesriptionIndex"),
                                   af::U32("defaultSampleDuration"),
                                   af::U32("defaultSampleSize"),
                                   af::U32("defaultSampleFlags")};

// Child lists.
constexpr AtomChildSpec kData[] = {{"data", true, true}};
// Since "data" is not mandatory here, Generate makes a "gnre" without one, while the atoms that
// use kData get theirs at once. It is still listed, which keeps ReadAtom from replacing a "gnre"
// in an item list with a Catom_item.
constexpr AtomChildSpec kOptionalData[] = {{"data", false, true}};
constexpr AtomChildSpec kDinf[] = {{"dref", true, true}};
constexpr AtomChildSpec kEdts[] = {{"elst", true, true}};
// Some literals are split after \xA9 because a hex escape takes in every hex digit that follows:
// "\xA9" "alb" written in one piece would read the "a" as part of the escape. "\xA9nam" needs no
// split, as "n" is no hex digit. No entry is mandatory, so a generated "ilst" starts empty.
constexpr AtomChildSpec kIlst[] = {
    {"\xA9nam", false, true},
    {"\xA9"
     "ART",
     false, true},
    {"\xA9wrt", false, true},
    {"\xA9"
     "alb",
     false, true},
    {"\xA9"
     "day",
     false, true},
    {"\xA9too", false, true},
    {"\xA9"
     "cmt",
     false, true},
    {"\xA9gen", false, true},
    {"trkn", false, true},
    {"disk", false, true},
    {"gnre", false, true},
    {"cpil", false, true},
    {"tmpo", false, true},
    {"covr", false, true},
    {"----", false, false},
};
constexpr AtomChildSpec kMdia[] = {
    {"mdhd", true, true}, {"hdlr", true, true}, {"minf", true, true}};
constexpr AtomChildSpec kMeta[] = {{"hdlr", true, true}, {"ilst", true, true}};
// The four media headers are optional, so Generate makes just "dinf" and "stbl"; the header that
// suits the track has to be added separately.
constexpr AtomChildSpec kMinf[] = {{"vmhd", false, true}, {"smhd", false, true},
                                   {"hmhd", false, true}, {"nmhd", false, true},
                                   {"dinf", true, true},  {"stbl", true, true}};
constexpr AtomChildSpec kMoof[] = {{"mfhd", true, true}, {"traf", false, false}};
// Generate makes a child only when it is both mandatory and single. A new "moov" therefore gets
// "mvhd" and "iods" but no "trak", which is mandatory but may repeat.
constexpr AtomChildSpec kMoov[] = {{"mvhd", true, true},
                                   {"iods", true, true},
                                   {"trak", true, false},
                                   {"udta", false, false},
                                   {"mvex", false, true}};
constexpr AtomChildSpec kMvex[] = {{"trex", true, false}};
constexpr AtomChildSpec kWave[] = {{"frma", false, true}, {"esds", false, true}};
constexpr AtomChildSpec kSchi[] = {{"iKMS", true, true}, {"iSFM", true, true}};
constexpr AtomChildSpec kSinf[] = {
    {"frma", true, true}, {"schm", true, true}, {"schi", true, true}};
constexpr AtomChildSpec kTraf[] = {{"tfhd", true, true}, {"trun", false, false}};
// List order is also the order in which Generate makes the children: "tkhd", then "mdia". An
// optional child appended later lands behind "mdia" unless InsertChildAtom is given an earlier
// index.
constexpr AtomChildSpec kTrak[] = {{"tkhd", true, true},
                                   {"tref", false, true},
                                   {"edts", false, true},
                                   {"mdia", true, true},
                                   {"udta", false, false}};
constexpr AtomChildSpec kTref[] = {{"dpnd", false, true},
                                   {"hint", false, true},
                                   {"ipir", false, true},
                                   {"mpod", false, true},
                                   {"sync", false, true}};
// All three are mandatory and single, so a generated "----" atom has "mean", "name" and "data"
// from the start, in that order.
constexpr AtomChildSpec kMetadataItem[] = {
    {"mean", true, true}, {"name", true, true}, {"data", true, true}};

// The null pointers are never followed: with a count of 0 the loop in AddFields does not run, and
// ExpectChildren returns at once.
constexpr AtomSpan<AtomFieldSpec> kNoFields = {nullptr, 0};
constexpr AtomSpan<AtomChildSpec> kNoChildren = {nullptr, 0};

// Row order does not matter to the look-up, but the order inside each field list is the byte order
// in the file. "meta" is the one row with both spans filled: its version and flags are read before
// its children.
constexpr StandardRow kStandardAtoms[] = {
    {"bitr", Span(kBitr), kNoChildren},
    {"btrt", Span(kBtrt), kNoChildren},
    {"co64", Span(kCo64), kNoChildren},
    {"cpil", kNoFields, Span(kData)},
    {"covr", kNoFields, Span(kData)},
    {"cprt", Span(kCprt), kNoChildren},
    {"ctts", Span(kCtts), kNoChildren},
    {"dinf", kNoFields, Span(kDinf)},
    {"dimm", Span(kU64Bytes), kNoChildren},
    {"disk", kNoFields, Span(kData)},
    {"dmax", Span(kMilliSecs), kNoChildren},
    {"dmed", Span(kU64Bytes), kNoChildren},
    {"drep", Span(kU64Bytes), kNoChildren},
    {"edts", kNoFields, Span(kEdts)},
    {"esds", Span(kEsds), kNoChildren},
    {"frma", Span(kFrma), kNoChildren},
    {"gnre", kNoFields, Span(kOptionalData)},
    {"hmhd", Span(kHmhd), kNoChildren},
    {"iKMS", Span(kIKMS), kNoChildren},
    {"iSFM", Span(kISFM), kNoChildren},
    {"ilst", kNoFields, Span(kIlst)},
    {"iods", Span(kIods), kNoChildren},
    {"maxr", Span(kMaxr), kNoChildren},
    {"mdia", kNoFields, Span(kMdia)},
    {"meta", Span(kVersionFlags), Span(kMeta)},
    {"mfhd", Span(kMfhd), kNoChildren},
    {"minf", kNoFields, Span(kMinf)},
    {"moof", kNoFields, Span(kMoof)},
    {"moov", kNoFields, Span(kMoov)},
    {"mvex", kNoFields, Span(kMvex)},
    {"nmhd", Span(kVersionFlags), kNoChildren},
    {"nump", Span(kNump), kNoChildren},
    {"payt", Span(kPayt), kNoChildren},
    {"pmax", Span(kU32Bytes), kNoChildren},
    {"schi", kNoFields, Span(kSchi)},
    {"schm", Span(kSchm), kNoChildren},
    {"sinf", kNoFields, Span(kSinf)},
    {"smhd", Span(kSmhd), kNoChildren},
    {"snro", Span(kOffset), kNoChildren},
    {"stco", Span(kStco), kNoChildren},
    {"stsh", Span(kStsh), kNoChildren},
    {"stss", Span(kStss), kNoChildren},
    {"stts", Span(kStts), kNoChildren},
    {"tims", Span(kTims), kNoChildren},
    {"tmin", Span(kMilliSecs), kNoChildren},
    {"tmax", Span(kMilliSecs), kNoChildren},
    {"tmpo", kNoFields, Span(kData)},
    {"traf", kNoFields, Span(kTraf)},
    {"trak", kNoFields, Span(kTrak)},
    {"tref", kNoFields, Span(kTref)},
    {"trex", Span(kTrex), kNoChildren},
    {"trkn", kNoFields, Span(kData)},
    {"trpy", Span(kU64Bytes), kNoChildren},
    {"tpyl", Span(kU64Bytes), kNoChildren},
    {"tsro", Span(kOffset), kNoChildren},
    {"wave", kNoFields, Span(kWave)},
    {"\xA9nam", kNoFields, Span(kData)},
    {"\xA9"
     "ART",
     kNoFields, Span(kData)},
    {"\xA9wrt", kNoFields, Span(kData)},
    {"\xA9"
     "alb",
     kNoFields, Span(kData)},
    {"\xA9"
     "day",
     kNoFields, Span(kData)},
    {"\xA9too", kNoFields, Span(kData)},
    {"\xA9"
     "cmt",
     kNoFields, Span(kData)},
    {"\xA9gen", kNoFields, Span(kData)},
    {"\xA9grp", kNoFields, Span(kData)},
    {"----", kNoFields, Span(kMetadataItem)},
};

}  // namespace

// The row's lists become the atom's properties and expected children, which the shared reading and
// writing in Catom then works through. For "stts" that gives four properties: version, flags,
// entryCount and a table with two columns.
Catom_standard::Catom_standard(const char* type) : Catom(type) {
    for (const StandardRow& row : kStandardAtoms) {
        // The comparison uses m_type, not the argument, because the base constructor has already
        // cut it to four bytes and ended it with a NUL.
        if (ATOMID(row.code) != ATOMID(m_type)) continue;
        // Fields go in first: the chunk that AddFields reserves leaves room for the child types
        // listed next.
        AddFields(row.fields.items, row.fields.count);
        ExpectChildren(row.children.items, row.children.count);
        return;
    }
    // Reached when no row matches. The atom then has no fields or children of its own, and
    // ReadAtom uses this mark to decide whether to keep the payload as plain bytes or to treat the
    // code as no type at all.
    SetUnknownType(true);
}
