// The real Qt shell: tray menu and appearances, status changes, disconnect, the page commands,
// the URL hand-over and the connection start, with stand-in core operations that record calls.
// The window is the real helper (plumtide-link in its window role), its page reached through the
// web engine's DevTools port.
#include "main/shell.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTcpSocket>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "config/settings.hpp"
#include "main/bridge.hpp"
#include "main/single_instance.hpp"
#include "main/startup.hpp"
#include "main/window_host.hpp"
#include "qt_support.hpp"

namespace plumtide::shell {
namespace {

using namespace testing;
namespace asio = boost::asio;

struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> url_pairings;  // server, code
};

// Pairing stand-ins that record their calls and succeed with the name "Oficina" unless the code
// is BAD. The service connection is the real one, aimed at a loopback listener of the test.
CoreHooks recording_hooks(std::shared_ptr<Recorder> recorder) {
    CoreHooks hooks;
    hooks.connection.timings.socket_handshake_limit = std::chrono::minutes(10);
    hooks.connection.timings.discovery_port = 0;
    // Nobody serves updates here: a check fails on loopback.
    hooks.update.endpoint = "https://127.0.0.1:9/plumtide-link/latest.json";
    hooks.update.current_version = "0.2.1";
    hooks.window_program = PLUMTIDE_LINK_BINARY;
    // The helper's minute after the window is put away, shortened.
    hooks.window_linger = std::chrono::seconds(2);
    auto outcome = [](const std::string& code) -> PairOutcome {
        if (code == "BAD") {
            return std::unexpected(
                std::string("Código inválido ou expirado. Gere outro no Plumtide."));
        }
        return std::string("Oficina");
    };
    hooks.pair_stored = [outcome](App&, std::string code) -> asio::awaitable<PairOutcome> {
        co_return outcome(code);
    };
    hooks.pair_with_server = [recorder, outcome](App&, std::string server,
                                                 std::string code) -> asio::awaitable<PairOutcome> {
        {
            std::lock_guard lock(recorder->mutex);
            recorder->url_pairings.emplace_back(server, code);
        }
        co_return outcome(code);
    };
    return hooks;
}

// Stands in for the service: accepts the Link's connections and never answers, so each
// connection loop shows up as one open connection until it is stopped.
class SilentService {
  public:
    SilentService() {
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* peer = server_.nextPendingConnection()) {
                ++accepted_;
                ++open_;
                QObject::connect(peer, &QTcpSocket::disconnected, [this, peer] {
                    --open_;
                    peer->deleteLater();
                });
            }
        });
    }
    std::string address() const {
        return "http://127.0.0.1:" + std::to_string(server_.serverPort());
    }
    int accepted() const { return accepted_; }
    int open() const { return open_; }

  private:
    QTcpServer server_;
    int accepted_ = 0;
    int open_ = 0;
};

void store_pairing(const std::filesystem::path& dir, std::optional<std::string> server,
                   bool token) {
    if (server) {
        config::StoredSettings settings;
        settings.server = *server;
        ASSERT_FALSE(config::save_settings(dir, settings));
    }
    if (token) {
        ASSERT_FALSE(config::write_link_token(dir, "token-1"));
    }
}

struct MenuItem {
    std::string text;
    bool enabled;
    friend bool operator==(const MenuItem&, const MenuItem&) = default;
    friend std::ostream& operator<<(std::ostream& out, const MenuItem& item) {
        return out << '"' << item.text << '"' << (item.enabled ? "" : " (disabled)");
    }
};

std::vector<MenuItem> menu_items(QMenu* menu) {
    std::vector<MenuItem> items;
    for (QAction* action : menu->actions()) {
        items.push_back({action->isSeparator() ? "---" : action->text().toStdString(),
                         action->isSeparator() ? false : action->isEnabled()});
    }
    return items;
}

std::vector<MenuItem> expected_menu(std::string first_line, bool with_disconnect) {
    std::vector<MenuItem> items = {
        {std::move(first_line), false},
        {"Versão 0.2.1", false},
        {"---", false},
        {"Inserir código de pareamento", true},
        {"Verificar atualizações", true},
        {"Atualizar", false},
        {"---", false},
        {"Fechar", true},
    };
    if (with_disconnect) {
        items.insert(items.begin() + 7, {"Desconectar", true});
    }
    return items;
}

