// Gives each run of the daemon unit tests a fresh appliance root, removed afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class FreshRoot : public ::testing::Environment {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/vexa-daemon-test.XXXXXX";
        root_ = ::mkdtemp(tmpl);
        ::setenv("VEXA_ROOT", root_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

private:
    std::string root_;
};

const auto* const kRoot = ::testing::AddGlobalTestEnvironment(new FreshRoot);

}  // namespace
