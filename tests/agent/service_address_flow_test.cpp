// Service addresses through pairing and then the connection, with the service's own names: the
// test runs in a mount and network namespace of its own, where /etc/hosts sends those names to
// a stand-in service on loopback. Each address is refused at pairing with its message, or
// paired and then connected to the very service that answered the claim, by the same name;
// none is paired and then forgotten.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <variant>

#include "agent/connection_control.hpp"
#include "config/build_config.hpp"
#include "config/service_address.hpp"
#include "config/settings.hpp"
#include "pairing/pairing.hpp"
#include "service_server.hpp"
#include "support/helpers.hpp"
#include "support/recorder_app.hpp"
#include "support/test_ca.hpp"

namespace plumtide::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using plumtide::test::RecorderApp;
using plumtide::test::status_call;
using plumtide::test::wait_until;
using test::ServiceServer;

// Every name the table's addresses resolve to. The hosts file, unlike DNS, needs the absolute
// form of a name ("eu.plumtide.app.") listed as well.
constexpr std::string_view hosts_file =
    "127.0.0.1 localhost\n"
    "127.0.0.1 plumtide.app eu.plumtide.app evil.plumtide.app xn--bcher-kva.plumtide.app\n"
    "127.0.0.1 eu.plumtide.app.\n";

std::string system_error(const char* step) {
    return std::string(step) + ": " + std::strerror(errno);
}

// Own mount and network namespaces, /etc/hosts replaced in them, loopback up. Namespaces are
// entered per thread, so this runs before the test starts any thread; everything the test
// starts later inherits them.
std::string enter_private_network(const std::filesystem::path& hosts) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        return system_error("unshare");
    }
    // Nothing mounted here reaches the machine's own namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return system_error("mount private");
    }
    std::ofstream(hosts) << hosts_file;
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        return system_error("bind /etc/hosts");
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return system_error("socket");
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    request.ifr_flags = IFF_UP;
    const int up = ::ioctl(fd, SIOCSIFFLAGS, &request);
    ::close(fd);
    return up == 0 ? std::string() : system_error("loopback up");
}

// Paired and connected: the Host and the path of the opening request (the claim's Host is
// the same), and which of the services answered.
struct Connects {
    std::string host;
    std::string target;
    int service = 0;  // 0: https on 443, 1: https on 8443, 2: http on 80
};

struct Case {
    std::string_view server;
    std::variant<Connects, std::string_view> outcome;  // or the refusal message
};

class ServiceAddressFlow : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (::geteuid() == 0) {
            scratch_ = new plumtide::test::TempDir();
            setup_error_ = new std::string(enter_private_network(scratch_->path() / "hosts"));
        }
    }
    static void TearDownTestSuite() {
        delete scratch_;
        scratch_ = nullptr;
    }

    void SetUp() override {
        if (setup_error_ == nullptr) {
            GTEST_SKIP() << "needs root for a mount and network namespace of its own";
        }
        ASSERT_EQ(*setup_error_, "");
        if (build::service_domains[0] != "plumtide.app") {
            GTEST_SKIP() << "the table assumes the default service domains";
        }
        ca_.write_certificate(ca_file_);
        // The claim trusts the platform's default store, pointed here at the test authority.
        setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
        timings_.discovery_port = 0;
        timings_.backoff_first = 20ms;
        timings_.backoff_ceiling = 200ms;
        services_.push_back(std::make_unique<ServiceServer>(&certificate_, 443));
        services_.push_back(std::make_unique<ServiceServer>(&certificate_, 8443));
        services_.push_back(std::make_unique<ServiceServer>(nullptr, 80));
    }
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }

    std::size_t claims_seen() const {
        std::size_t n = 0;
        for (const auto& service : services_) {
            n += service->claims().size();
        }
        return n;
    }

    static inline std::string* setup_error_ = nullptr;
    static inline plumtide::test::TempDir* scratch_ = nullptr;

    plumtide::test::TempDir temp_;
    std::filesystem::path ca_file_ = temp_.path() / "ca.pem";
    plumtide::test::TestCa ca_;
    plumtide::test::IssuedCertificate certificate_ =
        ca_.issue({"plumtide.app", "*.plumtide.app", "localhost"}, {"127.0.0.1"});
    Timings timings_;
    std::vector<std::unique_ptr<ServiceServer>> services_;
    Runtime client_{2};
};

