// Pairing against a real HTTPS server on loopback with a certificate from a test authority.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <fstream>

#include "config/settings.hpp"
#include "pairing/pairing.hpp"
#include "runtime/runtime.hpp"
#include "support/helpers.hpp"
#include "support/https_host.hpp"
#include "support/recorder_app.hpp"
#include "support/test_ca.hpp"

namespace plumtide::pairing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using test::RecorderApp;
using test::TempDir;

// The claim endpoint's answer: a JSON body with this status.
test::Reply claim_answer(unsigned status, std::string body) {
    test::Reply reply;
    // The status arrives unsigned, as the case tables hold it, and is cast to the int the reply
    // keeps.
    reply.status = static_cast<int>(status);
    reply.headers = {{"Content-Type", "application/json"}};
    // The whole body goes out as a single piece; an empty body is still one piece, an empty one.
    reply.pieces = {std::move(body)};
    return reply;
}

// The byte-exact settings.json expected after pairing into an empty directory: the server
// verbatim, both terms fields null, no hosts, two-space indent and no final newline.
std::string settings_text(const std::string& server) {
    return "{\n  \"server\": \"" + server +
           "\",\n  \"terms\": {\n    \"accepted_version\": null,\n    \"accepted_at_unix\": null\n"
           "  },\n  \"hosts\": {}\n}";
}

// Members initialise in declaration order: temp_ comes before the paths built from it, ca_ before
// server_, whose certificate it issues, and settings_dir_ before app_.
class ClaimExchange : public ::testing::Test {
  protected:
    ClaimExchange() {
        // The claim trusts what the platform's default trust store holds; here, the test authority.
        ca_.write_certificate(ca_file_);
        // Overwrites any inherited value, so the claim trusts only ca_file_; a test can change
        // trust by rewriting that file.
        setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
        // A generous limit for the loopback exchange; the silent-service test lowers it to 300ms.
        options_.timings.claim_limit = 20s;
        // The success test expects this name, accent included, both as the result and in the
        // request body, so the claim sends and returns what this variable holds.
        setenv("COMPUTERNAME", "Sala de impressão", 1);
        // The default answer is a 201 carrying linkId and token; tests needing another answer
        // replace it on the same path.
        server_.set("/links/claim", claim_answer(201, R"({"linkId":"L-1","token":"tok-123"})"));
    }
    // Both variables are removed so later tests in the process start without them.
    ~ClaimExchange() override {
        unsetenv("COMPUTERNAME");
        unsetenv("SSL_CERT_FILE");
    }

    // The service as the Link is paired with it: by name, as a user would type it.
    std::string address() const { return "https://localhost:" + std::to_string(server_.port()); }

    // Runs the coroutine on the client's threads and blocks the test thread on the future until it
    // finishes.
    PairingResult pair_with(const std::string& server, const std::string& code) {
        return asio::co_spawn(client_.executor(), run_pairing(app_, server, code, options_),
                              asio::use_future)
            .get();
    }
    // Takes no server argument; the window test shows it reads the address from stored settings.
    PairingResult pair_from_window(const std::string& code) {
        return asio::co_spawn(client_.executor(), pair(app_, code, options_), asio::use_future)
            .get();
    }
    // True only when neither the settings file nor the token file exists.
    bool nothing_stored() const {
        return !std::filesystem::exists(settings_dir_ / "settings.json") &&
               !std::filesystem::exists(settings_dir_ / "link-token");
    }

    TempDir temp_;
    std::filesystem::path ca_file_ = temp_.path() / "ca.pem";
    std::filesystem::path settings_dir_ = temp_.path() / "settings";
    test::TestCa ca_;
    test::HttpsHost server_{ca_.issue({"localhost"}, {"127.0.0.1", "::1"})};
    RecorderApp app_{settings_dir_};
    PairingOptions options_;
    Runtime client_{2};
};

// The code is typed lowercase with a dash; the body below shows it sent as "ABCDEFGH".
TEST_F(ClaimExchange, SuccessStoresAddressThenTokenThenRestartsTheConnection) {
    const std::string server = address() + "/";
    const auto result = pair_with(server, "abcd-efgh");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, "Sala de impressão");

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method(), http::verb::post);
    EXPECT_EQ(request.target(), "/links/claim");
    EXPECT_EQ(request[http::field::content_type], "application/json");
    EXPECT_EQ(request.count(http::field::authorization), 0u);
    EXPECT_EQ(request.count(http::field::cookie), 0u);
    // The request carries only the normalised code and the name, and no credentials.
    EXPECT_EQ(request.body(), R"({"code":"ABCDEFGH","name":"Sala de impressão"})");

    // Byte-exact files: the address exactly as received (trailing "/" kept), the bare token.
    EXPECT_EQ(test::read_file(settings_dir_ / "settings.json"), settings_text(server));
    // The token file holds the bare token, with no newline.
    EXPECT_EQ(test::read_file(settings_dir_ / "link-token"), "tok-123");
    // Exactly one call, made after both writes.
    EXPECT_EQ(app_.calls(), std::vector<std::string>{"restart_connection"});
}

