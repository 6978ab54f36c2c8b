// Linked into every unit test: the tests run under the fresh appliance root that the CTest
// wrapper (tests/run_in_root.sh) makes for each test process, and nowhere else, so no test
// ever writes under the board's own paths.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace {

class RequireRoot : public ::testing::Environment {
public:
    void SetUp() override {
        const char* root = std::getenv("VEXA_ROOT");
        struct stat st {};
        if (root == nullptr || *root == '\0' || ::stat(root, &st) != 0 || !S_ISDIR(st.st_mode)) {
            std::fprintf(stderr,
                         "VEXA_ROOT does not name a directory: run the tests through ctest or "
                         "tests/run_in_root.sh\n");
            std::exit(2);
        }
    }
};

const auto* const kRequireRoot = ::testing::AddGlobalTestEnvironment(new RequireRoot);

}  // namespace
