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

constexpr std::string_view https_prefix = "https://";
constexpr std::string_view accept_document = "application/json";
constexpr std::string_view accept_package = "application/octet-stream";
constexpr std::string_view user_agent_component = "plumtide-link-updater";
constexpr long status_no_update = 204;

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// The updater proper, made from the settings for each check and install.
struct Client {
    const UpdateSettings& settings;
    MinisignKey key;
    SemVer current;
};

std::optional<Client> obtain_client(const UpdateSettings& settings) {
    auto key = parse_minisign_key(settings.public_key);
    auto current = parse_semver(settings.current_version);
    if (!settings.endpoint.starts_with(https_prefix) || !key || !current) {
        return std::nullopt;
    }
    return Client{settings, *key, std::move(*current)};
}

HttpGet make_get(const Client& client, std::string url, std::string_view accept) {
    return HttpGet{std::move(url), std::string(accept), update_user_agent(),
                   client.settings.ca_file, client.settings.stall_limit};
}

// An update newer than ours, nothing when there is none, or why the check failed.
asio::awaitable<std::expected<std::optional<Release>, std::string>> check(const Client& client) {
    const auto answer =
        co_await http_get(make_get(client, client.settings.endpoint, accept_document));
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
    if (compare_semver(*offered, client.current) > 0) {
        co_return std::move(*release);
    }
    co_return std::nullopt;
}

// The package's bytes, only when its signature verifies.
asio::awaitable<std::optional<std::string>> download(const Client& client, const Release& update,
                                                     ChunkHandler on_chunk) {
    auto answer =
        co_await http_get(make_get(client, update.url, accept_package), std::move(on_chunk));
    if (!answer || !is_success(answer->status)) {
        co_return std::nullopt;
    }
    const std::span<const std::uint8_t> bytes(
        reinterpret_cast<const std::uint8_t*>(answer->body.data()), answer->body.size());
    if (!verify_minisign(bytes, update.signature, client.key)) {
        co_return std::nullopt;
    }
    co_return std::move(answer->body);
}

// Gives the install slot back when the install did not succeed.
class InstallSlot {
  public:
    explicit InstallSlot(Updater& updater) : updater_(updater) {}
    ~InstallSlot() {
        if (!kept_) {
            updater_.release_install();
        }
    }
    InstallSlot(const InstallSlot&) = delete;
    InstallSlot& operator=(const InstallSlot&) = delete;
    // The program on disk is the new one now: no second install before the restart.
    void keep() { kept_ = true; }

  private:
    Updater& updater_;
    bool kept_ = false;
};

}  // namespace

UpdateSettings built_in_update_settings(const Timings& timings) {
    UpdateSettings settings;
    settings.endpoint = std::string(build::endpoint);
    settings.public_key = std::string(build::public_key);
    settings.current_version = std::string(app_version);
    settings.platform = std::string(running_platform());
    settings.stall_limit = timings.update_stall_limit;
    return settings;
}

std::string update_user_agent() {
    return std::string(user_agent_component) + "/" + std::string(app_version);
}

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
        sink.set_install_entry(entry_check_failed, std::nullopt);
        co_return;
    }
    auto result = co_await check(*client);
    if (!result) {
        sink.set_install_entry(entry_check_failed, false);
        co_return;
    }
    if (!*result) {
        sink.set_install_entry(entry_up_to_date, false);
        co_return;
    }
    sink.set_install_entry(entry_update_found((*result)->version), true);
    if (automatic) {
        co_await install_update(updater, std::move(**result));
    }
}

asio::awaitable<void> install_on_demand(std::shared_ptr<Updater> updater) {
    if (updater->install_running()) {
        co_return;
    }
    const auto client = obtain_client(updater->settings());
    if (!client) {
        co_return;
    }
    auto result = co_await check(*client);
    if (!result || !*result) {
        co_return;
    }
    co_await install_update(updater, std::move(**result));
}

asio::awaitable<void> install_update(std::shared_ptr<Updater> updater, Release update) {
    if (!updater->claim_install()) {
        co_return;
    }
    InstallSlot slot(*updater);
    UpdateSink& sink = updater->sink();
    const std::string version = update.version;

    sink.show_view(view_update);
    sink.emit(event_update_started, version);

    const auto client = obtain_client(updater->settings());
    if (!client) {
        sink.emit(event_update_failed, version);
        co_return;
    }
    // Touched only by the transfer's thread, one chunk after another.
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    auto package = co_await download(
        *client, update, [&](std::size_t length, std::optional<std::uint64_t> content_length) {
            received += length;
            if (content_length) {
                total = *content_length;
            }
            sink.emit(event_update_progress, progress_percent(received, total));
        });
    if (!package) {
        sink.emit(event_update_failed, version);
        co_return;
    }

    const auto target =
        updater->settings().install_target ? updater->settings().install_target : running_program();
    if (!target) {
        sink.emit(event_update_failed, version);
        co_return;
    }
    const auto installed = install_package(
        {reinterpret_cast<const std::uint8_t*>(package->data()), package->size()}, *target);
    if (!installed) {
        sink.emit(event_update_failed, version);
        co_return;
    }
    slot.keep();
    sink.emit(event_update_ready, version);
    sink.restart(*installed);
}

asio::awaitable<void> run_update_timer(std::shared_ptr<Updater> updater, Duration period) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (;;) {
        asio::co_spawn(executor, check_for_update(updater, true), TaskDone{});
        timer.expires_after(period);
        const auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (error) {
            co_return;
        }
    }
}

}  // namespace plumtide::update
