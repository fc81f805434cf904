// The Link side of the relay benchmark: the service connection exactly as the product runs it
// (Runtime of two threads, connection_loop, relays started by the service's demand, frames out
// through the TLS WebSocket), alone in this process.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <iostream>
#include <memory>
#include <string>

#include "agent/connection.hpp"
#include "relay_bench.hpp"
#include "runtime/runtime.hpp"

namespace plumtide::bench {

namespace {

// The shell's part is not wanted here: statuses and views go nowhere.
class QuietApp : public App {
  public:
    explicit QuietApp(std::filesystem::path dir) : dir_(std::move(dir)) {}
    void set_status(LinkStatus) override {}
    void show_view(std::string_view) override {}
    void emit(std::string_view, EventPayload) override {}
    const std::filesystem::path& settings_dir() const override { return dir_; }
    std::atomic<bool>& connection_running() override { return running_; }
    void start_connection() override {}
    void restart_connection() override {}
    std::mutex& pairing_mutex() override { return mutex_; }

  private:
    std::filesystem::path dir_;
    std::atomic<bool> running_{true};
    std::mutex mutex_;
};

}  // namespace

int run_link_side(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "link side: SERVER CA_FILE PRINTER_PORT PRINTER_ADDRESS...\n";
        return 2;
    }
    auto hosts = std::make_shared<agent::HostsMap>();
    for (int i = 3; i < argc; ++i) {
        (*hosts)[printer_serial(i - 3)] = argv[i];
    }
    agent::ConnectionInputs inputs{argv[0], "relay-bench-token", hosts};
    agent::ConnectionOptions options;
    options.ca_file = argv[1];
    options.timings.tls_camera_port = static_cast<std::uint16_t>(std::stoul(argv[2]));
    options.timings.discovery_port = 0;  // no printer announces itself here

    // The settings folder is never written: the service here never rejects the token.
    QuietApp app(std::filesystem::temp_directory_path());
    Runtime runtime;
    boost::asio::co_spawn(runtime.executor(),
                          agent::connection_loop(app, inputs, options, runtime.executor(), [] {}),
                          TaskDone{});

    for (std::string line; std::getline(std::cin, line);) {
        if (line == "sample") {
            std::cout << usage_line(own_usage()) << std::endl;
        }
    }
    // The coordinator is done with us; nothing here needs an orderly end.
    std::cout.flush();
    ::_exit(0);
}

}  // namespace plumtide::bench
