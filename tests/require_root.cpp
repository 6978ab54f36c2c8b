// Linked into every unit test: the tests run under the fresh appliance root that the CTest
// wrapper (tests/run_in_root.sh) makes for each test process, and nowhere else, so no test
// ever writes under the board's own paths.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

class RequireRoot : public ::testing::Environment {
public:
    void SetUp() override {
        const char* root = std::getenv("VEXA_ROOT");
        // Which check failed is named, for a run that fails only now and then.
        const char* why = nullptr;
        struct stat st {};
        if (root == nullptr || *root == '\0')
            why = "not set";
        else if (::stat(root, &st) != 0)
            why = std::strerror(errno);
        else if (!S_ISDIR(st.st_mode))
            why = "not a directory";
        if (why != nullptr) {
            std::fprintf(stderr,
                         "VEXA_ROOT does not name a directory (%s: %s): run the tests through "
                         "ctest or tests/run_in_root.sh\n",
                         root ? root : "", why);
            std::exit(2);
        }
    }
};

const auto* const kRequireRoot = ::testing::AddGlobalTestEnvironment(new RequireRoot);

}  // namespace
