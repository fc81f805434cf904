// plumtide-linkd: the Link without a desktop. The same core as the tray Link (pairing, service
// connection, discovery, camera relays), driven from a command line and logging to stderr.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "agent/connection.hpp"
#include "config/service_address.hpp"
#include "config/settings.hpp"
#include "linkd/command_line.hpp"
#include "linkd/headless_app.hpp"
#include "linkd/log.hpp"
#include "pairing/pairing.hpp"
#include "runtime/runtime.hpp"

namespace plumtide::linkd {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The prefix of every error line from fail and of the usage message.
constexpr std::string_view program = "plumtide-linkd";

// Flushes after each message, so output appears at once even when the stream is a pipe.
void say(std::FILE* to, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), to);
    std::fputc('\n', to);
    std::fflush(to);
}

// Prints the message on stderr after the program name and returns the code for the caller to
// return, exit_failure unless one is given.
int fail(std::string_view text, int code = exit_failure) {
    say(stderr, std::string(program) + ": " + std::string(text));
    return code;
}

std::string folder_error(const fs::path& dir, const std::error_code& error) {
    // The lock reports a folder held elsewhere as resource_unavailable_try_again; that case gets
    // its own advice.
    if (error == std::errc::resource_unavailable_try_again) {
        return "another Plumtide Link is using the settings folder " + dir.string() +
               "; stop it first";
    }
    return "cannot use the settings folder " + dir.string() + ": " + error.message();
}

std::expected<config::SettingsLock, std::string> lock_folder(const fs::path& dir) {
    // Waits at most the headless lock wait, converted to milliseconds, before giving up on the
    // folder.
    auto lock =
        config::lock_settings_folder(dir, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              Timings{}.settings_lock_wait_headless));
    if (!lock) {
        return std::unexpected(folder_error(dir, lock.error()));
    }
    // The lock moves out to the caller, which holds the folder until it returns.
    return std::move(*lock);
}

std::string not_paired_message(const fs::path& dir) {
    return "not paired (no link token and service address in " + dir.string() +
           "); pair first: plumtide-linkd pair CODE --server URL";
}

// ---- pair ----

int pair(const fs::path& dir, Pair request) {
    // The address comes from --server first, then from the stored settings; with neither, the
    // result is a usage error, exit 2.
    std::string server;
    if (request.server) {
        server = std::move(*request.server);
    } else if (auto stored = config::load_settings(dir).server) {
        server = std::move(*stored);
    } else {
        return fail("no service address stored; give one with --server URL", exit_usage);
    }
    // What the claim would refuse before any traffic is refused before the folder is touched.
    if (auto url = config::claim_url(server); !url) {
        return fail(url.error());
    }
    // The length is counted after normalizing, just as pairing will count it.
    if (pairing::normalize_code(request.code).size() != pairing::code_length) {
        return fail(pairing::code_length_message);
    }
    auto lock = lock_folder(dir);
    if (!lock) {
        return fail(lock.error());
    }
    // The log, the app and a one-thread runtime exist only for this pairing; the folder lock,
    // declared earlier, outlives them.
    Log log;
    HeadlessApp app(dir, log);
    Runtime runtime(1);
    pairing::PairingResult result;
    // get() blocks this thread until the coroutine finishes; an exception it ends with is reported
    // as the unreachable message.
    try {
        result =
            asio::co_spawn(runtime.executor(),
                           pairing::run_pairing(app, std::move(server), std::move(request.code)),
                           asio::use_future)
                .get();
    } catch (const std::exception&) {
        result = std::unexpected(std::string(pairing::unreachable_message));
    }
    // The runtime is shut down before the result is reported, whatever that result is.
    runtime.shut_down();
    if (!result) {
        return fail(result.error());
    }
    say(stdout, *result);
    return exit_ok;
}

// ---- run ----

enum class Ending { none, signal, rejected, fault };

// Shared by the signal handler, the rejection callback, the loop's completion handler and the
// waiting thread. The first end() fixes the ending and its detail, and later calls only wake the
// waiters. done() separately records that the loop itself has finished.
struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    Ending ending = Ending::none;
    bool loop_done = false;
    std::string detail;

    void end(Ending why, std::string text = {}) {
        std::lock_guard lock(mutex);
        if (ending == Ending::none) {
            ending = why;
            detail = std::move(text);
        }
        changed.notify_all();
    }
    void done() {
        std::lock_guard lock(mutex);
        loop_done = true;
        changed.notify_all();
    }
};

// Turns a captured exception into text for the fault line, with a fixed text for anything not
// derived from std::exception.
std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