// Runs f on one of the runtime's threads.
std::future<void> run_on(Runtime& runtime, std::function<void()> f) {
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(f));
    auto done = task->get_future();
    asio::post(runtime.executor(), [task] { (*task)(); });
    return done;
}

QColor dot_colour(Shell& shell) {
    return shell.tray_icon()->icon().pixmap(64, 64).toImage().pixelColor(49, 49);
}

void save_menu_screenshot(QMenu* menu, const char* name) {
    menu->popup(QPoint(40, 40));
    ASSERT_TRUE(wait_until([&] { return menu->isVisible(); }));
    flush_events();
    save_screenshot(menu->grab(), name);
    menu->hide();
}

class ShellTest : public ::testing::Test {
  protected:
    ShellTest() : runtime(1), shell(runtime, recording_hooks(recorder)) {}
    ~ShellTest() override { runtime.stop(); }

    void paired_start() {
        store_pairing(settings.path(), service.address(), true);
        shell.build_tray();
        shell.manage(settings.path());
        // The start-up handler's step for a Link that starts paired.
        ASSERT_TRUE(config::is_paired(settings.path()));
        shell.set_status(LinkStatus::NotStarted);
        shell.start_connection();
        flush_events();
    }

    TempDir settings;
    SilentService service;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    Runtime runtime;
    Shell shell;
};

TEST_F(ShellTest, MenuOfAnUnpairedLink) {
    shell.build_tray();
    shell.manage(settings.path());
    flush_events();
    EXPECT_EQ(menu_items(shell.menu()), expected_menu("● Aguardando conexão", false));
    EXPECT_EQ(shell.tray_icon()->toolTip().toStdString(), "Plumtide Link: aguardando conexão");
    EXPECT_EQ(dot_colour(shell), QColor(0xFA, 0xCC, 0x15));
    EXPECT_FALSE(shell.connection_running());
    save_menu_screenshot(shell.menu(), "tray-menu-unpaired.png");
    save_screenshot(shell.tray_icon()->icon().pixmap(64, 64), "tray-icon-waiting.png");
}

TEST_F(ShellTest, MenuOfAPairedLink) {
    paired_start();
    EXPECT_EQ(menu_items(shell.menu()), expected_menu("● Pareado · serviço não iniciado", true));
    EXPECT_EQ(shell.tray_icon()->toolTip().toStdString(),
              "Plumtide Link: pareado, serviço não iniciado");
    EXPECT_TRUE(wait_until([&] { return service.accepted() == 1; }));
    save_menu_screenshot(shell.menu(), "tray-menu-paired.png");

    shell.set_status(LinkStatus::Connected);
    flush_events();
    EXPECT_EQ(menu_items(shell.menu()), expected_menu("● Conectado", true));
    EXPECT_EQ(dot_colour(shell), QColor(0x22, 0xC5, 0x5E));
    save_menu_screenshot(shell.menu(), "tray-menu-connected.png");
    save_screenshot(shell.tray_icon()->icon().pixmap(64, 64), "tray-icon-connected.png");
}

// The start-up steps themselves, in this test's private home (set up by the test main).
TEST_F(ShellTest, StartUpWhilePairedShowsNotStartedAndStartsOneConnection) {
    const auto dir = config::settings_directory();
    ASSERT_TRUE(dir);
    std::filesystem::remove_all(*dir);
    store_pairing(*dir, service.address(), true);
    SingleInstance instance(settings.path());
    ASSERT_TRUE(start_up(shell, instance, {}));
    flush_events();
    EXPECT_EQ(shell.settings_dir(), *dir);
    EXPECT_EQ(menu_items(shell.menu()), expected_menu("● Pareado · serviço não iniciado", true));
    EXPECT_TRUE(wait_until([&] { return service.accepted() == 1; }));
    EXPECT_TRUE(shell.connection_running());
    std::filesystem::remove_all(*dir);
}

