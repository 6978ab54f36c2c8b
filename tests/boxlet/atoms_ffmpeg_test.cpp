// Reading files that ffmpeg makes during the test: the tree must agree box for box with an
// independent walker, and the boxes this library understands must write back byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "atoms.h"
#include "atoms_test_util.h"
#include "mp4descriptor.h"

using namespace atomtest;

namespace {

// Has ffmpeg make small files and checks the library's reading and writing of them. Walk turns the
// Python walker's lines into a tree of WalkedBox, and CompareTrees holds the library's tree
// against it. The test then runs the case's own check, dumps the tree, and writes the boxes other
// than mdat again to compare their bytes with the file's. Places in the original file must be
// collected before that rewriting, because it gives the same atoms new positions.
struct WalkedBox {
    std::string type;
    u64 start = 0;
    u64 size = 0;
    std::vector<std::unique_ptr<WalkedBox>> children;
};

// The walker's lines "depth type-hex start size" as a tree under a root of depth 0.
std::unique_ptr<WalkedBox> Walk(const std::string& path) {
    std::string text = RunCommand(
        "/usr/bin/python3 " VEXA_SOURCE_DIR "/tests/boxlet/box_walker.py '" + path + "'");
    auto root = std::make_unique<WalkedBox>();
    // stack[d] is the latest box seen at depth d, with the root at 0, so a box of depth d has its
    // parent at d - 1.
    std::vector<WalkedBox*> stack = {root.get()};
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        size_t depth;
        std::string hex;
        auto box = std::make_unique<WalkedBox>();
        fields >> depth >> hex >> box->start >> box->size;
        // A depth beyond the stack has no parent to hang on: with only the root present, depth 2
        // is refused. The failure is recorded and the remaining lines are still read.
        if (hex == "malformed" || depth == 0 || depth > stack.size()) {
            ADD_FAILURE() << "walker: " << line;
            continue;
        }
        // Two hex digits make one byte, so 6d6f6f76 gives "moov". Hex also carries type bytes that
        // are not plain text, such as the A9 that opens a tag's type.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            box->type += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        // Drops the previous box and its ancestors down to this depth. After moov (1) and trak
        // (2), another trak at depth 2 leaves the root and moov, and moov is the parent.
        stack.resize(depth);
        // Taken before the move empties `box`. The box itself stays put when the vector of
        // children grows, so the pointer remains good.
        WalkedBox* raw = box.get();
        stack.back()->children.push_back(std::move(box));
        stack.push_back(raw);
    }
    return root;
}

// Does the library read a box's children at all? Unknown codes keep their payload whole, and
// classes without expected child types (sound entries, for one) read none.
bool ReadsChildren(Catom* atom) {
    return !atom->IsUnknownType() && atom->GetNumberOfChildAtomInfos() > 0;
}

// Walks both trees in step and builds the path in `here` for failure messages. The root has no box
// of its own in the file, so its place is not compared. `compared` counts the boxes reached, which
// lets the caller notice a comparison that covered almost nothing.
void CompareTrees(Catom* atom, const WalkedBox& box, const std::string& where, u32* compared) {
    std::string here = where + "/" + box.type;
    EXPECT_EQ(std::string(atom->GetType()), box.type) << here;
    if (!atom->IsRootAtom()) {
        EXPECT_EQ(atom->GetStart(), box.start) << here;
        EXPECT_EQ(atom->GetEnd() - atom->GetStart(), box.size) << here;
    }
    ++*compared;
    // The walker may have found boxes inside one that the library keeps whole; those are left
    // uncompared.
    if (!atom->IsRootAtom() && !ReadsChildren(atom)) {
        EXPECT_EQ(atom->GetNumberOfChildAtoms(), 0u) << here;
        return;
    }
    // Must be an ASSERT: it leaves this call before the loop could index past the end of
    // box.children.
    ASSERT_EQ(atom->GetNumberOfChildAtoms(), box.children.size()) << here;
    for (u32 i = 0; i < atom->GetNumberOfChildAtoms(); i++)
        CompareTrees(atom->GetChildAtom(i), *box.children[i], here, compared);
}

// Keeps the place an atom had in the file ffmpeg made, since the atom itself reports its new place
// once it has been rewritten.
struct Placed {
    Catom* atom;
    u64 oldStart;
    u64 oldEnd;
};

void CollectPlaces(Catom* atom, std::vector<Placed>* places) {
    places->push_back({atom, atom->GetStart(), atom->GetEnd()});
    for (u32 i = 0; i < atom->GetNumberOfChildAtoms(); i++)
        CollectPlaces(atom->GetChildAtom(i), places);
}

// `arguments` goes straight before the quoted output path and so must end with a space. The
// extension of `file` makes ffmpeg choose the container.
struct FfmpegCase {
    const char* name;
    const char* file;
    std::string arguments;
    // Boxes that differ when written back although all their children do not, and why.
    std::set<std::string> expectedDifferences;
    std::function<void(ReadTree&)> check;
};

