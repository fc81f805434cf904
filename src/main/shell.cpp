/*
 * Implements the Qt side of the application handle, which the core and the updater call from their
 * own threads. Each of those calls that touches Qt objects is queued through forward onto the
 * event-loop thread, in the order it was made. build_tray keeps pointers to the status entry and
 * the install-update entry, and holds the disconnect entry apart so that apply_appearance can
 * insert or remove it as set_status decides. Page commands arrive through the WindowHost callback
 * into on_command, and pairing runs as a coroutine on the runtime whose outcome comes back as an
 * answer or as a view plus an event. Tray status and connection calls do nothing until manage has
 * run.
 */
#include "main/shell.hpp"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QMetaObject>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <boost/asio/co_spawn.hpp>

#include "config/app_identity.hpp"
#include "config/settings.hpp"
#include "main/link_url.hpp"
#include "main/single_instance.hpp"
#include "main/tray_icons.hpp"
#include "main/update/install.hpp"
#include "main/window_host.hpp"

namespace plumtide::shell {
namespace {

// Each action made in build_tray carries its menu entry's id under this property name.
constexpr const char* action_id_property = "plumtide_id";
// Answered when a pairing task ends without an outcome, so the page never waits for ever.
constexpr std::string_view pairing_broke =
    "Não foi possível falar com o Plumtide. Confira a internet.";

// The image is square with four bytes per pixel, so a size of 22 gives rows of 88 bytes, and the
// span must hold size*size*4 bytes.
QImage raw_image(std::span<const std::uint8_t> pixels, int size) {
    // Wraps the compiled-in pixels; QPixmap::fromImage copies them.
    return QImage(pixels.data(), size, size, size * 4, QImage::Format_RGBA8888);
}

QIcon dot_icon(Dot dot) {
    return QIcon(QPixmap::fromImage(raw_image(tray_pixels(dot), tray_icon_size)));
}

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Strings and numbers pass through to the page unchanged, and any other alternative of the payload
// reaches it as null.
WindowValue to_value(const EventPayload& payload) {
    if (const auto* text = std::get_if<std::string>(&payload)) {
        return *text;
    }
    if (const auto* number = std::get_if<double>(&payload)) {
        return *number;
    }
    return WindowNull{};
}

// The helper is this very executable in its window role, unless the hooks name another.
std::filesystem::path window_program(const CoreHooks& hooks) {
    // On Linux, /proc/self/exe names the executable that is running now.
    return hooks.window_program.empty() ? std::filesystem::path("/proc/self/exe")
                                        : hooks.window_program;
}

}  // namespace

// The updater's view of the shell: every call forwarded to the event-loop thread in order.
class Shell::UpdateView final : public update::UpdateSink {
  public:
    explicit UpdateView(Shell& shell) : shell_(shell) {}

    void set_install_entry(std::string_view text, std::optional<bool> enabled) override {
        // The text is copied into a QString before queuing, since the view may not outlive the
        // call. An empty enabled leaves the entry's enabled state as it is, and nothing happens if
        // the tray was never built.
        shell_.forward([this, label = qs(text), enabled] {
            if (QAction* entry = shell_.install_update_item_) {
                entry->setText(label);
                if (enabled) {
                    entry->setEnabled(*enabled);
                }
            }
        });
    }
    void show_view(std::string_view view) override { shell_.show_view(view); }
    void emit(std::string_view event, EventPayload payload) override {
        shell_.emit(event, std::move(payload));
    }
    void restart(const std::filesystem::path& program, std::function<void()> failed) override {
        // The failed callback runs on the event-loop thread, and only when restart could not start
        // the program.
        shell_.forward([this, program, failed = std::move(failed)] {
            if (!shell_.restart(program)) {
                failed();
            }
        });
    }