TEST_F(ShellTest, StatusTransitions) {
    struct Case {
        std::vector<LinkStatus> steps;
        std::string first_line;
        std::string tooltip;
        bool disconnect;
    };
    const Case cases[] = {
        {{LinkStatus::Connected, LinkStatus::Connected},
         "● Conectado",
         "Plumtide Link: conectado",
         true},
        {{LinkStatus::Unpaired}, "● Não pareado", "Plumtide Link: não pareado", false},
        {{LinkStatus::NotStarted, LinkStatus::Connected, LinkStatus::NotStarted},
         "● Pareado · serviço não iniciado",
         "Plumtide Link: pareado, serviço não iniciado",
         true},
        {{LinkStatus::Connected, LinkStatus::Unpaired, LinkStatus::Unpaired},
         "● Não pareado",
         "Plumtide Link: não pareado",
         false},
        {{LinkStatus::Unpaired, LinkStatus::NotStarted},
         "● Pareado · serviço não iniciado",
         "Plumtide Link: pareado, serviço não iniciado",
         true},
    };
    shell.build_tray();
    shell.manage(settings.path());
    for (const auto& c : cases) {
        // Each case starts from an unpaired menu.
        shell.set_status(LinkStatus::Unpaired);
        for (LinkStatus step : c.steps) {
            shell.set_status(step);
        }
        flush_events();
        EXPECT_EQ(menu_items(shell.menu()), expected_menu(c.first_line, c.disconnect))
            << c.first_line;
        EXPECT_EQ(shell.tray_icon()->toolTip().toStdString(), c.tooltip);
    }
}

TEST_F(ShellTest, StatusBeforeManagementChangesNothing) {
    shell.build_tray();
    shell.set_status(LinkStatus::Connected);
    shell.start_connection();
    flush_events();
    EXPECT_EQ(menu_items(shell.menu()), expected_menu("● Aguardando conexão", false));
    EXPECT_FALSE(shell.connection_running());
}

// Changes from the core's threads and from the event-loop thread apply in the order they were
// made, so the menu always agrees with the last status.
TEST_F(ShellTest, StatusChangesFromManyThreadsEndConsistent) {
    Runtime busy(2);
    shell.build_tray();
    shell.manage(settings.path());
    const std::vector<LinkStatus> cycle = {LinkStatus::Connected, LinkStatus::Unpaired,
                                           LinkStatus::NotStarted, LinkStatus::Unpaired};
    for (LinkStatus last : {LinkStatus::Unpaired, LinkStatus::Connected}) {
        std::vector<std::future<void>> workers;
        for (int w = 0; w < 2; ++w) {
            workers.push_back(run_on(busy, [&] {
                for (std::size_t i = 0; i < 200; ++i) {
                    shell.set_status(cycle[i % cycle.size()]);
                }
            }));
        }
        for (std::size_t i = 0; i < 200; ++i) {
            shell.set_status(cycle[(i + 1) % cycle.size()]);
            if (i % 50 == 0) {
                QCoreApplication::processEvents();
            }
        }
        for (auto& w : workers) {
            w.get();
        }
        shell.set_status(last);
        flush_events();
        const bool paired = last != LinkStatus::Unpaired;
        EXPECT_EQ(menu_items(shell.menu()),
                  expected_menu(std::string(appearance_of(last).status_text), paired));
    }
    busy.stop();
}

TEST_F(ShellTest, DisconnectForgetsTheTokenAndStopsTheConnection) {
    paired_start();
    ASSERT_TRUE(wait_until([&] { return service.open() == 1; }));
    ASSERT_TRUE(shell.connection_running());

    shell.choose(id_disconnect);
    flush_events();
    EXPECT_FALSE(std::filesystem::exists(settings.path() / "link-token"));
    EXPECT_TRUE(std::filesystem::exists(settings.path() / "settings.json"));
    EXPECT_EQ(menu_items(shell.menu()), expected_menu("● Não pareado", false));
    EXPECT_EQ(shell.tray_icon()->toolTip().toStdString(), "Plumtide Link: não pareado");
    EXPECT_FALSE(shell.pairing_state());
    EXPECT_FALSE(shell.connection_running());
    // The connection to the service is closed, not left to reconnect.
    EXPECT_TRUE(wait_until([&] { return service.open() == 0; }));

    // A pairing made afterwards starts a fresh connection.
    store_pairing(settings.path(), std::nullopt, true);
    shell.start_connection();
    EXPECT_TRUE(wait_until([&] { return service.accepted() == 2 && service.open() == 1; }));
    EXPECT_TRUE(shell.connection_running());
}

