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
#include <mutex>
#include <optional>
#include <string>

#include "main/update/install.hpp"
#include "main/update/release.hpp"
#include "main/update/update_sink.hpp"
#include "runtime/timings.hpp"

namespace plumtide::update {

// The largest package downloaded; today's are well under a quarter of it.
inline constexpr std::uint64_t package_size_limit = 512ULL * 1024 * 1024;

struct UpdateSettings {
    std::string endpoint;    // HTTPS address of the release document
    std::string public_key;  // Base64 of the minisign public-key file
    std::string current_version;
    std::string platform;                          // key into the document's `platforms`
    std::optional<std::filesystem::path> ca_file;  // trusted roots; the system's when absent
    // The file an update replaces; running_program() when absent.
    std::optional<std::filesystem::path> install_target;
    Duration stall_limit = Timings{}.update_stall_limit;
    Duration check_limit = Timings{}.update_check_limit;
    Duration download_limit = Timings{}.update_download_limit;
    std::uint64_t package_limit = package_size_limit;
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
    // Notes which file the program is now, to tell a later install's result from it.
    Updater(UpdateSettings settings, std::shared_ptr<UpdateSink> sink);

    const UpdateSettings& settings() const { return settings_; }
    UpdateSink& sink() const { return *sink_; }
    // settings().install_target, else the running program; nothing when neither can be told.
    const std::optional<std::filesystem::path>& install_target() const { return target_; }
    // Whether `target` is still the file this program was started from.
    bool runs_from(const std::filesystem::path& target) const;

    // A verified package found identical to the running program: offered again, it is not
    // taken for an update.
    void note_running_release(const Release& release);
    bool is_running_release(const Release& release) const;

    bool install_running() const { return installing_.load(); }
    // Takes the install slot; false when an install runs already.
    bool claim_install() { return !installing_.exchange(true); }
    void release_install() { installing_.store(false); }

  private:
    UpdateSettings settings_;
    std::shared_ptr<UpdateSink> sink_;
    std::optional<std::filesystem::path> target_;
    std::optional<FileIdentity> started_from_;
    std::atomic<bool> installing_{false};
    mutable std::mutex mutex_;
    std::optional<Release> running_release_;  // guarded by mutex_
};

// Checks the host and sets the install-update entry from the result; when `automatic` and an
// update was found, installs it. An update the program cannot be replaced with is only named in
// the entry: nothing is downloaded and the window stays as it is.
boost::asio::awaitable<void> check_for_update(std::shared_ptr<Updater> updater, bool automatic);

// The install-update entry: checks again and installs what it finds; silent when it finds nothing.
boost::asio::awaitable<void> install_on_demand(std::shared_ptr<Updater> updater);

// Downloads, verifies and installs `update`, reporting through the update events, then asks for
// the restart. Does nothing while another install runs. The package must be signed with a
// trusted comment naming `update.version`; one identical to the program on disk is not written
// again (only restarted into when this process runs an older file).
boost::asio::awaitable<void> install_update(std::shared_ptr<Updater> updater, Release update);

// A check (automatic) right away, then one every `period`, each as a task of its own; ends when
// cancelled.
boost::asio::awaitable<void> run_update_timer(std::shared_ptr<Updater> updater, Duration period);

}  // namespace plumtide::update
