// An application handle that records what the core asks of the shell, in order, so tests can
// check statuses, views and events without a window or tray.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/app.hpp"

namespace plumtide::test {

class RecorderApp : public App {
  public:
    explicit RecorderApp(std::filesystem::path settings_dir);

    void set_status(LinkStatus status) override;
    void show_view(std::string_view view) override;
    void emit(std::string_view event, EventPayload payload) override;
    const std::filesystem::path& settings_dir() const override { return settings_dir_; }
    std::atomic<bool>& connection_running() override { return connection_running_; }
    void start_connection() override;
    void restart_connection() override;
    std::mutex& pairing_mutex() override { return pairing_mutex_; }

    // What start_connection and restart_connection do besides being recorded (a
    // ConnectionControl, in tests that run the connection).
    std::function<void(RecorderApp&)> on_start_connection;
    std::function<void(RecorderApp&)> on_restart_connection;

    // Every call in order: "status:<n>", "view:<name>", "emit:<event>", "start_connection",
    // "restart_connection".
    std::vector<std::string> calls() const;
    std::vector<LinkStatus> statuses() const;
    std::size_t count(const std::string& call) const;

  private:
    void record(std::string call);

    std::filesystem::path settings_dir_;
    std::atomic<bool> connection_running_{false};
    std::mutex pairing_mutex_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<LinkStatus> statuses_;
};

std::string status_call(LinkStatus status);

}  // namespace plumtide::test
