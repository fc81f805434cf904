#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

#include "main/update/install.hpp"

extern char** environ;

namespace plumtide::update {
namespace {

constexpr int first_free_descriptor = 3;
constexpr std::size_t compare_chunk = 64 * 1024;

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

pid_t fork_without_handlers() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // No atfork handlers: the child must not run library code written for a whole process.
    return ::_Fork();
#else
    return ::fork();
#endif
}

// Closes [first, last]; by hand when the kernel lacks close_range.
void close_descriptors(unsigned first, unsigned last) {
    if (first > last || ::syscall(SYS_close_range, first, last, 0U) == 0) {
        return;
    }
    const long open_max = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
    for (long fd = first; fd <= static_cast<long>(last) && fd < open_max; ++fd) {
        ::close(static_cast<int>(fd));
    }
}

// In the child of the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void become_program(const char* program, char* const* argv, int report) {
    // Every descriptor above standard error goes, but the report pipe, which exec closes.
    close_descriptors(first_free_descriptor, static_cast<unsigned>(report) - 1);
    close_descriptors(static_cast<unsigned>(report) + 1, ~0U);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(program, argv, environ);
    const int error = errno;
    [[maybe_unused]] const auto written = ::write(report, &error, sizeof error);
    ::_exit(127);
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

std::expected<std::filesystem::path, std::error_code> replaceable_target(
    const std::filesystem::path& target) {
    // Replace the file a link points to, not the link.
    std::error_code ec;
    auto real = std::filesystem::canonical(target, ec);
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
    // manager's to update). A read-only mount refuses root as well.
    if (::access(real.c_str(), W_OK) != 0 ||
        ::access(real.parent_path().c_str(), W_OK | X_OK) != 0) {
        return std::unexpected(last_error());
    }
    return real;
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return FileIdentity{st.st_dev, st.st_ino};
}

bool has_content(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) != bytes.size() || ec) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::array<char, compare_chunk> chunk{};
    while (!bytes.empty()) {
        const auto want = std::min(bytes.size(), chunk.size());
        if (!in.read(chunk.data(), static_cast<std::streamsize>(want)) ||
            !std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(want),
                        reinterpret_cast<const std::uint8_t*>(chunk.data()))) {
            return false;
        }
        bytes = bytes.subspan(want);
    }
    return true;
}

std::expected<std::filesystem::path, std::error_code> install_package(
    std::span<const std::uint8_t> package, const std::filesystem::path& target) {
    auto replaceable = replaceable_target(target);
    if (!replaceable) {
        return replaceable;
    }
    const auto& real = *replaceable;
    struct stat target_stat {};
    if (::stat(real.c_str(), &target_stat) != 0) {
        return std::unexpected(last_error());
    }

    std::string temp = (real.parent_path() / ("." + real.filename().string() + ".update-XXXXXX"));
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(last_error());
    }
    // The target's permissions plus execute for its owner; never set-id bits.
    const auto mode = static_cast<mode_t>((target_stat.st_mode & 0777) | S_IXUSR);
    std::error_code ec = write_all(fd, package);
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

std::expected<void, std::error_code> start_program(const std::filesystem::path& program) {
    // Everything the child needs is made before the fork.
    std::string path = program.string();
    std::array<char*, 2> argv{path.data(), nullptr};
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return std::unexpected(last_error());
    }
    // The report pipe must not sit on a standard stream's number.
    for (int& end : report) {
        if (end < first_free_descriptor) {
            const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, first_free_descriptor);
            ::close(end);
            end = moved;
        }
    }
    if (report[0] < 0 || report[1] < 0) {
        const auto error = last_error();
        for (const int end : report) {
            if (end >= 0) {
                ::close(end);
            }
        }
        return std::unexpected(error);
    }

    // Twice, so the new program is nobody's child here and this process never has to reap it.
    const pid_t middle = fork_without_handlers();
    if (middle == 0) {
        ::setsid();
        const pid_t grandchild = fork_without_handlers();
        if (grandchild == 0) {
            become_program(argv[0], argv.data(), report[1]);
        }
        if (grandchild < 0) {
            const int error = errno;
            [[maybe_unused]] const auto written = ::write(report[1], &error, sizeof error);
        }
        ::_exit(0);
    }
    std::error_code result;
    if (middle < 0) {
        result = last_error();
    }
    ::close(report[1]);
    if (middle > 0) {
        while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
        }
        // The pipe closes at exec (nothing read) or carries the errno of what failed.
        int child_error = 0;
        ssize_t got = 0;
        do {
            got = ::read(report[0], &child_error, sizeof child_error);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            result = last_error();
        } else if (got > 0) {
            result = std::error_code(child_error, std::generic_category());
        }
    }
    ::close(report[0]);
    if (result) {
        return std::unexpected(result);
    }
    return {};
}

}  // namespace plumtide::update
