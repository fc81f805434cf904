// Shared by the camera and relay tests: running tasks on a real runtime, the simulated printer
// as a child process, an `ffmpeg` stand-in first on PATH, and a look at the process table.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "camera/frame_channel.hpp"
#include "proto/proto.hpp"
#include "runtime/runtime.hpp"

namespace plumtide::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Generous: only a broken implementation waits this long.
inline constexpr auto patience = 30s;

// A task on a strand of the runtime that the test can cancel, as the relay registry does.
template <typename T>
class Task {
  public:
    Task(Runtime& runtime, asio::awaitable<T> task)
        : strand_(asio::make_strand(runtime.executor())),
          future_(asio::co_spawn(strand_, std::move(task),
                                 asio::bind_cancellation_slot(signal_.slot(), asio::use_future))) {}

    // A task still running when the test gives up is cancelled before its signal goes away.
    ~Task() {
        if (future_.valid() && !finished_within(0s)) {
            cancel();
            finished_within(patience);
        }
    }

    void cancel() {
        std::promise<void> done;
        asio::post(strand_, [&] {
            signal_.emit(asio::cancellation_type::terminal);
            done.set_value();
        });
        done.get_future().wait();
    }

    bool finished_within(std::chrono::steady_clock::duration limit) {
        return future_.wait_for(limit) == std::future_status::ready;
    }

    T get() {
        if (!finished_within(patience)) {
            throw std::runtime_error("task did not finish");
        }
        return future_.get();
    }

  private:
    asio::strand<asio::any_io_executor> strand_;
    asio::cancellation_signal signal_;
    std::future<T> future_;
};

// Takes every picture from a frame channel until it is closed or sends an error code.
inline asio::awaitable<std::vector<proto::Bytes>> collect_pictures(
    std::shared_ptr<camera::FrameChannel> frames) {
    std::vector<proto::Bytes> pictures;
    for (;;) {
        auto [ec, picture] = co_await frames->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return pictures;
        }
        pictures.push_back(std::move(picture));
    }
}

struct StreamResult {
    proto::CameraState state;
    std::vector<proto::Bytes> pictures;
};

// Runs a camera transport against a collecting receiver, as a relay cycle does: the end is
// queued behind the last picture, so every picture passed on is counted.
template <typename Transport>
asio::awaitable<StreamResult> stream_and_collect(Transport transport) {
    const auto executor = co_await asio::this_coro::executor;
    auto frames = std::make_shared<camera::FrameChannel>(executor, camera::frame_channel_capacity);
    auto run =
        [](Transport chosen,
           std::shared_ptr<camera::FrameChannel> channel) -> asio::awaitable<proto::CameraState> {
        const auto state = co_await chosen(channel);
        co_await channel->async_send(asio::error::eof, proto::Bytes{},
                                     asio::as_tuple(asio::use_awaitable));
        co_return state;
    };
    auto [order, stream_error, state, collect_error, pictures] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, run(std::move(transport), frames), asio::deferred),
            asio::co_spawn(executor, collect_pictures(frames), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    if (stream_error) {
        std::rethrow_exception(stream_error);
    }
    co_return StreamResult{state, std::move(pictures)};
}

// A child process whose standard output is read line by line in the background.
class ChildProcess {
  public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start " + program);
        }
        reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    }

    ~ChildProcess() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reader_.join();
    }

    // The first line starting with `prefix` (from the start of the output), or nothing.
    std::optional<std::string> wait_for_line(const std::string& prefix,
                                             std::chrono::steady_clock::duration limit = patience) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        changed_.wait_for(lock, limit, [&] {
            for (const auto& line : lines_) {
                if (line.starts_with(prefix)) {
                    found = line;
                    return true;
                }
            }
            return ended_;
        });
        return found;
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    std::size_t count_lines(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::ranges::count_if(
            lines_, [&](const std::string& line) { return line.starts_with(prefix); }));
    }

  private:
    void read_lines(int fd) {
        std::string partial;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            partial.append(buffer, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = partial.find('\n')) != std::string::npos) {
                std::lock_guard lock(mutex_);
                lines_.push_back(partial.substr(0, end));
                partial.erase(0, end + 1);
                changed_.notify_all();
            }
        }
        ::close(fd);
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

// The simulated printer serving its picture stream on `address`, on a free port.
class SimPrinter {
  public:
    SimPrinter(const std::string& address, std::vector<std::string> args)
        : process_(PLUMTIDE_SIM_PRINTER, with_defaults(address, std::move(args))) {
        const auto line = process_.wait_for_line("listening ");
        if (!line) {
            throw std::runtime_error("the simulated printer did not start");
        }
        port_ = static_cast<std::uint16_t>(std::stoul(line->substr(line->rfind(' ') + 1)));
    }

