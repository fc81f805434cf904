// The Link's end of the window: the helper process that holds the window and its page, started
// when the window is first wanted, and ended once it has been put away for a while. What the
// page is told is kept (the latest event of each name, in the order sent), so a helper that
// starts later, or again after a crash, shows what the page would show had it always run.
#pragma once

#include <sys/types.h>

#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "main/window_frames.hpp"
#include "runtime/timings.hpp"

class QLocalSocket;

namespace plumtide::shell {

// Names the socket the helper inherited; the helper role of the Link's executable reads it.
inline constexpr char window_role_variable[] = "PLUMTIDE_LINK_WINDOW";
// The descriptor number the helper finds the socket on.
inline constexpr int window_role_descriptor = 3;

class WindowHost final : public QObject {
    Q_OBJECT
  public:
    // A page command, with the run of the helper it came from, for the answer.
    using CommandHandler = std::function<void(std::uint64_t run, int id, const QString& command,
                                              const QVariantMap& args)>;
    // Whether the helper may end now (an update being installed keeps it).
    using MayEnd = std::function<bool()>;

    WindowHost(std::filesystem::path program, Duration linger, CommandHandler on_command,
               MayEnd may_end, QObject* parent = nullptr);
    ~WindowHost() override;

    // Tells the page, now or once a helper runs.
    void send_event(const std::string& name, WindowValue value);
    // Shows the window, starting the helper when none runs.
    void show();
    // Raises a shown window; a hidden or absent one stays so.
    void focus();
    void hide();
    // Answers a command of the helper run `run`; dropped when that run has ended.
    void answer(std::uint64_t run, int id, bool ok, const WindowValue& value);

    bool running() const { return pid_ > 0; }
    bool visible() const { return visible_; }
    pid_t pid() const { return pid_; }

  Q_SIGNALS:
    // The helper has gone (ended, crashed or put away for good).
    void ended();

  private:
    bool start();
    void stop();
    void helper_gone();
    void send(const WindowMessage& message);
    void read_messages();
    void handle(const WindowMessage& fields);
    void reap(pid_t pid, int attempts);
    void linger_over();

    std::filesystem::path program_;
    CommandHandler on_command_;
    MayEnd may_end_;
    std::vector<std::pair<std::string, WindowValue>> told_;
    QLocalSocket* socket_ = nullptr;
    std::string received_;
    pid_t pid_ = -1;
    std::uint64_t run_ = 0;
    bool visible_ = false;
    QTimer linger_;
};

}  // namespace plumtide::shell
