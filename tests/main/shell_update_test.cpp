// The real Qt shell through an update's life: a Close while the package downloads, the window
// helper kept while an update installs, and the restart into the installed program, against a
// loopback HTTPS update host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "main/shell.hpp"
#include "main/tray_model.hpp"
#include "main/update/update_sink.hpp"
#include "main/window_host.hpp"
#include "qt_support.hpp"
#include "support/https_host.hpp"
#include "support/test_ca.hpp"
#include "update/test_support.hpp"

namespace plumtide::shell {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr std::string_view document_path = "/plumtide-link/latest.json";
constexpr std::string_view package_path = "/download/plumtide-link-9.9.9.AppImage";

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The socket inodes among a process's open descriptors.
std::set<std::string> socket_inodes(const fs::path& fd_dir) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fd_dir, ec)) {
        const auto target = fs::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with("socket:[")) {
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    return inodes;
}

// Established connections of this process to `port` on IPv4 (its client ends only).
std::size_t connections_to(std::uint16_t port) {
    const auto ours = socket_inodes("/proc/self/fd");
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    std::size_t count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        const auto colon = remote.find(':');
        if (colon != std::string::npos && state == "01" &&
            std::stoul(remote.substr(colon + 1), nullptr, 16) == port && ours.contains(inode)) {
            ++count;
        }
    }
    return count;
}

class ShellUpdate : public ::testing::Test {
  protected:
    ShellUpdate() {
        ca_.write_certificate(dir_.path() / "ca.pem");
        update::testing::write_file(target_, "old program");
        fs::permissions(target_, fs::perms::owner_all);
    }

    CoreHooks hooks() const {
        CoreHooks hooks;
        hooks.connection.timings.discovery_port = 0;
        hooks.update.endpoint = host_.url(document_path);
        hooks.update.public_key = key_.public_key;
        hooks.update.current_version = "0.2.1";
        hooks.update.platform = "linux-x86_64";
        hooks.update.ca_file = dir_.path() / "ca.pem";
        hooks.update.install_target = target_;
        return hooks;
    }

    // Offers 9.9.9, signed as released, with `package` as its download.
    void offer(const std::string& program, test::Reply package) {
        const auto signature = update::testing::encode_base64(update::testing::minisign_sign(
            key_, dir_.path(), program, "timestamp:1750000000\tfile:pkg\tversion:9.9.9"));
        test::Reply document;
        document.headers = {{"Content-Type", "application/json"}};
        document.pieces = {R"({"version":"9.9.9","url":")" + host_.url(package_path) +
                           R"(","signature":")" + signature + R"("})"};
        host_.set(std::string(document_path), document);
        host_.set(std::string(package_path), std::move(package));
    }

    TempDir dir_;
    test::TestCa ca_;
    test::IssuedCertificate certificate_ = ca_.issue({"localhost"}, {"127.0.0.1"});
    test::HttpsHost host_{certificate_};
    update::testing::MinisignKeyPair key_ = update::testing::make_minisign_key(dir_.path(), "key");
    fs::path target_ = dir_.path() / "plumtide-link";
};

TEST_F(ShellUpdate, CloseDuringADownloadEndsItBeforeTheShellGoes) {
    const std::string program(200000, 'n');
    std::promise<void> stalled;
    std::promise<void> resume;
    auto resumed = resume.get_future().share();
    test::Reply package;
    package.pieces = {program.substr(0, 1000), program.substr(1000)};
    // The host stalls after the first piece until the shell is gone, then sends the rest.
    package.after_piece = [&stalled, resumed](std::size_t i) {
        if (i == 0) {
            stalled.set_value();
            resumed.wait_for(wait_limit);
        }
    };
    offer(program, package);

    Runtime runtime(2);
    auto shell = std::make_unique<Shell>(runtime, hooks());
    shell->build_tray();
    shell->choose(id_install_update);
    ASSERT_EQ(stalled.get_future().wait_for(wait_limit), std::future_status::ready);
    ASSERT_TRUE(wait_until([&] { return connections_to(host_.port()) == 1; }));

    // What "Fechar" and then main do: the event loop ends, the runtime stops, the shell goes.
    shell->choose(id_close);
    runtime.stop();
    shell.reset();
    // The transfer ended with the shell, not later: nothing is left to receive the rest.
    EXPECT_EQ(connections_to(host_.port()), 0u);
    resume.set_value();
    EXPECT_EQ(read_text(target_), "old program");
}

// The update screen is put away while the package downloads: the helper outlives its usual while
// until the update is done with, and ends with the shell.
TEST_F(ShellUpdate, TheWindowHelperStaysWhileAnUpdateInstalls) {
    const std::string program(200000, 'n');
    std::promise<void> stalled;
    std::promise<void> resume;
    auto resumed = resume.get_future().share();
    test::Reply package;
    package.pieces = {program.substr(0, 1000), program.substr(1000)};
    package.after_piece = [&stalled, resumed](std::size_t i) {
        if (i == 0) {
            stalled.set_value();
            resumed.wait_for(wait_limit);
        }
    };
    offer(program, package);

    Runtime runtime(2);
    CoreHooks with_helper = hooks();
    with_helper.window_program = PLUMTIDE_LINK_BINARY;
    with_helper.window_linger = std::chrono::seconds(1);
    auto shell = std::make_unique<Shell>(runtime, with_helper);
    shell->build_tray();
    shell->build_window();
    shell->choose(id_install_update);
    ASSERT_EQ(stalled.get_future().wait_for(wait_limit), std::future_status::ready);
    ASSERT_TRUE(wait_until([&] { return shell->window()->visible(); }));
    const pid_t helper = shell->window()->pid();

    shell->hide_window();
    ASSERT_TRUE(wait_until([&] { return !shell->window()->visible(); }));
    wait_until([] { return false; }, std::chrono::seconds(4));
    EXPECT_EQ(shell->window()->pid(), helper);

    shell->choose(id_close);
    runtime.stop();
    shell.reset();
    resume.set_value();
    // Ended and reaped with the shell.
    EXPECT_NE(::kill(helper, 0), 0);
}

TEST_F(ShellUpdate, RestartStartsTheProgramWithNoSocketOfOursOrShowsTheFailure) {
    const auto listing = dir_.path() / "fds";
    const auto next = dir_.path() / "next-link";
    update::testing::write_file(next, "#!/bin/sh\nls -l /proc/$$/fd > '" + listing.string() +
                                          ".part'\nmv '" + listing.string() + ".part' '" +
                                          listing.string() + "'\n");
    fs::permissions(next, fs::perms::owner_all);
    // A socket opened as Asio opens them, without close-on-exec.
    const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(socket_fd, 0);

    Runtime runtime(1);
    Shell shell(runtime, hooks());
    shell.build_tray();
    bool failed = false;
    shell.update_sink().restart(dir_.path() / "missing", [&] { failed = true; });
    EXPECT_TRUE(wait_until([&] { return failed; }));

    failed = false;
    shell.update_sink().restart(next, [&] { failed = true; });
    ASSERT_TRUE(wait_until([&] { return fs::exists(listing); }));
    flush_events();
    EXPECT_FALSE(failed);
    const auto fds = read_text(listing);
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
    EXPECT_EQ(fds.find(" 3 -> "), std::string::npos) << fds;
    ::close(socket_fd);
}

}  // namespace
}  // namespace plumtide::shell
