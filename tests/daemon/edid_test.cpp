// DDC and EDID: support queries over real TVs' EDIDs served by the simulated DDC bus, the
// checksum and block-map refusals, and the texts when the bus is missing or silent.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ostream>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libddc.h"
#include "libedid.h"
#include "sim/ddc.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// VEXA_SOURCE_DIR has to be a string literal, since it is joined to the path by the compiler. The
// trailing slash is needed because users append the bare file name.
const std::string kFixtures = VEXA_SOURCE_DIR "/tests/daemon/fixtures/edid/";

// Returns the whole file as bytes. The emptiness check is an EXPECT because gtest's ASSERT macros
// cannot be used in a function that returns a value, so a missing file is reported by name and the
// caller still gets an empty vector.
std::vector<uint8_t> Fixture(const std::string& name) {
    std::ifstream in(kFixtures + name + ".bin", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
}

// Sets the last byte of a 128-byte block so that the block sums to 0 modulo 256. Call it after the
// last edit to that block. If the first 127 bytes sum to 0x1234, the low byte of the negated sum
// is 0xCC, and 0x34 + 0xCC = 0x100.
void FixChecksum(std::vector<uint8_t>& edid, int block) {
    unsigned sum = 0;
    for (int i = 0; i < 127; ++i) sum += edid[block * 128 + i];
    edid[block * 128 + 127] = static_cast<uint8_t>(-sum);
}

// The tests share state that outlives a single test: the environment, the simulated TV, the count
// of open references and the cached EDID. SetUp and TearDown bring all of it back to a known
// start.
class EdidTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("VEXA_SIM_EDID");
        ::unsetenv("VEXA_SIM_I2C2_NODE");
        ::unsetenv("VEXA_SIM_EDID_SEGMENT");
        // No value means no TV answers on the bus, which is the state NoTVOnTheBus relies on.
        vexa::sim::set_sim_edid(std::nullopt);
    }
    void TearDown() override {
        // Drop whatever a failed test left open, so the next test starts closed.
        CaptureStdout();
        EDIDReset();
        // Some tests also end on purpose without closing, and the largest number of references a
        // test here holds is two, so four closes are enough. A close with no reference left only
        // prints a message, which the capture swallows.
        for (int i = 0; i < 4; ++i) (void)DDCClose();
        GetCapturedStdout();
        vexa::sim::set_sim_edid(std::nullopt);
    }
    // Opens the channel to a TV with `edid`.
    void Connect(std::vector<uint8_t> edid) {
        // The TV is in place before the open. Each call takes one more reference, which the test
        // gives back itself or leaves to TearDown.
        vexa::sim::set_sim_edid(std::move(edid));
        // A failed ASSERT leaves only this helper, not the test that called it, so the test's
        // later checks still run.
        ASSERT_EQ(EDIDOpen(), 1);
    }
};

// Selects the library call a case makes. PrintTo shows the enumerator as a number, so reordering
// these changes what a failure message means.
enum class Query { HDMIMode, ColorSpace, Resolution, ColorDepth, Colorimetry, CEC };

// One question put to one TV. The CEC address comes last with a default so that the other rows can
// leave it out.
struct Case {
    const char* fixture;
    Query query;
    HDMIVideoParameter video;
    int expected;
    const char* text;  // printed by the query (a part of its output); "" for any
    int cec = -1;      // expected address of a CEC query
};

// Arguments follow the member order of HDMIVideoParameter, so a change in that order silently
// shifts every case. The seventh member stays 0 because no case varies it.
constexpr HDMIVideoParameter V(int mode, int row, int space, int depth, int colorimetry, int aspect,
                               int st3d) {
    return {mode, row, space, depth, colorimetry, aspect, 0, st3d};
}
// The baseline request, 1080p60 in 16:9 without 3D. The helpers below change only the members
// under test, so a refusal can be traced to that member.
constexpr HDMIVideoParameter kHDMI = V(1, 9, 0, 2, 0, 2, -1);
constexpr HDMIVideoParameter kDVI = V(0, 9, 0, 2, 0, 2, -1);
constexpr HDMIVideoParameter Space(int s) {
    return V(1, 9, s, 2, 0, 2, -1);
}
// Depth 0 is 36 bits, 1 is 30 and 2 is 24. The printed TMDS rates of row 9 show it: 148 MHz at
// depth 2 becomes 185 (times 30/24) at depth 1 and 222 (times 36/24) at depth 0.
constexpr HDMIVideoParameter Depth(int d, int s = 0) {
    return V(1, 9, s, d, 0, 2, -1);
}
constexpr HDMIVideoParameter Colorimetry(int c) {
    return V(1, 9, 0, 2, c, 2, -1);
}
// Row is an index into kEDIDVideoFormatTable. Aspect 2 asks for 16:9 and 1 for 4:3, so Res(1, 1)
// is answered with VIC 2. An st3d of -1 asks for no 3D, and other values name a 3D structure.
constexpr HDMIVideoParameter Res(int row, int aspect = 2, int st3d = -1, int depth = 2) {
    return V(1, row, 0, depth, 0, aspect, st3d);
}