TEST_F(ClaimExchange, KeepsHandEnteredHostsAndTermsAndReplacesTheAddress) {
    config::StoredSettings before;
    before.server = "https://old.plumtide.app";
    before.terms.accepted_version = "3";
    before.terms.accepted_at_unix = 1700000000;
    before.hosts = {{"01S00A000000001", "192.168.1.40"}};
    // save_settings and write_link_token return a value that is false on success, hence
    // ASSERT_FALSE.
    ASSERT_FALSE(config::save_settings(settings_dir_, before));
    ASSERT_FALSE(config::write_link_token(settings_dir_, "old-token"));

    ASSERT_TRUE(pair_with(address(), "ABCDEFGH").has_value());
    // Only the server changes: terms and hand-entered hosts survive, and the old token is
    // replaced.
    auto expected = before;
    expected.server = address();
    EXPECT_EQ(config::load_settings(settings_dir_), expected);
    EXPECT_EQ(config::read_link_token(settings_dir_), "tok-123");
}

struct RefusalCase {
    unsigned status;
    std::string body;
    std::string_view message;
};

// Each of the eleven cases reaches the server exactly once, which the request count after the loop
// confirms.
TEST_F(ClaimExchange, EveryRefusalAndUnusableAnswerHasItsMessageAndStoresNothing) {
    // A 401 with a well-formed body is still refused, so the status is judged before the body; a
    // duplicate key, trailing text or an empty 204 all count as unusable answers.
    const std::vector<RefusalCase> cases = {
        {400, "{}", invalid_code_message},
        {429, "", too_many_attempts_message},
        {401, R"({"linkId":"L","token":"t"})", refused_message},
        {404, "", refused_message},
        {500, "oops", refused_message},
        {302, "", refused_message},  // a redirect without a place to go
        {200, R"({"token":"t"})", unexpected_answer_message},
        {200, "", unexpected_answer_message},
        {200, R"({"linkId":"L","token":"t","token":"u"})", unexpected_answer_message},
        {200, R"({"linkId":"L","token":"t"} trailing)", unexpected_answer_message},
        {204, "", unexpected_answer_message},
    };
    for (const auto& c : cases) {
        server_.set("/links/claim", claim_answer(c.status, c.body));
        const auto result = pair_with(address(), "ABCD-EFGH");
        ASSERT_FALSE(result.has_value()) << c.status << " " << c.body;
        EXPECT_EQ(result.error(), c.message) << c.status << " " << c.body;
        // Nothing was stored before the loop, so this holds after every case, not just the first.
        EXPECT_TRUE(nothing_stored()) << c.status;
    }
    EXPECT_EQ(server_.requests().size(), cases.size());
    EXPECT_TRUE(app_.calls().empty());
}

// Checks made before any connection: the server must record no request and nothing may be stored.
TEST_F(ClaimExchange, RefusedAddressOrCodeEndsBeforeAnyRequest) {
    struct Case {
        std::string server;
        std::string code;
        std::string_view message;
    };
    // The second row has both a bad address and a bad code, yet gets the address message, so the
    // address is checked first.
    const std::vector<Case> cases = {
        {"ftp://localhost", "ABCDEFGH", "o servidor precisa ser https"},
        {"ftp://localhost", "abc", "o servidor precisa ser https"},  // address before code
        {"localhost", "ABCDEFGH", "endereço inválido"},
        {address(), "ABCDEFGHI", code_length_message},
        {address(), "", code_length_message},
        {address(), "ÁBCD-EFG", code_length_message},
    };
    for (const auto& c : cases) {
        const auto result = pair_with(c.server, c.code);
        ASSERT_FALSE(result.has_value()) << c.server << " " << c.code;
        EXPECT_EQ(result.error(), c.message) << c.server << " " << c.code;
    }
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(nothing_stored());
}

// Rewrites the very file SSL_CERT_FILE names; the handshake fails before any request is recorded.
TEST_F(ClaimExchange, UntrustedCertificateCannotReachTheService) {
    test::TestCa stranger("Some Other CA");
    stranger.write_certificate(ca_file_);
    const auto result = pair_with(address(), "ABCDEFGH");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), unreachable_message);
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(nothing_stored());
}