int run(const fs::path& dir) {
    // An unpaired folder exits with exit_not_paired before the lock is even tried.
    if (!config::is_paired(dir)) {
        return fail(not_paired_message(dir), exit_not_paired);
    }
    auto lock = lock_folder(dir);
    if (!lock) {
        return fail(lock.error());
    }
    // Read once under the lock, as the tray reads them when its connection starts.
    auto settings = config::load_settings(dir);
    auto token = config::read_link_token(dir);
    // Checked again under the lock, because the folder may have changed between the first check
    // and the lock.
    if (!settings.server || !token) {
        return fail(not_paired_message(dir), exit_not_paired);
    }

    Log log;
    HeadlessApp app(dir, log);
    Outcome outcome;
    int code = exit_ok;
    {
        // The block tears down the signals, the loop and the runtime before the final log line and
        // the return.
        Runtime runtime;
        asio::signal_set signals(runtime.executor(), SIGTERM, SIGINT);
        // Only a real signal ends the run; the wait cancelled by signals.cancel() completes with
        // an error and ends nothing.
        signals.async_wait([&outcome](const boost::system::error_code& error, int number) {
            if (!error) {
                outcome.end(Ending::signal, number == SIGINT ? "SIGINT" : "SIGTERM");
            }
        });

        agent::ConnectionOptions options;
        options.relay = logged_relay(agent::run_camera_relay, log);
        // Copies taken before the moves below: the token to compare on rejection, and the address
        // for the log line.
        const std::string started_with = *token;
        const std::string server = *settings.server;
        agent::ConnectionInputs inputs{
            std::move(*settings.server), std::move(*token),
            std::make_shared<const agent::HostsMap>(std::move(settings.hosts))};
        // Counted before `inputs` is moved into the loop.
        const auto hosts_count = inputs.hosts->size();
        // As the tray does: the token the service refused is forgotten, unless another has
        // been stored since.
        auto on_rejected = [&app, &outcome, started_with] {
            // Held under the pairing mutex, so forgetting the refused token cannot interleave with
            // a pairing that stores a new one.
            std::lock_guard pairing_lock(app.pairing_mutex());
            agent::forget_pairing(app, started_with);
            outcome.end(Ending::rejected);
        };

        log.info("serving " + dir.string() + " for " + server + " (" + std::to_string(hosts_count) +
                 " printers in hosts)");
        app.set_status(LinkStatus::NotStarted);
        app.connection_running() = true;
        // The loop runs on a strand, and the stop signal below is emitted through the same strand,
        // so emit never runs at the same time as the loop using its slot.
        auto strand = asio::make_strand(runtime.executor());
        asio::cancellation_signal stop;
        asio::co_spawn(
            strand,
            agent::connection_loop(app, std::move(inputs), options, runtime.executor(),
                                   std::move(on_rejected)),
            asio::bind_cancellation_slot(stop.slot(), [&outcome](std::exception_ptr error) {
                // An exception makes the ending a fault; a normal return only marks the loop done,
                // and the wait below goes on waiting for an ending.
                if (error) {
                    outcome.end(Ending::fault, describe(error));
                }
                outcome.done();
            }));

        std::unique_lock wait_lock(outcome.mutex);
        // Blocks until the first ending arrives: a signal, a rejection or a fault.
        outcome.changed.wait(wait_lock, [&] { return outcome.ending != Ending::none; });
        const Ending ending = outcome.ending;
        const std::string detail = outcome.detail;
        wait_lock.unlock();

        switch (ending) {
            case Ending::signal:
                log.info("stopping on " + detail);
                code = exit_ok;
                break;
            case Ending::rejected:
                // A folder still paired after the rejection holds a different token; exit 1 lets a
                // service manager restart onto it, while exit 3 leaves it stopped.
                if (config::is_paired(dir)) {
                    // A newer pairing was stored by hand meanwhile: a restart serves it.
                    log.warning("the service refused this Link; a newer link token is stored");
                    code = exit_failure;
                } else {
                    log.error(
                        "the service refused this Link; its link token is forgotten. "
                        "Pair again: plumtide-linkd pair CODE --server URL");
                    code = exit_not_paired;
                }
                break;
            case Ending::fault:
                log.error("the service connection ended unexpectedly: " + detail);
                code = exit_failure;
                break;
            case Ending::none:
                break;
        }
        // Relays, FFmpeg children, discovery and the socket end with the loop.
        asio::dispatch(strand, [&stop] { stop.emit(asio::cancellation_type::terminal); });
        wait_lock.lock();
        // Waits up to the stop grace for the loop's completion handler; if that never runs,
        // shutdown goes on anyway.
        outcome.changed.wait_for(wait_lock, Timings{}.headless_stop_grace,
                                 [&] { return outcome.loop_done; });
        wait_lock.unlock();
        // A signal wait still pending now completes with an error, which the handler above
        // ignores.
        signals.cancel();
        // Whatever did not end in time is destroyed here, with what it holds.
        runtime.shut_down();
    }
    // Only an ending with exit_ok logs "stopped"; each other ending has already logged its own
    // line.
    if (code == exit_ok) {
        log.info("stopped");
    }
    return code;
}

// ---- status, unpair, hosts ----