// Each row becomes a test of its own with a fresh connection. The position of a row is part of its
// test name, so inserting one renumbers the names after it.
const Case kCases[] = {
    // HDMI or DVI sink.
    {"hdmi_dc36-8614b96a8d", Query::HDMIMode, kHDMI, 1, ""},
    {"dvi_ext-34db6b93f9", Query::HDMIMode, kHDMI, 0, "HDMI mode Not Supported"},
    {"dvi_ext-34db6b93f9", Query::HDMIMode, kDVI, 1, ""},
    {"base_only-ba9c19c5a8", Query::HDMIMode, kHDMI, 0, "HDMI mode Not Supported"},
    {"base_only-ba9c19c5a8", Query::HDMIMode, kDVI, 1, ""},
    // Its extension is a second base block (no CEA collection; byte 2 is 0xFF).
    {"dvi_ext-1bac2910ff", Query::HDMIMode, kHDMI, 0, "HDMI mode Not Supported"},
    {"blockmap4-1f44027b0c", Query::HDMIMode, kHDMI, 1, ""},
    // Colour space: byte 3 of the CEA extension.
    {"hdmi_dc36-8614b96a8d", Query::ColorSpace, Space(0), 1, ""},
    {"hdmi_dc36-8614b96a8d", Query::ColorSpace, Space(1), 1, ""},
    {"hdmi_dc36-8614b96a8d", Query::ColorSpace, Space(2), 1, ""},
    {"hdmi_dc36-8614b96a8d", Query::ColorSpace, Space(3), 0, "Color Space Not Supported"},
    {"dvi_ext-34db6b93f9", Query::ColorSpace, Space(0), 1, ""},
    {"dvi_ext-34db6b93f9", Query::ColorSpace, Space(1), 0, "Color Space Not Supported"},
    {"dvi_ext-34db6b93f9", Query::ColorSpace, Space(2), 0, "Color Space Not Supported"},
    {"base_only-ba9c19c5a8", Query::ColorSpace, Space(1), 0, "Color Space Not Supported"},
    // Colour depth: byte 6 of the HDMI vendor block.
    {"hdmi_dc36-7b07b204a4", Query::ColorDepth, Depth(0), 1, "EDID deepColor = b8\n"},
    {"hdmi_dc36-7b07b204a4", Query::ColorDepth, Depth(1), 1, ""},
    {"hdmi_dc36-7b07b204a4", Query::ColorDepth, Depth(0, 1), 1, ""},
    {"hdmi_dc36-7b07b204a4", Query::ColorDepth, Depth(2), 1, ""},
    {"hdmi_nodc-6d71ae5ae4", Query::ColorDepth, Depth(0), 0,
     "EDID deepColor = 80\nColor Depth Not Supported"},
    {"hdmi_nodc-6d71ae5ae4", Query::ColorDepth, Depth(1), 0, "Color Depth Not Supported"},
    {"hdmi_nodc-6d71ae5ae4", Query::ColorDepth, Depth(2), 1, ""},
    // A six-byte vendor block has no deep-colour byte.
    {"hdmi_nodc-aaca04a06a", Query::ColorDepth, Depth(0), 0, "Color Depth Not Supported"},
    {"base_only-ba9c19c5a8", Query::ColorDepth, Depth(0), 0, "Color Depth Not Supported"},
    // Colorimetry: the extended colorimetry data block.
    {"hdmi_vic4k-e67cfcd54b", Query::Colorimetry, Colorimetry(3), 1,
     "EDID extened colorimetry = 1f\nEDID gamut metadata profile = 1\n"},
    {"hdmi_vic4k-e67cfcd54b", Query::Colorimetry, Colorimetry(4), 1, ""},
    {"hdmi_vic4k-cd27d13253", Query::Colorimetry, Colorimetry(3), 0,
     "EDID gamut metadata profile = 0\nColorimetry Not Supported"},
    {"hdmi_dc36-8614b96a8d", Query::Colorimetry, Colorimetry(4), 0, "Colorimetry Not Supported"},
    {"hdmi_dc36-8614b96a8d", Query::Colorimetry, Colorimetry(2), 1, ""},
    // CEC physical address.
    {"hdmi_dc36-8614b96a8d", Query::CEC, kHDMI, 1, "phyAddr = 2000\n", 0x2000},
    {"edid14-efadb55543", Query::CEC, kHDMI, 1, "phyAddr = 2200\n", 0x2200},
    {"hdmi_vic4k-cd27d13253", Query::CEC, kHDMI, 1, "phyAddr = 3300\n", 0x3300},
    {"dvi_ext-34db6b93f9", Query::CEC, kHDMI, 0, ""},
    // Resolutions: short video descriptors, established timing, detailed timings.
    {"hdmi_dc36-8614b96a8d", Query::Resolution, Res(2), 1,
     "EDIDVIC = 4\nVIC = 4\nSink Device supports requested video mode"},
    {"hdmi_dc36-8614b96a8d", Query::Resolution, Res(9), 1, "Sink Support the Video mode"},
    {"hdmi_dc36-8614b96a8d", Query::Resolution, Res(24), 0, "Video Resolution Not Supported"},
    {"hdmi_vic4k-cd27d13253", Query::Resolution, Res(0), 1, "Sink Support the Video mode"},
    {"hdmi_vic4k-cd27d13253", Query::Resolution, Res(1, 1), 1, "EDIDVIC = 2\nVIC = 2\n"},
    {"dvi_ext-1bac2910ff", Query::Resolution, Res(9), 1,
     "EDID: hblank = 280,vblank = 45, hactive = 1920, vactive = 1080\n"
     "REQ: hblank = 280,vblank = 45, hactive = 1920, vactive = 1080\n"
     "Sink Support the Video mode"},
    {"dvi_ext-1bac2910ff", Query::Resolution, Res(2), 0, "Video Resolution Not Supported"},
    {"hdmi_nodc-6d71ae5ae4", Query::Resolution, Res(9, 2, -1, 0), 0,
     "MAX TMDS = 150, Current TMDS = 222\nPixel clock is beyond Maximun TMDS in EDID"},
    {"hdmi_nodc-6d71ae5ae4", Query::Resolution, Res(9, 2, -1, 1), 0,
     "Current TMDS = 185\nPixel clock is beyond Maximun TMDS in EDID"},
    {"hdmi_nodc-6d71ae5ae4", Query::Resolution, Res(9), 1, "MAX TMDS = 150, Current TMDS = 148\n"},
    // 3D: mandatory formats, 3D_Structure_ALL (with and without 3D_MASK), explicit entries.
    {"edid14-efadb55543", Query::Resolution, Res(19, 2, 0), 1, "VSDB 3D Present!!!"},
    {"edid14-efadb55543", Query::Resolution, Res(9, 2, 0), 1,
     "VSDB 3D Structure Contains Current Video Structure!!!"},
    {"edid14-efadb55543", Query::Resolution, Res(9, 2, 6), 1, ""},
    {"edid14-efadb55543", Query::Resolution, Res(9, 2, 1), 0, "3D Format Not Supported"},
    {"edid14-efadb55543", Query::Resolution, Res(2, 2, 7), 1, "HDMI VIC LENGTH[a] = 4\n"},
    {"hdmi_vic4k-e67cfcd54b", Query::Resolution, Res(9, 2, 6), 1, ""},
    {"hdmi_vic4k-e67cfcd54b", Query::Resolution, Res(9, 2, 8), 1, ""},
    {"hdmi_vic4k-e67cfcd54b", Query::Resolution, Res(9, 2, 0), 0, "3D Format Not Supported"},
    {"hdmi_vic4k-e67cfcd54b", Query::Resolution, Res(20, 2, 0), 1,
     "VSDB 3D Mask Contains Current Video format!!!"},
    {"hdmi_vic4k-e67cfcd54b", Query::Resolution, Res(19, 2, 0), 1, ""},
    {"hdmi_vic4k-218622f061", Query::Resolution, Res(19, 2, 0), 0, "3D Format Not Supported"},
    {"hdmi_dc36-8614b96a8d", Query::Resolution, Res(19, 2, 0), 0,
     "EDID HDMI Video Present = 0x0\n"},
};

