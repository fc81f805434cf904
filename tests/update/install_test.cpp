/*
 * Exercises the update install step on real files in temporary directories. It checks that a
 * program is replaced whole or through a symlink, that targets which can't be replaced fail and
 * leave the directory as it was, and that installed content is told by bytes and by file identity.
 * It also checks that a started program inherits no stray descriptors, and that the running
 * program is found from APPIMAGE or from the executable itself.
 */
#include "main/update/install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "support/helpers.hpp"
#include "test_support.hpp"

namespace plumtide::update {
namespace {

using namespace testing;
using test::read_file;
namespace fs = std::filesystem;

// Views a string's bytes without copying; embedded NUL bytes count, because the size comes from
// the view and not from strlen.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

fs::perms perms_of(const fs::path& p) {
    return fs::status(p).permissions();
}

std::vector<fs::path> entries(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        out.push_back(e.path().filename());
    }
    // Sorted, so two listings compare equal whatever order the directory returns them in.
    std::ranges::sort(out);
    return out;
}

TEST(InstallPackage, ReplacesTheTargetWhole) {
    test::TempDir dir;
    const auto target = dir.path() / "plumtide-link";
    // The old file is 100000 bytes and the new one 11, so any leftover old bytes would show up in
    // read_file.
    write_file(target, std::string(100000, 'o'));
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    // The explicit length 11 keeps the NUL and the text after it, which a C string would cut off.
    const std::string package = std::string("new\0program", 11);

    const auto installed = install_package(bytes_of(package), target);
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(*installed, fs::canonical(target));
    EXPECT_EQ(read_file(target), package);
    // Made executable for its owner; the rest of the mode kept.
    EXPECT_EQ(perms_of(target), fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::owner_exec | fs::perms::group_read |
                                    fs::perms::others_read);
    // Nothing left beside it.
    EXPECT_EQ(entries(dir.path()), std::vector<fs::path>{"plumtide-link"});
}

TEST(InstallPackage, ReplacesTheFileALinkPointsTo) {
    test::TempDir dir;
    fs::create_directory(dir.path() / "apps");
    const auto real = dir.path() / "apps" / "Plumtide_Link.AppImage";
    write_file(real, "old");
    fs::permissions(real, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const auto link = dir.path() / "plumtide-link";
    fs::create_symlink(real, link);

    const auto installed = install_package(bytes_of("new"), link);
    ASSERT_TRUE(installed);
    // The result is the resolved file the link points to, and the link itself stays a symlink.
    EXPECT_EQ(*installed, fs::canonical(real));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(real), "new");
    // The mode was 0750, which already has the owner's execute bit, so it stays exactly as it was.
    EXPECT_EQ(perms_of(real), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST(InstallPackage, TargetsThatCannotBeReplacedFailAndStayAsTheyWere) {
    test::TempDir dir;
    fs::create_directory(dir.path() / "folder");
    const auto dangling = dir.path() / "dangling";
    fs::create_symlink(dir.path() / "gone", dangling);
    // These are a missing file, a missing parent directory, a directory, and a symlink to nothing.
    for (const auto& target : {dir.path() / "missing", dir.path() / "no-such-dir" / "plumtide-link",
                               dir.path() / "folder", dangling}) {
        const auto before = entries(dir.path());
        EXPECT_FALSE(install_package(bytes_of("new"), target)) << target;
        // An unchanged listing means a failed install leaves no partial or temporary file behind.
        EXPECT_EQ(entries(dir.path()), before) << target;
    }
    EXPECT_TRUE(fs::is_empty(dir.path() / "folder"));
}

TEST(InstallPackage, ProgramThatCannotBeReplacedIsKnownAndLeftAlone) {
    test::TempDir dir;
    const auto folder = dir.path() / "bin";
    fs::create_directory(folder);
    const auto target = folder / "plumtide-link";
    write_file(target, "old");
    fs::permissions(target, fs::perms::owner_all);
    ASSERT_TRUE(replaceable_target(target));
    {
        // While read_only is alive, the test expects replaceable_target to report false and
        // install_package to fail without touching the file. Once the scope ends, it expects true
        // again.
        const ReadOnlyFolder read_only(folder);
        ASSERT_TRUE(read_only.ok());
        EXPECT_FALSE(replaceable_target(target));
        EXPECT_FALSE(install_package(bytes_of("new"), target));
        EXPECT_EQ(read_file(target), "old");
        EXPECT_EQ(entries(folder), std::vector<fs::path>{"plumtide-link"});
    }
    EXPECT_TRUE(replaceable_target(target));
}

TEST(InstallPackage, ContentAndIdentityTellAnInstalledPackage) {
    test::TempDir dir;
    const auto target = dir.path() / "plumtide-link";
    const std::string program = std::string(200000, 'p') + "end";
    write_file(target, program);
    const auto before = file_identity(target);
    ASSERT_TRUE(before);
    EXPECT_TRUE(has_content(target, bytes_of(program)));
    // A single different last byte, or one extra byte, must both be refused, so the whole file is
    // compared.
    EXPECT_FALSE(has_content(target, bytes_of(program.substr(0, program.size() - 1) + "x")));
    EXPECT_FALSE(has_content(target, bytes_of(program + "x")));
    // A missing file is refused even against empty content.
    EXPECT_FALSE(has_content(dir.path() / "missing", bytes_of("")));

    ASSERT_TRUE(install_package(bytes_of(program), target));
    // The identity changes although the bytes are equal, so the install is expected to put a new
    // file in place rather than rewrite the old one.
    EXPECT_NE(file_identity(target), before);  // a new file, though the same bytes
    EXPECT_EQ(file_identity(dir.path() / "missing"), std::nullopt);
}

// A program that writes the list of its open descriptors to `listing`, then ends.
fs::path descriptor_lister(const fs::path& dir, const fs::path& listing) {
    const auto program = dir / "next-link";
    // The script writes to a ".part" file and then renames it, so the listing only exists once it
    // is complete, and the wait in the test can key on its existence.
    write_file(program, "#!/bin/sh\nls -l /proc/$$/fd > '" + listing.string() + ".part'\nmv '" +
                            listing.string() + ".part' '" + listing.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

TEST(StartProgram, TheNewProgramHoldsNoDescriptorOfOurs) {
    test::TempDir dir;
    const auto listing = dir.path() / "fds";
    const auto program = descriptor_lister(dir.path(), listing);
    // What sockets and files opened without close-on-exec look like (Asio opens them so).
    const int socket_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(socket_fd, 0);
    const auto held = dir.path() / "held-open";
    write_file(held, "x");
    const int file_fd = ::open(held.c_str(), O_RDONLY);
    ASSERT_GE(file_fd, 0);

    ASSERT_TRUE(start_program(program));
    // start_program does not wait for the child, so the test polls for the listing.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(listing); }));
    const auto fds = read_file(listing).value_or("");
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
    EXPECT_EQ(fds.find(held.string()), std::string::npos) << fds;
    // stdin at descriptor 0 must still be open in the child.
    EXPECT_NE(fds.find(" 0 -> "), std::string::npos) << fds;  // the standard streams stay
    ::close(file_fd);
    ::close(socket_fd);
}

TEST(StartProgram, AProgramThatCannotStartIsReported) {
    test::TempDir dir;
    const auto not_executable = dir.path() / "plain";
    write_file(not_executable, "#!/bin/sh\n");
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
    const auto missing = start_program(dir.path() / "missing");
    ASSERT_FALSE(missing);
    // A missing program is reported with its errno as a std::errc.
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    // Without any execute bit not even root may run it.
    const auto refused = start_program(not_executable);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::permission_denied);
}

TEST(RunningProgram, AppImageWhenSetOtherwiseThisExecutable) {
    const char* saved = std::getenv("APPIMAGE");
    // getenv's pointer may not survive the setenv calls below, so the value is copied first.
    const std::optional<std::string> restore =
        saved ? std::optional<std::string>(saved) : std::nullopt;

    ::setenv("APPIMAGE", "/home/u/Apps/Plumtide_Link.AppImage", 1);
    // An absolute APPIMAGE value is returned as it stands.
    EXPECT_EQ(running_program(), fs::path("/home/u/Apps/Plumtide_Link.AppImage"));
    ::setenv("APPIMAGE", "Plumtide_Link.AppImage", 1);
    // A relative APPIMAGE value gives no answer at all.
    EXPECT_EQ(running_program(), std::nullopt);
    ::unsetenv("APPIMAGE");
    const auto self = running_program();
    ASSERT_TRUE(self);
    // With APPIMAGE unset, the result is this test binary, compared after resolving links.
    EXPECT_EQ(fs::canonical(*self), fs::canonical("/proc/self/exe"));
    EXPECT_EQ(self->filename(), "update_install_test");

    // With no APPIMAGE before the test, it stays unset as the test left it.
    if (restore) {
        ::setenv("APPIMAGE", restore->c_str(), 1);
    }
}

}  // namespace
}  // namespace plumtide::update
