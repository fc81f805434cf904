// Starting FFmpeg as a child with its output on a pipe. Internal to the camera module.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace plumtide::camera::detail {

// A started program: killed and reaped when this goes away.
class ChildProcess {
  public:
    ChildProcess() = default;
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    ChildProcess& operator=(ChildProcess&& other) noexcept {
        if (this != &other) {
            end();
            pid_ = std::exchange(other.pid_, -1);
        }
        return *this;
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { end(); }

  private:
    void end() noexcept;
    pid_t pid_ = -1;
};

struct SpawnedChild {
    ChildProcess process;
    int output = -1;  // read end of the child's standard output; the caller owns it
};

// Starts `program` with `arguments`: standard input /dev/null, standard output a new pipe,
// standard error /dev/null, no other descriptor of the Link, default signal mask, and
// killed by the kernel should the Link die. Safe to call from any thread at any time: between
// fork and exec the child only makes async-signal-safe calls and touches no library state.
// Windows: CreateProcess with a job object (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE).
std::expected<SpawnedChild, std::error_code> spawn_with_output_pipe(
    const std::string& program, const std::vector<std::string>& arguments);

}  // namespace plumtide::camera::detail
