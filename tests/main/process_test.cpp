// The real plumtide-link executable, started as separate processes in a private home: one Link
// per user, the hand-over of a second start's arguments, a URL on the command line, a stale
// socket left by a crash, the desktop registration, the icon and xdg-open, and the private folder
// that holds the single-instance channel, and the window helper below the Link.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QImage>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "main/app_icon.hpp"
#include "qt_support.hpp"

namespace plumtide::shell {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr int process_limit_ms = 60000;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether a top-level window titled "Plumtide Link" is mapped on the test's X server.
bool link_window_viewable() {
    QProcess xwininfo;
    xwininfo.start(QStringLiteral("xwininfo"),
                   {QStringLiteral("-name"), QStringLiteral("Plumtide Link")});
    xwininfo.waitForFinished(process_limit_ms);
    return xwininfo.readAllStandardOutput().contains("Map State: IsViewable");
}

// A process's state letter, its parent and its name, from /proc; nothing once it is gone.
struct ProcessInfo {
    char state = '?';
    long parent = 0;
    std::string name;
};
std::optional<ProcessInfo> process_info(long pid) {
    const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
        return std::nullopt;
    }
    ProcessInfo info;
    info.name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    rest >> info.state >> info.parent;
    return info;
}

bool alive(long pid) {
    const auto info = process_info(pid);
    return info && info->state != 'Z';
}

// The window helpers running below the Link `pid`.
std::vector<long> window_helpers(long pid) {
    std::vector<long> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const auto info = process_info(std::stol(name));
        if (info && info->parent == pid && info->name == "plumtide-window" && info->state != 'Z') {
            found.push_back(std::stol(name));
        }
    }
    return found;
}

// Whether the process has the web engine's library mapped.
bool maps_web_engine(long pid) {
    return read_file(fs::path("/proc") / std::to_string(pid) / "maps")
               .find("libQt6WebEngineCore") != std::string::npos;
}

class LinkProcessTest : public ::testing::Test {
  protected:
    LinkProcessTest() {
        for (const char* sub : {"home", "data", "config", "cache", "run"}) {
            fs::create_directories(root.path() / sub);
        }
        ::chmod((root.path() / "run").c_str(), 0700);
        env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", path("home"));
        env.insert("XDG_DATA_HOME", path("data"));
        env.insert("XDG_CONFIG_HOME", path("config"));
        env.insert("XDG_CACHE_HOME", path("cache"));
        env.insert("XDG_RUNTIME_DIR", path("run"));
        // Test environment only: the Link runs as root in CI.
        env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
        // The update check at start goes through a proxy nobody serves, so it fails on loopback
        // instead of leaving this machine.
        for (const char* proxy :
             {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) {
            env.insert(proxy, "http://127.0.0.1:9");
        }
        env.insert("no_proxy", "127.0.0.1,localhost");
        env.remove("NO_PROXY");
        for (const char* desktop : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "BROWSER"}) {
            env.remove(desktop);
        }
    }

    ~LinkProcessTest() override {
        for (auto& process : processes) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(process_limit_ms)) {
                    process->kill();
                    process->waitForFinished(process_limit_ms);
                }
            }
        }
    }

    QString path(const char* sub) const {
        return QString::fromStdString((root.path() / sub).string());
    }
    fs::path socket_file() const { return channel / "plumtide-link.sock"; }

    // Every file the start-up steps write for the desktop is in place.
    bool registered() const {
        return fs::exists(root.path() / "data/applications/plumtide-link.desktop") &&
               fs::exists(root.path() / "config/mimeapps.list") &&
               fs::exists(root.path() / "config/autostart/plumtide-link.desktop");
    }

    QProcess* start(const QStringList& args,
                    QProcess::ProcessChannelMode output = QProcess::ForwardedChannels) {
        auto& process = processes.emplace_back(std::make_unique<QProcess>());
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(output);
        process->start(QStringLiteral(PLUMTIDE_LINK_BINARY), args);
        EXPECT_TRUE(process->waitForStarted(process_limit_ms));
        return process.get();
    }

    // The first Link, once it answers on its socket.
    QProcess* start_first(const QStringList& args = {}) {
        QProcess* first = start(args);
        EXPECT_TRUE(wait_until([&] {
            if (first->state() == QProcess::NotRunning) {
                return true;
            }
            QLocalSocket probe;
            probe.connectToServer(QString::fromStdString(socket_file().string()));
            return probe.waitForConnected(1000);
        }));
        EXPECT_EQ(first->state(), QProcess::Running);
        return first;
    }

    // A later start: it must hand over and end with exit code 0.
    void second_start(const QStringList& args) {
        QProcess* second = start(args);
        ASSERT_TRUE(wait_until([&] { return second->state() == QProcess::NotRunning; }));
        EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second->exitCode(), 0);
    }

    TempDir root;
    // Where the Link keeps its single-instance channel.
    fs::path channel = root.path() / "run";
    QProcessEnvironment env;
    std::vector<std::unique_ptr<QProcess>> processes;
};

