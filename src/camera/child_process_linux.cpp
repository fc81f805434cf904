// Linux child start: fork and exec by hand. The library launcher told the shared event loop
// about the fork from whichever worker thread started FFmpeg, which stopped and restarted the
// resolver's thread under the feet of the other threads (resolves that never finished), and it
// left most of the Link's descriptors open in FFmpeg.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "camera/child_process.hpp"

extern char** environ;

namespace plumtide::camera::detail {

namespace {

// Lowest number a descriptor of ours may take, so that none of them lands on 0, 1 or 2.
constexpr int first_free_descriptor = 3;
// The slow way of closing descriptors stops here when the limit says more.
constexpr int max_descriptor_scan = 65536;

class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_;
};

std::error_code last_error() {
    return {errno, std::system_category()};
}

// A close-on-exec copy numbered 3 or above; the original is closed.
int above_standard(int fd) {
    if (fd >= first_free_descriptor) {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, first_free_descriptor);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

std::expected<std::pair<Descriptor, Descriptor>, std::error_code> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return std::unexpected(last_error());
    }
    Descriptor read_end(above_standard(ends[0]));
    Descriptor write_end(above_standard(ends[1]));
    if (read_end.get() < 0 || write_end.get() < 0) {
        return std::unexpected(last_error());
    }
    return std::pair{std::move(read_end), std::move(write_end)};
}

pid_t fork_without_handlers() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // No atfork handlers: the child must not run library code written for a whole process.
    return ::_Fork();
#else
    return ::fork();
#endif
}

void close_range_from(unsigned first, unsigned last, int scan_limit) {
    if (first > last) {
        return;
    }
    if (::syscall(SYS_close_range, first, last, 0U) == 0) {
        return;
    }
    for (long fd = first; fd <= static_cast<long>(last) && fd < scan_limit; ++fd) {
        ::close(static_cast<int>(fd));
    }
}

// Runs in the child between fork and exec: async-signal-safe calls only, no allocation.
[[noreturn]] void become_program(const char* program, char* const* argv, int output, int null,
                                 int report, pid_t parent, int scan_limit) {
    int error = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        error = errno;
    } else if (::getppid() != parent) {
        ::_exit(127);  // the Link is already gone
    }
    // Not the Link's standard input: FFmpeg reads keys from a terminal there (and puts it in raw
    // mode), and a background job that touches its terminal is stopped.
    if (error == 0 && (::dup2(null, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
                       ::dup2(null, STDERR_FILENO) < 0)) {
        error = errno;
    }
    if (error == 0) {
        // Everything above standard error goes, except the report pipe, which exec closes.
        close_range_from(first_free_descriptor, static_cast<unsigned>(report) - 1, scan_limit);
        close_range_from(static_cast<unsigned>(report) + 1, ~0U, scan_limit);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(program, argv, environ);
        error = errno;
    }
    [[maybe_unused]] const auto written = ::write(report, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

void ChildProcess::end() noexcept {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::expected<SpawnedChild, std::error_code> spawn_with_output_pipe(
    const std::string& program, const std::vector<std::string>& arguments) {
    // Everything the child needs is made before the fork.
    std::vector<std::string> argv_text;
    argv_text.reserve(arguments.size() + 1);
    argv_text.push_back(program);
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (auto& text : argv_text) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    auto output = make_pipe();
    if (!output) {
        return std::unexpected(output.error());
    }
    auto report = make_pipe();
    if (!report) {
        return std::unexpected(report.error());
    }
    Descriptor null(above_standard(::open("/dev/null", O_RDWR | O_CLOEXEC)));
    if (null.get() < 0) {
        return std::unexpected(last_error());
    }
    rlimit limit{};
    int scan_limit = max_descriptor_scan;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        scan_limit = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, max_descriptor_scan));
    }
    const pid_t parent = ::getpid();

    const pid_t pid = fork_without_handlers();
    if (pid < 0) {
        return std::unexpected(last_error());
    }
    if (pid == 0) {
        become_program(argv_text.front().c_str(), argv.data(), output->second.get(), null.get(),
                       report->second.get(), parent, scan_limit);
    }
    ChildProcess child(pid);
    output->second.reset();
    report->second.reset();

    // The report pipe closes at exec (nothing read) or carries the child's errno.
    int child_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report->first.get(), &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return std::unexpected(last_error());
    }
    if (got > 0) {
        return std::unexpected(std::error_code(child_error, std::system_category()));
    }
    return SpawnedChild{std::move(child), output->first.release()};
}

}  // namespace plumtide::camera::detail