TEST_F(ShellTest, RestartingTheConnectionAfterAPairingReplacesTheRunningOne) {
    paired_start();
    ASSERT_TRUE(wait_until([&] { return service.open() == 1; }));

    shell.restart_connection();
    EXPECT_TRUE(wait_until([&] { return service.accepted() == 2 && service.open() == 1; }));
    EXPECT_TRUE(shell.connection_running());
    flush_events();
    EXPECT_EQ(menu_items(shell.menu()), expected_menu("● Pareado · serviço não iniciado", true));
}

TEST_F(ShellTest, StartConnectionTwiceStartsOneLoop) {
    store_pairing(settings.path(), service.address(), true);
    shell.build_tray();
    shell.manage(settings.path());
    Runtime callers(2);
    std::vector<std::future<void>> calls;
    for (int i = 0; i < 8; ++i) {
        calls.push_back(run_on(callers, [&] { shell.start_connection(); }));
    }
    shell.start_connection();
    for (auto& c : calls) {
        c.get();
    }
    callers.stop();
    ASSERT_TRUE(wait_until([&] { return service.accepted() >= 1; }));
    // A second loop would have connected by now as quickly as the first did.
    wait_until([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(service.accepted(), 1);
    EXPECT_TRUE(shell.connection_running());
}

TEST_F(ShellTest, StartConnectionWithoutStoredPairingClearsTheMark) {
    struct Case {
        bool server, token;
    };
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
        TempDir dir;
        store_pairing(dir.path(), c.server ? std::optional(service.address()) : std::nullopt,
                      c.token);
        shell.manage(dir.path());
        shell.start_connection();
        EXPECT_FALSE(shell.connection_running()) << c.server << c.token;
    }
    flush_events();
    EXPECT_EQ(service.accepted(), 0);
}

TEST_F(ShellTest, UpdateCheckReportsThroughTheInstallEntry) {
    shell.build_tray();
    shell.manage(settings.path());
    shell.choose(id_check_updates);
    EXPECT_TRUE(wait_until([&] {
        return shell.install_update_item()->text() ==
               QStringLiteral("Falha ao verificar atualizações");
    }));
    EXPECT_FALSE(shell.install_update_item()->isEnabled());

    // The updater's calls come from runtime threads and apply in order on the event loop.
    auto done = run_on(runtime, [&] {
        shell.update_sink().set_install_entry("Atualizar (0.3.0)", true);
        shell.update_sink().set_install_entry("Atualizar (0.3.1)", std::nullopt);
    });
    done.get();
    flush_events();
    EXPECT_EQ(shell.install_update_item()->text(), QStringLiteral("Atualizar (0.3.1)"));
    EXPECT_TRUE(shell.install_update_item()->isEnabled());
}

TEST_F(ShellTest, PairingState) {
    struct Case {
        bool server, token, paired;
    };
    for (const Case c : {Case{false, false, false}, Case{true, false, false},
                         Case{false, true, false}, Case{true, true, true}}) {
        TempDir dir;
        store_pairing(dir.path(), c.server ? std::optional(service.address()) : std::nullopt,
                      c.token);
        shell.manage(dir.path());
        EXPECT_EQ(shell.pairing_state(), c.paired) << c.server << c.token;
    }
}

TEST_F(ShellTest, LinkUrlsStartPairingWithDecodedValues) {
    struct Case {
        std::string url;
        std::optional<std::pair<std::string, std::string>> pairing;  // server, code
    };
    const std::vector<Case> cases = {
        {"plumtide://pair?code=abcd-efgh&server=https%3A%2F%2Fplumtide.app%2F",
         std::pair{"https://plumtide.app/", "abcd-efgh"}},
        {"plumtide:pair?code=WXYZ+1234&server=http://localhost:8080",
         std::pair{"http://localhost:8080", "WXYZ 1234"}},
        {"plumtide://pair?code=ONE&code=TWO&server=S", std::pair{"S", "TWO"}},
        {"plumtide://other?code=C&server=S", std::nullopt},
        {"plumtide://pair?code=ONLY", std::nullopt},
        {"plumtide://pair?server=ONLY", std::nullopt},
    };
    shell.build_tray();
    shell.manage(settings.path());
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& c : cases) {
        shell.handle_link_url(c.url);
        if (c.pairing) {
            expected.push_back(*c.pairing);
        }
    }
    // One runtime thread: once this runs, every pairing spawned before it has begun.
    std::promise<void> drained;
    asio::post(runtime.executor(), [&] { drained.set_value(); });
    drained.get_future().get();
    std::lock_guard lock(recorder->mutex);
    EXPECT_EQ(recorder->url_pairings, expected);
}