  private:
    Shell& shell_;
};

// The initializers read hooks_, not the moved-from hooks. This works because hooks_ is declared
// before updater_ and connection_.
Shell::Shell(Runtime& runtime, CoreHooks hooks, QObject* parent)
    : QObject(parent),
      runtime_(runtime),
      hooks_(std::move(hooks)),
      updater_(
          std::make_shared<update::Updater>(hooks_.update, std::make_shared<UpdateView>(*this))),
      connection_(runtime.executor(), hooks_.connection) {}

Shell::~Shell() {
    // This shell is the App of every task on the runtime, and the updater's transfers report to
    // it from their threads: all of them end here, before any member goes.
    runtime_.shut_down();
    if (icon_ != nullptr) {
        icon_->hide();
    }
}

template <typename F>
void Shell::forward(F&& f) {
    // Always queued, even from the event-loop thread, so work runs in the order it was asked for.
    QMetaObject::invokeMethod(this, std::forward<F>(f), Qt::QueuedConnection);
}

void Shell::build_tray(Updates updates) {
    // Icons are indexed by the Dot value, so this order must match Dot's numbering.
    dot_icons_ = {dot_icon(Dot::Yellow), dot_icon(Dot::Green), dot_icon(Dot::Red)};
    menu_owner_ = std::make_unique<QMenu>();
    QMenu* menu = menu_owner_.get();
    // Actions start without a parent. The id is copied into the handler so it does not depend on
    // the entry's storage.
    auto make_action = [this](const MenuEntry& entry) {
        auto* action = new QAction(qs(entry.text));
        action->setEnabled(entry.enabled);
        action->setProperty(action_id_property, qs(entry.id));
        const std::string id(entry.id);
        connect(action, &QAction::triggered, this, [this, id] { choose(id); });
        return action;
    };
    for (const MenuEntry& entry : initial_menu(updates)) {
        if (entry.separator()) {
            menu->addSeparator();
            continue;
        }
        QAction* action = make_action(entry);
        // The menu owns this action, and menu_owner_ owns the menu.
        action->setParent(menu);
        menu->addAction(action);
        if (entry.id == id_connection_state) {
            tray_.status_item = action;
        } else if (entry.id == id_install_update) {
            install_update_item_ = action;
        }
    }
    // The disconnect action has no parent. It is owned here so that it survives while it is out of
    // the menu.
    disconnect_owner_.reset(make_action(disconnect_entry()));
    tray_.disconnect_item = disconnect_owner_.get();
    tray_.menu = menu;

    icon_ = new QSystemTrayIcon(this);
    // The waiting look stays until the first set_status after manage.
    icon_->setIcon(dot_icons_[static_cast<std::size_t>(waiting_appearance.dot)]);
    icon_->setToolTip(qs(waiting_appearance.tooltip));
    icon_->setContextMenu(menu);
    // Without a tray host nothing appears, and the Link runs all the same.
    icon_->show();
}

void Shell::build_window() {
    // The window's page commands all enter through on_command on the event-loop thread.
    window_ = new WindowHost(
        window_program(hooks_), hooks_.window_linger,
        [this](std::uint64_t run, int id, const QString& command, const QVariantMap& args) {
            on_command(run, id, command, args);
        },
        // The update screen stays while an update is installed, shown or not.
        [updater = updater_] { return !updater->install_running(); }, this);
}

void Shell::manage(std::filesystem::path settings_dir) {
    tray_.settings_dir = std::move(settings_dir);
    {
        std::lock_guard lock(tray_.disconnect_mutex);
        tray_.disconnect_shown = false;
    }
    tray_.connection_running = false;
    // managed_ is stored last, so a thread that sees it true also sees the new settings folder and
    // the reset flags.
    managed_ = true;
}

// Ids not listed here are ignored. Update work runs as tasks on the runtime, not on the event
// loop.
void Shell::choose(std::string_view id) {
    if (id == id_close) {
        QCoreApplication::exit(0);
    } else if (id == id_enter_code) {
        show_view(view_code);
    } else if (id == id_disconnect) {
        disconnect_link();
    } else if (id == id_check_updates) {
        boost::asio::co_spawn(runtime_.executor(), update::check_for_update(updater_, false),
                              TaskDone{});
    } else if (id == id_install_update) {
        boost::asio::co_spawn(runtime_.executor(), update::install_on_demand(updater_), TaskDone{});
    }
}

void Shell::start_update_timer() {
    boost::asio::co_spawn(runtime_.executor(),
                          update::run_update_timer(updater_, hooks_.update_period), TaskDone{});
}

// Returning true means the event loop is ending. On failure, resume_listening takes the lock file
// again before listening.
bool Shell::restart(const std::filesystem::path& program) {
    // The new process must become the first instance, not hand its start over to us.
    if (instance_ != nullptr) {
        instance_->stop_listening();
    }
    if (update::start_program(program)) {
        QCoreApplication::exit(0);
        return true;
    }
    if (instance_ != nullptr) {
        instance_->resume_listening();
    }
    return false;
}

void Shell::set_status(LinkStatus status) {
    if (!managed_) {
        return;
    }
    // One whole change at a time, so the entry's presence and the flag never disagree.
    std::lock_guard lock(tray_.disconnect_mutex);
    // The change is computed from the flag, and the flag is updated under the same lock. Because
    // forward queues in call order, the queued changes follow the same sequence the flag went
    // through.
    const Appearance look = appearance_of(status);
    const DisconnectChange change = disconnect_change(tray_.disconnect_shown, status);
    forward([this, look, change] { apply_appearance(look, change); });
    tray_.disconnect_shown = look.disconnect_shown;
}

// The Dot value picks the icon. Without a menu or a disconnect entry, only the icon and the status
// text change.
void Shell::apply_appearance(const Appearance& look, DisconnectChange change) {
    if (icon_ != nullptr) {
        icon_->setIcon(dot_icons_[static_cast<std::size_t>(look.dot)]);
        icon_->setToolTip(qs(look.tooltip));
    }
    if (tray_.status_item != nullptr) {
        tray_.status_item->setText(qs(look.status_text));
    }
    if (tray_.menu == nullptr || tray_.disconnect_item == nullptr) {
        return;
    }
    if (change == DisconnectChange::Insert) {
        const auto actions = tray_.menu->actions();
        // With disconnect_index 2 and five actions, the entry goes before the third action. With
        // one action, before is null and insertAction appends it.
        QAction* before = actions.size() > static_cast<qsizetype>(disconnect_index)
                              ? actions[static_cast<qsizetype>(disconnect_index)]
                              : nullptr;
        tray_.menu->insertAction(before, tray_.disconnect_item);
    } else if (change == DisconnectChange::Remove) {
        tray_.menu->removeAction(tray_.disconnect_item);
    }
}

void Shell::show_view(std::string_view view) {
    // The view name is copied before queuing. A call made before build_window is dropped.
    forward([this, name = std::string(view)] {
        if (window_ == nullptr) {
            return;
        }
        window_->send_event("view", name);
        window_->show();
    });
}

void Shell::emit(std::string_view event, EventPayload payload) {
    // The payload is converted on the calling thread, so only a string, a number or null crosses
    // to the event loop.
    forward([this, name = std::string(event), value = to_value(payload)] {
        if (window_ != nullptr) {
            window_->send_event(name, value);
        }
    });
}

const std::filesystem::path& Shell::settings_dir() const {
    return tray_.settings_dir;
}

std::atomic<bool>& Shell::connection_running() {
    return tray_.connection_running;
}

void Shell::start_connection() {
    if (managed_) {
        connection_.start(*this);
    }
}

void Shell::restart_connection() {
    if (managed_) {
        connection_.restart(*this);
    }
}

std::mutex& Shell::pairing_mutex() {
    return tray_.pairing_mutex;
}

void Shell::disconnect_link() {
    if (!managed_) {
        return;
    }
    // A pairing finishing now either comes wholly before this or wholly after.
    std::lock_guard lock(tray_.pairing_mutex);
    config::remove_link_token(tray_.settings_dir);
    // Stop streaming too, so the tray never says "Não pareado" while cameras still go out. Stopped
    // first: from then on nothing the loop reports reaches the tray, so Unpaired stays.
    connection_.stop(*this);
    set_status(LinkStatus::Unpaired);
}

// This is false before manage, whatever the settings folder holds.
bool Shell::pairing_state() const {
    return managed_ && config::is_paired(tray_.settings_dir);
}

void Shell::hide_window() {
    if (window_ != nullptr) {
        window_->hide();
    }
}

void Shell::handle_link_url(std::string_view url) {
    // A URL that is not a pairing request is dropped without a reply.
    auto request = pair_request(url);
    if (!request) {
        return;
    }
    boost::asio::co_spawn(runtime_.executor(),
                          url_pairing(std::move(request->server), std::move(request->code)),
                          TaskDone{});
}

boost::asio::awaitable<void> Shell::url_pairing(std::string server, std::string code) {
    // Both branches go through forward, so the page gets its view before the event that follows
    // it.
    PairOutcome outcome =
        co_await hooks_.pair_with_server(*this, std::move(server), std::move(code));
    if (outcome) {
        show_view(view_paired);
        emit("paired", std::move(*outcome));
    } else {
        show_view(view_code);
        emit("pair-error", std::move(outcome.error()));
    }
}

void Shell::handle_second_start(const QStringList& args) {
    // Each argument is checked on its own, and every pairing URL among them starts its own
    // pairing.
    for (const QString& arg : args) {
        const std::string text = arg.toStdString();
        if (is_link_url(text)) {
            handle_link_url(text);
        }
    }
    // Focus only: a hidden window stays hidden.
    forward([this] {
        if (window_ != nullptr) {
            window_->focus();
        }
    });
}

// Every branch answers with the same run and id the command came with, and the pair command
// answers later from the event loop. window_ is used unchecked because this is reached only
// through the callback that window_ itself was built with.
void Shell::on_command(std::uint64_t run, int id, const QString& command, const QVariantMap& args) {
    if (command == QLatin1String("hide_window")) {
        hide_window();
        window_->answer(run, id, true, WindowNull{});
    } else if (command == QLatin1String("pairing_state")) {
        window_->answer(run, id, true, pairing_state());
    } else if (command == QLatin1String("pair")) {
        // A missing code becomes an empty string, and the pairing hook decides what that means.
        std::string code = args.value(QStringLiteral("code")).toString().toStdString();
        boost::asio::co_spawn(runtime_.executor(), hooks_.pair_stored(*this, std::move(code)),
                              [this, run, id](std::exception_ptr error, PairOutcome outcome) {
                                  TaskDone{}(error);
                                  // A task that threw still gets an answer, so the page is never
                                  // left waiting.
                                  if (error) {
                                      outcome = std::unexpected(std::string(pairing_broke));
                                  }
                                  forward([this, run, id, outcome = std::move(outcome)] {
                                      if (outcome) {
                                          window_->answer(run, id, true, *outcome);
                                      } else {
                                          window_->answer(run, id, false, outcome.error());
                                      }
                                  });
                              });
    } else {
        // Any other command is answered as a failure instead of being ignored.
        window_->answer(run, id, false, std::string("unknown command"));
    }
}

}  // namespace plumtide::shell