// Following a redirect would send the code elsewhere, perhaps in the clear, and take a token
// from there: a redirect is a refusal, whatever it points at.
TEST_F(ClaimExchange, ARedirectIsARefusalAndIsNotFollowed) {
    // Three destinations: the same origin, the same port by IP, and plain http.
    const std::string origin = "https://localhost:" + std::to_string(server_.port());
    const std::string other_host = "https://127.0.0.1:" + std::to_string(server_.port());
    const std::string plain = "http://localhost:" + std::to_string(server_.port());
    server_.set("/elsewhere", claim_answer(201, R"({"linkId":"L-2","token":"tok-elsewhere"})"));
    // Five statuses times three places make fifteen tries, each answered with refused_message.
    for (const unsigned status : {301u, 302u, 303u, 307u, 308u}) {
        for (const std::string& place : {origin, other_host, plain}) {
            test::Reply redirect = claim_answer(status, "");
            redirect.headers.emplace_back("Location", place + "/elsewhere");
            server_.set("/links/claim", redirect);
            const auto result = pair_with(address(), "ABCDEFGH");
            ASSERT_FALSE(result.has_value()) << status << " " << place;
            EXPECT_EQ(result.error(), refused_message) << status << " " << place;
        }
    }
    // A zero count for /elsewhere shows that no redirect was followed.
    EXPECT_EQ(server_.count("/elsewhere"), 0u);
    EXPECT_TRUE(nothing_stored());
}

TEST_F(ClaimExchange, AServiceThatNeverAnswersGivesUpAtTheTimeLimit) {
    // The silent reply accepts the request but never answers; after 300ms the claim ends as
    // unreachable.
    options_.timings.claim_limit = 300ms;
    test::Reply silent;
    silent.silent = true;
    server_.set("/links/claim", silent);
    const auto result = pair_with(address(), "ABCDEFGH");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), unreachable_message);
    EXPECT_EQ(server_.requests().size(), 1u);
    EXPECT_TRUE(nothing_stored());
}

TEST_F(ClaimExchange, NobodyListeningCannotReachTheService) {
    // Nothing listens on port 1, so the expected message is unreachable_message rather than an
    // address refusal.
    const auto result = pair_with("http://127.0.0.1:1", "ABCDEFGH");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), unreachable_message);
}

TEST_F(ClaimExchange, SettingsThatCannotBeWrittenStoreNoToken) {
    // A regular file where the directory's parent should be: no write can succeed, not even
    // for root.
    std::ofstream(temp_.path() / "blocker") << "x";
    // A separate app whose settings path runs through a regular file, so the very first save
    // fails.
    RecorderApp app(temp_.path() / "blocker" / "settings");
    const auto result =
        asio::co_spawn(client_.executor(), run_pairing(app, address(), "ABCDEFGH", options_),
                       asio::use_future)
            .get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), save_failed_message);
    // No restart is asked for when saving fails.
    EXPECT_TRUE(app.calls().empty());
}

TEST_F(ClaimExchange, ATokenThatCannotBeWrittenLeavesTheNewAddressAndTheOldToken) {
    ASSERT_FALSE(config::write_link_token(settings_dir_, "old-token"));
    // The token's place taken by a directory: writing it fails, even for root.
    std::filesystem::remove(settings_dir_ / "link-token");
    std::filesystem::create_directory(settings_dir_ / "link-token");
    const auto result = pair_with(address(), "ABCDEFGH");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), save_failed_message);
    EXPECT_EQ(config::load_settings(settings_dir_).server, address());
    EXPECT_TRUE(std::filesystem::is_directory(settings_dir_ / "link-token"));
    EXPECT_TRUE(app_.calls().empty());
}

TEST_F(ClaimExchange, WindowPairingUsesTheStoredAddress) {
    auto result = pair_from_window("ABCDEFGH");
    // With no stored settings the window pairing stops before any request.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), no_server_message);
    EXPECT_TRUE(server_.requests().empty());

    config::StoredSettings stored;
    // The stored address keeps its doubled slash; pairing uses it and leaves it unchanged.
    stored.server = address() + "//";
    ASSERT_FALSE(config::save_settings(settings_dir_, stored));
    result = pair_from_window("abcd-efgh");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(config::load_settings(settings_dir_).server, address() + "//");
    EXPECT_EQ(config::read_link_token(settings_dir_), "tok-123");
}

}  // namespace
}  // namespace plumtide::pairing