TEST_F(LinkProcessTest, StartRegistersTheSchemeAndStartAtLogOn) {
    start_first();
    ASSERT_TRUE(wait_until(
        [&] { return fs::exists(root.path() / "config/autostart/plumtide-link.desktop"); }));
    const std::string handler = read_file(root.path() / "data/applications/plumtide-link.desktop");
    EXPECT_NE(handler.find("Exec=" + fs::canonical(PLUMTIDE_LINK_BINARY).string() + " %u\n"),
              std::string::npos)
        << handler;
    EXPECT_NE(handler.find("MimeType=x-scheme-handler/plumtide;"), std::string::npos);
    EXPECT_NE(read_file(root.path() / "config/mimeapps.list")
                  .find("x-scheme-handler/plumtide=plumtide-link.desktop"),
              std::string::npos);
    EXPECT_NE(read_file(root.path() / "config/autostart/plumtide-link.desktop").find("Exec="),
              std::string::npos);
    // Nothing is shown at start.
    EXPECT_FALSE(link_window_viewable());
}

TEST_F(LinkProcessTest, TheEntriesNameTheIconInstalledInEverySize) {
    start_first();
    ASSERT_TRUE(wait_until([&] { return registered(); }));
    const fs::path icon_theme = root.path() / "data/icons/hicolor";
    ASSERT_TRUE(
        wait_until([&] { return fs::exists(icon_theme / "256x256/apps/plumtide-link.png"); }));
    for (const char* entry :
         {"data/applications/plumtide-link.desktop", "config/autostart/plumtide-link.desktop"}) {
        const std::string text = read_file(root.path() / entry);
        const auto at = text.find("\nIcon=");
        ASSERT_NE(at, std::string::npos) << text;
        const std::string name = text.substr(at + 6, text.find('\n', at + 1) - at - 6);
        for (const int size : app_icon_sizes) {
            const std::string dimensions = std::to_string(size) + "x" + std::to_string(size);
            const fs::path file = icon_theme / dimensions / "apps" / (name + ".png");
            const QImage picture(QString::fromStdString(file.string()), "PNG");
            ASSERT_FALSE(picture.isNull()) << file;
            EXPECT_EQ(picture.size(), QSize(size, size)) << file;
            // The tile: opaque in the middle, clear in the corner.
            EXPECT_EQ(qAlpha(picture.pixel(size / 2, size / 2)), 255) << file;
            EXPECT_EQ(qAlpha(picture.pixel(0, 0)), 0) << file;
        }
    }
}

TEST_F(LinkProcessTest, FromAnAppImageTheEntriesNameTheImage) {
    const fs::path image = root.path() / "home/Plumtide Link.AppImage";
    std::ofstream(image) << "image";
    env.insert("APPIMAGE", QString::fromStdString(image.string()));
    start_first();
    ASSERT_TRUE(wait_until([&] { return registered(); }));
    EXPECT_NE(read_file(root.path() / "data/applications/plumtide-link.desktop")
                  .find("Exec=\"" + image.string() + "\" %u\n"),
              std::string::npos);
}

TEST_F(LinkProcessTest, SecondStartWithoutUrlOnlyHandsOver) {
    QProcess* first = start_first();
    second_start({});
    flush_events();
    EXPECT_EQ(first->state(), QProcess::Running);
    // Focusing a hidden window does not show it.
    EXPECT_FALSE(link_window_viewable());
    // The first still answers later starts.
    second_start({});
    EXPECT_EQ(first->state(), QProcess::Running);
}

// A claim address nobody serves: pairing fails at once and the window opens on the code screen.
const QString failing_url =
    QStringLiteral("plumtide://pair?code=ABCD-EFGH&server=http%3A%2F%2F127.0.0.1%3A9");

TEST_F(LinkProcessTest, SecondStartWithUrlPairsInTheFirst) {
    QProcess* first = start_first();
    second_start({failing_url});
    EXPECT_TRUE(wait_until([] { return link_window_viewable(); }));
    EXPECT_EQ(first->state(), QProcess::Running);
}

// The web engine stays out of the Link's own process: the window lives in one helper below it,
// started when the window is first shown, focused by a later start, and ended with the Link.
TEST_F(LinkProcessTest, TheWebEngineRunsOnlyInTheWindowHelper) {
    QProcess* first = start_first();
    const long pid = first->processId();
    ASSERT_TRUE(wait_until([&] { return registered(); }));
    EXPECT_TRUE(window_helpers(pid).empty());
    EXPECT_FALSE(maps_web_engine(pid));

    second_start({failing_url});
    ASSERT_TRUE(wait_until([] { return link_window_viewable(); }));
    const auto helpers = window_helpers(pid);
    ASSERT_EQ(helpers.size(), 1U);
    EXPECT_TRUE(maps_web_engine(helpers[0]));
    EXPECT_FALSE(maps_web_engine(pid));
    second_start({});
    EXPECT_TRUE(link_window_viewable());
    EXPECT_EQ(window_helpers(pid), helpers);

    first->terminate();
    ASSERT_TRUE(first->waitForFinished(process_limit_ms));
    EXPECT_TRUE(wait_until([&] { return !alive(helpers[0]); }));
}

