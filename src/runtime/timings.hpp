// Every time limit, period and port of the core, in one place. Defaults are the product's
// values; tests run the same code with short times and free ports.
#pragma once

#include <chrono>
#include <cstdint>

namespace plumtide {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

struct Timings {
    // Service connection
    Duration backoff_first = 2s;
    Duration backoff_ceiling = 60s;
    Duration socket_handshake_limit = 30s;  // TCP + TLS + WebSocket opening, each attempt
    // TCP keepalive on the service socket: a peer that has silently gone (suspend, network
    // change, NAT timeout) ends the connection after idle + interval * probes.
    Duration keepalive_idle = 60s;
    Duration keepalive_interval = 10s;
    int keepalive_probes = 6;

    // Pairing
    Duration claim_limit = 30s;

    // Camera relay
    Duration relay_wait = 10s;
    Duration address_retry = 1s;
    Duration address_limit = 45s;
    Duration probe_limit = 3s;
    Duration frame_gap = 200ms;   // pictures per printer: one per gap on average
    Duration frame_early = 50ms;  // how much before its turn a picture may still go
    Duration rtsps_read_limit = 20s;
    Duration tls_connect_limit = 8s;
    Duration tls_read_limit = 20s;
    Duration tls_login_limit = 20s;  // TLS handshake and login packet

    // The settings folder's lock: how long a starting tray Link waits for the one it replaces
    // (an update restarts it before the old process has ended); the headless Link's commands
    // wait only for another command's moment.
    Duration settings_lock_wait = 15s;
    Duration settings_lock_wait_headless = 2s;
    // After SIGTERM the headless Link's loop gets this long to wind down before what is left is
    // destroyed, so the whole stop stays inside the two seconds a service manager is promised.
    Duration headless_stop_grace = 1500ms;

    // Ports
    std::uint16_t discovery_port = 2021;
    std::uint16_t rtsps_port = 322;
    std::uint16_t tls_camera_port = 6000;

    // The window helper ends once the window has been put away this long.
    Duration window_linger = 60s;

    // Self-update
    Duration update_period = 21600s;
    Duration update_stall_limit = 60s;  // connection wait, and longest silence in a transfer
    // Whole transfers, however steadily a host drips bytes.
    Duration update_check_limit = 120s;      // the release document
    Duration update_download_limit = 3600s;  // the package
};

}  // namespace plumtide
