// Shared by the simulator's tests: a fresh appliance root per test process, and settings
// that a test sets and that are gone again when it ends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace simtest {

// The arena of a process lives under the root it first saw, so the root is made once,
// before any test runs, and removed after the last.
class RootEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/vexa-simtest.XXXXXX";
        root_ = ::mkdtemp(tmpl);
        ::setenv("VEXA_ROOT", root_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

private:
    std::string root_;
};

inline const bool kRootRegistered =
    (::testing::AddGlobalTestEnvironment(new RootEnvironment), true);

// Clears every camera setting before and after a test.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void set(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    static void clear() {
        for (int n = 0; n < 2; ++n)
            for (const char* what : {"NODE", "SOURCE", "MAX_BUFFERS", "STALL", "CAPS", "FAIL"})
                ::unsetenv(("VEXA_SIM_VIDEO" + std::to_string(n) + "_" + what).c_str());
    }
};

// What the code under test printed on standard output while `f` ran.
template <typename F>
std::string printed(F&& f) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace simtest
