// One Link per user: the first start listens on a local socket in a private per-user place;
// a later start hands its arguments over and ends. (On Windows: a named pipe; not built here.)
#pragma once

#include <QObject>
#include <QStringList>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace plumtide::shell {

// $XDG_RUNTIME_DIR when it is usable, otherwise a private folder of ours in the user's cache
// folder ($XDG_CACHE_HOME or ~/.cache); nothing when neither can be had.
std::optional<std::filesystem::path> instance_directory();

class SingleInstance final : public QObject {
    Q_OBJECT
  public:
    enum class Role { First, HandedOver, Failed };

    explicit SingleInstance(std::filesystem::path directory, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Becomes the listening first instance, or gives the arguments to the one that runs.
    Role claim(const std::vector<std::string>& args);

    std::filesystem::path socket_path() const;

    // Closes the channel (and its socket file), so a new process becomes the first instance.
    void stop_listening();
    // Opens it again, when the new process could not be started.
    bool resume_listening();

  Q_SIGNALS:
    void arguments_received(const QStringList& args);

  private:
    enum class Handover { NoServer, Delivered, NoAnswer };
    void accept_connections();
    Handover hand_over(const std::vector<std::string>& args);
    bool listen();

    std::filesystem::path directory_;
    QLocalServer* server_ = nullptr;
};

}  // namespace plumtide::shell
