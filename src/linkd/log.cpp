/*
 * Writes log lines to standard error, choosing once at construction between a journal priority
 * prefix and a UTC timestamp. `is_journal_stream` makes that choice by comparing the device and
 * inode named in JOURNAL_STREAM with standard error's own. `write` builds each whole line first,
 * then writes it under a mutex, retrying after interruptions and short writes.
 */
#include "linkd/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <string>

namespace plumtide::linkd {

bool is_journal_stream(const char* journal_stream, int fd) {
    if (journal_stream == nullptr) {
        return false;
    }
    const std::string_view text(journal_stream);
    // The value is read as DEVICE:INODE; for example "8:1234" gives device 8 and inode 1234.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    const auto dev_text = text.substr(0, colon);
    const auto ino_text = text.substr(colon + 1);
    const auto [dev_end, dev_error] =
        std::from_chars(dev_text.data(), dev_text.data() + dev_text.size(), device);
    const auto [ino_end, ino_error] =
        std::from_chars(ino_text.data(), ino_text.data() + ino_text.size(), inode);
    // Both numbers must parse and fill their part exactly, so "8:12x" or ":12" is refused.
    if (dev_error != std::errc{} || ino_error != std::errc{} ||
        dev_end != dev_text.data() + dev_text.size() ||
        ino_end != ino_text.data() + ino_text.size()) {
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return false;
    }
    // True only while standard error is still the stream the variable describes, not one
    // redirected since.
    return static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

Log::Log() : journal_(is_journal_stream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO)) {}

void Log::write(Level level, std::string_view line) {
    std::string out;
    if (journal_) {
        // The journal's priority prefix; it stamps the time itself.
        out = "<" + std::to_string(static_cast<int>(level)) + ">";
    } else {
        // 32 bytes hold the stamp's 21 characters, its trailing space included, plus the
        // terminator.
        std::array<char, 32> stamp{};
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        ::gmtime_r(&now, &utc);
        const std::size_t n =
            std::strftime(stamp.data(), stamp.size(), "%Y-%m-%dT%H:%M:%SZ ", &utc);
        out.assign(stamp.data(), n);
    }
    out.append(line);
    out.push_back('\n');
    // Formatting is done before the lock; only the write loop is serialized.
    std::lock_guard lock(mutex_);
    std::string_view rest = out;
    while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // nowhere to report it
        }
        // A short write leaves the remainder, which the next pass of the loop sends.
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace plumtide::linkd
