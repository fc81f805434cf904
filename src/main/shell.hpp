// The Qt side of the application handle: the tray, the window `main` (its page runs in the window
// helper, see window_host.hpp), the page's commands and the `plumtide` URL hand-over. Calls from
// the core's threads are forwarded to the event-loop thread, in the order they were made.
#pragma once

#include <QIcon>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/connection_control.hpp"
#include "main/core_hooks.hpp"
#include "main/tray_model.hpp"
#include "runtime/app.hpp"
#include "runtime/runtime.hpp"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace plumtide::shell {

class SingleInstance;
class WindowHost;

// The state every task shares with the tray, managed from start-up step 6 on.
struct Tray {
    std::filesystem::path settings_dir;
    QMenu* menu = nullptr;
    QAction* status_item = nullptr;
    QAction* disconnect_item = nullptr;
    std::mutex disconnect_mutex;
    bool disconnect_shown = false;  // guarded by disconnect_mutex
    std::atomic<bool> connection_running{false};
    std::mutex pairing_mutex;
};

class Shell final : public QObject, public App {
    Q_OBJECT
  public:
    Shell(Runtime& runtime, CoreHooks hooks, QObject* parent = nullptr);
    ~Shell() override;

    // The menu, its entries and the tray icon, with the waiting appearance.
    void build_tray(Updates updates = Updates::ByTheLink);
    // The window `main`'s end in the Link; its helper starts when the window is first shown.
    void build_window();
    // Puts the tray state under management; before this, status and connection calls do nothing.
    void manage(std::filesystem::path settings_dir);
    // The channel later starts reach us through; let go of before a restart.
    void set_instance(SingleInstance* instance) { instance_ = instance; }
    // Checks for updates now and then every period, for as long as the runtime runs.
    void start_update_timer();

    // Menu handler: what choosing the entry with this id does.
    void choose(std::string_view id);
    // The `plumtide` URL hand-over: starts pairing for a pairing URL, ignores anything else.
    void handle_link_url(std::string_view url);
    // A later start's arguments: its pairing URLs are handled, and a shown window is focused.
    void handle_second_start(const QStringList& args);

    // Page commands.
    bool pairing_state() const;
    void hide_window();

    // App
    void set_status(LinkStatus status) override;
    void show_view(std::string_view view) override;
    void emit(std::string_view event, EventPayload payload) override;
    const std::filesystem::path& settings_dir() const override;
    std::atomic<bool>& connection_running() override;
    void start_connection() override;
    void restart_connection() override;
    std::mutex& pairing_mutex() override;

    QMenu* menu() const { return tray_.menu; }
    QSystemTrayIcon* tray_icon() const { return icon_; }
    QAction* install_update_item() const { return install_update_item_; }
    WindowHost* window() const { return window_; }
    update::UpdateSink& update_sink() const { return updater_->sink(); }

  private:
    class UpdateView;

    // Starts `program` as the next Link and ends the event loop; false when it could not start.
    bool restart(const std::filesystem::path& program);
    void apply_appearance(const Appearance& look, DisconnectChange change);
    void on_command(std::uint64_t run, int id, const QString& command, const QVariantMap& args);
    void disconnect_link();
    boost::asio::awaitable<void> url_pairing(std::string server, std::string code);
    // Runs f on the event-loop thread after everything forwarded before it.
    template <typename F>
    void forward(F&& f);

    Runtime& runtime_;
    CoreHooks hooks_;
    Tray tray_;
    std::atomic<bool> managed_{false};

    QSystemTrayIcon* icon_ = nullptr;
    QAction* install_update_item_ = nullptr;
    std::array<QIcon, 3> dot_icons_;
    std::unique_ptr<QMenu> menu_owner_;
    std::unique_ptr<QAction> disconnect_owner_;  // not always in the menu

    WindowHost* window_ = nullptr;

    SingleInstance* instance_ = nullptr;
    std::shared_ptr<update::Updater> updater_;

    // Starts the service connection once, restarts it after a pairing, and stops it on
    // disconnect.
    agent::ConnectionControl connection_;
};

}  // namespace plumtide::shell
