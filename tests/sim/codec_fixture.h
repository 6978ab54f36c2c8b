// Shared by the codec tests: the codec's settings cleared around each test, the simulated
// codec's record checked to hold nothing afterwards, and NV12 frames in the physical arena
// as a camera would hand them over.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/mfc.h"
#include "sim/physmem.h"
#include "sim/testpicture.h"
#include "sim_fixture.h"

namespace codectest {

// What `command` printed on standard output; "failed: ..." when it did not exit with 0.
inline std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "failed: " + command;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    if (::pclose(pipe) != 0) output = "failed: " + command + "\n" + output;
    return output;
}

// A file name under the test's appliance root.
inline std::string scratch(const std::string& name) {
    const char* root = std::getenv("VEXA_ROOT");
    return std::string(root && *root ? root : "/tmp") + "/" + name;
}

class CodecTest : public simtest::SimTest {
protected:
    void SetUp() override {
        simtest::SimTest::SetUp();
        clear_codec();
        vexa::sim::reset_mfc_record();
    }
    void TearDown() override {
        for (uint32_t phys : frames_) vexa::sim::PhysArena::board().release(phys);
        frames_.clear();
        vexa::sim::MfcRecord r = vexa::sim::mfc_record();
        EXPECT_EQ(r.instances, 0) << "an instance of the codec is still alive";
        EXPECT_EQ(r.mappings, 0) << "the shared buffer is still mapped";
        EXPECT_EQ(r.buffers, 0) << "driver buffers are still held";
        EXPECT_EQ(vexa::sim::PhysArena::board().violations(), 0u);
        clear_codec();
        simtest::SimTest::TearDown();
    }
    static void clear_codec() {
        for (const char* v : {"VEXA_SIM_MFC_NODE", "VEXA_SIM_MFC_MMAP_SIZE", "VEXA_SIM_MFC_FAIL"})
            ::unsetenv(v);
    }

    // An NV12 frame of the camera's test picture (camera 0, number `n`) in the arena.
    struct Frame {
        uint32_t phys_y, phys_cbcr;
        uint8_t* y;
        uint8_t* cbcr;
    };
    Frame frame(uint32_t w, uint32_t h, uint32_t n) {
        vexa::sim::PhysArena& arena = vexa::sim::PhysArena::board();
        const uint32_t size = nv12_picture_size(w, h);
        const uint32_t phys = arena.allocate(size, "codec test frame");
        EXPECT_NE(phys, 0u);
        frames_.push_back(phys);
        uint8_t* mem = arena.translate(phys, size, "codec test frame");
        Frame f{phys, phys + nv12_cbcr_offset(w, h), mem, mem + nv12_cbcr_offset(w, h)};
        vexa::sim::draw_test_nv12(f.y, f.cbcr, static_cast<int>(w), static_cast<int>(h), 0, n);
        return f;
    }

private:
    std::vector<uint32_t> frames_;
};

}  // namespace codectest
