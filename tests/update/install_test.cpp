#include "main/update/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "support/helpers.hpp"
#include "test_support.hpp"

namespace plumtide::update {
namespace {

using namespace testing;
using test::read_file;
namespace fs = std::filesystem;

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
    std::ranges::sort(out);
    return out;
}

TEST(InstallPackage, ReplacesTheTargetWhole) {
    test::TempDir dir;
    const auto target = dir.path() / "plumtide-link";
    write_file(target, std::string(100000, 'o'));
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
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
    EXPECT_EQ(*installed, fs::canonical(real));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(real), "new");
    EXPECT_EQ(perms_of(real), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST(InstallPackage, TargetsThatCannotBeReplacedFailAndStayAsTheyWere) {
    test::TempDir dir;
    fs::create_directory(dir.path() / "folder");
    const auto dangling = dir.path() / "dangling";
    fs::create_symlink(dir.path() / "gone", dangling);
    for (const auto& target : {dir.path() / "missing", dir.path() / "no-such-dir" / "plumtide-link",
                               dir.path() / "folder", dangling}) {
        const auto before = entries(dir.path());
        EXPECT_FALSE(install_package(bytes_of("new"), target)) << target;
        EXPECT_EQ(entries(dir.path()), before) << target;
    }
    EXPECT_TRUE(fs::is_empty(dir.path() / "folder"));
}

TEST(InstallPackage, ReadOnlyProgramIsLeftAlone) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root may write any file";
    }
    test::TempDir dir;
    const auto target = dir.path() / "plumtide-link";
    write_file(target, "old");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(install_package(bytes_of("new"), target));
    EXPECT_EQ(read_file(target), "old");
}

TEST(RunningProgram, AppImageWhenSetOtherwiseThisExecutable) {
    const char* saved = std::getenv("APPIMAGE");
    const std::optional<std::string> restore =
        saved ? std::optional<std::string>(saved) : std::nullopt;

    ::setenv("APPIMAGE", "/home/u/Apps/Plumtide_Link.AppImage", 1);
    EXPECT_EQ(running_program(), fs::path("/home/u/Apps/Plumtide_Link.AppImage"));
    ::setenv("APPIMAGE", "Plumtide_Link.AppImage", 1);
    EXPECT_EQ(running_program(), std::nullopt);
    ::unsetenv("APPIMAGE");
    const auto self = running_program();
    ASSERT_TRUE(self);
    EXPECT_EQ(fs::canonical(*self), fs::canonical("/proc/self/exe"));
    EXPECT_EQ(self->filename(), "update_install_test");

    if (restore) {
        ::setenv("APPIMAGE", restore->c_str(), 1);
    }
}

}  // namespace
}  // namespace plumtide::update