class EdidQueryTest : public EdidTest, public ::testing::WithParamInterface<Case> {};

// Opens the TV, asks one question and closes. No EDIDRead comes first, so each query also has to
// fetch and check the EDID by itself.
TEST_P(EdidQueryTest, AnswersAsTheSinkAnnounces) {
    const Case& c = GetParam();
    Connect(Fixture(c.fixture));
    // The queries take a pointer to non-const, while the parameter is const and shared, so they
    // get a copy.
    HDMIVideoParameter video = c.video;
    // A marker no row expects as a found address. A CEC query that fails has to leave it
    // untouched, which is checked below.
    int address = -1;
    CaptureStdout();
    int result = 0;
    switch (c.query) {
        case Query::HDMIMode:
            result = EDIDHDMIModeSupport(&video);
            break;
        case Query::ColorSpace:
            result = EDIDColorSpaceSupport(&video);
            break;
        case Query::Resolution:
            result = EDIDVideoResolutionSupport(&video);
            break;
        case Query::ColorDepth:
            result = EDIDColorDepthSupport(&video);
            break;
        case Query::Colorimetry:
            result = EDIDColorimetrySupport(&video);
            break;
        case Query::CEC:
            result = EDIDGetCECPhysicalAddress(&address);
            break;
    }
    std::string out = GetCapturedStdout();
    EXPECT_EQ(result, c.expected);
    // An empty text is found at position 0, so rows with "" pass whatever was printed.
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
    if (c.query == Query::CEC) {
        EXPECT_EQ(address, c.expected ? c.cec : -1);
    }
    CaptureStdout();
    EXPECT_EQ(EDIDClose(), 1);
    // The reset message proves that an EDID was cached, even where the answer was a refusal. The
    // comparison is exact, so the close may print nothing else.
    EXPECT_EQ(GetCapturedStdout(), "\t\t\t\tEDID is reset!!!");
}

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would show the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.fixture << " query " << static_cast<int>(c.query) << " row " << c.video.resolution;
}

