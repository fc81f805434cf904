#include "main/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>
#include <cstdlib>
#include <variant>

#include "main/instance_frames.hpp"

namespace plumtide::shell {
namespace fs = std::filesystem;

namespace {

constexpr const char* socket_name = "plumtide-link.sock";
constexpr const char* lock_name = "plumtide-link.lock";
constexpr const char* fallback_folder_name = "plumtide-link";
constexpr int connect_limit_ms = 2000;
constexpr int answer_limit_ms = 5000;
constexpr char handover_ack = '\x06';

// A folder only we can enter: ours, a real directory, no access for group or others.
bool is_private_directory(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return false;
    }
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0' || value[0] != '/') {
        return std::nullopt;
    }
    return fs::path(value);
}

// $XDG_CACHE_HOME, else ~/.cache; relative values are invalid and ignored.
std::optional<fs::path> user_cache_directory() {
    if (auto cache = absolute_env("XDG_CACHE_HOME")) {
        return cache;
    }
    if (auto home = absolute_env("HOME")) {
        return *home / ".cache";
    }
    return std::nullopt;
}

// Holds an exclusive lock on a file for its lifetime, so two starts at once take turns
// deciding who is first.
class FileLock {
  public:
    explicit FileLock(const fs::path& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FileLock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_;
};

}  // namespace

std::optional<fs::path> instance_directory() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime) {
        fs::path dir(runtime);
        if (dir.is_absolute() && is_private_directory(dir)) {
            return dir;
        }
    }
    // Not the shared temp folder: another user could make our folder there first.
    const auto cache = user_cache_directory();
    if (!cache) {
        return std::nullopt;
    }
    std::error_code ec;
    fs::create_directories(*cache, ec);
    const fs::path dir = *cache / fallback_folder_name;
    if (::mkdir(dir.c_str(), 0700) == 0) {
        // The umask may have taken more than group and others.
        ::chmod(dir.c_str(), 0700);
    } else if (errno != EEXIST) {
        return std::nullopt;
    }
    // A folder that is not ours, a link, or one others can enter is never used.
    if (!is_private_directory(dir)) {
        return std::nullopt;
    }
    return dir;
}

SingleInstance::SingleInstance(fs::path directory, QObject* parent)
    : QObject(parent), directory_(std::move(directory)) {}

SingleInstance::~SingleInstance() = default;

fs::path SingleInstance::socket_path() const {
    return directory_ / socket_name;
}

SingleInstance::Role SingleInstance::claim(const std::vector<std::string>& args) {
    FileLock lock(directory_ / lock_name);
    if (!lock.held()) {
        return Role::Failed;
    }
    switch (hand_over(args)) {
        case Handover::Delivered:
            return Role::HandedOver;
        // A Link runs but does not answer; starting a second one beside it would not help.
        case Handover::NoAnswer:
            return Role::Failed;
        case Handover::NoServer:
            break;
    }
    return listen() ? Role::First : Role::Failed;
}

bool SingleInstance::listen() {
    const QString path = QString::fromStdString(socket_path().string());
    // Nobody answered: whatever socket file is left belongs to a run that ended.
    QLocalServer::removeServer(path);
    if (server_ == nullptr) {
        server_ = new QLocalServer(this);
        server_->setSocketOptions(QLocalServer::UserAccessOption);
        connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept_connections);
    }
    return server_->listen(path);
}

void SingleInstance::stop_listening() {
    if (server_ != nullptr) {
        server_->close();
    }
}

bool SingleInstance::resume_listening() {
    FileLock lock(directory_ / lock_name);
    return lock.held() && listen();
}

SingleInstance::Handover SingleInstance::hand_over(const std::vector<std::string>& args) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(socket_path().string()));
    if (!socket.waitForConnected(connect_limit_ms)) {
        return Handover::NoServer;
    }
    const std::string message = encode_handover(args);
    socket.write(message.data(), static_cast<qint64>(message.size()));
    if (!socket.waitForBytesWritten(answer_limit_ms)) {
        return Handover::NoAnswer;
    }
    // The running Link acknowledges once it has the whole message.
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(answer_limit_ms)) {
            return Handover::NoAnswer;
        }
    }
    return socket.read(1) == QByteArray(1, handover_ack) ? Handover::Delivered : Handover::NoAnswer;
}

void SingleInstance::accept_connections() {
    while (QLocalSocket* peer = server_->nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        connect(peer, &QLocalSocket::readyRead, this, [this, peer, buffer] {
            buffer->append(peer->readAll());
            auto decoded =
                decode_handover({buffer->constData(), static_cast<std::size_t>(buffer->size())});
            if (std::holds_alternative<NeedMore>(decoded)) {
                return;
            }
            if (auto* args = std::get_if<std::vector<std::string>>(&decoded)) {
                peer->write(&handover_ack, 1);
                peer->flush();
                QStringList list;
                for (const auto& arg : *args) {
                    list.append(QString::fromStdString(arg));
                }
                Q_EMIT arguments_received(list);
            }
            buffer->clear();
            peer->disconnectFromServer();
        });
    }
}

}  // namespace plumtide::shell
