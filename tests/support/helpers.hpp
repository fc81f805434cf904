// Small helpers for tests that run real tasks: a private temporary directory and waiting for
// a condition with a generous limit (only a broken implementation waits that long).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace plumtide::test {

using namespace std::chrono_literals;

inline constexpr auto patience = std::chrono::seconds(30);

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Polls until the condition holds or the limit passes; returns the last answer.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::steady_clock::duration limit = patience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& file);

}  // namespace plumtide::test
