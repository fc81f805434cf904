/*
 * Checks the update host for a newer release, then downloads, verifies and installs it, reporting
 * each step through the UpdateSink. Each entry point rebuilds a Client from the Updater's
 * settings. check fetches and parses the release document and compares its version with the
 * running one. download fetches the package and accepts it only with a valid minisign signature
 * whose trusted comment names the offered version. install_update claims the Updater's install
 * slot, writes the package over the install target and asks the sink to restart. The Updater keeps
 * the install target, the identity that file had at construction and, under a mutex, the release
 * found to be already running.
 */
#include "main/update/updater.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <expected>

#include "config/app_identity.hpp"
#include "main/update/build_config.hpp"
#include "main/update/http.hpp"
#include "main/update/install.hpp"
#include "main/update/minisign.hpp"
#include "main/update/semver.hpp"
#include "runtime/runtime.hpp"

namespace plumtide::update {
namespace {

namespace asio = boost::asio;

// obtain_client refuses an endpoint that does not start with this prefix.
constexpr std::string_view https_prefix = "https://";
constexpr std::string_view accept_document = "application/json";
constexpr std::string_view accept_package = "application/octet-stream";
constexpr std::string_view user_agent_component = "plumtide-link-updater";
// Checked before the 2xx test, because 204 is itself a success code and would otherwise be parsed
// as an empty document.
constexpr long status_no_update = 204;

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// The updater proper, made from the settings for each check and install.
struct Client {
    // A reference into the Updater's settings: a Client must not outlive its Updater, which the
    // coroutines ensure by holding the Updater's shared_ptr.
    const UpdateSettings& settings;
    MinisignKey key;
    SemVer current;
};

// Nothing when the endpoint is not https, the built-in key does not parse, or the running version
// is not a semantic version; callers treat that as a failed check or install.
std::optional<Client> obtain_client(const UpdateSettings& settings) {
    auto key = parse_minisign_key(settings.public_key);
    auto current = parse_semver(settings.current_version);
    if (!settings.endpoint.starts_with(https_prefix) || !key || !current) {
        return std::nullopt;
    }
    return Client{settings, *key, std::move(*current)};
}

// The document and package requests share the agent, CA file and stall limit, and differ only in
// URL, accepted type, time limit and body limit.
HttpGet make_get(const Client& client, std::string url, std::string_view accept,
                 Duration time_limit, std::uint64_t body_limit) {
    HttpGet get;
    get.url = std::move(url);
    get.accept = std::string(accept);
    get.user_agent = update_user_agent();
    get.ca_file = client.settings.ca_file;
    get.stall_limit = client.settings.stall_limit;
    get.time_limit = time_limit;
    get.body_limit = body_limit;
    return get;
}

// An update newer than ours, nothing when there is none, or why the check failed.
asio::awaitable<std::expected<std::optional<Release>, std::string>> check(const Updater& updater,
                                                                          const Client& client) {
    // The body is capped at release_document_limit, the same cap parse_release enforces.
    const auto answer =
        co_await http_get(make_get(client, client.settings.endpoint, accept_document,
                                   client.settings.check_limit, release_document_limit));
    if (!answer) {
        co_return std::unexpected(answer.error());
    }
    if (answer->status == status_no_update) {
        co_return std::nullopt;
    }
    if (!is_success(answer->status)) {
        co_return std::unexpected("status " + std::to_string(answer->status));
    }
    auto release = parse_release(answer->body, client.settings.platform);
    if (!release) {
        co_return std::unexpected(std::string("unusable release document"));
    }
    const auto offered = parse_semver(release->version);
    if (!offered) {
        co_return std::unexpected(std::string("unusable version"));
    }
    // The offered version must be strictly newer, and not the release already noted as running,
    // matched by URL and signature. With current 1.2.0, an offer of 1.2.0 compares equal and gives
    // nothing.
    if (compare_semver(*offered, client.current) > 0 && !updater.is_running_release(*release)) {
        co_return std::move(*release);
    }
    co_return std::nullopt;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The package's bytes, only when its signature verifies and its signed trusted comment names
// the version the document announced: the document itself is not signed, so an older signed
// package offered under a newer number must not pass.
asio::awaitable<std::optional<std::string>> download(const Client& client, const Release& update,
                                                     ChunkHandler on_chunk) {
    // on_chunk reports progress while the body arrives; package_limit caps the body size.
    auto answer =
        co_await http_get(make_get(client, update.url, accept_package,
                                   client.settings.download_limit, client.settings.package_limit),
                          std::move(on_chunk));
    // Transport errors and non-2xx statuses both give nothing, with no reason kept.
    if (!answer || !is_success(answer->status)) {
        co_return std::nullopt;
    }
    // The signature is checked over exactly the bytes received, which are returned only if both
    // checks pass.
    const auto comment = verify_minisign(bytes_of(answer->body), update.signature, client.key);
    if (!comment || !trusted_comment_names_version(*comment, update.version)) {
        co_return std::nullopt;
    }
    co_return std::move(answer->body);
}

// Gives the install slot back when the install did not succeed.
class InstallSlot {
  public:
    // Made only after the slot has been claimed, so every co_return that follows gives the slot
    // back through the destructor.
    explicit InstallSlot(Updater& updater) : updater_(updater) {}
    ~InstallSlot() {
        if (!kept_) {
            updater_.release_install();
        }
    }
    // Copies are deleted so a slot can be released at most once.
    InstallSlot(const InstallSlot&) = delete;
    InstallSlot& operator=(const InstallSlot&) = delete;
    // The program on disk is the new one now: no second install before the restart.
    void keep() { kept_ = true; }

  private:
    Updater& updater_;
    bool kept_ = false;
};

// Whether the program can be replaced at all; when not, the entry says so.
bool can_install(const Updater& updater, std::string_view version) {
    // The target comes from the constructor: the configured install target or, without one, the
    // running program.
    const auto& target = updater.install_target();
    if (target && replaceable_target(*target)) {
        return true;
    }
    // The entry is disabled and says the version exists but cannot be installed.
    updater.sink().set_install_entry(entry_cannot_install(version), false);
    return false;
}

}  // namespace

// The later initializers read settings_ and target_, not the moved-from parameter. Members
// initialize in declaration order, so this relies on those two being declared first.
Updater::Updater(UpdateSettings settings, std::shared_ptr<UpdateSink> sink)
    : settings_(std::move(settings)),
      sink_(std::move(sink)),
      target_(settings_.install_target ? settings_.install_target : running_program()),
      started_from_(target_ ? file_identity(*target_) : std::nullopt) {}

// Compares the target's present identity with the one taken at startup: once the file has been
// replaced, the two differ, so the answer is false.
bool Updater::runs_from(const std::filesystem::path& target) const {
    return started_from_ && file_identity(target) == started_from_;
}

void Updater::note_running_release(const Release& release) {
    const std::lock_guard lock(mutex_);
    running_release_ = release;
}

bool Updater::is_running_release(const Release& release) const {
    const std::lock_guard lock(mutex_);
    // Matching is by URL and signature, not by version number.
    return running_release_ && running_release_->url == release.url &&
           running_release_->signature == release.signature;
}

// The CA file, package limit and install target keep their defaults.
UpdateSettings built_in_update_settings(const Timings& timings) {
    UpdateSettings settings;
    settings.endpoint = std::string(build::endpoint);
    settings.public_key = std::string(build::public_key);
    settings.current_version = std::string(app_version);
    settings.platform = std::string(running_platform());
    settings.stall_limit = timings.update_stall_limit;
    settings.check_limit = timings.update_check_limit;
    settings.download_limit = timings.update_download_limit;
    return settings;
}

std::string update_user_agent() {
    return std::string(user_agent_component) + "/" + std::string(app_version);
}

// Example: 512 of 2048 bytes gives 25.0. More than the total clamps to 100, and a total of 0 gives
// progress_unknown.
double progress_percent(std::uint64_t received, std::uint64_t total) {
    if (total == 0) {
        return progress_unknown;
    }
    return std::min(static_cast<double>(received) / static_cast<double>(total) * 100.0, 100.0);
}

asio::awaitable<void> check_for_update(std::shared_ptr<Updater> updater, bool automatic) {
    UpdateSink& sink = updater->sink();
    const auto client = obtain_client(updater->settings());
    if (!client) {
        // When the client cannot be made, the entry's enabled state is left unchanged; later
        // failures disable it.
        sink.set_install_entry(entry_check_failed, std::nullopt);
        co_return;
    }
    auto result = co_await check(*updater, *client);
    if (!result) {
        sink.set_install_entry(entry_check_failed, false);
        co_return;
    }
    if (!*result) {
        sink.set_install_entry(entry_up_to_date, false);
        co_return;
    }
    if (!can_install(*updater, (*result)->version)) {
        co_return;
    }
    sink.set_install_entry(entry_update_found((*result)->version), true);
    // Automatic checks install at once; otherwise the enabled entry waits for the user.
    if (automatic) {
        co_await install_update(updater, std::move(**result));
    }
}

// Ends quietly on any failure without touching the entry. It checks again instead of reusing an
// earlier result, so it installs whatever the host offers now.
asio::awaitable<void> install_on_demand(std::shared_ptr<Updater> updater) {
    if (updater->install_running()) {
        co_return;
    }
    const auto client = obtain_client(updater->settings());
    if (!client) {
        co_return;
    }
    auto result = co_await check(*updater, *client);
    if (!result || !*result) {
        co_return;
    }
    co_await install_update(updater, std::move(**result));
}

asio::awaitable<void> install_update(std::shared_ptr<Updater> updater, Release update) {
    // Only one install runs at a time; a second call returns here without touching the view.
    if (!updater->claim_install()) {
        co_return;
    }
    InstallSlot slot(*updater);
    UpdateSink& sink = updater->sink();
    // A copy of the version is kept for the restart callback to capture.
    const std::string version = update.version;
    if (!can_install(*updater, version)) {
        co_return;
    }

    sink.show_view(view_update);
    sink.emit(event_update_started, version);

    const auto client = obtain_client(updater->settings());
    if (!client) {
        // The update view is already showing, so failures from here on are reported through
        // events, not through the entry.
        sink.emit(event_update_failed, version);
        co_return;
    }
    // Touched only by the transfer's thread, one chunk after another.
    std::uint64_t received = 0;
    // Starts at 0, so progress reads as unknown until a chunk brings a content length.
    std::uint64_t total = 0;
    auto package = co_await download(
        *client, update, [&](std::size_t length, std::optional<std::uint64_t> content_length) {
            received += length;
            if (content_length) {
                total = *content_length;
            }
            sink.emit(event_update_progress, progress_percent(received, total));
        });
    const auto& target = updater->install_target();
    if (!package || !target) {
        sink.emit(event_update_failed, version);
        co_return;
    }

    std::expected<std::filesystem::path, std::error_code> installed;
    // The target already holds exactly these bytes.
    if (has_content(*target, bytes_of(*package))) {
        if (updater->runs_from(*target)) {
            // This very package is what runs: installing and restarting would only repeat.
            updater->note_running_release(update);
            sink.emit(event_update_failed, version);
            co_return;
        }
        // Installed before, but the restart into it failed: only the restart is missing.
        installed = replaceable_target(*target);
    } else {
        installed = install_package(bytes_of(*package), *target);
    }
    if (!installed) {
        sink.emit(event_update_failed, version);
        co_return;
    }
    // The slot stays claimed after a successful install, so no second install can start before the
    // restart.
    slot.keep();
    sink.emit(event_update_ready, version);
    // A restart that fails leaves this program running: the slot is free again for a retry.
    sink.restart(*installed, [updater, version] {
        updater->release_install();
        updater->sink().emit(event_update_failed, version);
    });
}

asio::awaitable<void> run_update_timer(std::shared_ptr<Updater> updater, Duration period) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (;;) {
        // A check starts at once, then one each period. The timer does not wait for a check to
        // finish, so a slow check can overlap the next one.
        asio::co_spawn(executor, check_for_update(updater, true), TaskDone{});
        timer.expires_after(period);
        const auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // The loop ends only when the wait reports an error, such as cancellation.
        if (error) {
            co_return;
        }
    }
}

}  // namespace plumtide::update
