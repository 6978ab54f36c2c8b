// Replays fuzz seeds through a fuzz target without libFuzzer: every file named, or every
// regular file inside a directory named (in name order), is fed once to
// LLVMFuzzerTestOneInput. A seed that cannot be read, a path that is not there and a
// directory without any file fail the run (status 1, "prog: PATH: cause"), so a seeds test
// pointed at a wrong corpus cannot pass on nothing.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tool_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

// The regular files under a directory, sorted; false with the refusal printed.
bool SeedsIn(const char* prog, const fs::path& dir, std::vector<fs::path>& files) {
    std::error_code ec;
    const size_t before = files.size();
    fs::path current = dir;  // what the walk was at when it failed
    fs::recursive_directory_iterator it(dir, ec), end;
    while (!ec && it != end) {
        current = it->path();
        std::error_code kind;
        if (it->is_regular_file(kind)) files.push_back(current);
        it.increment(ec);
    }
    if (ec) {
        std::error_code kind;
        if (current != dir && !fs::is_directory(current, kind)) current = current.parent_path();
        vexa::tool::Refuse(prog, current.string(), std::strerror(ec.value()));
        return false;
    }
    if (files.size() == before) {
        vexa::tool::Refuse(prog, dir.string(), "no inputs");
        return false;
    }
    std::sort(files.begin() + static_cast<std::ptrdiff_t>(before), files.end());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string name = fs::path(argv[0]).filename().string();
    const char* prog = name.c_str();
    if (argc == 2 && vexa::tool::IsHelp(argv[1])) {
        std::printf(
            "usage: %s SEED|CORPUS-DIRECTORY...\n"
            "Feeds every seed file once to the fuzz target.\n",
            prog);
        return 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SEED|CORPUS-DIRECTORY...\n", prog);
        return 2;
    }
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        if (fs::is_directory(argv[i], ec)) {
            if (!SeedsIn(prog, argv[i], files)) return 1;
        } else {
            files.emplace_back(argv[i]);  // read (and refused when it cannot be) below
        }
    }
    // Every seed is read before any runs, so a bad one fails the run before it starts.
    std::vector<std::vector<uint8_t> > seeds(files.size());
    for (size_t i = 0; i < files.size(); ++i)
        if (!vexa::tool::ReadInput(prog, files[i].c_str(), seeds[i])) return 1;
    for (const std::vector<uint8_t>& bytes : seeds)
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    std::printf("replayed %zu inputs\n", seeds.size());
    return 0;
}