// Restores an environment variable when the test ends.
class EnvGuard {
  public:
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* value = std::getenv(name)) {
            saved_ = value;
        }
    }
    ~EnvGuard() {
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

  private:
    const char* name_;
    std::optional<std::string> saved_;
};

TEST(InstanceDirectory, RuntimeDirWhenPrivateElseAPrivateFolderInTheCache) {
    EnvGuard runtime_dir("XDG_RUNTIME_DIR");
    EnvGuard cache_home("XDG_CACHE_HOME");
    EnvGuard home("HOME");
    TempDir root;
    namespace fs = std::filesystem;
    const fs::path run = root.path() / "run";
    fs::create_directory(run);
    ::setenv("HOME", root.path().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root.path() / "cache").c_str(), 1);
    const fs::path fallback = root.path() / "cache/plumtide-link";

    ::chmod(run.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    EXPECT_EQ(instance_directory(), run);

    // Others may enter it, it is not absolute, or it is not set: our own private folder in the
    // cache instead, made on the way.
    ::chmod(run.c_str(), 0755);
    EXPECT_EQ(instance_directory(), fallback);
    EXPECT_EQ(fs::symlink_status(fallback).permissions(), fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", "run", 1);
    EXPECT_EQ(instance_directory(), fallback);
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(instance_directory(), fallback);

    // A relative cache folder is no cache folder: the one in the home.
    ::setenv("XDG_CACHE_HOME", "cache", 1);
    EXPECT_EQ(instance_directory(), root.path() / ".cache/plumtide-link");

    // A fallback folder others can write to is not used at all.
    ::setenv("XDG_CACHE_HOME", (root.path() / "cache").c_str(), 1);
    ::chmod(fallback.c_str(), 0777);
    EXPECT_EQ(instance_directory(), std::nullopt);
}

class ShellPageTest : public ShellTest {
  protected:
    void SetUp() override {
        // Test environment only: the helper opens its page to the test on this port.
        ::setenv("QTWEBENGINE_REMOTE_DEBUGGING", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
        shell.build_tray();
        shell.build_window();
    }
    void TearDown() override { ::unsetenv("QTWEBENGINE_REMOTE_DEBUGGING"); }

    // The page of the helper now running; fails the test when none comes.
    DevToolsPage& page() {
        if (!page_) {
            page_ = DevToolsPage::open(port);
        }
        if (!page_) {
            throw std::runtime_error("no page on the DevTools port");
        }
        return *page_;
    }
    QVariant eval(const char* script) { return page().eval(QString::fromUtf8(script)); }
    // Waits until the page has asked for the pairing state and chosen a screen.
    bool page_on(const char* screen) {
        return wait_until([&] {
            return eval("document.body.dataset.view || ''").toString() == QLatin1String(screen);
        });
    }
    bool page_says(const char* script, const QString& expected) {
        return wait_until([&] { return eval(script).toString() == expected; });
    }
    bool shown() { return shell.window()->visible(); }

    const std::uint16_t port = free_port();
    std::unique_ptr<DevToolsPage> page_;
};

const QString invalid_code = QStringLiteral("Código inválido ou expirado. Gere outro no Plumtide.");

TEST_F(ShellPageTest, NoHelperUntilShownThenAFixedWindowWithThePageAndItsBridge) {
    store_pairing(settings.path(), service.address(), true);
    shell.manage(settings.path());
    flush_events();
    EXPECT_FALSE(shell.window()->running());

    shell.choose(id_enter_code);
    ASSERT_TRUE(wait_until([&] { return shown(); }));
    ASSERT_TRUE(page_on("code"));
    const auto window = x_window(QStringLiteral("Plumtide Link"));
    ASSERT_TRUE(window.has_value());
    EXPECT_TRUE(window->viewable);
    EXPECT_EQ(window->width, 420);
    EXPECT_EQ(window->height, 560);
    // pairing_state answered true through the bridge
    EXPECT_TRUE(page_says("String(document.getElementById('already').hidden)", "false"));
    EXPECT_TRUE(wait_until([&] {
        return eval(
                   "document.fonts.check('600 22px \"Space Grotesk\"') && "
                   "[...document.fonts].some(f => f.status === 'loaded')")
            .toBool();
    }));

    // Escape on the code screen hides the window through the hide_window command.
    eval("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))");
    EXPECT_TRUE(wait_until([&] { return !shown(); }));
    EXPECT_TRUE(wait_until([] {
        const auto now = x_window(QStringLiteral("Plumtide Link"));
        return now && !now->viewable;
    }));
}

TEST_F(ShellPageTest, UrlPairingShowsItsOutcomeInTheWindow) {
    shell.manage(settings.path());
    shell.handle_link_url("plumtide://pair?code=BAD&server=https://plumtide.app");
    ASSERT_TRUE(page_says("document.getElementById('error').textContent", invalid_code));
    EXPECT_TRUE(shown());
    EXPECT_TRUE(eval("document.body.classList.contains('invalid')").toBool());
    EXPECT_TRUE(page_on("code"));
    EXPECT_TRUE(page_says("String(document.getElementById('already').hidden)", "true"));
    wait_until([] { return false; }, std::chrono::milliseconds(500));  // let the rise finish
    save_screenshot(page().screenshot(), "window-code-error.png");

    shell.handle_link_url("plumtide://pair?code=GOOD&server=https://plumtide.app");
    ASSERT_TRUE(page_on("paired"));
    EXPECT_EQ(eval("document.getElementById('link-name').textContent").toString(),
              QStringLiteral("Oficina"));
    wait_until([] { return false; }, std::chrono::milliseconds(500));
    save_screenshot(page().screenshot(), "window-paired.png");
}

TEST_F(ShellPageTest, PairCommandAnswersThePageByItsId) {
    shell.manage(settings.path());
    shell.choose(id_enter_code);
    ASSERT_TRUE(page_on("code"));
    eval(
        "window.__answers = [];"
        "for (const code of ['BAD', 'GOOD']) window.bridge.invoke('pair', {code})"
        "  .then(n => window.__answers.push('ok:' + code + ':' + n),"
        "        m => window.__answers.push('fail:' + code + ':' + m));");
    ASSERT_TRUE(wait_until([&] { return eval("window.__answers.length").toInt() == 2; }));
    QStringList answers = eval("window.__answers").toStringList();
    answers.sort();
    EXPECT_EQ(answers, (QStringList{"fail:BAD:" + invalid_code, "ok:GOOD:Oficina"}));
}

// What the shell told the page while no helper ran reaches the page once one starts, as the
// page would show it had it been there all along: the latest of each event, in order.
TEST_F(ShellPageTest, EventsSentBeforeTheHelperStartsAreShownOnceItDoes) {
    shell.manage(settings.path());
    shell.emit("pair-error", std::string("an older failure"));
    shell.emit("update-started", std::string("0.3.0"));
    shell.emit("update-progress", 10.0);
    shell.emit("pair-error", invalid_code.toStdString());
    shell.emit("update-progress", 42.6);
    flush_events();
    EXPECT_FALSE(shell.window()->running());

    shell.show_view(view_update);
    ASSERT_TRUE(page_on("update"));
    EXPECT_TRUE(page_says("document.getElementById('percent').textContent", "43%"));
    EXPECT_EQ(eval("document.getElementById('update-version').textContent").toString(),
              QStringLiteral("0.3.0"));
    EXPECT_EQ(eval("document.getElementById('error').textContent").toString(), invalid_code);
    wait_until([] { return false; }, std::chrono::milliseconds(500));
    save_screenshot(page().screenshot(), "window-update.png");
}

// A helper that dies takes the window with it and nothing else: the service connection stays,
// and the next show starts a new helper whose page shows what was told meanwhile.
TEST_F(ShellPageTest, AKilledHelperCostsOnlyTheWindow) {
    store_pairing(settings.path(), service.address(), true);
    shell.manage(settings.path());
    shell.set_status(LinkStatus::NotStarted);
    shell.start_connection();
    ASSERT_TRUE(wait_until([&] { return service.open() == 1; }));
    shell.choose(id_enter_code);
    ASSERT_TRUE(page_on("code"));
    const pid_t first = shell.window()->pid();
    page_.reset();

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return !shell.window()->running(); }));
    shell.emit("pair-error", invalid_code.toStdString());
    wait_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(service.open(), 1);
    EXPECT_EQ(service.accepted(), 1);

    shell.choose(id_enter_code);
    ASSERT_TRUE(wait_until([&] { return shown(); }));
    EXPECT_NE(shell.window()->pid(), first);
    ASSERT_TRUE(page_says("document.getElementById('error').textContent", invalid_code));
    EXPECT_TRUE(page_on("code"));
    EXPECT_EQ(service.open(), 1);
}

