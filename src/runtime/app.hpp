// The application handle: the only way the core reaches the shell (tray, window, page events).
// The shell implements it by forwarding each call to its event-loop thread; tests use a recorder.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace plumtide {

// What the tray shows. The numbers are the status codes.
enum class LinkStatus : int { Unpaired = 0, NotStarted = 1, Connected = 2 };

// The window's screens, by the names the page knows.
inline constexpr std::string_view view_code = "code";
inline constexpr std::string_view view_paired = "paired";
inline constexpr std::string_view view_update = "update";

// Payload of an event for the page: none, text or number.
using EventPayload = std::variant<std::monostate, std::string, double>;

class App {
public:
    virtual ~App() = default;

    virtual void set_status(LinkStatus status) = 0;
    // Emits `view` with the name, then shows and focuses the window.
    virtual void show_view(std::string_view view) = 0;
    virtual void emit(std::string_view event, EventPayload payload) = 0;

    virtual const std::filesystem::path& settings_dir() const = 0;
    // True while a service connection loop runs or is being started.
    virtual std::atomic<bool>& connection_running() = 0;
    // Starts the service connection unless one runs already.
    virtual void start_connection() = 0;
    // After a pairing: stops a running connection, shows NotStarted and starts one with the
    // stored address and token.
    virtual void restart_connection() = 0;
    // Held while the stored address or token changes together with the connection that uses
    // them (pairing, Disconnect, forgetting a rejected token), so no two such changes interleave.
    // Taken before anything else the connection locks.
    virtual std::mutex& pairing_mutex() = 0;
};

}  // namespace plumtide