int show_status(const fs::path& dir) {
    // A settings file that cannot be read ends status with exit 1 and the read error's message.
    auto settings = config::load_settings_for_change(dir);
    if (!settings) {
        return fail("cannot read the settings in " + dir.string() + ": " +
                    settings.error().message());
    }
    const bool paired = config::is_paired(dir);
    std::string out = "settings folder: " + dir.string() + "\n";
    out += std::string("paired: ") + (paired ? "yes" : "no") + "\n";
    out += "service: " + settings->server.value_or("(none)") + "\n";
    // Status takes no lock, so it can run beside a serving Link; "running" reports whether the
    // folder is in use.
    out += std::string("running: ") + (config::settings_folder_in_use(dir) ? "yes" : "no") + "\n";
    out += "hosts:";
    if (settings->hosts.empty()) {
        out += " (none)";
    }
    // Entries print in the map's key order, one indented serial and address per line.
    for (const auto& [serial, address] : settings->hosts) {
        out += "\n  " + serial + " " + address;
    }
    say(stdout, out);
    return exit_ok;
}

int unpair(const fs::path& dir) {
    auto lock = lock_folder(dir);
    if (!lock) {
        return fail(lock.error());
    }
    // Unpairing a folder with no token is not an error: it prints a note and exits 0.
    if (!config::read_link_token(dir)) {
        say(stdout, "not paired; nothing to forget");
        return exit_ok;
    }
    config::remove_link_token(dir);
    // The token is read back to confirm the removal, since the result of remove_link_token is not
    // used here.
    if (config::read_link_token(dir)) {
        return fail("cannot remove the link token in " + dir.string());
    }
    say(stdout, "unpaired");
    return exit_ok;
}

// Holds the folder lock across read, change and save, so nothing else changes the folder in
// between. The change returns the line to print, or nothing to leave the file unsaved and exit 0.
template <typename Change>
int change_hosts(const fs::path& dir, Change change) {
    auto lock = lock_folder(dir);
    if (!lock) {
        return fail(lock.error());
    }
    auto settings = config::load_settings_for_change(dir);
    if (!settings) {
        return fail("cannot read the settings in " + dir.string() + " (" +
                    settings.error().message() + "); nothing changed");
    }
    const std::optional<std::string> said = change(settings->hosts);
    if (!said) {
        return exit_ok;
    }
    if (const auto error = config::save_settings(dir, *settings)) {
        return fail("cannot save the settings in " + dir.string() + ": " + error.message());
    }
    say(stdout, *said);
    return exit_ok;
}

int hosts_set(const fs::path& dir, HostsSet entry) {
    return change_hosts(
        dir, [&](std::map<std::string, std::string>& hosts) -> std::optional<std::string> {
            // Sets the serial's address, replacing any earlier one.
            hosts.insert_or_assign(entry.serial, entry.address);
            return entry.serial + " " + entry.address;
        });
}

int hosts_remove(const fs::path& dir, HostsRemove entry) {
    return change_hosts(
        dir, [&](std::map<std::string, std::string>& hosts) -> std::optional<std::string> {
            // A serial with no entry is reported and nothing is saved; the exit code stays 0.
            if (hosts.erase(entry.serial) == 0) {
                say(stdout, "no hosts entry for " + entry.serial + "; nothing changed");
                return std::nullopt;
            }
            return "removed " + entry.serial;
        });
}

// Parses the arguments and handles --help before any folder is touched. It then resolves the
// settings folder and hands it to the chosen action.
int main_with(const std::vector<std::string>& args) {
    auto command = parse_command_line(args);
    if (!command) {
        say(stderr, std::string(program) + ": " + command.error() + "\nTry '" +
                        std::string(program) + " --help'.");
        return exit_usage;
    }
    if (std::holds_alternative<Help>(command->action)) {
        std::fputs(usage_text.data(), stdout);
        return exit_ok;
    }
    fs::path dir;
    if (command->settings_dir) {
        std::error_code error;
        // A relative --settings-dir is made absolute against the current directory, so the
        // messages and the lock name one place.
        dir = fs::absolute(*command->settings_dir, error);
        if (error) {
            return fail("cannot use the settings folder " + command->settings_dir->string() + ": " +
                        error.message());
        }
    } else if (auto found = config::settings_directory()) {
        dir = std::move(*found);
    } else {
        return fail("no settings folder: set HOME or give --settings-dir DIR", exit_usage);
    }

    return std::visit(
        [&](auto& action) -> int {
            using A = std::decay_t<decltype(action)>;
            if constexpr (std::is_same_v<A, Pair>) {
                return pair(dir, std::move(action));
            } else if constexpr (std::is_same_v<A, Run>) {
                return run(dir);
            } else if constexpr (std::is_same_v<A, Status>) {
                return show_status(dir);
            } else if constexpr (std::is_same_v<A, Unpair>) {
                return unpair(dir);
            } else if constexpr (std::is_same_v<A, HostsSet>) {
                return hosts_set(dir, std::move(action));
            } else if constexpr (std::is_same_v<A, HostsRemove>) {
                return hosts_remove(dir, std::move(action));
            } else {
                // Help returned earlier, so it is the only action that reaches this branch.
                return exit_ok;
            }
        },
        command->action);
}

}  // namespace
}  // namespace plumtide::linkd

int main(int argc, char** argv) {
    // argv[0] is skipped; the parser sees only the arguments.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    return plumtide::linkd::main_with(args);
}
