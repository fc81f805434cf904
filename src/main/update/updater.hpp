// Self-update: checks of the update host, the signed download with its progress, the install
// and the restart, plus the timer that checks at start and then periodically.
//
// The shell creates one Updater and spawns these tasks on the runtime (each with TaskDone):
// run_update_timer at start, check_for_update(false) for "check for updates", and
// install_on_demand for the install-update entry.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "main/update/release.hpp"
#include "main/update/update_sink.hpp"
#include "runtime/timings.hpp"

namespace plumtide::update {

struct UpdateSettings {
    std::string endpoint;    // HTTPS address of the release document
    std::string public_key;  // Base64 of the minisign public-key file
    std::string current_version;
    std::string platform;                          // key into the document's `platforms`
    std::optional<std::filesystem::path> ca_file;  // trusted roots; the system's when absent
    // The file an update replaces; running_program() when absent.
    std::optional<std::filesystem::path> install_target;
    Duration stall_limit = Timings{}.update_stall_limit;
};

// The build's endpoint and key, this version and platform, the system's trusted roots.
UpdateSettings built_in_update_settings(const Timings& timings = {});

// Names the update component and its version.
std::string update_user_agent();

// Percent of a download: (received / total) x 100, at most 100; progress_unknown without a total.
double progress_percent(std::uint64_t received, std::uint64_t total);

// Shared by every check and install task: settings, sink, and the one install that may run.
class Updater {
  public:
    Updater(UpdateSettings settings, std::shared_ptr<UpdateSink> sink)
        : settings_(std::move(settings)), sink_(std::move(sink)) {}

    const UpdateSettings& settings() const { return settings_; }
    UpdateSink& sink() const { return *sink_; }

    bool install_running() const { return installing_.load(); }
    // Takes the install slot; false when an install runs already.
    bool claim_install() { return !installing_.exchange(true); }
    void release_install() { installing_.store(false); }

  private:
    UpdateSettings settings_;
    std::shared_ptr<UpdateSink> sink_;
    std::atomic<bool> installing_{false};
};

// Checks the host and sets the install-update entry from the result; when `automatic` and an
// update was found, installs it.
boost::asio::awaitable<void> check_for_update(std::shared_ptr<Updater> updater, bool automatic);

// The install-update entry: checks again and installs what it finds; silent when it finds nothing.
boost::asio::awaitable<void> install_on_demand(std::shared_ptr<Updater> updater);

// Downloads, verifies and installs `update`, reporting through the update events, then asks for
// the restart. Does nothing while another install runs.
boost::asio::awaitable<void> install_update(std::shared_ptr<Updater> updater, Release update);

// A check (automatic) right away, then one every `period`, each as a task of its own; ends when
// cancelled.
boost::asio::awaitable<void> run_update_timer(std::shared_ptr<Updater> updater, Duration period);

}  // namespace plumtide::update