TEST_F(ShellPageTest, TheHelperEndsAWhileAfterTheWindowIsPutAwayAndNotBefore) {
    shell.manage(settings.path());
    shell.choose(id_enter_code);
    ASSERT_TRUE(page_on("code"));
    const pid_t helper = shell.window()->pid();

    // Shown, it stays for longer than the while it gets once put away.
    wait_until([] { return false; }, std::chrono::seconds(4));
    EXPECT_EQ(shell.window()->pid(), helper);

    shell.hide_window();
    ASSERT_TRUE(wait_until([&] { return !shown(); }));
    ASSERT_TRUE(wait_until([&] { return !shell.window()->running(); }));
    page_.reset();
    // Reaped: no process of that number is left.
    EXPECT_TRUE(wait_until([&] { return ::kill(helper, 0) != 0; }));

    // Put away and shown again within the while: the same helper.
    shell.choose(id_enter_code);
    ASSERT_TRUE(page_on("code"));
    const pid_t second = shell.window()->pid();
    shell.hide_window();
    ASSERT_TRUE(wait_until([&] { return !shown(); }));
    shell.choose(id_enter_code);
    ASSERT_TRUE(wait_until([&] { return shown(); }));
    wait_until([] { return false; }, std::chrono::seconds(4));
    EXPECT_EQ(shell.window()->pid(), second);
    EXPECT_TRUE(shown());
}