TEST_F(LinkProcessTest, StartWithUrlOnTheCommandLinePairs) {
    start_first({failing_url});
    EXPECT_TRUE(wait_until([] { return link_window_viewable(); }));
}

TEST_F(LinkProcessTest, StaleSocketAfterACrashDoesNotStopTheNextStart) {
    // A socket file nobody listens on, as a killed Link leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string file = socket_file().string();
    file.copy(address.sun_path, sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    ASSERT_TRUE(fs::exists(socket_file()));

    QProcess* first = start_first();
    second_start({});
    EXPECT_EQ(first->state(), QProcess::Running);
}

TEST_F(LinkProcessTest, XdgOpenHandsAPairingUrlToTheRunningLink) {
    start_first();
    // The desktop files are written by the start-up steps, just after the socket opens.
    ASSERT_TRUE(wait_until([&] { return registered(); }));
    QProcess open;
    open.setProcessEnvironment(env);
    open.start(QStringLiteral("xdg-open"), {failing_url});
    ASSERT_TRUE(open.waitForFinished(process_limit_ms));
    EXPECT_EQ(open.exitCode(), 0) << open.readAllStandardError().toStdString();
    EXPECT_TRUE(wait_until([] { return link_window_viewable(); }));
}

TEST_F(LinkProcessTest, WithoutAPrivateRuntimeFolderTheChannelIsInThePrivateCacheFolder) {
    // Others may enter the runtime folder: its sockets are not private there.
    ::chmod((root.path() / "run").c_str(), 0755);
    channel = root.path() / "cache/plumtide-link";
    QProcess* first = start_first();
    ASSERT_TRUE(fs::exists(socket_file()));
    EXPECT_EQ(fs::status(channel).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(root.path() / "run"));
    second_start({});
    EXPECT_EQ(first->state(), QProcess::Running);
}

TEST_F(LinkProcessTest, AChannelFolderNotOursIsNeverUsed) {
    env.remove("XDG_RUNTIME_DIR");
    const fs::path folder = root.path() / "cache/plumtide-link";
    // Made ready by someone else before the Link starts, each private-looking (mode 0700).
    const fs::path elsewhere = root.path() / "elsewhere";
    struct Case {
        const char* what;
        void (*make)(const fs::path& dir, const fs::path& other);
    };
    const Case cases[] = {
        {"a folder of another user",
         [](const fs::path& dir, const fs::path&) {
             fs::create_directory(dir);
             ::chmod(dir.c_str(), 0700);
             ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
         }},
        {"a link to a private folder",
         [](const fs::path& dir, const fs::path& other) {
             fs::create_directory(other);
             ::chmod(other.c_str(), 0700);
             fs::create_symlink(other, dir);
         }},
        {"a folder others may enter",
         [](const fs::path& dir, const fs::path&) {
             fs::create_directory(dir);
             ::chmod(dir.c_str(), 0777);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string_view(c.what) == "a folder of another user" && ::geteuid() != 0) {
            continue;  // only root can give a folder away
        }
        fs::remove_all(folder);
        fs::remove_all(elsewhere);
        c.make(folder, elsewhere);
        const auto before = fs::symlink_status(folder);

        QProcess* link = start({}, QProcess::SeparateChannels);
        ASSERT_TRUE(wait_until([&] { return link->state() == QProcess::NotRunning; }));
        EXPECT_NE(link->exitCode(), 0);
        EXPECT_TRUE(link->readAllStandardError().contains("failed to run Plumtide Link"));
        // Nothing was put into it, and it is as it was.
        const fs::path used = fs::is_symlink(folder) ? elsewhere : folder;
        EXPECT_TRUE(fs::is_empty(used));
        EXPECT_EQ(fs::symlink_status(folder).type(), before.type());
        EXPECT_EQ(fs::symlink_status(folder).permissions(), before.permissions());
    }
}

TEST_F(LinkProcessTest, StartFailsWithoutAHome) {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
        env.remove(name);
    }
    QProcess* link = start({}, QProcess::SeparateChannels);
    ASSERT_TRUE(wait_until([&] { return link->state() == QProcess::NotRunning; }));
    EXPECT_NE(link->exitCode(), 0);
    EXPECT_TRUE(link->readAllStandardError().contains("failed to run Plumtide Link"));
}

}  // namespace
}  // namespace plumtide::shell
