// Feeds every saved input of one fuzz target through its entry function: the crashes that
// fuzzing found (fuzz/regressions/<name>/) and the seeds (fuzz/corpus/<name>/).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {
namespace fs = std::filesystem;

std::vector<fs::path> saved_inputs() {
    std::vector<fs::path> files;
    for (const char* kind : {"regressions", "corpus"}) {
        const fs::path dir = fs::path(PLUMTIDE_SOURCE_DIR) / "fuzz" / kind / PLUMTIDE_FUZZ_TARGET;
        if (!fs::is_directory(dir)) {
            continue;
        }
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (entry.is_regular_file()) {
                files.push_back(entry.path());
            }
        }
    }
    std::ranges::sort(files);
    return files;
}

TEST(FuzzReplay, PLUMTIDE_FUZZ_TEST_NAME) {
    for (const fs::path& file : saved_inputs()) {
        std::ifstream in(file, std::ios::binary);
        ASSERT_TRUE(in) << file;
        const std::vector<std::uint8_t> input{std::istreambuf_iterator<char>(in),
                                              std::istreambuf_iterator<char>()};
        // Named before the call: a crash ends the process and this line is all that says which.
        std::fprintf(stderr, "replaying %s\n", file.c_str());
        std::fflush(stderr);
        // A copy of exactly the input's size, so that reading past it is a real overrun.
        std::vector<std::uint8_t> exact(input);
        exact.shrink_to_fit();
        EXPECT_EQ(LLVMFuzzerTestOneInput(exact.data(), exact.size()), 0) << file;
    }
}

}  // namespace