// gtest allows only letters, digits and underscores here and needs unique names, while fixtures
// repeat and contain hyphens. The first row becomes 0_hdmi_dc36_8614b96a8d.
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name = std::to_string(info.index) + "_" + info.param.fixture;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EdidQueryTest, ::testing::ValuesIn(kCases), CaseName);

TEST_F(EdidTest, ReadsTheFixtureNamedBySetting) {
    ::setenv("VEXA_SIM_EDID", (kFixtures + "hdmi_dc36-8614b96a8d.bin").c_str(), 1);
    // Connect is not used here because it would hand the bus an EDID directly instead of letting
    // the setting name the file.
    ASSERT_EQ(EDIDOpen(), 1);
    HDMIVideoParameter video = kHDMI;
    EXPECT_EQ(EDIDHDMIModeSupport(&video), 1);
    EXPECT_EQ(EDIDClose(), 1);
}

TEST_F(EdidTest, ExtensionChecksumFailureCachesNothing) {
    Connect(Fixture("bad_checksum-012f832bd4"));
    CaptureStdout();
    EXPECT_EQ(EDIDRead(), 0);
    EXPECT_EQ(GetCapturedStdout(), "CheckSum fail : 1th EDID Block\n");
    // A DVI request succeeds on a TV with only a base block, so a 0 here shows that the base block
    // is not used alone when its extension fails. The repeated checksum message shows that the
    // query read the bus again.
    HDMIVideoParameter video = kDVI;
    CaptureStdout();
    EXPECT_EQ(EDIDHDMIModeSupport(&video), 0);
    EXPECT_EQ(GetCapturedStdout(), "CheckSum fail : 1th EDID Block\nEDID Read Fail!!!");
    CaptureStdout();
    EXPECT_EQ(EDIDClose(), 1);
    EXPECT_EQ(GetCapturedStdout(), "");  // nothing was cached, nothing is reset
}

TEST_F(EdidTest, BaseBlockChecksumFailure) {
    std::vector<uint8_t> edid = Fixture("hdmi_dc36-8614b96a8d");
    // Flipping one bit moves the sum by one, so it can no longer be 0 modulo 256. The checksum is
    // deliberately not repaired.
    edid[20] ^= 0x01;
    Connect(edid);
    CaptureStdout();
    EXPECT_EQ(EDIDRead(), 0);
    EXPECT_EQ(GetCapturedStdout(), "CheckSum fail : 0th EDID Block\n");
}