TEST_F(ServiceAddressFlow, EveryAddressIsRefusedAtPairingOrConnectsWhereTheClaimWent) {
    const std::string_view invalid = config::invalid_address_message;
    const std::vector<Case> cases = {
        {"https:///plumtide.app", Connects{"plumtide.app", "/ws/link"}},
        {"https://plum\ntide.app", Connects{"plumtide.app", "/ws/link"}},
        {"https://b\xC3\xBC"
         "cher.plumtide.app/",
         Connects{"xn--bcher-kva.plumtide.app", "/ws/link"}},
        {"https://evil\xE3\x80\x82plumtide.app", Connects{"evil.plumtide.app", "/ws/link"}},
        {"https://plumtide.app/a b/", Connects{"plumtide.app", "/a%20b/ws/link"}},
        {"https://plumtide.app/\xC3\xA7/", Connects{"plumtide.app", "/%C3%A7/ws/link"}},
        {"https://plumtide.app/#x y", Connects{"plumtide.app", "/ws/link"}},
        {"https://evil%2Eplumtide.app", Connects{"evil.plumtide.app", "/ws/link"}},
        {"https://plumtide.app/base/?x=1#f", Connects{"plumtide.app", "/base/ws/link"}},
        {"HTTPS://plumtide.app", Connects{"plumtide.app", "/ws/link"}},
        {"https://plumtide.app\\@evil.example", Connects{"plumtide.app", "/@evil.example/ws/link"}},
        {"https://EU.PLUMTIDE.APP./", Connects{"eu.plumtide.app.", "/ws/link"}},
        {" https://eu.plumtide.app:8443/x// ", Connects{"eu.plumtide.app:8443", "/x/ws/link", 1}},
        {"http://localhost/base/", Connects{"localhost", "/base/ws/link", 2}},
        {"https://evil.example/", config::not_plumtide_message},
        {"http://plumtide.app/", config::needs_https_message},
        {"https://user@plumtide.app/", invalid},
        {"https://plumtide.app:99999/", invalid},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        ++row;
        plumtide::test::TempDir temp;
        const auto settings_dir = temp.path() / "settings";
        RecorderApp app(settings_dir);
        ConnectionControl control(client_.executor(), ConnectionOptions{timings_, ca_file_});
        app.on_restart_connection = [&](RecorderApp& a) { control.restart(a); };
        const std::string token = "tok-" + std::to_string(row);
        for (auto& service : services_) {
            service->claim_token(token);
        }
        const std::size_t claims_before = claims_seen();
        const auto paired =
            asio::co_spawn(client_.executor(),
                           pairing::run_pairing(app, std::string(c.server), "ABCDEFGH",
                                                pairing::PairingOptions{timings_}),
                           asio::use_future)
                .get();

        if (const auto* message = std::get_if<std::string_view>(&c.outcome)) {
            ASSERT_FALSE(paired.has_value());
            EXPECT_EQ(paired.error(), *message);
            EXPECT_FALSE(std::filesystem::exists(settings_dir));
            EXPECT_EQ(claims_seen(), claims_before);
            continue;
        }
        const auto& expected = std::get<Connects>(c.outcome);
        ASSERT_TRUE(paired.has_value()) << paired.error();
        EXPECT_EQ(config::load_settings(settings_dir).server, std::string(c.server));
        ServiceServer& service = *services_[static_cast<std::size_t>(expected.service)];
        const auto claims = service.claims();
        ASSERT_FALSE(claims.empty());
        EXPECT_EQ(claims.back()["Host"], expected.host);

        ASSERT_TRUE(wait_until([&] {
            const auto requests = service.requests();
            return !requests.empty() && requests.back()["Authorization"] == "Bearer " + token;
        }));
        const auto request = service.requests().back();
        EXPECT_EQ(request["Host"], expected.host);
        EXPECT_EQ(request.target(), expected.target);
        ASSERT_TRUE(wait_until([&] { return app.count(status_call(LinkStatus::Connected)) == 1; }));
        // Still paired: the connection took the address as pairing did.
        EXPECT_EQ(config::read_link_token(settings_dir), token);
        EXPECT_TRUE(app.connection_running().load());
        EXPECT_EQ(app.count(status_call(LinkStatus::Unpaired)), 0u);
        control.stop(app);
    }
}

// A hand-edited address that the parser refuses cannot be connected to: the pairing is
// forgotten at once, without any traffic, as for any address without a host.
TEST_F(ServiceAddressFlow, AStoredAddressTheParserRefusesIsForgottenWithoutTraffic) {
    for (const std::string_view server :
         {"plumtide.app", "https://plum tide.app", "ftp://plumtide.app/"}) {
        SCOPED_TRACE(server);
        plumtide::test::TempDir temp;
        const auto settings_dir = temp.path() / "settings";
        config::StoredSettings settings;
        settings.server = std::string(server);
        ASSERT_FALSE(config::save_settings(settings_dir, settings));
        ASSERT_FALSE(config::write_link_token(settings_dir, "tok"));
        RecorderApp app(settings_dir);
        ConnectionControl control(client_.executor(), ConnectionOptions{timings_, ca_file_});
        control.start(app);
        ASSERT_TRUE(wait_until([&] { return !app.connection_running().load(); }));
        EXPECT_FALSE(config::read_link_token(settings_dir).has_value());
        EXPECT_EQ(app.statuses(), std::vector<LinkStatus>{LinkStatus::Unpaired});
    }
    for (const auto& service : services_) {
        EXPECT_EQ(service->accepted(), 0u);
    }
}

}  // namespace
}  // namespace plumtide::agent