    std::uint16_t port() const { return port_; }
    ChildProcess& output() { return process_; }

  private:
    static std::vector<std::string> with_defaults(const std::string& address,
                                                  std::vector<std::string> args) {
        args.insert(args.begin(), {"--listen", address, "--port", "0", "--no-announce", "--width",
                                   "160", "--height", "96", "--fps", "20"});
        return args;
    }

    ChildProcess process_;
    std::uint16_t port_ = 0;
};

// A TCP port on `address` that nothing listens on (bound, then released).
inline std::uint16_t free_tcp_port(const std::string& address) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address(address), 0});
    return acceptor.local_endpoint().port();
}

// Children of this process (running or zombie), from the process table.
inline std::vector<pid_t> child_processes() {
    std::vector<pid_t> children;
    const pid_t self = ::getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string content((std::istreambuf_iterator<char>(stat)), {});
        // pid (comm) state ppid ...; comm may hold spaces, so read after the last ')'.
        const auto close = content.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(content.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == self) {
            children.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return children;
}

inline bool process_exists(pid_t pid) {
    return std::filesystem::exists("/proc/" + std::to_string(pid));
}

// Puts an `ffmpeg` stand-in (tests/camera/fake-ffmpeg) alone first on PATH for the test's life;
// with `present` false the directory is empty, so no ffmpeg is found at all.
class FakeFfmpeg {
  public:
    explicit FakeFfmpeg(bool present = true)
        : dir_(std::filesystem::temp_directory_path() /
               ("plumtide-fake-ffmpeg-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter()++))),
          old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        std::filesystem::create_directories(dir_);
        if (present) {
            std::filesystem::copy_file(
                std::string(PLUMTIDE_SOURCE_DIR) + "/tests/camera/fake-ffmpeg", dir_ / "ffmpeg");
            std::filesystem::permissions(dir_ / "ffmpeg", std::filesystem::perms::owner_all);
            ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
        } else {
            ::setenv("PATH", dir_.c_str(), 1);
        }
        ::setenv("FAKE_FFMPEG_LOG", (dir_ / "log").c_str(), 1);
    }

    ~FakeFfmpeg() {
        ::setenv("PATH", old_path_.c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // What the stand-in should do; see the script.
    void set(const std::string& mode, const std::string& expected_url,
             const std::string& jpegs = "") {
        ::setenv("FAKE_FFMPEG_MODE", mode.c_str(), 1);
        ::setenv("FAKE_FFMPEG_URL", expected_url.c_str(), 1);
        ::setenv("FAKE_FFMPEG_JPEGS", jpegs.c_str(), 1);
    }

    std::filesystem::path dir() const { return dir_; }

    // The stand-in's log lines: "pid N", "args ok" or "args bad", "stdin ...", "stderr ...".
    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::ifstream in(dir_ / "log");
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    std::optional<pid_t> wait_for_pid(std::chrono::steady_clock::duration limit = patience) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& line : log()) {
                if (line.starts_with("pid ")) {
                    return static_cast<pid_t>(std::stol(line.substr(4)));
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    // Where the real ffmpeg is, looked up on the PATH the test started with.
    static std::optional<std::string> real_ffmpeg() {
        const char* path = std::getenv("PATH");
        std::istringstream dirs(path ? path : "");
        for (std::string dir; std::getline(dirs, dir, ':');) {
            const auto candidate = std::filesystem::path(dir) / "ffmpeg";
            if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0 &&
                candidate.string().find("plumtide-fake-ffmpeg") == std::string::npos) {
                return candidate.string();
            }
        }
        return std::nullopt;
    }

  private:
    static int& counter() {
        static int n = 0;
        return n;
    }

    std::filesystem::path dir_;
    std::string old_path_;
};

// `count` real JPEGs of ffmpeg's test pattern, back to back in one file, made by the real ffmpeg.
inline bool make_test_pattern(const std::string& ffmpeg, const std::string& path, int count) {
    const std::string command = ffmpeg +
                                " -hide_banner -loglevel error -y -f lavfi -i "
                                "testsrc=size=320x240:rate=5 -frames:v " +
                                std::to_string(count) + " -f image2pipe -vcodec mjpeg " + path;
    return std::system(command.c_str()) == 0;
}

}  // namespace plumtide::test