// A document other than the app's own page (should one ever load) is neither heard nor told;
// events wait for the app's page to say it listens, and then come in the order they were sent.
TEST(Bridge, ServesOnlyTheAppsOwnPage) {
    bool own_page = false;
    QStringList commands;
    Bridge bridge([&](int, const QString& command, const QVariantMap&) { commands << command; },
                  [&] { return own_page; });
    QStringList published;
    QObject::connect(&bridge, &Bridge::published,
                     [&](const QString& name, const QVariant&) { published << name; });

    bridge.send_event(QStringLiteral("view"), QStringLiteral("code"));
    bridge.invoke(1, QStringLiteral("pair"), {});
    bridge.ready();
    bridge.send_event(QStringLiteral("pair-error"), QStringLiteral("x"));
    EXPECT_TRUE(commands.isEmpty());
    EXPECT_TRUE(published.isEmpty());

    own_page = true;
    bridge.invoke(2, QStringLiteral("pairing_state"), {});
    EXPECT_EQ(commands, QStringList{QStringLiteral("pairing_state")});
    EXPECT_TRUE(published.isEmpty());  // not until the page says it listens
    bridge.ready();
    EXPECT_EQ(published, (QStringList{QStringLiteral("view"), QStringLiteral("pair-error")}));

    own_page = false;
    bridge.send_event(QStringLiteral("paired"), QStringLiteral("Oficina"));
    EXPECT_EQ(published.size(), 2);
    own_page = true;
    bridge.page_loading();
    bridge.ready();
    EXPECT_EQ(published.last(), QStringLiteral("paired"));
}

}  // namespace
}  // namespace plumtide::shell
