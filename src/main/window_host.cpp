#include "main/window_host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLocalSocket>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

extern char** environ;

namespace plumtide::shell {
namespace {

using namespace std::chrono_literals;

// How long a helper told to end may take before it is killed, and how often it is looked at.
constexpr auto reap_every = 50ms;
constexpr int reap_attempts = 100;

pid_t fork_without_handlers() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // No atfork handlers: the child must not run library code written for a whole process.
    return ::_Fork();
#else
    return ::fork();
#endif
}

// In the child between fork and exec: async-signal-safe calls only. The helper gets the socket
// on a fixed number and no other descriptor of the Link's (service sockets, cameras).
[[noreturn]] void become_helper(const char* program, char* const* argv, char* const* envp,
                                int socket) {
    if (socket == window_role_descriptor) {
        ::fcntl(socket, F_SETFD, 0);
    } else {
        ::dup2(socket, window_role_descriptor);  // the copy is kept across exec
    }
    ::syscall(SYS_close_range, window_role_descriptor + 1, ~0U, 0U);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(program, argv, envp);
    ::_exit(127);
}

}  // namespace

WindowHost::WindowHost(std::filesystem::path program, Duration linger, CommandHandler on_command,
                       MayEnd may_end, QObject* parent)
    : QObject(parent),
      program_(std::move(program)),
      on_command_(std::move(on_command)),
      may_end_(std::move(may_end)) {
    linger_.setSingleShot(true);
    linger_.setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(linger));
    connect(&linger_, &QTimer::timeout, this, &WindowHost::linger_over);
}

WindowHost::~WindowHost() {
    // The helper ends when its socket closes; it is waited for, so no process outlives the Link.
    const pid_t pid = pid_;
    stop();
    if (pid > 0) {
        for (int i = 0; i < reap_attempts; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) != 0) {
                return;
            }
            ::usleep(static_cast<useconds_t>(std::chrono::microseconds(reap_every).count()));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

void WindowHost::send_event(const std::string& name, WindowValue value) {
    // Only the latest of each name matters to the page; it goes after everything told before.
    std::erase_if(told_, [&](const auto& event) { return event.first == name; });
    told_.emplace_back(name, value);
    if (running()) {
        send({"event", name, encode_window_value(value)});
    }
}

void WindowHost::show() {
    if (!running() && !start()) {
        return;
    }
    linger_.stop();
    send({"show"});
}

void WindowHost::focus() {
    if (running()) {
        send({"focus"});
    }
}

void WindowHost::hide() {
    if (running()) {
        send({"hide"});
    }
}

void WindowHost::answer(std::uint64_t run, int id, bool ok, const WindowValue& value) {
    if (running() && run == run_) {
        send({"answer", std::to_string(id), ok ? "1" : "0", encode_window_value(value)});
    }
}

bool WindowHost::start() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        std::perror("window helper: socketpair");
        return false;
    }
    // Everything the child needs is made before the fork.
    std::string path = program_.string();
    std::vector<std::string> environment;
    const std::string role_prefix = std::string(window_role_variable) + "=";
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, role_prefix.c_str(), role_prefix.size()) != 0) {
            environment.emplace_back(*entry);
        }
    }
    environment.push_back(role_prefix + std::to_string(window_role_descriptor));
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    // Started through /proc/self/exe runs the very build of this Link even after an update has
    // replaced its file; the name it is shown under is the file's.
    std::error_code ec;
    std::string shown_as =
        program_ == "/proc/self/exe" ? std::filesystem::read_symlink(program_, ec).string() : path;
    if (shown_as.empty()) {
        shown_as = path;
    }
    std::array<char*, 2> argv{shown_as.data(), nullptr};

    const pid_t pid = fork_without_handlers();
    if (pid == 0) {
        become_helper(path.c_str(), argv.data(), envp.data(), ends[1]);
    }
    ::close(ends[1]);
    if (pid < 0) {
        std::perror("window helper: fork");
        ::close(ends[0]);
        return false;
    }
    pid_ = pid;
    ++run_;
    visible_ = false;
    received_.clear();
    socket_ = new QLocalSocket(this);
    if (!socket_->setSocketDescriptor(ends[0])) {
        ::close(ends[0]);
        helper_gone();
        return false;
    }
    connect(socket_, &QLocalSocket::readyRead, this, &WindowHost::read_messages);
    connect(socket_, &QLocalSocket::disconnected, this, &WindowHost::helper_gone);
    // Everything the page would have been told so far, in order; it holds it until it listens.
    for (const auto& [name, value] : told_) {
        send({"event", name, encode_window_value(value)});
    }
    return true;
}

void WindowHost::stop() {
    linger_.stop();
    if (socket_ != nullptr) {
        socket_->disconnect(this);
        socket_->abort();
        socket_->deleteLater();
        socket_ = nullptr;
    }
    pid_ = -1;
    visible_ = false;
}

void WindowHost::helper_gone() {
    const pid_t pid = pid_;
    stop();
    if (pid > 0) {
        reap(pid, reap_attempts);
        Q_EMIT ended();
    }
}

void WindowHost::reap(pid_t pid, int attempts) {
    // Looked at now and then until it has ended; one that does not end in time is killed.
    if (::waitpid(pid, nullptr, WNOHANG) != 0) {
        return;
    }
    if (attempts == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return;
    }
    QTimer::singleShot(reap_every, this, [this, pid, attempts] { reap(pid, attempts - 1); });
}

void WindowHost::linger_over() {
    if (!running() || visible_) {
        return;
    }
    // An update being installed may still want its screen: ask again later.
    if (may_end_ && !may_end_()) {
        linger_.start();
        return;
    }
    helper_gone();
}

void WindowHost::send(const WindowMessage& message) {
    if (socket_ != nullptr) {
        socket_->write(QByteArray::fromStdString(encode_window_message(message)));
    }
}

void WindowHost::read_messages() {
    if (socket_ == nullptr) {
        return;
    }
    received_ += socket_->readAll().toStdString();
    std::size_t at = 0;
    while (socket_ != nullptr) {
        auto decoded = decode_window_message(std::string_view(received_).substr(at));
        if (std::holds_alternative<WindowNeedMore>(decoded)) {
            break;
        }
        auto* message = std::get_if<WindowDecoded>(&decoded);
        if (message == nullptr) {
            // A helper that says nonsense is ended; the next show starts a sound one.
            std::fputs("window helper: broken message, ending it\n", stderr);
            ::kill(pid_, SIGKILL);
            helper_gone();
            return;
        }
        at += message->consumed;
        handle(message->fields);
    }
    received_.erase(0, std::min(at, received_.size()));
}

void WindowHost::handle(const WindowMessage& fields) {
    const std::string& kind = fields[0];
    if (kind == "visible" && fields.size() == 2) {
        visible_ = fields[1] == "1";
        if (visible_) {
            linger_.stop();
        } else {
            linger_.start();
        }
    } else if (kind == "command" && fields.size() >= 3 && fields.size() % 2 == 1) {
        int id = 0;
        const auto& text = fields[1];
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
        if (error != std::errc{} || end != text.data() + text.size()) {
            return;
        }
        QVariantMap args;
        for (std::size_t i = 3; i + 1 < fields.size(); i += 2) {
            args.insert(QString::fromStdString(fields[i]), QString::fromStdString(fields[i + 1]));
        }
        if (on_command_) {
            on_command_(run_, id, QString::fromStdString(fields[2]), args);
        }
    }
}

}  // namespace plumtide::shell
