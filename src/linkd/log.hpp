// The headless Link's log: one line per event on standard error, with its own timestamp unless
// standard error is the systemd journal (which stamps every line itself).
#pragma once

#include <mutex>
#include <string_view>

namespace plumtide::linkd {

enum class Level { error = 3, warning = 4, info = 6 };

class Log {
  public:
    // Reads JOURNAL_STREAM and standard error's device and inode now.
    Log();
    explicit Log(bool to_journal) : journal_(to_journal) {}

    void write(Level level, std::string_view line);
    void info(std::string_view line) { write(Level::info, line); }
    void warning(std::string_view line) { write(Level::warning, line); }
    void error(std::string_view line) { write(Level::error, line); }

  private:
    bool journal_;
    std::mutex mutex_;  // whole lines, never two interleaved
};

// True when JOURNAL_STREAM names the device and inode of descriptor `fd`.
bool is_journal_stream(const char* journal_stream, int fd);

}  // namespace plumtide::linkd