const std::string kVideo = "-f lavfi -i testsrc=size=64x48:rate=10 ";
const std::string kAudio = "-f lavfi -i sine=frequency=440:sample_rate=16000 ";
// The checks depend on these options: B-frames bring the ctts box, and a key frame every 5
// pictures gives two in a one-second clip at 10 a second.
const std::string kH264 = "-c:v libx264 -profile:v main -bf 2 -g 5 -pix_fmt yuv420p ";
const std::string kAac = "-c:a aac -b:a 24k ";

// Gives a marker instead of a null pointer, so a missing or unset property shows up as a readable
// mismatch.
std::string Text(ReadTree& tree, const char* path) {
    Catom_property* property = PropertyAt(tree.Root(), path);
    if (!property || property->GetType() != String) return "<none>";
    const char* value = static_cast<Catom_property_string*>(property)->GetValue();
    return value ? value : "<unset>";
}

std::vector<FfmpegCase> FfmpegCases() {
    return {
        {"h264_with_b_frames_and_aac",
         "h264.mp4",
         kVideo + kAudio + "-t 1 " + kH264 + kAac,
         {},
         [](ReadTree& t) {
             EXPECT_EQ(IntegerValue(t.Root(), "moov.mvhd.timeScale"), 1000u);
             EXPECT_EQ(
                 IntegerValue(t.Root(),
                              "moov.trak[0].mdia.minf.stbl.stsd.avc1.avcC.AVCProfileIndication"),
                 77u);
             EXPECT_EQ(IntegerValue(t.Root(), "moov.trak[0].mdia.minf.stbl.stsd.avc1.width"), 64u);
             // One second at 10 pictures a second.
             EXPECT_EQ(IntegerValue(t.Root(), "moov.trak[0].mdia.minf.stbl.stsz.sampleCount"), 10u);
             EXPECT_NE(t.Find("moov.trak[0].mdia.minf.stbl.ctts"), nullptr);
             EXPECT_EQ(Text(t, "moov.trak[0].mdia.hdlr.handlerType"), "vide");
             EXPECT_EQ(
                 IntegerValue(
                     t.Root(),
                     "moov.trak[1].mdia.minf.stbl.stsd.mp4a.esds.decConfigDescr.objectTypeId"),
                 0x40u);
             EXPECT_EQ(IntegerValue(t.Root(), "moov.trak[1].mdia.minf.stbl.stsd.mp4a.timeScale"),
                       16000u);
         }},
        {"mpeg4_visual",
         "mpeg4.mp4",
         kVideo + "-t 1 -c:v mpeg4 -bf 1 ",
         {},
         [](ReadTree& t) {
             EXPECT_EQ(IntegerValue(
                           t.Root(),
                           "moov.trak.mdia.minf.stbl.stsd.mp4v.esds.decConfigDescr.objectTypeId"),
                       0x20u);
             EXPECT_EQ(IntegerValue(t.Root(), "moov.trak.mdia.minf.stbl.stsd.mp4v.height"), 48u);
         }},
        // QuickTime: counted handler names, a sound entry with a channel layout box.
        {"pcm_and_jpeg_in_mov",
         "pcm.mov",
         kVideo + kAudio + "-t 1 -c:v mjpeg -c:a pcm_s16le ",
         {},
         [](ReadTree& t) {
             EXPECT_EQ(Text(t, "ftyp.majorBrand"), "qt  ");
             EXPECT_EQ(Text(t, "moov.trak[1].mdia.hdlr.name"), "SoundHandler");
             EXPECT_EQ(IntegerValue(t.Root(), "moov.trak[1].mdia.minf.stbl.stsd.sowt.channels"),
                       1u);
             EXPECT_EQ(IntegerValue(t.Root(), "moov.trak[1].mdia.minf.stbl.stsd.sowt.sampleSize"),
                       16u);
             // One channel of 16 bits makes 2 bytes a sample.
             EXPECT_EQ(IntegerValue(t.Root(), "moov.trak[1].mdia.minf.stbl.stsz.sampleSize"), 2u);
             EXPECT_EQ(IntegerValue(t.Root(), "moov.trak[0].mdia.minf.stbl.stsd.jpeg.depth"), 24u);
         }},
        {"fragmented",
         "frag.mp4",
         kVideo + kAudio + "-t 1 " + kH264 + kAac +
             "-movflags frag_keyframe+empty_moov+default_base_moof ",
         {},
         [](ReadTree& t) {
             EXPECT_EQ(IntegerValue(t.Root(), "moov.mvex.trex.trackId"), 1u);
             EXPECT_EQ(IntegerValue(t.Root(), "moof.mfhd.sequenceNumber"), 1u);
             EXPECT_EQ(IntegerValue(t.Root(), "moof.traf.tfhd.trackId"), 1u);
             EXPECT_NE(PropertyAt(t.Root(), "moof.traf.tfhd.defaultSampleFlags"), nullptr);
             // Fragments are cut at key frames, and the pictures at 0 and 0.5 seconds are key
             // frames, so there is a second moof.
             EXPECT_NE(t.Find("moof[1]"), nullptr);
         }},
        {"faststart",
         "faststart.mp4",
         kVideo + kAudio + "-t 1 " + kH264 + kAac + "-movflags +faststart ",
         {},
         [](ReadTree& t) {
             EXPECT_STREQ(t.Root()->GetChildAtom(1)->GetType(), "moov");
             u64 mdat = t.Find("mdat")->GetStart();
             // The first video chunk follows the 8-byte mdat header (size and type). The offset
             // must already allow for moov standing ahead of the data.
             EXPECT_EQ(
                 IntegerValue(t.Root(), "moov.trak[0].mdia.minf.stbl.stco.entries[0].chunkOffset"),
                 mdat + 8);
         }},
        {"metadata_tags",
         "tags.mp4",
         kVideo + "-t 1 " + kH264 +
             "-metadata title=Boxlet -metadata artist=Vexa -metadata comment=atoms -metadata:s:v "
             "language=fre ",
         {},
         [](ReadTree& t) {
             Catom* udta = t.Find("moov.udta");
             ASSERT_NE(udta, nullptr);
             EXPECT_FALSE(udta->IsUnknownType());  // the item list is read as boxes
             EXPECT_NE(t.Find("moov.udta.meta.ilst.\xA9nam.data"), nullptr);
             // Three letters of five bits, each less 0x60: f is 6, r is 18, e is 5, and 6 * 1024 +
             // 18 * 32 + 5 = 6725 = 0x1a45.
             EXPECT_EQ(IntegerValue(t.Root(), "moov.trak.mdia.mdhd.language"), 0x1a45u);  // "fre"
         }},
    };
}

