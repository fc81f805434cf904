// The service connection: one authenticated WebSocket, served until it ends, reconnected
// after a growing wait, given up for good when the service rejects the link token.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/connection_context.hpp"
#include "agent/connection_policy.hpp"
#include "discovery/discovery.hpp"
#include "runtime/app.hpp"
#include "runtime/timings.hpp"

namespace plumtide::agent {

struct ConnectionOptions {
    Timings timings{};
    // Trust anchors for "wss": the system's (OpenSSL's default paths, which honour
    // SSL_CERT_FILE and SSL_CERT_DIR) unless a file is named here.
    std::optional<std::filesystem::path> ca_file;
    RelayFunction relay = run_camera_relay;
};

// What a loop is started with, read once from the stored files.
struct ConnectionInputs {
    std::string server;  // the stored service address
    std::string token;
    std::shared_ptr<const HostsMap> hosts;
};

// One connection from the opening request to its end. Relays run on `workers`.
boost::asio::awaitable<ConnectionEnd> connect_and_serve(
    App& app, const ConnectionInputs& inputs, std::shared_ptr<discovery::DiscoveryTable> discovery,
    const ConnectionOptions& options, boost::asio::any_io_executor workers);

// After the service rejected `token`: while the stored token is still that one, it is removed
// and Unpaired shown; a token stored since (a newer pairing) stays, and NotStarted is shown.
// Either way the connection-running mark is cleared. Call it holding the App's pairing_mutex.
void forget_pairing(App& app, std::string_view token);

// Connects, serves and reconnects until the service rejects the link, then calls
// `on_rejected` (forget_pairing with the loop's token when empty) and ends. Printer discovery
// runs while it does. Cancelling the task ends it at once without any further status or file
// change; an exception that escapes the reconnecting or discovery part ends the whole loop with it.
boost::asio::awaitable<void> connection_loop(App& app, ConnectionInputs inputs,
                                             ConnectionOptions options,
                                             boost::asio::any_io_executor workers,
                                             std::function<void()> on_rejected = {});

}  // namespace plumtide::agent
