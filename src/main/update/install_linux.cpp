#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "main/update/install.hpp"

namespace plumtide::update {
namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// Makes the rename itself survive a crash; failures here do not undo the install.
void sync_directory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

std::optional<std::filesystem::path> running_program() {
    if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && *appimage != '\0') {
        // Inside an AppImage the executable is on a read-only mount; only the image can change.
        std::filesystem::path image(appimage);
        if (!image.is_absolute()) {
            return std::nullopt;
        }
        return image;
    }
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::nullopt;
    }
    return exe;
}

std::expected<std::filesystem::path, std::error_code> install_package(
    std::span<const std::uint8_t> package, const std::filesystem::path& target) {
    // Replace the file a link points to, not the link.
    std::error_code ec;
    const auto real = std::filesystem::canonical(target, ec);
    if (ec) {
        return std::unexpected(ec);
    }
    struct stat target_stat {};
    if (::stat(real.c_str(), &target_stat) != 0) {
        return std::unexpected(last_error());
    }
    if (!S_ISREG(target_stat.st_mode)) {
        return std::unexpected(std::make_error_code(std::errc::not_supported));
    }
    // Only a program the user may change is replaced (a system-wide install is the package
    // manager's to update).
    if (::access(real.c_str(), W_OK) != 0) {
        return std::unexpected(last_error());
    }

    std::string temp = (real.parent_path() / ("." + real.filename().string() + ".update-XXXXXX"));
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(last_error());
    }
    // The target's permissions plus execute for its owner; never set-id bits.
    const auto mode = static_cast<mode_t>((target_stat.st_mode & 0777) | S_IXUSR);
    ec = write_all(fd, package);
    if (!ec && ::fchmod(fd, mode) != 0) {
        ec = last_error();
    }
    if (!ec && ::fsync(fd) != 0) {
        ec = last_error();
    }
    if (::close(fd) != 0 && !ec) {
        ec = last_error();
    }
    if (!ec && ::rename(temp.c_str(), real.c_str()) != 0) {
        ec = last_error();
    }
    if (ec) {
        ::unlink(temp.c_str());
        return std::unexpected(ec);
    }
    sync_directory(real.parent_path());
    return real;
}

}  // namespace plumtide::update
