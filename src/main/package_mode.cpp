#include "main/package_mode.hpp"

namespace plumtide::shell {
namespace fs = std::filesystem;

fs::path package_marker_file(const fs::path& executable) {
    return executable.parent_path().parent_path() / package_marker;
}

bool installed_from_package(const fs::path& executable) {
    // A relative name would be looked up from whatever folder the Link was started in.
    if (!executable.is_absolute()) {
        return false;
    }
    std::error_code ec;
    return fs::is_regular_file(package_marker_file(executable), ec);
}

}  // namespace plumtide::shell
