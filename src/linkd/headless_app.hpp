// The application handle of the headless Link: statuses become log lines, there is no window,
// and the connection is started by `run` itself, never from the core.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

#include "agent/connection_context.hpp"
#include "linkd/log.hpp"
#include "runtime/app.hpp"

namespace plumtide::linkd {

class HeadlessApp final : public App {
  public:
    HeadlessApp(std::filesystem::path settings_dir, Log& log)
        : settings_dir_(std::move(settings_dir)), log_(log) {}

    // One log line per change; the same status twice in a row is not repeated.
    void set_status(LinkStatus status) override;
    void show_view(std::string_view) override {}
    void emit(std::string_view, EventPayload) override {}
    const std::filesystem::path& settings_dir() const override { return settings_dir_; }
    std::atomic<bool>& connection_running() override { return connection_running_; }
    // Pairing asks for a restart after storing; the command that paired ends instead.
    void start_connection() override {}
    void restart_connection() override {}
    std::mutex& pairing_mutex() override { return pairing_mutex_; }

  private:
    std::filesystem::path settings_dir_;
    Log& log_;
    std::atomic<bool> connection_running_{false};
    std::mutex pairing_mutex_;
    std::mutex status_mutex_;
    std::optional<LinkStatus> last_status_;  // under status_mutex_
};

// The relay `relay` with each change of its camera's state logged as it goes out.
agent::RelayFunction logged_relay(agent::RelayFunction relay, Log& log);

}  // namespace plumtide::linkd
