// Reading atom trees from hand-made files: headers, the per-class read fix-ups, and the
// malformed files that must end their container cleanly.
#include <gtest/gtest.h>

#include <string>

#include "atoms.h"
#include "atoms_test_util.h"
#include "mp4descriptor.h"

using namespace atomtest;

namespace {

// versionFlags is eight hex digits, the first two the version and the other six the flags:
// "01000000" is version 1 with no flags, "00000009" is version 0 with flags 9. They go in front of
// the payload, so the size Box works out covers them.
ByteString FullBox(const char* type, const ByteString& payload,
                   const char* versionFlags = "00000000") {
    return Box(type, Concat({H(versionFlags), payload}));
}

// The 28 fixed bytes of an mp4a entry: 2 channels, 16 bits, 44100 Hz.
const char* kMp4aFields = "{6} 0001 {8} 0002 0010 {4} ac44 0000";

// The two nested lengths must match the bytes by hand. The 04 descriptor holds 13 fixed bytes and
// the 4 bytes of the 05 descriptor, 17 or 0x11; the 03 descriptor holds 3 bytes, those 17 with
// their 2-byte head, and the 3 bytes of 06, 25 or 0x19. Changing any inner field means correcting
// both.
ByteString Esds() {
    return FullBox("esds",
                   H("03 19 0000 00 04 11 40 15 000000 00010000 00020000 05 02 1210 06 01 02"));
}

// The count is written as given and not taken from the entries, so that a test can make the two
// disagree, as CountsFollowTheEntriesPresent does.
ByteString Stsd(std::initializer_list<ByteString> entries, u32 count) {
    ByteString payload = U32BE(count);
    for (const ByteString& entry : entries)
        payload.insert(payload.end(), entry.begin(), entry.end());
    return FullBox("stsd", payload);
}

// Joins the types of the direct children with commas, in file order. A childless atom gives an
// empty string, which several tests use to state that nothing was read inside a container.
std::string Types(Catom* atom) {
    std::string out;
    for (u32 i = 0; i < atom->GetNumberOfChildAtoms(); i++) {
        if (!out.empty()) out += ",";
        out += atom->GetChildAtom(i)->GetType();
    }
    return out;
}

// The cast is unchecked, so the path must name a bytes property. A missing one is recorded as a
// failure and counted as 0 bytes, so the calling test goes on instead of dereferencing null.
u32 BytesSize(Catom* atom, const char* path) {
    Catom_property* property = PropertyAt(atom, path);
    EXPECT_NE(property, nullptr) << path;
    return property ? static_cast<Catom_property_bytes*>(property)->GetValueSize() : 0;
}

// Three ways to state an extent, one behind the other: the 64-bit box covers bytes 0 to 20, the
// uuid box 20 to 48, and the last one, with size 0, runs from 48 to the end at 62.
TEST(AtomRead, HeaderForms) {
    ByteString file = Concat({
        H("00000001 'free' 0000000000000014 01020304"),               // 64-bit size
        Box("uuid", H("00112233445566778899aabbccddeeff 0a0b0c0d")),  // extended type
        H("00000000 'skip' 0102 0304 0506"),                          // to the end of the file
    });
    ReadTree tree(file);
    Catom* root = tree.Root();
    ASSERT_EQ(Types(root), "free,uuid,skip");
    Catom* big = root->GetChildAtom(0);
    EXPECT_EQ(big->GetStart(), 0u);
    EXPECT_EQ(big->GetEnd(), 20u);
    // GetSize leaves the header out: 20 bytes less the 16 of the 64-bit form. For the uuid box it
    // is 28 less 24, because the extended type counts as header.
    EXPECT_EQ(big->GetSize(), 4u);
    Catom* uuid = root->GetChildAtom(1);
    EXPECT_EQ(uuid->GetSize(), 4u);
    EXPECT_EQ(uuid->GetExtendedType()[15], 0xff);
    EXPECT_TRUE(uuid->IsUnknownType());
    EXPECT_EQ(BytesSize(uuid, "uuid.data"), 4u);
    Catom* skip = root->GetChildAtom(2);
    EXPECT_EQ(skip->GetEnd(), file.size());
    EXPECT_EQ(skip->GetSize(), 6u);
    // Written back: the uuid keeps its extended type, 64-bit free boxes only from 4 GiB.
    EXPECT_EQ(Hex(tree.Rewritten({uuid})), Hex(ByteString(file.begin() + 20, file.begin() + 48)));
}

// A box read in the 16-byte header form keeps it when it is written from the tree: user data
// whose boxes have it is read as boxes (its items can be looked up and changed) and written
// back as it was read.
TEST(AtomRead, WideHeadersWriteBackAsRead) {
    // Builds the 64-bit form: a 32-bit size of 1, the type, then the size in eight bytes, whose
    // upper half stays 0. The size includes the 16 header bytes, so an empty payload gives 16.
    auto wide = [](const char* type, const ByteString& payload) {
        return Concat({H("00000001"), ByteString(type, type + 4), U32BE(0),
                       U32BE(static_cast<u32>(16 + payload.size())), payload});
    };
    ByteString data = Box("data", H("00000001 00000000 'Title'"));
    ByteString hdlr = FullBox("hdlr", H("{4} 'mdir' 'appl' {8} 00"));
    ByteString udta = wide(
        "udta", wide("meta", Concat({H("00000000"), hdlr, wide("ilst", wide("\xA9nam", data))})));
    ReadTree tree(udta);
    Catom* read = tree.Root()->GetChildAtom(0);
    EXPECT_TRUE(read->HasWideHeader());
    // User data kept as raw bytes would also write back unchanged, so the comparison below proves
    // nothing about the boxes unless this and the ilst check hold as well.
    EXPECT_FALSE(read->IsKeptAsRead());
    Catom* ilst = tree.Find("udta.meta.ilst");
    ASSERT_NE(ilst, nullptr);
    EXPECT_FALSE(ilst->IsKeptAsRead());
    ASSERT_EQ(Types(ilst), "\xA9nam");
    // The data payload opens with 8 bytes that are not part of the value, so of its 13 bytes the 5
    // of "Title" remain.
    EXPECT_EQ(BytesSize(ilst, "ilst.\xA9nam.data.metadata"), 5u);
    EXPECT_EQ(Hex(tree.Rewritten({read})), Hex(udta));
    // A value that changes changes the 64-bit sizes around it.
    static_cast<Catom_property_bytes*>(PropertyAt(ilst, "ilst.\xA9nam.data.metadata"))
        ->SetValue(reinterpret_cast<const u8*>("Longer title"), 12);
    // Seven more letters than "Title". The data box keeps its 8-byte header while the four wide
    // boxes around it each grow by 7, the innermost from 37 to 44 bytes.
    ByteString longer = Box("data", H("00000001 00000000 'Longer title'"));
    EXPECT_EQ(Hex(tree.Rewritten({read})),
              Hex(wide("udta", wide("meta", Concat({H("00000000"), hdlr,
                                                    wide("ilst", wide("\xA9nam", longer))})))));
}

// The dref claims 0x64, or 100, bytes but starts at 8 in a dinf that ends at 24. Its end is pulled
// back to 24, which leaves 8 bytes of payload, and the free box behind the dinf is still found at
// 24. Without the cut the child would swallow its parent's sibling.
TEST(AtomRead, ChildRunningPastItsParentIsCut) {
    ByteString file =
        Concat({Box("dinf", H("00000064 'dref' 00000000 00000000")), Box("free", {})});
    ReadTree tree(file);
    ASSERT_EQ(Types(tree.Root()), "dinf,free");
    Catom* dref = tree.Find("dinf.dref");
    ASSERT_NE(dref, nullptr);
    EXPECT_EQ(dref->GetEnd(), 24u);
    EXPECT_EQ(dref->GetSize(), 8u);
    EXPECT_EQ(tree.Root()->GetChildAtom(1)->GetStart(), 24u);
}

TEST(AtomRead, UnknownAtomsKeepTheirPayload) {
    // The payload is itself a well-formed meta box, which shows that the reader does not look for
    // children inside a type it does not know.
    ByteString xtra = Box("xtra", FullBox("meta", Box("hdlr", H("{25}"))));
    ByteString file = Concat({xtra, Box("zzzz", {}), Box("ab!d", H("0102")), Box("free", {})});
    ReadTree tree(file);
    // At the top level a box whose type is not letters and digits is passed over: "ab!d" is absent
    // here, though its size is still used to reach the free box. Inside a container such a box is
    // kept, as the next test shows.
    ASSERT_EQ(Types(tree.Root()), "xtra,zzzz,free");
    Catom* read = tree.Root()->GetChildAtom(0);
    EXPECT_TRUE(read->IsUnknownType());
    EXPECT_EQ(read->GetNumberOfChildAtoms(), 0u);
    EXPECT_EQ(BytesSize(read, "xtra.data"), xtra.size() - 8);
    EXPECT_EQ(tree.Root()->GetChildAtom(1)->GetNumberOfProperties(), 0u);  // empty payload
    EXPECT_EQ(Hex(tree.Rewritten({read})), Hex(xtra));
}

// A box whose type is not letters and digits ("ac-3", an item code the table lacks, zero
// padding) is kept inside any box, and every write-back carries its bytes where it stood.
TEST(AtomRead, BoxesOfOtherTypesAreKeptWhereTheyStood) {
    ByteString ac3 = Box("ac-3", H("{6} 0001 {8} 0002 0010 {4} bb80 0000 0000000b 'dac3' 100880"));
    ByteString item = Box("\xA9swr", Box("data", H("00000001 00000000 'Lavf'")));
    // The item type is split into two literals because a hex escape takes in every hex digit that
    // follows: the "e" of "enc" would become part of it. "\xA9nam" needs no split, since "n" is
    // not a hex digit.
    ByteString meta = FullBox("meta", Concat({FullBox("hdlr", H("{4} 'mdir' 'appl' {8} 00")),
                                              Box("ilst", Box("\xA9"
                                                              "enc",
                                                              H("0a0b")))}));
    struct Case {
        const char* name;
        ByteString file;
        const char* container;
        const char* children;
        ByteString written;  // empty: the file itself
    } cases[] = {
        {"sample entry", Stsd({ac3}, 1), "stsd", "ac-3", {}},
        {"in moov",
         Box("moov", Concat({Box("ab!d", H("0102")), Box("zzzz", H("03"))})),
         "moov",
         "ab!d,zzzz",
         {}},
        {"in trak",
         Box("trak", Concat({Box("zzzz", {}), Box("x.y ", H("0a0b0c"))})),
         "trak",
         "zzzz,x.y ",
         {}},
        {"in udta and ilst", Box("udta", Concat({item, meta})), "udta", "\xA9swr,meta", {}},
        // Zero padding that runs to the end, and a box cut by its container's end, get the
        // extent read as their size: a box added behind them must not fall inside them.
        {"size zero", Box("moov", Concat({Box("zzzz", {}), H("{16}")})), "moov", "zzzz,????",
         Box("moov", Concat({Box("zzzz", {}), H("00000010 {12}")}))},
        {"cut", Box("trak", H("00000100 'ab-d' 0102")), "trak", "ab-d",
         Box("trak", H("0000000a 'ab-d' 0102"))},
    };
    // Each file has one top-level box, the container, and it is the container that is written
    // back, so order and bytes of the kept children are compared along with its own size. In the
    // "cut" case the child claims 0x100 bytes but has 8 of header and 2 of payload, hence 0x0a in
    // the expected bytes.
    for (const Case& c : cases) {
        ReadTree tree(c.file);
        Catom* container = tree.Root()->GetChildAtom(0);
        ASSERT_STREQ(container->GetType(), c.container) << c.name;
        EXPECT_EQ(Types(container), c.children) << c.name;
        const ByteString& want = c.written.empty() ? c.file : c.written;
        EXPECT_EQ(Hex(tree.Rewritten({container})), Hex(want)) << c.name;
    }
    // The entry still counts, and user data with such items stays a list of boxes.
    ReadTree entry(Stsd({ac3, ac3}, 2));
    // Entries of a type the reader has no class for must count too; otherwise a rewritten stsd
    // would announce fewer entries than it holds.
    EXPECT_EQ(IntegerValue(entry.Root(), "stsd.entryCount"), 2u);
    ReadTree user(Box("udta", Concat({item, meta})));
    EXPECT_FALSE(user.Root()->GetChildAtom(0)->IsUnknownType());
    EXPECT_EQ(Types(user.Find("udta.meta.ilst")),
              "\xA9"
              "enc");
}

// User data is read as boxes when it is a list of them that writes back unchanged, and is
// otherwise kept whole; either way the bytes come back as they were.
TEST(AtomRead, UserDataIsBoxesOrOnePiece) {
    // The same item type appears in two layouts: here it wraps a data box, while the text item
    // below holds its count, language and letters directly. Only the first can be read as child
    // boxes.
    ByteString item = Box("\xA9nam", Box("data", H("00000001 00000000 'Title'")));
    ByteString ilst = Box("ilst", item);
    ByteString meta =
        FullBox("meta", Concat({FullBox("hdlr", H("{4} 'mdir' 'appl' {8} 00")), ilst}));
    // QuickTime text items (count, language, text), a chapter list as ffmpeg writes it.
    ByteString text = Box("\xA9nam", H("0005 55c4 'Title'"));
    ByteString chapters = Box("chpl", H("01000000 00000000 01 0000000000000000 03 'One'"));
    struct Case {
        const char* name;
        ByteString udta;
        // Whether the udta is split into child boxes at all; when it is not, it reports itself as
        // an unknown type and has no children.
        bool boxes;
        // Whether udta.meta.ilst can be found, that is, whether the item list is open to lookups.
        bool items;
        const char* keptAsRead;  // the children written as their bytes, one letter each
    } cases[] = {
        {"item list", Box("udta", meta), true, true, "n"},
        // And the 4-byte terminator.
        {"quicktime items", Box("udta", Concat({text, H("{4}")})), true, false, "y"},
        {"quicktime items beside a meta", Box("udta", Concat({text, chapters, meta})), true, true,
         "ynn"},
        {"short tail after the list", Box("udta", Concat({meta, H("{4}")})), true, true, "n"},
        // A box that runs to the end (size 0) cannot be kept in its place: the whole payload.
        {"a box to the end", Box("udta", Concat({meta, H("00000000 'abcd' 0102")})), false, false,
         ""},
    };
    for (const Case& c : cases) {
        ReadTree tree(c.udta);
        Catom* udta = tree.Root()->GetChildAtom(0);
        EXPECT_EQ(!udta->IsUnknownType(), c.boxes) << c.name;
        EXPECT_EQ(tree.Find("udta.meta.ilst") != nullptr, c.items) << c.name;
        // Builds one letter per child in file order, so "ynn" means the text item is kept as its
        // bytes while the chapter list and the meta are parsed. A udta kept whole has no children
        // and gives an empty string.
        std::string kept;
        for (u32 i = 0; i < udta->GetNumberOfChildAtoms(); i++)
            kept += udta->GetChildAtom(i)->IsKeptAsRead() ? "y" : "n";
        EXPECT_EQ(kept, c.keptAsRead) << c.name;
        EXPECT_EQ(Hex(tree.Rewritten({udta})), Hex(c.udta)) << c.name;
    }
}

// A user data box whose size runs to the end (0) or past it is read as far as the data
// goes: it stays boxes (the items are found), and is written with the size of that extent.
TEST(AtomRead, UserDataToOrPastTheEndStaysBoxes) {
    ByteString item = Box("\xA9nam", Box("data", H("00000001 00000000 'Title'")));
    ByteString meta = FullBox(
        "meta", Concat({FullBox("hdlr", H("{4} 'mdir' 'appl' {8} 00")), Box("ilst", item)}));
    ByteString text = Box("\xA9nam", H("0005 55c4 'Title'"));
    ByteString udta = Box("udta", Concat({text, meta}));
    // Only the size of the outer box is varied here: 0 and 100 more than there is. This differs
    // from the size-0 box inside a udta in the test above, which makes the whole payload one
    // piece.
    for (u32 size : {0u, static_cast<u32>(udta.size()) + 100}) {
        ByteString file = udta;
        // Overwrites the first four bytes with the size, highest byte first: i = 0 shifts by 24, i
        // = 3 by 0.
        for (int i = 0; i < 4; i++) file[i] = static_cast<u8>(size >> (24 - 8 * i));
        ReadTree tree(file);
        Catom* read = tree.Root()->GetChildAtom(0);
        EXPECT_FALSE(read->IsUnknownType()) << size;
        EXPECT_NE(tree.Find("udta.meta.ilst"), nullptr) << size;
        // Compared with the untouched udta and not with the file that was read, since the size
        // written is the real extent.
        EXPECT_EQ(Hex(tree.Rewritten({read})), Hex(udta)) << size;
    }
}

// After a header that cannot be used (a size below its own header, a header cut by the
// container's end) nothing can be located: the rest is kept as the container's bytes.
TEST(AtomRead, WhatFollowsAnUnusableHeaderIsKept) {
    // Three headers that cannot be used: a size of 4 where a header takes 8; a size of 1, which
    // calls for 16 bytes of header where 10 are left; and a uuid that needs 24 where 12 are left.
    // The first two follow a good child, the last has nothing before it.
    const ByteString files[] = {
        Box("dinf", Concat({FullBox("dref", U32BE(0)), H("00000004 'free' 01020304")})),
        Box("stbl", Concat({FullBox("stts", U32BE(0)), H("00000001 'free' 0000")})),
        Box("trak", H("00000018 'uuid' 00112233")),
    };
    for (const ByteString& file : files) {
        ReadTree tree(file);
        Catom* container = tree.Root()->GetChildAtom(0);
        EXPECT_EQ(Hex(tree.Rewritten({container})), Hex(file));
    }
}

// Five bytes are too few for an 8-byte header, so they form no child. The reader must still step
// over them: the dinf is 8 + 16 + 5 = 29 bytes, and a reader that went on from the end of the dref
// would take the stray bytes for the next box.
TEST(AtomRead, StrayBytesAfterTheLastChildAreConsumed) {
    ByteString file = Concat(
        {Box("dinf", Concat({FullBox("dref", U32BE(0)), H("0102030405")})), Box("free", {})});
    ReadTree tree(file);
    ASSERT_EQ(Types(tree.Root()), "dinf,free");
    EXPECT_EQ(Types(tree.Find("dinf")), "dref");
    EXPECT_EQ(tree.Root()->GetChildAtom(1)->GetStart(), 29u);
}

TEST(AtomRead, Mp4aFindsItsEsdsBehindAnUnknownExtension) {
    // A sound description extension that is no box: 48 bytes claimed, unreasonable type.
    ByteString junk = H("00000030 01020304");
    // The junk claims 48 bytes but only 8 are there, so following its size would jump over the
    // start of the esds. The esds can be found only by looking for it in the bytes themselves.
    ByteString mp4a = Box("mp4a", Concat({H(kMp4aFields), junk, Esds()}));
    ReadTree tree(Stsd({mp4a}, 1));
    Catom* entry = tree.Find("stsd.mp4a");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(Types(entry), "esds");
    // These values come from the nested descriptors of Esds(), so they show that the box was
    // parsed from its true start and not merely listed by type.
    EXPECT_EQ(IntegerValue(entry, "mp4a.esds.decConfigDescr.objectTypeId"), 0x40u);
    EXPECT_EQ(IntegerValue(entry, "mp4a.esds.decConfigDescr.avgBitrate"), 0x20000u);
    EXPECT_EQ(IntegerValue(entry, "mp4a.timeScale"), 44100u);

    // With no esds to find, the search must end at the entry's end and leave an entry without
    // children.
    ReadTree none(Stsd({Box("mp4a", Concat({H(kMp4aFields), junk, H("{16}")}))}, 1));
    EXPECT_EQ(Types(none.Find("stsd.mp4a")), "");
}

TEST(AtomRead, HandlerNameForms) {
    // This name has a leading length byte, 5 for "Sound", and no terminator; the next has no
    // length and ends with a zero byte. A wrong choice would leave the length byte in the name or
    // drop a letter.
    ByteString counted = FullBox("hdlr", H("{4} 'mhlr' {12} 05 'Sound'"));
    ByteString terminated = FullBox("hdlr", H("{4} 'soun' {12} 'SoundHandler' 00"));
    ReadTree tree(Concat({counted, terminated}));
    auto name = [](Catom* hdlr) {
        return std::string(
            static_cast<Catom_property_string*>(PropertyAt(hdlr, "hdlr.name"))->GetValue());
    };
    EXPECT_EQ(name(tree.Root()->GetChildAtom(0)), "Sound");
    EXPECT_EQ(name(tree.Root()->GetChildAtom(1)), "SoundHandler");
    // Each name is written back in the form it was read in.
    EXPECT_EQ(Hex(tree.Rewritten({tree.Root()->GetChildAtom(0)})), Hex(counted));
    EXPECT_EQ(Hex(tree.Rewritten({tree.Root()->GetChildAtom(1)})), Hex(terminated));
}

// The stated counts err in both directions: dref announces 2 entries and holds 1, stsd announces 1
// and holds 2. The boxes present decide, and the corrected count is what gets written.
TEST(AtomRead, CountsFollowTheEntriesPresent) {
    ByteString url = FullBox("url ", {}, "00000001");
    ByteString mp4a = Box("mp4a", Concat({H(kMp4aFields), Esds()}));
    ReadTree tree(Concat({FullBox("dref", Concat({U32BE(2), url})), Stsd({mp4a, mp4a}, 1)}));
    EXPECT_EQ(IntegerValue(tree.Root(), "dref.entryCount"), 1u);
    EXPECT_EQ(IntegerValue(tree.Root(), "stsd.entryCount"), 2u);
    EXPECT_EQ(Types(tree.Find("stsd")), "mp4a,mp4a");
    EXPECT_EQ(Hex(tree.Rewritten({tree.Find("dref")})),
              Hex(FullBox("dref", Concat({U32BE(1), url}))));
}

// The elst has version 1 and so 64-bit times. The tfhd flags 9 are 1 for the base data offset plus
// 8 for the default duration, so those two fields follow the track id and no others may be
// expected.
TEST(AtomRead, VersionAndFlagDependentFields) {
    ByteString elst =
        FullBox("elst", H("00000001 0000000100000002 0000000300000004 0001 0000"), "01000000");
    ByteString tfhd = FullBox("tfhd", H("00000007 0000000000001000 00000400"), "00000009");
    ByteString mdhd = FullBox("mdhd", H("{8} 00003e80 {4} 55c4 0000"), "07000000");
    ReadTree tree(Concat({elst, tfhd, mdhd}));
    Catom* root = tree.Root();
    u32 index = 0;
    Catom_property* duration = PropertyAt(root, "elst.entries.segmentDuration", &index);
    ASSERT_NE(duration, nullptr);
    EXPECT_EQ(duration->GetType(), I64);
    EXPECT_EQ(IntegerValue(root, "elst.entries[0].segmentDuration"), 0x100000002u);
    EXPECT_EQ(IntegerValue(root, "elst.entries[0].mediaTime"), 0x300000004u);
    EXPECT_EQ(IntegerValue(root, "tfhd.trackId"), 7u);
    EXPECT_EQ(IntegerValue(root, "tfhd.baseDataOffset"), 0x1000u);
    EXPECT_EQ(IntegerValue(root, "tfhd.defaultSampleDuration"), 0x400u);
    // Its flag is not set, so the property must be missing altogether; a lookup that returned a
    // zero value would hide the difference between absent and zero.
    EXPECT_EQ(PropertyAt(root, "tfhd.defaultSampleSize"), nullptr);
    // A version that is neither 0 nor 1 has the 32-bit fields.
    EXPECT_EQ(IntegerValue(root, "mdhd.timeScale"), 16000u);
    EXPECT_EQ(IntegerValue(root, "mdhd.language"), 0x55c4u);
    EXPECT_EQ(
        Hex(tree.Rewritten({root->GetChildAtom(0), root->GetChildAtom(1), root->GetChildAtom(2)})),
        Hex(Concat({elst, tfhd, mdhd})));
}

// These boxes store no count, so it comes from the payload at 4 bytes for each track id: 4 bytes
// give 1 entry, 8 give 2. As it is derived, it must not appear in the bytes written.
TEST(AtomRead, TrackReferenceCountsFromItsSize) {
    ByteString hint = Box("hint", U32BE(3));
    ReadTree tree(Box("tref", Concat({hint, Box("mpod", H("00000001 00000002"))})));
    EXPECT_EQ(IntegerValue(tree.Root(), "tref.hint.entryCount"), 1u);
    EXPECT_EQ(IntegerValue(tree.Root(), "tref.hint.entries[0].trackId"), 3u);
    EXPECT_EQ(IntegerValue(tree.Root(), "tref.mpod.entries[1].trackId"), 2u);
    EXPECT_EQ(Hex(tree.Rewritten({tree.Find("tref.hint")})), Hex(hint));
}

// The first run starts at chunk 1 with 1 sample per chunk and the second at chunk 3, so two chunks
// of one sample come before it and its first sample is 1 + (3 - 1) * 1 = 3.
TEST(AtomRead, StscDerivesFirstSample) {
    ReadTree tree(
        FullBox("stsc", H("00000002 00000001 00000001 00000001 00000003 00000002 00000001")));
    EXPECT_EQ(IntegerValue(tree.Root(), "stsc.entries[0].firstSample"), 1u);
    EXPECT_EQ(IntegerValue(tree.Root(), "stsc.entries[1].firstSample"), 3u);
    // firstSample is never written.
    EXPECT_EQ(tree.Rewritten({tree.Find("stsc")}).size(), 16u + 24u);
}

TEST(AtomRead, SoundEntriesReadTheirVersionFields) {
    // Version 1 adds four 32-bit fields behind the common ones, here 0x400, 0x800, 4 and 2. In a
    // version 0 entry they must be absent, not zero, or writing it back would add 16 bytes.
    ByteString v1 =
        Box("twos", H("{6} 0001 0001 {6} 0002 0010 fffe 0000ac44 0000 00000400 00000800 "
                      "00000004 00000002"));
    ByteString v0 = Box("sowt", H("{6} 0001 0000 {6} 0001 0010 0000 00005622 0000"));
    ByteString extended =
        Box("twos",
            Concat({H("{6} 0001 0000 {6} 0001 0008 0000 00001f40 0000"), Box("chan", H("{12}"))}));
    ReadTree tree(Stsd({v1, v0, extended}, 3));
    Catom* stsd = tree.Find("stsd");
    ASSERT_EQ(Types(stsd), "twos,sowt,twos");
    Catom* first = stsd->GetChildAtom(0);
    EXPECT_EQ(IntegerValue(first, "twos.samplesPerPacket"), 0x400u);
    EXPECT_EQ(IntegerValue(first, "twos.bytesPerSample"), 2u);
    EXPECT_EQ(IntegerValue(first, "twos.timeScale"), 44100u);
    EXPECT_EQ(PropertyAt(stsd->GetChildAtom(1), "sowt.samplesPerPacket"), nullptr);
    EXPECT_EQ(IntegerValue(stsd->GetChildAtom(1), "sowt.timeScale"), 22050u);
    EXPECT_EQ(IntegerValue(stsd->GetChildAtom(2), "twos.sampleSize"), 8u);
    EXPECT_EQ(Hex(tree.Rewritten({first, stsd->GetChildAtom(1)})), Hex(Concat({v1, v0})));
}

// The value starts at different places: in mean and name right after version and flags, in data 4
// bytes later. The sizes expected are therefore those of the bare text, 16, 8 and 5.
TEST(AtomRead, MetadataPiecesAndSdp) {
    ByteString item = Box(
        "----", Concat({FullBox("mean", H("'com.apple.iTunes'")), FullBox("name", H("'iTunSMPB'")),
                        FullBox("data", H("00000000 '0 840'"), "00000001")}));
    ByteString ilst =
        Box("ilst",
            Concat({Box("\xA9nam", FullBox("data", H("00000000 'Boxlet'"), "00000001")), item}));
    ByteString sdp = Box("sdp ", H("'a=x' 0d0a"));
    ReadTree tree(Concat({ilst, sdp}));
    Catom* root = tree.Root();
    EXPECT_EQ(Types(tree.Find("ilst")), "\xA9nam,----");
    EXPECT_EQ(BytesSize(root, "ilst.\xA9nam.data.metadata"), 6u);
    EXPECT_EQ(BytesSize(root, "ilst.----.mean.metadata"), 16u);
    EXPECT_EQ(BytesSize(root, "ilst.----.name.metadata"), 8u);
    EXPECT_EQ(BytesSize(root, "ilst.----.data.metadata"), 5u);
    // The type is four characters long and ends in a space, which has to appear in the path too.
    auto* text = static_cast<Catom_property_string*>(PropertyAt(root, "sdp .sdpText"));
    EXPECT_STREQ(text->GetValue(), "a=x\r\n");
    EXPECT_EQ(Hex(tree.Rewritten({tree.Find("ilst"), tree.Find("sdp ")})),
              Hex(Concat({ilst, sdp})));
}

TEST(AtomRead, FtypBrandsAndTableCounts) {
    ByteString ftyp = Box("ftyp", H("'mp42' 00000200 'isom' 'mp42' 'avc1'"));
    ByteString stts = FullBox("stts", H("00000002 00000003 00000400 00000001 00000200"));
    ReadTree tree(Concat({ftyp, stts}));
    // Derived from the size, as ftyp stores no count: 20 bytes of payload less 8 for the major
    // brand and minor version leave 12, or three brands of 4.
    EXPECT_EQ(IntegerValue(tree.Root(), "ftyp.compatibleBrandsCount"), 3u);
    EXPECT_EQ(IntegerValue(tree.Root(), "ftyp.minorVersion"), 0x200u);
    EXPECT_EQ(IntegerValue(tree.Root(), "stts.entries[1].sampleDelta"), 0x200u);
    EXPECT_EQ(Hex(tree.Rewritten({tree.Find("ftyp"), tree.Find("stts")})),
              Hex(Concat({ftyp, stts})));
}

// Malformed files: each one is read to the end, quickly, into the tree described.
struct MalformedCase {
    // Also becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores only, as googletest requires.
    const char* name;
    ByteString file;
    const char* topLevel;  // child types of the root
    // Further checks on the tree, or nullptr where the list of top-level types says enough.
    std::function<void(ReadTree&)> check;
};

// depth boxes of that type, each the only child of the one before.
ByteString Nested(const char* type, u32 depth) {
    // Every size is known beforehand, so the headers are simply written one after another: box i
    // covers itself and all that follow, 8 * (depth - i) bytes. For depth 200 that runs from 1600
    // down to 8. Building it this way needs no recursion and no repeated copying, even for 100000
    // levels.
    ByteString boxes;
    for (u32 i = 0; i < depth; i++) {
        ByteString header = U32BE(8 * (depth - i));
        header.insert(header.end(), type, type + 4);
        boxes.insert(boxes.end(), header.begin(), header.end());
    }
    return boxes;
}

std::vector<MalformedCase> MalformedCases() {
    // The letters "esds" follow the fixed fields directly, so the four bytes in front of them,
    // where a size belongs, are the ac440000 that ends those fields. This must not be taken for a
    // child box.
    ByteString mp4a = Box("mp4a", Concat({H(kMp4aFields), H("'esds' 01020304 {8}")}));
    std::vector<MalformedCase> cases = {
        {"size_below_header", Concat({H("00000004 'free'"), Box("free", {})}), "", nullptr},
        {"size_seven", Concat({Box("free", {}), H("00000007 'free' 00"), Box("free", {})}), "free",
         nullptr},
        {"wide_size_below_header", Concat({H("00000001 'free' 000000000000000f"), Box("free", {})}),
         "", nullptr},
        {"wide_size_wraps", Concat({H("00000001 'free' fffffffffffffff8 0102"), Box("free", {})}),
         "free", [](ReadTree& t) { EXPECT_EQ(t.Root()->GetChildAtom(0)->GetEnd(), 26u); }},
        {"header_cut_by_file_end", H("00000018 'uuid' 0011"), "", nullptr},
        {"wide_header_cut_by_parent", Box("dinf", H("00000001 'free' 0000")), "dinf",
         [](ReadTree& t) { EXPECT_EQ(Types(t.Find("dinf")), ""); }},
        {"child_past_parent", Concat({Box("edts", H("7fffffff 'elst' 00000000")), Box("free", {})}),
         "edts,free", [](ReadTree& t) { EXPECT_EQ(t.Find("edts.elst")->GetEnd(), 20u); }},
        {"child_size_zero_in_container",
         Concat({Box("dinf", H("00000000 'free' 00")), Box("skip", {})}), "dinf,skip",
         [](ReadTree& t) { EXPECT_EQ(t.Find("dinf.free")->GetEnd(), 17u); }},
        {"mp4a_rescan_backwards", Stsd({mp4a, Box("mp4a", Concat({H(kMp4aFields), Esds()}))}, 2),
         "stsd",
         [](ReadTree& t) {
             Catom* stsd = t.Find("stsd");
             ASSERT_EQ(Types(stsd), "mp4a,mp4a");
             // The false match gives no child, and the entry after it is read as usual, so the
             // search did not move the reader away from the entry's end.
             EXPECT_EQ(Types(stsd->GetChildAtom(0)), "");
             EXPECT_EQ(Types(stsd->GetChildAtom(1)), "esds");
         }},
        {"metadata_payload_underflow",
         Concat({Box("mean", H("0001")), Box("name", {}), Box("data", H("0000000100")),
                 Box("sdp ", {})}),
         "mean,name,data,sdp ",
         [](ReadTree& t) {
             // These payloads, 2, 0 and 5 bytes, are shorter than what stands before the value. An
             // unsigned subtraction would turn the difference into a huge length, so 0 is
             // expected.
             EXPECT_EQ(BytesSize(t.Root(), "mean.metadata"), 0u);
             EXPECT_EQ(BytesSize(t.Root(), "name.metadata"), 0u);
             EXPECT_EQ(BytesSize(t.Root(), "data.metadata"), 0u);
             EXPECT_STREQ(static_cast<Catom_property_string*>(PropertyAt(t.Root(), "sdp .sdpText"))
                              ->GetValue(),
                          "");
         }},
        {"moov_in_moov", Nested("moov", 200), "moov",
         [](ReadTree& t) {
             Catom* atom = t.Root();
             int depth = 0;
             // Walks down the first children, counting levels below the root. There are 200 boxes
             // in the file, so the count can match only if the limit stops the reader before the
             // innermost one.
             while (atom->GetNumberOfChildAtoms() > 0) {
                 atom = atom->GetChildAtom(0);
                 depth++;
             }
             EXPECT_EQ(depth, kMaxAtomReadDepth);
         }},
        {"deep_nesting", Nested("trak", 100000), "trak", nullptr},
        {"table_count_beyond_payload", FullBox("stts", H("ffffffff 00000001 00000002")), "stts",
         [](ReadTree& t) {
             auto* table = static_cast<Catom_property_table*>(PropertyAt(t.Root(), "stts.entries"));
             ASSERT_NE(table, nullptr);
             // The count claims 0xffffffff entries, but 8 bytes are left, room for one. The number
             // of values held must follow the bytes present, or a tiny file could ask for
             // gigabytes.
             EXPECT_LE(table->GetProperty(0)->GetCount(), 1u);
         }},
        {"stsz_count_beyond_payload", FullBox("stsz", H("00000000 fffffff0 00000005")), "stsz",
         nullptr},
        {"stsc_count_beyond_payload",
         FullBox("stsc", H("7fffffff 00000001 00000002 00000001 00000005")), "stsc", nullptr},
        {"ftyp_too_short", Box("ftyp", H("'isom'")), "ftyp",
         [](ReadTree& t) { EXPECT_EQ(IntegerValue(t.Root(), "ftyp.compatibleBrandsCount"), 0u); }},
        {"tref_odd_size", Box("hint", H("000000010203")), "hint",
         [](ReadTree& t) { EXPECT_EQ(IntegerValue(t.Root(), "hint.entryCount"), 1u); }},
        {"hdlr_without_name", FullBox("hdlr", H("{4} 'vide' {12}")), "hdlr", nullptr},
        {"avcC_sets_beyond_payload", Box("avcC", H("01 4d 40 1e ff ff ffff 0102")), "avcC",
         nullptr},
        {"esds_descriptor_beyond_payload", FullBox("esds", H("03 ff 0000 00 04 7f 40")), "esds",
         nullptr},
        {"stray_bytes_at_top", Concat({Box("free", {}), H("010203")}), "free", nullptr},
    };
    return cases;
}

class MalformedFiles : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedFiles, EndTheirContainerCleanly) {
    const MalformedCase& c = GetParam();
    // Reads with warnings turned on, so the paths that report a malformed header run as well.
    ReadTree tree(c.file, MP4_DETAILS_WARNING);
    EXPECT_EQ(Types(tree.Root()), c.topLevel);
    if (c.check) c.check(tree);
    // Whatever was read can be dumped and written again.
    FILE* sink = fopen("/dev/null", "w");
    tree.Root()->Dump(sink, 0, true);
    fclose(sink);
    std::vector<Catom*> top;
    for (u32 i = 0; i < tree.Root()->GetNumberOfChildAtoms(); i++)
        top.push_back(tree.Root()->GetChildAtom(i));
    // Applies to cases with a single top-level box. The bytes are not compared, because wrong
    // sizes and counts need not come back as they were.
    if (top.size() == 1) tree.Rewritten({top[0]});
}

INSTANTIATE_TEST_SUITE_P(Atoms, MalformedFiles, ::testing::ValuesIn(MalformedCases()),
                         [](const ::testing::TestParamInfo<MalformedCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(AtomRead, WarningsNameTheMalformedHeader) {
    // Each capture has to be fetched before the next one starts. The first reader is given no
    // verbosity and must print nothing for the same bad header that the second reports.
    testing::internal::CaptureStderr();
    ReadTree quiet(Concat({H("00000004 'free'")}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    ReadTree loud(Concat({H("00000004 'free'")}), MP4_DETAILS_WARNING);
    // The text searched for stops before the line number, so edits to the reader that shift its
    // lines do not break the test.
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("Warning (atom size below its header size) in "
                                                    "Boxlet/src/atoms at line "),
        std::string::npos);
}

}  // namespace
