// The atom factory, the generic table, and the bytes every generated atom writes.
#include "atoms.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "atoms_test_util.h"
#include "mp4descriptor.h"

using namespace atomtest;

namespace {

// Builds atoms through the factory, writes them to a scratch file and compares the bytes with
// boxes spelled as hex text; other tests check child order, path lookup, depth, dumps, file layout
// and fatal checks. A table case carries create flags and a build function: the parameterized test
// opens a target with those flags, lets the function make and fill the atom, writes it, then reads
// the file back. An atom stays bound to its target's file object, so the target has to outlive it.
// Time fields are filled by generation, so they are pinned after it and before the write.
const char* kMatrix =
    "00010000 00000000 00000000 00000000 00010000 00000000 00000000 00000000 40000000";

// Returns void because ASSERT_NE expands to a bare return. A missing path therefore ends only this
// helper: the test is marked failed, but the caller runs on. The cast is unchecked, so the path
// must name an integer property.
void SetInteger(Catom* atom, const char* path, u64 value) {
    Catom_property* property = PropertyAt(atom, path);
    ASSERT_NE(property, nullptr) << path;
    static_cast<Catom_property_integer*>(property)->SetValue(value);
}

// Generated headers carry the current time; tests pin it.
void PinTimes(Catom* atom) {
    // Property paths begin with the type of the atom they are searched from, so the prefix is
    // taken from the atom itself: an mvhd gives "mvhd.creationTime", a tkhd "tkhd.creationTime".
    std::string type = atom->GetType();
    SetInteger(atom, (type + ".creationTime").c_str(), 0x11223344);
    SetInteger(atom, (type + ".modificationTime").c_str(), 0x11223344);
}

// Fills a table the way the track code does: the count made writable for the assignment.
void SetTableCount(Catom* atom, const char* countPath, u32 count) {
    // Sets the count alone. The callers add the column values themselves, as many as the count
    // says, since count and columns are separate properties.
    Catom_property* property = PropertyAt(atom, countPath);
    ASSERT_NE(property, nullptr) << countPath;
    property->SetReadOnly(false);
    static_cast<Catom_property_integer*>(property)->SetValue(count);
    property->SetReadOnly(true);
}

// One row of the table: the build function returns an atom that is ready but not yet written, and
// the expected text uses the notation of H(), with quoted ASCII and {n} for n zero bytes.
struct GeneratedCase {
    const char* name;
    u32 createFlags;
    std::function<std::unique_ptr<Catom>(WriteTarget&)> build;
    std::string expected;
};

std::unique_ptr<Catom> Plain(WriteTarget& target, const char* type) {
    return target.Generated(type);
}

// Generation has to come first, as it stores the current time and would overwrite pinned values.
std::unique_ptr<Catom> Header(WriteTarget& target, const char* type) {
    std::unique_ptr<Catom> atom = target.Generated(type);
    PinTimes(atom.get());
    return atom;
}

// The same pinned value in both widths: version 1 headers hold 64-bit times, so 0x11223344 gains
// four leading zero bytes there. The two fields then take 16 bytes instead of 8.
std::string Times(bool v1) {
    return v1 ? "0000000011223344 0000000011223344" : "11223344 11223344";
}

std::vector<GeneratedCase> GeneratedCases() {
    using std::string;
    // The inner lambda copies the pointer, not a reference to the parameter, so it stays valid
    // after this call returns. The types passed are string literals, which live for the whole
    // program.
    auto header = [](const char* type) {
        return [type](WriteTarget& t) { return Header(t, type); };
    };
    auto plain = [](const char* type) { return [type](WriteTarget& t) { return Plain(t, type); }; };
    // Sizes in the expected text count the whole box. For mvhd version 0 that is 8 header bytes, 4
    // of version and flags, 8 of times, 4 + 4 + 4 + 2 + 10, the 36-byte matrix, 24 zeros and 4, so
    // 108 or 0x6c. Version 1 widens two times and the duration by 4 bytes each, giving 120 or
    // 0x78. Create flag 2 selects version 1 in these rows.
    std::vector<GeneratedCase> cases = {
        {"mvhd_v0", 1, header("mvhd"),
         "0000006c 'mvhd' 00000000 " + Times(false) + " 000003e8 00000000 00010000 0100 {10} " +
             kMatrix + " {24} 00000001"},
        {"mvhd_v1", 2, header("mvhd"),
         "00000078 'mvhd' 01000000 " + Times(true) +
             " 000003e8 0000000000000000 00010000 0100 {10} " + kMatrix + " {24} 00000001"},
        {"tkhd_v0", 1, header("tkhd"),
         "0000005c 'tkhd' 00000000 " + Times(false) + " 00000000 {4} 00000000 {12} 0000 0000 " +
             kMatrix + " 00000000 00000000"},
        {"tkhd_v1", 2, header("tkhd"),
         "00000068 'tkhd' 01000000 " + Times(true) +
             " 00000000 {4} 0000000000000000 {12} 0000 0000 " + kMatrix + " 00000000 00000000"},
        {"mdhd_v0", 1, header("mdhd"),
         "00000020 'mdhd' 00000000 " + Times(false) + " 00000000 00000000 0000 0000"},
        {"mdhd_v1", 2, header("mdhd"),
         "0000002c 'mdhd' 01000000 " + Times(true) + " 00000000 0000000000000000 0000 0000"},
        {"vmhd", 1, plain("vmhd"), "00000014 'vmhd' 00000001 {8}"},
        {"smhd", 1, plain("smhd"), "00000010 'smhd' 00000000 {4}"},
        {"nmhd", 1, plain("nmhd"), "0000000c 'nmhd' 00000000"},
        {"stts", 1, plain("stts"), "00000010 'stts' 00000000 00000000"},
        {"stss", 1, plain("stss"), "00000010 'stss' 00000000 00000000"},
        {"ctts", 1, plain("ctts"), "00000010 'ctts' 00000000 00000000"},
        {"stco", 1, plain("stco"), "00000010 'stco' 00000000 00000000"},
        {"co64", 1, plain("co64"), "00000010 'co64' 00000000 00000000"},
        {"stsc", 1, plain("stsc"), "00000010 'stsc' 00000000 00000000"},
        {"elst", 2, plain("elst"), "00000010 'elst' 00000000 00000000"},
        {"hdlr", 1, plain("hdlr"), "00000021 'hdlr' 00000000 {4} {4} {12} 00"},
        {"ftyp", 1, plain("ftyp"), "00000018 'ftyp' 'isom' 00000000 'isom' 'mp42'"},
        {"iods", 1, plain("iods"), "00000018 'iods' 00000000 10808080 07 004f ffffffffff"},
        {"moov", 1, plain("moov"), ""},  // mvhd and iods, checked below
        {"dref_with_url", 1,
         [](WriteTarget& t) {
             // The entry is a child box, not a table column: its 12 bytes follow the 16 of an
             // empty dref, giving 28 or 0x1c. The count field is set separately and supplies the 1
             // before the child.
             std::unique_ptr<Catom> dref = t.Generated("dref");
             Catom* url = Catom::create("url ");
             dref->AddChildAtom(url);
             url->Generate();
             SetTableCount(dref.get(), "dref.entryCount", 1);
             return dref;
         },
         "0000001c 'dref' 00000000 00000001 0000000c 'url ' 00000001"},
        {"stsz_three_sizes", 1,
         [](WriteTarget& t) {
             // With sampleSize left at 0 the sizes differ per sample, so the column is written
             // out: 20 fixed bytes and 3 times 4 make 32 or 0x20. 100, 200 and 300 appear as 0x64,
             // 0xc8 and 0x12c.
             std::unique_ptr<Catom> stsz = t.Generated("stsz");
             SetTableCount(stsz.get(), "stsz.sampleCount", 3);
             auto* column =
                 static_cast<MP4I32Property*>(PropertyAt(stsz.get(), "stsz.entries.sampleSize"));
             for (u32 size : {100u, 200u, 300u}) column->AddValue(size);
             return stsz;
         },
         "00000020 'stsz' 00000000 00000000 00000003 00000064 000000c8 0000012c"},
        {"stsz_one_size", 1,
         [](WriteTarget& t) {
             // A non-zero sampleSize applies to all samples, so the column must stay out of the
             // file even though it is filled here. The box ends after the count, at 20 bytes or
             // 0x14.
             std::unique_ptr<Catom> stsz = t.Generated("stsz");
             SetInteger(stsz.get(), "stsz.sampleSize", 1024);
             SetTableCount(stsz.get(), "stsz.sampleCount", 3);
             auto* column =
                 static_cast<MP4I32Property*>(PropertyAt(stsz.get(), "stsz.entries.sampleSize"));
             for (int i = 0; i < 3; i++) column->AddValue(1024);
             return stsz;
         },
         "00000014 'stsz' 00000000 00000400 00000003"},
        {"avc1_with_avcC", 1, plain("avc1"),
         "00000065 'avc1' {6} 0001 {16} 0000 0000 00480000 00480000 00000000 0001 'AVC Coding' "
         "{22} "
         "0018ffff 0000000f 'avcC' 01 00 00 00 fc e0 00"},
        {"avcC_with_parameter_sets", 1,
         [](WriteTarget& t) {
             // Shows how the small fields share bytes with reserved one bits. A lengthSizeMinusOne
             // of 3 under six set bits gives ff, and a sequence set count of 1 under three set
             // bits gives e1. With both at 0, as in the avc1 row, the bytes are fc and e0. The
             // picture set count has a byte of its own, 01.
             std::unique_ptr<Catom> avcc = t.Generated("avcC");
             Catom* a = avcc.get();
             SetInteger(a, "avcC.AVCProfileIndication", 0x4d);
             SetInteger(a, "avcC.profile_compatibility", 0x40);
             SetInteger(a, "avcC.AVCLevelIndication", 0x1e);
             SetInteger(a, "avcC.lengthSizeMinusOne", 3);
             // Lengths and bytes go into separate columns, so the 10 and 4 added as lengths must
             // agree with the array sizes. The total is 8 + 6 + 2 + 10 + 1 + 2 + 4 = 33, or 0x21.
             const u8 sps[10] = {0x67, 0x4d, 0x40, 0x1e, 1, 2, 3, 4, 5, 6};
             const u8 pps[4] = {0x68, 0xee, 0x3c, 0x80};
             SetTableCount(a, "avcC.numOfSequenceParameterSets", 1);
             static_cast<MP4I16Property*>(
                 PropertyAt(a, "avcC.sequenceEntries.sequenceParameterSetLength"))
                 ->AddValue(10);
             static_cast<Catom_property_bytes*>(
                 PropertyAt(a, "avcC.sequenceEntries.sequenceParameterSetNALUnit"))
                 ->AddValue(sps, 10);
             SetTableCount(a, "avcC.numOfPictureParameterSets", 1);
             static_cast<MP4I16Property*>(
                 PropertyAt(a, "avcC.pictureEntries.pictureParameterSetLength"))
                 ->AddValue(4);
             static_cast<Catom_property_bytes*>(
                 PropertyAt(a, "avcC.pictureEntries.pictureParameterSetNALUnit"))
                 ->AddValue(pps, 4);
             return avcc;
         },
         "00000021 'avcC' 01 4d 40 1e ff e1 000a 674d401e 01020304 0506 01 0004 68ee3c80"},
        {"mp4a_with_esds", 1, plain("mp4a"),
         "00000050 'mp4a' {6} 0001 {8} 0002 0010 {4} 0000 0000 0000002c 'esds' 00000000 "
         "03808080 1b 0000 00 04808080 0d 00 01 000000 00000000 00000000 06808080 01 02"},
        {"mp4v_with_esds", 1, plain("mp4v"),
         "00000082 'mp4v' {6} 0001 {16} 0000 0000 00480000 00480000 00000000 0001 {32} 0018ffff "
         "0000002c 'esds' 00000000 03808080 1b 0000 00 04808080 0d 00 01 000000 00000000 00000000 "
         "06808080 01 02"},
        {"mp4s", 1, plain("mp4s"),
         "0000003c 'mp4s' {6} 0001 0000002c 'esds' 00000000 03808080 1b 0000 00 04808080 0d 00 01 "
         "000000 00000000 00000000 06808080 01 02"},
        {"href", 1, plain("href"), "00000010 'href' {6} 0001"},
        {"twos", 1, plain("twos"),
         "00000024 'twos' {6} 0001 0000 {6} 0002 0010 0000 00000000 0000"},
        {"jpeg", 1, plain("jpeg"),
         "00000056 'jpeg' {6} 0001 {16} 0000 0000 00480000 00480000 00000000 0001 {32} 0018 ffff"},
        {"free", 1,
         [](WriteTarget& t) {
             // Made without Generate(): only a file and a payload size are given. The size leaves
             // out the 8-byte header, so 5 becomes a box of 13 bytes, 0x0d, filled with zeros.
             std::unique_ptr<Catom> atom(Catom::create("free"));
             atom->SetFile(&t.File());
             atom->SetSize(5);
             return atom;
         },
         "0000000d 'free' {5}"},
        {"skip", 1,
         [](WriteTarget& t) {
             // With no size set, the box is its header alone, 8 bytes.
             std::unique_ptr<Catom> atom(Catom::create("skip"));
             atom->SetFile(&t.File());
             return atom;
         },
         "00000008 'skip'"},
        {"immo", 1,
         [](WriteTarget& t) {
             // The reserve size is a member of the derived class, hence the cast. Four reserved
             // bytes are written as zeros after the header, 12 in all.
             std::unique_ptr<Catom> atom(Catom::create("immo"));
             atom->SetFile(&t.File());
             static_cast<Catom_immo*>(atom.get())->SetReserveSize(4);
             return atom;
         },
         "0000000c 'immo' 00000000"},
        {"url_with_location", 1,
         [](WriteTarget& t) {
             // The flag is set to 1 on purpose and expected back as 0: writing derives it from
             // whether a location is present. Without a location, as in the dref row, the flag is
             // written as 1 and no string follows. Here the string and its terminator add 7 bytes
             // to 12, so 19 or 0x13.
             std::unique_ptr<Catom> url = t.Generated("url ");
             SetInteger(url.get(), "url .flags", 1);
             static_cast<Catom_property_string*>(PropertyAt(url.get(), "url .location"))
                 ->SetValue("file:a");
             return url;
         },
         "00000013 'url ' 00000000 'file:a' 00"},
        {"sdp_without_terminator", 1,
         [](WriteTarget& t) {
             // Text that has been set is written without a closing zero: 8 + 5 = 13 bytes. The
             // unset row after this one differs, as it gets a single zero byte and so a size of 9.
             std::unique_ptr<Catom> sdp = t.Generated("sdp ");
             static_cast<Catom_property_string*>(PropertyAt(sdp.get(), "sdp .sdpText"))
                 ->SetValue("v=0\r\n");
             return sdp;
         },
         "0000000d 'sdp ' 'v=0' 0d0a"},
        {"sdp_unset", 1, plain("sdp "), "00000009 'sdp ' 00"},
    };
    return cases;
}

class GeneratedBytes : public ::testing::TestWithParam<GeneratedCase> {};

// Runs one row: open a target with its flags, build, write, read back. Both sides pass through
// Hex(), so a mismatch is printed as readable groups of four bytes and not as byte vectors.
TEST_P(GeneratedBytes, MatchTheBoxFormat) {
    const GeneratedCase& c = GetParam();
    // Declared before the atom so that it is destroyed after it; the atom refers to the file
    // object inside.
    WriteTarget target(c.createFlags);
    std::unique_ptr<Catom> atom = c.build(target);
    // The clock values sit in the mvhd child, which the plain builder does not pin, so it is done
    // here between generation and writing. The total is 8 + 108 + 24 = 140, or 0x8c. The mvhd
    // bytes are skipped because the mvhd_v0 row compares them.
    if (!std::string(c.name).compare("moov")) {
        ASSERT_EQ(atom->GetNumberOfChildAtoms(), 2u);
        PinTimes(atom->GetChildAtom(0));
        atom->Write();
        ByteString written = target.Written();
        ASSERT_EQ(written.size(), 8u + 108 + 24);
        EXPECT_EQ(Hex(ByteString(written.begin(), written.begin() + 8)), Hex(H("0000008c 'moov'")));
        EXPECT_EQ(Hex(ByteString(written.begin() + 8 + 108, written.end())),
                  Hex(H("00000018 'iods' 00000000 10808080 07 004f ffffffffff")));
        return;
    }
    atom->Write();
    ByteString written = target.Written();
    EXPECT_EQ(Hex(written), Hex(H(c.expected)));
    // The recorded payload size is the written size less its header.
    EXPECT_EQ(atom->GetSize() + 8, written.size());
    EXPECT_EQ(atom->GetEnd() - atom->GetStart(), written.size());
}

INSTANTIATE_TEST_SUITE_P(Atoms, GeneratedBytes, ::testing::ValuesIn(GeneratedCases()),
                         [](const ::testing::TestParamInfo<GeneratedCase>& info) {
                             // GoogleTest accepts only unique names of letters, digits and
                             // underscores here, which limits what a row may use as its name.
                             return std::string(info.param.name);
                         });

// Copies the types into strings, so the result stays usable when the atom came from a temporary
// that dies at the end of the caller's statement.
std::vector<std::string> ChildTypes(Catom* atom) {
    std::vector<std::string> types;
    for (u32 i = 0; i < atom->GetNumberOfChildAtoms(); i++)
        types.push_back(atom->GetChildAtom(i)->GetType());
    return types;
}

TEST(AtomGenerate, StblChildOrderFollowsTheCreateFlags) {
    using V = std::vector<std::string>;
    // Create flag 1 adds co64 just before stco and leaves the other children in place; with flag 0
    // only stco is there.
    WriteTarget flags0(0);
    EXPECT_EQ(ChildTypes(flags0.Generated("stbl").get()),
              (V{"stsd", "stts", "stsz", "stsc", "stco"}));
    WriteTarget flags1(1);
    EXPECT_EQ(ChildTypes(flags1.Generated("stbl").get()),
              (V{"stsd", "stts", "stsz", "stsc", "co64", "stco"}));
}

TEST(AtomGenerate, MandatoryOnlyOneChildrenAreMade) {
    using V = std::vector<std::string>;
    WriteTarget target(1);
    // Generating the trak builds the levels below it as well, so the deeper boxes are looked up in
    // the same tree and not generated one by one. The minf gets no media header such as vmhd.
    std::unique_ptr<Catom> trak = target.Generated("trak");
    EXPECT_EQ(ChildTypes(trak.get()), (V{"tkhd", "mdia"}));
    Catom* mdia = trak->FindAtom("trak.mdia");
    ASSERT_NE(mdia, nullptr);
    EXPECT_EQ(ChildTypes(mdia), (V{"mdhd", "hdlr", "minf"}));
    EXPECT_EQ(ChildTypes(trak->FindAtom("trak.mdia.minf")), (V{"dinf", "stbl"}));
    EXPECT_EQ(ChildTypes(trak->FindAtom("trak.mdia.minf.dinf")), (V{"dref"}));
    EXPECT_EQ(ChildTypes(target.Generated("moov").get()), (V{"mvhd", "iods"}));
    EXPECT_EQ(ChildTypes(target.Generated("edts").get()), (V{"elst"}));
    EXPECT_EQ(ChildTypes(target.Generated("hinf").get()),
              (V{"trpy", "nump", "tpyl", "maxr", "dmed", "dimm", "drep", "tmin", "tmax", "pmax",
                 "dmax", "payt"}));
    // The hex escape ends at the n, which is not a hex digit. A name going on with a letter from a
    // to f would be swallowed by the escape and need a split literal.
    EXPECT_EQ(ChildTypes(target.Generated("\xA9nam").get()), (V{"data"}));
    EXPECT_EQ(ChildTypes(target.Generated("----").get()), (V{"mean", "name", "data"}));
    EXPECT_TRUE(ChildTypes(target.Generated("gnre").get()).empty());
}

// Descriptor fields are reached through the atom's own path: the nested descriptor is one more
// step, while ESID is found directly under esds.
TEST(AtomGenerate, EsdsHoldsOneEsDescriptor) {
    WriteTarget target(1);
    std::unique_ptr<Catom> esds = target.Generated("esds");
    Catom_property* property = PropertyAt(esds.get(), "esds.decConfigDescr.avgBitrate");
    ASSERT_NE(property, nullptr);
    EXPECT_EQ(property->GetType(), I32);
    ASSERT_NE(PropertyAt(esds.get(), "esds.ESID"), nullptr);
}

struct FactoryCase {
    const char* code;
    const char* type;  // of the new atom
    bool unknown;
};

// Covers codes that map to a type of another name ("cios" gives "url "), codes that keep their
// own, and unknown ones. An unknown code still yields an atom that keeps the code as its type.
// Case counts: "avcC" is known, "AVCC" is not.
TEST(AtomFactory, MakesTheClassOfEachCode) {
    const FactoryCase cases[] = {
        {"cios", "url ", false}, {"skip", "skip", false},       {"free", "free", false},
        {"avcC", "avcC", false}, {"udta", "udta", false},       {"AVCC", "AVCC", true},
        {"trak", "trak", false}, {"\xA9grp", "\xA9grp", false}, {"zzzz", "zzzz", true},
    };
    for (const FactoryCase& c : cases) {
        std::unique_ptr<Catom> atom(Catom::create(c.code));
        EXPECT_STREQ(atom->GetType(), c.type) << c.code;
        EXPECT_EQ(atom->IsUnknownType(), c.unknown) << c.code;
    }
    // A null code asks for the root, whose type is the empty string.
    std::unique_ptr<Catom> root(Catom::create(nullptr));
    EXPECT_TRUE(root->IsRootAtom());
    EXPECT_STREQ(root->GetType(), "");
    // GetType() does not reveal the C++ class, so a cast checks it. The temporary atom is
    // destroyed with the statement, so the pointer is only compared with null and never kept.
    EXPECT_NE(dynamic_cast<Catom_url*>(std::unique_ptr<Catom>(Catom::create("cios")).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<Catom_sound*>(std::unique_ptr<Catom>(Catom::create("sowt")).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<Catom_video*>(std::unique_ptr<Catom>(Catom::create("SVQ3")).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<Catom_treftype*>(std::unique_ptr<Catom>(Catom::create("mpod")).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<Catom_standard*>(std::unique_ptr<Catom>(Catom::create("stts")).get()),
              nullptr);
}

// The check looks at characters, not at the table of known types: a space passes at the end but
// not in the middle, and bytes such as 0xA9, zero or a dash fail. Codes the factory can build,
// like "\xA9nam" and "----", are therefore refused here.
TEST(AtomFactory, ReasonableTypes) {
    EXPECT_TRUE(Catom::IsReasonableType("udta"));
    EXPECT_TRUE(Catom::IsReasonableType("url "));
    EXPECT_TRUE(Catom::IsReasonableType("A9z0"));
    EXPECT_FALSE(Catom::IsReasonableType("ur l"));
    EXPECT_FALSE(Catom::IsReasonableType("\xA9nam"));
    EXPECT_FALSE(Catom::IsReasonableType("ab\0d"));
    EXPECT_FALSE(Catom::IsReasonableType("----"));
}

TEST(AtomBase, VersionFlagsAndDepth) {
    // Flag 2 gives the mvhd version 1, so the first check cannot pass on a default of 0.
    WriteTarget target(2);
    std::unique_ptr<Catom> moov = target.Generated("moov");
    Catom* mvhd = moov->GetChildAtom(0);
    EXPECT_EQ(mvhd->GetVersion(), 1);
    mvhd->SetFlags(0x000102);
    EXPECT_EQ(mvhd->GetFlags(), 0x000102u);
    // Reading a version or flags the atom has no property for gives 0, and setting it is a no-op,
    // not a fatal error.
    EXPECT_EQ(moov->GetVersion(), 0);  // no version property
    moov->SetVersion(3);               // ignored
    EXPECT_EQ(moov->GetFlags(), 0u);
    std::unique_ptr<Catom> unknown(Catom::create("zzzz"));
    EXPECT_EQ(unknown->GetFlags(), 0u);
    EXPECT_EQ(moov->GetDepth(), 0);  // detached: no ancestors
    EXPECT_EQ(mvhd->GetDepth(), 1);
}

TEST(AtomBase, FindAtomAndPropertyByPath) {
    WriteTarget target(1);
    std::unique_ptr<Catom> root(Catom::create(nullptr));
    root->SetFile(&target.File());
    root->Generate();  // moov with mvhd and iods
    Catom* moov = root->FindAtom("moov");
    ASSERT_NE(moov, nullptr);
    for (int i = 0; i < 2; i++) {
        // Attached first and generated second: nothing here calls SetFile() on the new trak, so
        // its tie to the file can come only through its parent.
        Catom* trak = Catom::create("trak");
        moov->AddChildAtom(trak);
        trak->Generate();
    }
    // The index starts at 0 and counts siblings of the named type only. The children of moov are
    // mvhd, iods, trak, trak, so trak[1] is child 3.
    Catom* second = root->FindAtom("moov.trak[1].tkhd");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->GetParentAtom(), moov->GetChildAtom(3));
    EXPECT_EQ(root->FindAtom("moov.trak[5]"), nullptr);
    EXPECT_EQ(root->FindAtom("moov.trak[1].mdia")->GetParentAtom(), moov->GetChildAtom(3));
    // Types are four exact bytes: another case names other boxes, and so does a part of one.
    EXPECT_EQ(root->FindAtom("MOOV.TRAK[1].MDIA"), nullptr);
    EXPECT_EQ(root->FindAtom("moov.Trak[1]"), nullptr);
    EXPECT_EQ(root->FindAtom("moov.tra"), nullptr);
    EXPECT_EQ(root->FindAtom("moov.traks"), nullptr);
    // A star matches any type, so the index counts all children: *[2] passes mvhd and iods and
    // lands on the first trak.
    EXPECT_EQ(root->FindAtom("moov.*[2]"), moov->GetChildAtom(2));
    Catom_property* timeScale = PropertyAt(root.get(), "moov.mvhd.timeScale");
    ASSERT_NE(timeScale, nullptr);
    EXPECT_EQ(timeScale->GetType(), I32);
    EXPECT_EQ(static_cast<Catom_property_integer*>(timeScale)->GetValue(), 1000u);
    // Lookup fails quietly with null, both for an unknown field and for a path that stops at an
    // atom and names no field.
    EXPECT_EQ(PropertyAt(root.get(), "moov.mvhd.nosuch"), nullptr);
    EXPECT_EQ(PropertyAt(root.get(), "moov"), nullptr);
    // Prefix matching, kept on purpose: the file layer asks for ftyp under "ftype".
    EXPECT_NE(PropertyAt(root.get(), "moov.mvhd.timeScale"), nullptr);
    // Depth counts the steps from the root at 0: moov 1, trak 2, mdia 3, minf 4, stbl 5, stsd 6.
    EXPECT_EQ(root->FindAtom("moov.trak[1].mdia.minf.stbl.stsd")->GetDepth(), 6);
}

TEST(AtomBase, WriteRecordsPlaceAndPayloadSize) {
    WriteTarget target(1);
    // Five bytes in front make the start non-zero, so absolute file positions and sizes cannot be
    // mistaken for each other: start is 5, end is the file length, and the payload is what lies
    // between less the 8-byte header.
    target.File().WriteBytes(H("0102030405").data(), 5);
    std::unique_ptr<Catom> meta = target.Generated("meta");  // version, flags, hdlr and ilst
    meta->Write();
    ByteString written = target.Written();
    EXPECT_EQ(meta->GetStart(), 5u);
    EXPECT_EQ(meta->GetEnd(), written.size());
    EXPECT_EQ(meta->GetSize(), written.size() - 5 - 8);
    EXPECT_EQ(Hex(ByteString(written.begin() + 5, written.begin() + 17)),
              Hex(Concat({U32BE(static_cast<u32>(written.size() - 5)), H("'meta' 00000000")})));
    // Written again in place: same bytes, same record.
    meta->Rewrite();
    EXPECT_EQ(target.Written(), written);
}

TEST(AtomBase, Mp4vEntryNotesItsEsdsPosition) {
    WriteTarget target(1);
    target.File().WriteBytes(H("00000000").data(), 4);
    std::unique_ptr<Catom> esdsAlone = target.Generated("esds");
    // A marker value: an esds written outside an mp4v entry must leave the noted position alone.
    target.File().m_esdsPos = 77;
    esdsAlone->Write();
    EXPECT_EQ(target.File().m_esdsPos, 77u);
    // Taken after the first esds has been written: 4 bytes of padding and its 44 put the entry at
    // 48.
    u64 entryStart = target.File().GetPosition();
    std::unique_ptr<Catom> mp4v = target.Generated("mp4v");
    mp4v->Write();
    // The mp4v header and fixed fields take 86 bytes, and 8 more skip the esds header, so the
    // noted position is that of the esds payload: 48 + 94 = 142.
    EXPECT_EQ(target.File().m_esdsPos, entryStart + 86 + 8);
    EXPECT_EQ(target.File().m_mp4vPending, 0);
}

TEST(AtomBase, DumpPrintsTypesAndFields) {
    WriteTarget target(1);
    std::unique_ptr<Catom> vmhd = target.Generated("vmhd");
    char* text = nullptr;
    size_t size = 0;
    // The memory stream sets the text pointer and size when it is flushed or closed, so both are
    // read only after fclose(). The buffer comes from malloc and has to be freed by the caller,
    // here once it has been copied.
    FILE* out = open_memstream(&text, &size);
    vmhd->Dump(out, 0, false);
    fclose(out);
    std::string dump(text, size);
    free(text);
    // Searching backwards from position 0 can match only there, so this tests that the dump starts
    // with the type line.
    EXPECT_EQ(dump.rfind(" type vmhd\n", 0), 0u) << dump;
    EXPECT_NE(dump.find("flags = 1 (0x000001)\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("reserved = <8 bytes> 00 00 00 00 00 00 00 00 \n"), std::string::npos)
        << dump;
}

}  // namespace

namespace {

// The written layout: ftyp, the media data header, the samples, then the movie box.
TEST(AtomLayout, RootWritesAroundTheMediaData) {
    // Both header widths are run, as flag 1 makes the mdat header carry a 64-bit size.
    for (u32 flags : {0u, 1u}) {
        WriteTarget target(flags);
        std::unique_ptr<Catom> root(Catom::create(nullptr));
        root->SetFile(&target.File());
        root->Generate();
        Catom* ftyp = Catom::create("ftyp");
        // Generate() has already made moov at index 0. Inserting ftyp at 0 and mdat at 1 pushes it
        // to index 2, behind the media data, and this order decides what is written before the
        // samples.
        root->InsertChildAtom(ftyp, 0);
        ftyp->Generate();
        root->InsertChildAtom(Catom::create("mdat"), 1);
        // Writes the ftyp and opens the mdat, leaving the stream where the samples go.
        // FinishWrite() then completes the mdat size and writes the moov, so sample bytes belong
        // strictly between the two calls.
        root->BeginWrite();
        target.File().WriteBytes(H("0a0b0c").data(), 3);
        PinTimes(root->FindAtom("moov.mvhd"));
        root->FinishWrite();
        ByteString written = target.Written();
        // In the wide form the 32-bit size field holds 1 and the real size follows the type: 4 + 4
        // + 8 + 3 = 19, or 0x13. The narrow form is 8 + 3 = 11, or 0x0b.
        std::string mdat =
            flags ? "00000001 'mdat' 0000000000000013 0a0b0c" : "0000000b 'mdat' 0a0b0c";
        size_t head = 24 + (flags ? 19 : 11);
        ASSERT_EQ(written.size(), head + 140);
        EXPECT_EQ(Hex(ByteString(written.begin(), written.begin() + head)),
                  Hex(Concat({H("00000018 'ftyp' 'isom' 00000000 'isom' 'mp42'"), H(mdat)})));
        EXPECT_EQ(Hex(ByteString(written.begin() + head, written.begin() + head + 8)),
                  Hex(H("0000008c 'moov'")));
        EXPECT_EQ(static_cast<Catom_root*>(root.get())->GetLastMdatIndex(), 1u);
    }
}

TEST(AtomLayout, OptimalWritePutsTheMovieFirst) {
    WriteTarget target(0);
    std::unique_ptr<Catom> root(Catom::create(nullptr));
    root->SetFile(&target.File());
    root->Generate();
    Catom* ftyp = Catom::create("ftyp");
    root->InsertChildAtom(ftyp, 0);
    ftyp->Generate();
    // Appended, not inserted at 1, so the order is ftyp, moov, mdat.
    root->AddChildAtom(Catom::create("mdat"));
    auto* layout = static_cast<Catom_root*>(root.get());
    // These calls exist on the root class only. The samples again go between begin and finish, but
    // here they land behind the moov: 24 bytes of ftyp, 140 of moov and the 8-byte mdat header put
    // the first one at offset 172.
    layout->BeginOptimalWrite();
    target.File().WriteBytes(H("01020304").data(), 4);
    layout->FinishOptimalWrite();
    ByteString written = target.Written();
    ASSERT_EQ(written.size(), 24u + 140 + 12);
    EXPECT_EQ(Hex(ByteString(written.begin() + 24, written.begin() + 32)),
              Hex(H("0000008c 'moov'")));
    EXPECT_EQ(Hex(ByteString(written.end() - 12, written.end())),
              Hex(H("0000000c 'mdat' 01020304")));
}

using AtomDeathTest = ::testing::Test;

// GoogleTest runs suites whose names end in DeathTest ahead of the others. The threadsafe style
// starts the test binary anew for each child process, so a statement must build all it needs
// itself. The patterns leave the line number open and escape the parentheses, which would
// otherwise form a group.
TEST(AtomDeathTest, InvariantBreachesStopWithTheUnitAndExpression) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // No file was set, so the read stops at its first requirement.
    EXPECT_DEATH(std::unique_ptr<Catom>(Catom::create("moov"))->Read(),
                 "Boxlet/src/atoms:[0-9]+: .*Read.*\\(m_pFile\\)");
    EXPECT_DEATH(std::unique_ptr<Catom>(Catom::create("moov"))->AddProperty(nullptr),
                 "\\(pProperty\\)");
    // An mdat is not written through its own Write(), even with a file set: the root opens and
    // closes it around the samples.
    EXPECT_DEATH(
        {
            WriteTarget target(0);
            std::unique_ptr<Catom> mdat(Catom::create("mdat"));
            mdat->SetFile(&target.File());
            mdat->Write();
        },
        "Boxlet/src/atoms:[0-9]+: .*Write.*\\(false\\)");
    // This root was never generated and has no children, so there is no mdat whose index could be
    // returned; the call stops instead of giving a marker value.
    EXPECT_DEATH(
        {
            std::unique_ptr<Catom> root(Catom::create(nullptr));
            static_cast<Catom_root*>(root.get())->GetLastMdatIndex();
        },
        "\\(false\\)");
    EXPECT_DEATH(std::unique_ptr<Catom>(Catom::create("free"))->Write(), "\\(m_pFile\\)");
}

}  // namespace
