#include "config/service_address.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "config/build_config.hpp"
#include "config/url.hpp"
#include "url_corpus.hpp"

namespace plumtide::config {
namespace {

using namespace std::string_view_literals;

// The tables name the default service domains.
bool default_domains() {
    return build::service_domains[0] == "plumtide.app" &&
           build::service_domains[1] == "plumtide.com.br";
}

#define SKIP_UNLESS_DEFAULT_DOMAINS()                                    \
    if (!default_domains()) {                                            \
        GTEST_SKIP() << "the tables assume the default service domains"; \
    }

const std::string invalid(invalid_address_message);
const std::string https_only(needs_https_message);
const std::string not_ours(not_plumtide_message);

struct ClaimCase {
    std::string_view server;
    std::string_view claim;  // the claim address, or the refusal message
};

TEST(ClaimUrl, AcceptedAddressesTable) {
    SKIP_UNLESS_DEFAULT_DOMAINS();
    const ClaimCase cases[] = {
        {"https://eu.plumtide.app/", "https://eu.plumtide.app/links/claim"},
        {"https://plumtide.app/base/?q=1#f", "https://plumtide.app/links/claim"},
        {"https://plumtide.app:443", "https://plumtide.app/links/claim"},
        {"https://plumtide.app:8443/x", "https://plumtide.app:8443/links/claim"},
        {"https://a.b.plumtide.com.br", "https://a.b.plumtide.com.br/links/claim"},
        {"https://EU.PLUMTIDE.APP./", "https://eu.plumtide.app./links/claim"},
        {"https://plumtide.app///", "https://plumtide.app/links/claim"},
        {" https://plumtide.app ", "https://plumtide.app/links/claim"},
        {"http://localhost:8080", "http://localhost:8080/links/claim"},
        {"http://LOCALHOST/", "http://localhost/links/claim"},
        {"https://[::1]/", "https://[::1]/links/claim"},
        {"http://127.0.0.1:3000/", "http://127.0.0.1:3000/links/claim"},
        // Local by the host text after parsing: these are the loopback address written otherwise.
        {"http://0x7f.1", "http://127.0.0.1/links/claim"},
        {"http://127.1:80", "http://127.0.0.1/links/claim"},
        {"http://[0:0::1]:8080", "http://[::1]:8080/links/claim"},
        // Internationalised and full-width forms of our own names are our names.
        {"https://bücher.plumtide.app/", "https://xn--bcher-kva.plumtide.app/links/claim"},
        {"https://evil\xE3\x80\x82plumtide.app", "https://evil.plumtide.app/links/claim"},
        {"https://\xEF\xBD\x90lumtide.app", "https://plumtide.app/links/claim"},
        {"https://evil%2Eplumtide.app", "https://evil.plumtide.app/links/claim"},
        // The URL Standard cannot tell an empty password from none.
        {"https://:@plumtide.app", "https://plumtide.app/links/claim"},
        // Read as a browser reads them; the connection goes to the same host (see SocketAddress).
        {"HTTPS://plumtide.app", "https://plumtide.app/links/claim"},
        {"https:plumtide.app", "https://plumtide.app/links/claim"},
        {"https:/plumtide.app", "https://plumtide.app/links/claim"},
        {"https:\\\\plumtide.app", "https://plumtide.app/links/claim"},
        {"ht\ttps://plumtide.app", "https://plumtide.app/links/claim"},
        {"https://plumtide.app\\@evil.example", "https://plumtide.app/links/claim"},
        {"https://plumtide.app\\.evil.example:443/", "https://plumtide.app/links/claim"},
    };
    for (const auto& [server, claim] : cases) {
        const auto result = claim_url(server);
        ASSERT_TRUE(result.has_value()) << server << ": " << result.error();
        EXPECT_EQ(*result, claim) << server;
    }
}

TEST(ClaimUrl, RefusedAddressesTable) {
    SKIP_UNLESS_DEFAULT_DOMAINS();
    const std::pair<std::string_view, const std::string&> cases[] = {
        {"", invalid},
        {"///", invalid},
        {"plumtide.app", invalid},
        {"//plumtide.app", invalid},
        {"mailto:link@plumtide.app", invalid},
        {"https://plumtide.app:99999", invalid},
        {"http://eu.plumtide.app/", https_only},
        {"ftp://localhost/", https_only},
        {"wss://plumtide.app", https_only},
        {"sc://plumtide.app", https_only},
        {"http://localhost./", https_only},  // not exactly a local host
        {"http://127.0.0.2/", https_only},
        {"http://0.0.0.0/", https_only},
        {"http://user@plumtide.app", https_only},  // the scheme is checked first
        {"https://user:pass@plumtide.app", invalid},
        {"https://user@plumtide.app", invalid},
        {"https://:pass@plumtide.app", invalid},
        {"https://user@evil.example", invalid},  // credentials before the host
        {"https://evilplumtide.app", not_ours},
        {"https://evil-plumtide.app", not_ours},
        {"https://plumtide.com", not_ours},
        {"https://192.168.1.10/", not_ours},
        {"https://10.0.0.1/", not_ours},
        {"https://[fe80::1]/", not_ours},
        {"https://[::ffff:7f00:1]/", not_ours},
        {"https://localhost./", not_ours},
        // URL confusion: each reads differently to a careless eye than to the parser.
        {"https://evil.example\\@plumtide.app", not_ours},
        {"https://evil.example#@plumtide.app", not_ours},
        {"https://evil.example?@plumtide.app", not_ours},
        {"https://plumtide.app@evil.example", invalid},
        {"https://plumtide.app:443@evil.example", invalid},
        {"https://plumtide.app.evil.example", not_ours},
        {"https://plumtide.app.evil.example.", not_ours},
        {"https://evil%2eexample", not_ours},
        {"https://x\xE3\x80\x82"
         "evil.example",
         not_ours},
        {"https://localhost.evil.example", not_ours},
        {"https://localhost@evil.example", invalid},
        {"https://127.0.0.1.evil.example", not_ours},
        {"https://plumtide.app%2f.evil.example", invalid},
        {"https://plumtide.app%40evil.example", invalid},
        {"https://evil.example%23.plumtide.app", invalid},
        {"https://evil\xE2\x80\xA4plumtide.app", invalid},  // one-dot leader is no dot
        {"https://plumtide.app\xC2\xA0", invalid},
        {"https://plumtide.app\0.evil.example"sv, invalid},
        {"https://\xE2\x98\x83.plumtide.app", invalid},  // refused by IDNA here, see the corpus
    };
    for (const auto& [server, message] : cases) {
        const auto result = claim_url(server);
        ASSERT_FALSE(result.has_value()) << server << " gave " << *result;
        EXPECT_EQ(result.error(), message) << server;
    }
}

// Node accepts these hosts; libidn2 does not. Refusing them must stay the outcome.
TEST(ClaimUrl, RefusesEveryHostOurIdnaRefuses) {
    SKIP_UNLESS_DEFAULT_DOMAINS();
    const auto inputs =
        corpus::read(std::string(PLUMTIDE_SOURCE_DIR) + "/tests/config/url_idna_divergent.txt");
    ASSERT_TRUE(inputs.has_value());
    ASSERT_FALSE(inputs->empty());
    for (const auto& input : *inputs) {
        const auto result = claim_url(input);
        EXPECT_FALSE(result.has_value()) << input << " gave " << *result;
    }
}

// Of all the crafted addresses in the corpus only these may pass; any other that passes is a
// hole in the rules.
TEST(ClaimUrl, AcceptsNothingElseFromTheCorpus) {
    SKIP_UNLESS_DEFAULT_DOMAINS();
    const std::set<std::string> expected = {
        // Our domains, as written and in every form the URL Standard folds onto them.
        "https://plumtide.app",
        "https://plumtide.app/",
        "https://plumtide.app///",
        "https://eu.plumtide.app/",
        "https://a.b.c.plumtide.com.br/",
        "https://PLUMTIDE.APP./",
        "https://plumtide.app:443",
        "https://plumtide.app:443/base/",
        "https://plumtide.app:8443/",
        "https://plumtide.app/base/?x=1#frag",
        "https:///plumtide.app",
        " https://plumtide.app ",
        "https://plum\ntide.app",
        // Scheme and slashes as the URL Standard reads them: the connection reads them alike.
        "https:plumtide.app",
        "https:/plumtide.app",
        "https:\\\\plumtide.app",
        "HTTPS://plumtide.app",
        "hTtPs://plumtide.app",
        "ht\ttps://plumtide.app",
        "https://plumtide.app\\@evil.example",
        "https://plumtide.app\\.evil.example:443/",
        "https://:@plumtide.app",
        "https://@plumtide.app",
        "https://evil%2Eplumtide.app",
        "https://evil\u3002plumtide.app",
        "https://evil\uFF0Eplumtide.app",
        "https://evil\uFF61plumtide.app",
        "https://plumtide\u3002app",
        "https://\uFF50\uFF4C\uFF55\uFF4D\uFF54\uFF49\uFF44\uFF45.app",
        "https://PLUMTIDE\uFF0EAPP",
        "https://plumtide.app..",
        "https://.plumtide.app",
        "https://..plumtide.app",
        "https://plumtide.app.\u3002",
        "https://b\u00FCcher.plumtide.app/",
        "https://xn--bcher-kva.plumtide.app/",
        "https://fa\u00DF.plumtide.app/",
        "https://FA\u00DF.plumtide.app/",
        "https://\uFF25\uFF38\uFF21\uFF2D\uFF30\uFF2C\uFF25.plumtide.app",
        "https://e\u0301.plumtide.app",
        "https://a\u00ADb.plumtide.app",
        "https://\u00AD.plumtide.app",
        "https://\u200Bplumtide.app",
        "https://plumtide.app\u200B",
        "https://plumtide.app\uFEFF",
        // The local hosts, written in any form that serialises to one of them.
        "http://localhost:8080",
        "http://LOCALHOST:8080/",
        "http://127.0.0.1:3000",
        "https://[::1]/",
        "http://[::1]:8080/",
        "http://[0:0::1]/",
        "http://[0:0:0:0:0:0:0:1]/",
        "http://[::0001]/",
        "http://[0000::1]/",
        "http://[::1]:80/",
        "http://[::1]:65535/",
        "http://[::1]:/",
        "http://127.1/",
        "http://0x7f.1/",
        "https://0x7f.1",
        "http://0x7f.0.0.1/",
        "http://0177.0.0.1/",
        "http://2130706433/",
        "http://0x7f000001/",
        "http://017700000001/",
        "http://127.0.0.1./",
        "http://0x7f.0x0.0x0.0x1/",
        "http://%30x7f.1/",
        "http://\uFF10x\uFF17f.1/",
        "http://\uFF10\uFF38\uFF17\uFF26.1/",
    };
    const auto inputs =
        corpus::read(std::string(PLUMTIDE_SOURCE_DIR) + "/tests/config/url_corpus.txt");
    ASSERT_TRUE(inputs.has_value());
    std::set<std::string> accepted;
    for (const auto& input : *inputs) {
        const auto claim = claim_url(input);
        if (!claim) {
            continue;
        }
        accepted.insert(input);
        // The connection's reading of what passed goes where the claim goes.
        const auto claim_parsed = parse_url(*claim);
        const auto socket = socket_address(input);
        ASSERT_TRUE(claim_parsed && socket) << input;
        EXPECT_EQ(socket, pairing_address(input)->socket) << input;
        EXPECT_EQ(socket->secure, claim_parsed->scheme == "https") << input;
        // The claim's host and port.
        std::string authority = *claim_parsed->host;
        if (claim_parsed->port) {
            authority += ":" + std::to_string(*claim_parsed->port);
        }
        EXPECT_EQ(socket->host_header, authority) << input;
    }
    EXPECT_EQ(accepted, expected);
}

TEST(IsServiceHost, Table) {
    SKIP_UNLESS_DEFAULT_DOMAINS();
    const std::pair<std::string_view, bool> cases[] = {
        {"plumtide.app", true},
        {"PLUMTIDE.App", true},
        {"plumtide.app...", true},
        {"eu.plumtide.app", true},
        {"a.b.c.plumtide.com.br", true},
        {"plumtide.com.br.", true},
        {"evilplumtide.app", false},
        {"plumtide.app.evil", false},
        {"plumtide.com", false},
        {"com.br", false},
        {"app", false},
        {"", false},
        {".", false},
    };
    for (const auto& [host, service] : cases) {
        EXPECT_EQ(is_service_host(host), service) << host;
    }
}

struct SocketCase {
    std::string_view server;
    std::optional<SocketAddress> expected;
};

TEST(SocketAddress, TheAddressAsTheUrlParserReadsIt) {
    const SocketCase cases[] = {
        {"https://eu.plumtide.app/",
         SocketAddress{true, "eu.plumtide.app", "443", "eu.plumtide.app", "/ws/link"}},
        {"https://plumtide.app/base/",
         SocketAddress{true, "plumtide.app", "443", "plumtide.app", "/base/ws/link"}},
        {"https://plumtide.app:443",
         SocketAddress{true, "plumtide.app", "443", "plumtide.app", "/ws/link"}},
        {"https://plumtide.app:8443/x//",
         SocketAddress{true, "plumtide.app", "8443", "plumtide.app:8443", "/x/ws/link"}},
        {"http://localhost:8080",
         SocketAddress{false, "localhost", "8080", "localhost:8080", "/ws/link"}},
        {"http://LOCALHOST/", SocketAddress{false, "localhost", "80", "localhost", "/ws/link"}},
        {"http://0x7f.1:3000",
         SocketAddress{false, "127.0.0.1", "3000", "127.0.0.1:3000", "/ws/link"}},
        {"https://[::1]:9443/", SocketAddress{true, "::1", "9443", "[::1]:9443", "/ws/link"}},
        {" https://plumtide.app ",
         SocketAddress{true, "plumtide.app", "443", "plumtide.app", "/ws/link"}},
        // Query and fragment play no part; the path is the one the URL Standard serialises.
        {"https://plumtide.app/base/?x=1#f",
         SocketAddress{true, "plumtide.app", "443", "plumtide.app", "/base/ws/link"}},
        {"https://plumtide.app/#x y",
         SocketAddress{true, "plumtide.app", "443", "plumtide.app", "/ws/link"}},
        {"https://plumtide.app?a=b/",
         SocketAddress{true, "plumtide.app", "443", "plumtide.app", "/ws/link"}},
        {"https://plumtide.app/a b/",
         SocketAddress{true, "plumtide.app", "443", "plumtide.app", "/a%20b/ws/link"}},
        {"https://plumtide.app/\xC3\xA7/",
         SocketAddress{true, "plumtide.app", "443", "plumtide.app", "/%C3%A7/ws/link"}},
        {"https://plumtide.app/a/./b/../c//",
         SocketAddress{true, "plumtide.app", "443", "plumtide.app", "/a/c/ws/link"}},
        {"https://plumtide.app\\@evil.example",
         SocketAddress{true, "plumtide.app", "443", "plumtide.app", "/@evil.example/ws/link"}},
        // Hosts in the form the claim request names them.
        {"https:///plumtide.app",
         SocketAddress{true, "plumtide.app", "443", "plumtide.app", "/ws/link"}},
        {"https://plum\ntide.app",
         SocketAddress{true, "plumtide.app", "443", "plumtide.app", "/ws/link"}},
        {"HTTPS://plumtide.app",
         SocketAddress{true, "plumtide.app", "443", "plumtide.app", "/ws/link"}},
        {"https://b\xC3\xBC"
         "cher.plumtide.app/",
         SocketAddress{true, "xn--bcher-kva.plumtide.app", "443", "xn--bcher-kva.plumtide.app",
                       "/ws/link"}},
        {"https://evil\xE3\x80\x82plumtide.app",
         SocketAddress{true, "evil.plumtide.app", "443", "evil.plumtide.app", "/ws/link"}},
        {"https://evil%2Eplumtide.app",
         SocketAddress{true, "evil.plumtide.app", "443", "evil.plumtide.app", "/ws/link"}},
        {"https://EU.PLUMTIDE.APP./",
         SocketAddress{true, "eu.plumtide.app", "443", "eu.plumtide.app.", "/ws/link"}},
        // A stored address is not judged again: credentials are left out, ws and wss kept.
        {"https://user:pw@plumtide.app",
         SocketAddress{true, "plumtide.app", "443", "plumtide.app", "/ws/link"}},
        {"http://eu.plumtide.app",
         SocketAddress{false, "eu.plumtide.app", "80", "eu.plumtide.app", "/ws/link"}},
        {"wss://h/p", SocketAddress{true, "h", "443", "h", "/p/ws/link"}},
        {"ws://h:81", SocketAddress{false, "h", "81", "h:81", "/ws/link"}},
        // Not a URL with a host that a WebSocket can reach.
        {"", std::nullopt},
        {"////", std::nullopt},
        {"plumtide.app", std::nullopt},
        {"ftp://plumtide.app", std::nullopt},
        {"mailto:link@plumtide.app", std::nullopt},
        {"sc://plumtide.app", std::nullopt},
        {"https://plumtide.app:99999", std::nullopt},
        {"https://plum tide.app", std::nullopt},
        {"https://[::1", std::nullopt},
        {"\xE3\x80\x80https://plumtide.app", std::nullopt},
        {"\xFFhttps://h", std::nullopt},
    };
    for (const auto& [server, expected] : cases) {
        EXPECT_EQ(socket_address(server), expected) << server;
    }
}

// The hand-over of the service's page: a pairing URL carries the address percent-encoded.
TEST(PairingUrl, CarriesAnAddressThatTheRulesAccept) {
    SKIP_UNLESS_DEFAULT_DOMAINS();
    const auto url =
        parse_url("plumtide://pair?code=AB%2D12&server=https%3A%2F%2Feu.plumtide.app%2Fbase%2F");
    ASSERT_TRUE(url && url->query);
    EXPECT_EQ(url->host, "pair");
    const auto pairs = parse_form_urlencoded(*url->query);
    const auto server =
        std::find_if(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == "server"; });
    ASSERT_NE(server, pairs.end());
    const auto address = pairing_address(server->second);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->claim_url, "https://eu.plumtide.app/links/claim");
    EXPECT_EQ(address->socket,
              (SocketAddress{true, "eu.plumtide.app", "443", "eu.plumtide.app", "/base/ws/link"}));
}

}  // namespace
}  // namespace plumtide::config