TEST_F(EdidTest, TwoExtensionsWithoutBlockMapAreRefused) {
    Connect(Fixture("three_blocks-adea3854c8"));
    CaptureStdout();
    EXPECT_EQ(EDIDRead(), 0);
    EXPECT_EQ(GetCapturedStdout(),
              "EDID has more than 1 extension but, first extension block is not block map");
    HDMIVideoParameter video = kHDMI;
    CaptureStdout();
    EXPECT_EQ(EDIDHDMIModeSupport(&video), 0);
    EXPECT_NE(GetCapturedStdout().find("EDID Read Fail!!!"), std::string::npos);
}

// Base block, block map, then the TV's CEA extension in segment 1.
std::vector<uint8_t> WithBlockMap() {
    std::vector<uint8_t> tv = Fixture("hdmi_dc36-8614b96a8d");
    std::vector<uint8_t> edid(tv.begin(), tv.begin() + 128);
    // Byte 126 counts the extensions. The block map counts as one, so the map and the CEA block
    // make 2.
    edid[126] = 2;
    FixChecksum(edid, 0);
    edid.resize(256, 0);
    edid[128] = 0xF0;
    edid[129] = 0x02;  // block 2 is a CEA extension
    FixChecksum(edid, 1);
    // The CEA block is copied unchanged and keeps its valid checksum. It starts at byte 256, and a
    // segment holds 256 bytes, so reading it needs segment 1.
    edid.insert(edid.end(), tv.begin() + 128, tv.begin() + 256);
    return edid;
}

TEST_F(EdidTest, BlockMapThenExtensionInSecondSegment) {
    Connect(WithBlockMap());
    HDMIVideoParameter video = Space(1);
    EXPECT_EQ(EDIDHDMIModeSupport(&video), 1);
    // The base block cannot answer this or the address query. Getting the same answers as the
    // unmodified TV in kCases proves that the block in segment 1 was reached.
    EXPECT_EQ(EDIDColorSpaceSupport(&video), 1);
    int address = 0;
    EXPECT_EQ(EDIDGetCECPhysicalAddress(&address), 1);
    EXPECT_EQ(address, 0x2000);
}

TEST_F(EdidTest, SinkWithoutSegmentPointer) {
    ::setenv("VEXA_SIM_EDID_SEGMENT", "0", 1);
    Connect(Fixture("hdmi_dc36-8614b96a8d"));
    EXPECT_EQ(EDIDRead(), 1);  // segment 0 goes on without an acknowledge
    // Closing drops the cached EDID. Otherwise the next read could be answered from the first TV.
    EXPECT_EQ(EDIDClose(), 1);

    Connect(WithBlockMap());
    CaptureStdout();
    // Blocks 0 and 1 lie in segment 0 and still arrive, so the failure is reported for block 2,
    // the first one that needs the segment pointer.
    EXPECT_EQ(EDIDRead(), 0);
    EXPECT_EQ(GetCapturedStdout(),
              "EDDCRead: ioctl(I2C_RDWR) failed!!!Fail to Read 2th EDID Block\n");
}

TEST_F(EdidTest, NoBusNode) {
    ::setenv("VEXA_SIM_I2C2_NODE", "absent", 1);
    CaptureStdout();
    EXPECT_EQ(EDIDOpen(), 0);
    EXPECT_EQ(GetCapturedStdout(), "DDCOpen: Cannot open I2C_DDC : /dev/i2c-2");
    CaptureStdout();
    EXPECT_EQ(EDIDRead(), 0);
    EXPECT_EQ(GetCapturedStdout(),
              "EDDCRead: I2C_DDC is not available!!!!Fail to Read 0th EDID Block\n");
    HDMIVideoParameter video = kDVI;
    CaptureStdout();
    EXPECT_EQ(EDIDHDMIModeSupport(&video), 0);
    EXPECT_EQ(GetCapturedStdout(),
              "EDDCRead: I2C_DDC is not available!!!!Fail to Read 0th EDID Block\n"
              "EDID Read Fail!!!");
    // The failed open still holds its reference; its close reports the failure.
    CaptureStdout();
    EXPECT_EQ(EDIDClose(), 0);
    EXPECT_EQ(GetCapturedStdout(), "DDCClose: Cannot close I2C_DDC : /dev/i2c-2");
    CaptureStdout();
    // With no reference left a close counts as success and only prints a message, unlike the close
    // above that returned 0.
    EXPECT_EQ(DDCClose(), 1);
    EXPECT_EQ(GetCapturedStdout(), "DDCClose: I2C_DDC is not available!!!!");
}

