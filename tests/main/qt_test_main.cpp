// Test entry point for the shell's tests: one QApplication for the whole run, in a private home.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    // Test environment only: Chromium's sandbox (in the window helpers the tests start) cannot
    // start as root, as CI runs.
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    // Nothing the shell writes (desktop entries, settings, web data) may land in the real home.
    std::string root_template =
        (std::filesystem::temp_directory_path() / "plumtide-shell-test-XXXXXX").string();
    const char* root = ::mkdtemp(root_template.data());
    if (root == nullptr) {
        return 1;
    }
    const std::filesystem::path home(root);
    for (const char* sub : {"home", "data", "config", "cache", "run"}) {
        std::filesystem::create_directories(home / sub);
    }
    ::chmod((home / "run").c_str(), 0700);
    ::setenv("HOME", (home / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const int result = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return result;
}