class FfmpegFiles : public ::testing::TestWithParam<FfmpegCase> {};

TEST_P(FfmpegFiles, AgreeWithTheWalkerAndWriteBack) {
    const FfmpegCase& c = GetParam();
    TempDir dir;
    std::string path = dir.File(c.file);
    std::string made =
        RunCommand("ffmpeg -nostdin -v error -y " + c.arguments + "'" + path + "' 2>&1");
    // With "-v error" a good run prints nothing, and 2>&1 brings any error text into `made`, so an
    // empty string means success.
    ASSERT_EQ(made, "") << made;

    ReadTree tree(path, 0);
    std::unique_ptr<WalkedBox> walked = Walk(path);
    u32 compared = 0;
    CompareTrees(tree.Root(), *walked, "", &compared);
    // Keeps two nearly empty trees from passing as agreement.
    EXPECT_GT(compared, 20u);
    if (c.check) c.check(tree);

    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    tree.Root()->Dump(out, 0, false);
    // `text` and `size` are set for good only by closing the stream; the buffer is then ours to
    // free, after the copy.
    fclose(out);
    std::string dump(text, size);
    free(text);
    EXPECT_NE(dump.find("type moov\n"), std::string::npos);

    // Every box but the media data written again, one after the other.
    std::vector<Placed> places;
    std::vector<Catom*> top;
    for (u32 i = 0; i < tree.Root()->GetNumberOfChildAtoms(); i++) {
        Catom* atom = tree.Root()->GetChildAtom(i);
        if (!std::strcmp(atom->GetType(), "mdat")) continue;
        top.push_back(atom);
        CollectPlaces(atom, &places);
    }
    ByteString original = ReadFile(path);
    // From here on GetStart and GetEnd of these atoms refer to `written`, no longer to the file.
    ByteString written = tree.Rewritten(top);
    std::map<Catom*, bool> same;
    for (const Placed& p : places) {
        ByteString before(original.begin() + p.oldStart, original.begin() + p.oldEnd);
        // Guards the iterator range on the next line, which must not run past the end of
        // `written`.
        ASSERT_LE(p.atom->GetEnd(), written.size());
        ByteString after(written.begin() + p.atom->GetStart(), written.begin() + p.atom->GetEnd());
        same[p.atom] = before == after;
    }
    std::set<std::string> differences;
    u32 understood = 0;
    for (const Placed& p : places) {
        // A changed box changes its ancestors' bytes too. Only the innermost is reported: if stco
        // differs, stbl differs as well but has a child that is not the same, so the set holds
        // just "stco". A box without children counts as having them all the same.
        bool childrenSame = true;
        for (u32 i = 0; i < p.atom->GetNumberOfChildAtoms(); i++)
            childrenSame &= same[p.atom->GetChildAtom(i)];
        if (same[p.atom]) {
            // Unknown boxes are left out of the count, as a payload kept whole says little about
            // understanding it.
            understood += !p.atom->IsUnknownType();
        } else if (childrenSame) {
            differences.insert(p.atom->GetType());
        }
    }
    EXPECT_EQ(differences, c.expectedDifferences);
    EXPECT_GT(understood, 20u);
}

INSTANTIATE_TEST_SUITE_P(Atoms, FfmpegFiles, ::testing::ValuesIn(FfmpegCases()),
                         [](const ::testing::TestParamInfo<FfmpegCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // each name once, which binds the names in FfmpegCases.
                             return std::string(info.param.name);
                         });

}  // namespace