TEST_F(EdidTest, NoTVOnTheBus) {
    // The open needs only the bus node, so it succeeds. A missing TV shows up at the first
    // transfer.
    ASSERT_EQ(EDIDOpen(), 1);
    CaptureStdout();
    EXPECT_EQ(EDIDRead(), 0);
    EXPECT_EQ(GetCapturedStdout(),
              "EDDCRead: ioctl(I2C_RDWR) failed!!!Fail to Read 0th EDID Block\n");
}

TEST_F(EdidTest, BusAppearingAfterAFailedOpenIsOpenedByTheNextReference) {
    ::setenv("VEXA_SIM_I2C2_NODE", "absent", 1);
    CaptureStdout();
    EXPECT_EQ(EDIDOpen(), 0);
    GetCapturedStdout();
    ::unsetenv("VEXA_SIM_I2C2_NODE");
    Connect(Fixture("hdmi_dc36-8614b96a8d"));
    EXPECT_EQ(EDIDRead(), 1);
    EXPECT_EQ(DDCClose(), 1);  // two references, two closes
    EXPECT_EQ(DDCClose(), 1);
}

TEST_F(EdidTest, ReferencesCountCallsAndTheEdidIsReadOncePerOpen) {
    Connect(Fixture("hdmi_dc36-8614b96a8d"));
    ASSERT_EQ(EDIDOpen(), 1);
    EXPECT_EQ(EDIDRead(), 1);
    // The cached copy answers even after the TV changed.
    vexa::sim::set_sim_edid(Fixture("base_only-ba9c19c5a8"));
    HDMIVideoParameter video = kHDMI;
    // The TV now on the bus would refuse HDMI, so a 1 can only come from the cached copy.
    EXPECT_EQ(EDIDHDMIModeSupport(&video), 1);
    CaptureStdout();
    EXPECT_EQ(EDIDClose(), 1);  // one reference left: the bus stays open
    EXPECT_EQ(GetCapturedStdout(), "\t\t\t\tEDID is reset!!!");
    EXPECT_EQ(EDIDRead(), 1);  // read again from the instance still open
    EXPECT_EQ(EDIDClose(), 1);
    CaptureStdout();
    EXPECT_EQ(EDIDRead(), 0);
    EXPECT_EQ(GetCapturedStdout(),
              "EDDCRead: I2C_DDC is not available!!!!Fail to Read 0th EDID Block\n");
    CaptureStdout();
    EDIDReset();
    EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(EdidTest, DataBlockOverrunningTheCollectionIsIgnored) {
    std::vector<uint8_t> edid = Fixture("hdmi_dc36-8614b96a8d");
    // A vendor block header claiming 31 bytes, in a collection that ends at byte 10.
    edid[128 + 2] = 10;
    // The top three bits of 0x7F give type 3, a vendor block, and the low five give length 31. The
    // next three bytes are the HDMI identifier, low byte first. The collection runs from byte 4 to
    // byte 9 but the block claims to run to byte 35, so it must not count as an HDMI sink.
    const uint8_t vsdb[] = {0x7F, 0x03, 0x0C, 0x00, 0x10, 0x00};
    std::copy(std::begin(vsdb), std::end(vsdb), edid.begin() + 128 + 4);
    FixChecksum(edid, 1);
    Connect(edid);
    HDMIVideoParameter video = kHDMI;
    EXPECT_EQ(EDIDHDMIModeSupport(&video), 0);
}

TEST_F(EdidTest, DeepColourInYCbCr444NeedsItsOwnBit) {
    std::vector<uint8_t> edid = Fixture("hdmi_dc36-7b07b204a4");
    const int deep_colour = 128 + 25 + 6;  // byte 6 of the vendor block at 25
    // The offset is fixed by hand, so this stops the test if the fixture's layout changes, before
    // a wrong byte is edited.
    ASSERT_EQ(edid[deep_colour], 0xB8);
    edid[deep_colour] = 0x30;  // 36 and 30 bits, but not in YCbCr 4:4:4
    FixChecksum(edid, 1);
    Connect(edid);
    HDMIVideoParameter rgb = Depth(0, 0), y444 = Depth(0, 1), y444_30 = Depth(1, 1);
    EXPECT_EQ(EDIDColorDepthSupport(&rgb), 1);
    EXPECT_EQ(EDIDColorDepthSupport(&y444), 0);
    EXPECT_EQ(EDIDColorDepthSupport(&y444_30), 0);
}

TEST_F(EdidTest, NoTmdsLimitWhenTheSinkGivesNone) {
    std::vector<uint8_t> edid = Fixture("hdmi_nodc-6d71ae5ae4");
    const int max_tmds = 128 + 25 + 7;  // byte 7 of the vendor block at 25
    // The byte counts in steps of 5 MHz: 0x1E is 30, which gives the 150 that kCases expects to be
    // printed.
    ASSERT_EQ(edid[max_tmds], 0x1E);
    edid[max_tmds] = 0;
    FixChecksum(edid, 1);
    Connect(edid);
    HDMIVideoParameter video = Res(9, 2, -1, 0);
    CaptureStdout();
    // The same request is refused in kCases, as 222 exceeds 150. A limit of 0 means that none was
    // given, so it is accepted.
    EXPECT_EQ(EDIDVideoResolutionSupport(&video), 1);
    EXPECT_NE(GetCapturedStdout().find("MAX TMDS = 0, Current TMDS = 222\n"), std::string::npos);
}

TEST_F(EdidTest, RawDDCReadAndWrite) {
    const unsigned char data[] = {1, 2};
    unsigned char header[8] = {};
    CaptureStdout();
    EXPECT_EQ(DDCRead(0xA0, 0, 8, header), 0);
    EXPECT_EQ(DDCWrite(0xA0, 0, 2, data), 0);
    EXPECT_EQ(GetCapturedStdout(),
              "DDCRead: I2C_DDC is not available!!!!DDCWrite: I2C_DDC is not available!!!!");
    Connect(Fixture("hdmi_dc36-8614b96a8d"));
    // Addresses are passed in 8-bit form: 0xA0 is device 0x50 on the bus, just as 0x42 below is
    // 0x21.
    EXPECT_EQ(DDCRead(0xA0, 0, 8, header), 1);
    const unsigned char kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    EXPECT_EQ(std::vector<unsigned char>(header, header + 8),
              std::vector<unsigned char>(kHeader, kHeader + 8));
    EXPECT_EQ(DDCWrite(0xA0, 0, 2, data), 1);
    CaptureStdout();
    EXPECT_EQ(DDCWrite(0x42, 0, 2, data), 0);  // nobody at 0x21
    // Three bytes are the offset byte plus the two data bytes.
    EXPECT_EQ(GetCapturedStdout(), "DDCWrite: fail to write 3 bytes, only write -1 bytes");
}

TEST_F(EdidTest, RowsHoldTheirFormats) {
    // Spot checks against CEA-861: 1080p24, 720p50 and the 1250-line 1080i50.
    EXPECT_EQ(kEDIDVideoFormatTable[19].vic16x9, 32);
    EXPECT_EQ(kEDIDVideoFormatTable[19].htotal, 2750u);
    EXPECT_EQ(kEDIDVideoFormatTable[11].vic16x9, 19);
    // 720p50 has 1980 pixels in a full line, and 1980 - 1280 leaves 700 of blanking.
    EXPECT_EQ(kEDIDVideoFormatTable[11].hblank, 700u);
    EXPECT_EQ(kEDIDVideoFormatTable[24].vtotal, 1250u);
    EXPECT_EQ(kEDIDVideoFormatTable[24].interlaced, 1);
    int interlaced = 0;
    for (const EDIDVideoFormat& f : kEDIDVideoFormatTable) interlaced += f.interlaced;
    // The total guards the interlaced flag of the rows that are not checked one by one.
    EXPECT_EQ(interlaced, 13);
}

TEST_F(EdidTest, DisplayTableRunsOverAFullSink) {
    Connect(Fixture("hdmi_vic4k-e67cfcd54b"));
    CaptureStdout();
    display_edid();
    std::string out = GetCapturedStdout();
    // Only the start of the address is compared, so any address printed with a leading 1 passes.
    // The test is mainly that the whole table prints without failing.
    EXPECT_NE(out.find("CEC physical address: 1"), std::string::npos);
}

}  // namespace
