/*
 * Implements the test helpers: a private temporary directory made by mkdtemp and removed
 * recursively on destruction, and reading a whole file.
 */
#include "support/helpers.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace plumtide::test {

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "plumtide-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern must be a writable string and path_ is
    // taken from it afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Owner permissions are added first so removal still works after a test revoked them; errors
    // are ignored so the destructor never throws.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // Only a failed open gives nullopt.
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace plumtide::test
