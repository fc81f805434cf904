// The URL parser's own guarantees. Agreement with Node's URL on a wide corpus is checked by
// url_differential.mjs; these cases pin what that comparison cannot see (absent versus empty
// parts, invalid UTF-8, embedded NUL) and the idempotence the standard promises.
#include "config/url.hpp"

#include <gtest/gtest.h>

#include "url_corpus.hpp"

namespace plumtide::config {
namespace {

using namespace std::string_view_literals;

struct Parts {
    std::string_view input;
    std::string_view href;
    std::optional<std::string_view> host;
    std::optional<std::uint16_t> port;
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};

// Lets optional<string> results compare with the expected optional<string_view>, keeping nullopt
// apart from "".
std::optional<std::string_view> view(const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

TEST(ParseUrl, ComponentsTable) {
    const Parts cases[] = {
        {"https://Plumtide.APP:443/a/../b/./c?q=1#f", "https://plumtide.app/b/c?q=1#f",
         "plumtide.app", std::nullopt, "/b/c", "q=1", "f"},
        {"http://h:8080", "http://h:8080/", "h", 8080, "/", std::nullopt, std::nullopt},
        {"http://h/?#", "http://h/?#", "h", std::nullopt, "/", "", ""},
        {"mailto:a@b.c?s", "mailto:a@b.c?s", std::nullopt, std::nullopt, "a@b.c", "s",
         std::nullopt},
        {"sc:///p", "sc:///p", "", std::nullopt, "/p", std::nullopt, std::nullopt},
        {"sc:/p", "sc:/p", std::nullopt, std::nullopt, "/p", std::nullopt, std::nullopt},
        {"sc://h", "sc://h", "h", std::nullopt, "", std::nullopt, std::nullopt},
        {"web+x:/.//p", "web+x:/.//p", std::nullopt, std::nullopt, "//p", std::nullopt,
         std::nullopt},
        {"file:///C|/../x", "file:///C:/x", "", std::nullopt, "/C:/x", std::nullopt, std::nullopt},
        {"file://LocalHost/x", "file:///x", "", std::nullopt, "/x", std::nullopt, std::nullopt},
        {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", std::nullopt, "/", std::nullopt,
         std::nullopt},
        {"http://[0:0::1]:80/", "http://[::1]/", "[::1]", std::nullopt, "/", std::nullopt,
         std::nullopt},
        {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/", "[1::2:0:0:3:0]", std::nullopt, "/",
         std::nullopt, std::nullopt},
        {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/", "[::ffff:102:304]", std::nullopt,
         "/", std::nullopt, std::nullopt},
        {"https://evil.example\\@plumtide.app", "https://evil.example/@plumtide.app",
         "evil.example", std::nullopt, "/@plumtide.app", std::nullopt, std::nullopt},
        {"https://x\xE3\x80\x82"
         "evil.example",
         "https://x.evil.example/", "x.evil.example", std::nullopt, "/", std::nullopt,
         std::nullopt},
        {"plumtide://pair?code=A+B&server=x", "plumtide://pair?code=A+B&server=x", "pair",
         std::nullopt, "", "code=A+B&server=x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        // Every input here must parse, so ASSERT stops the case before dereferencing url.
        const auto url = parse_url(c.input);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->href(), c.href);
        EXPECT_EQ(view(url->host), c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(view(url->query), c.query);
        EXPECT_EQ(view(url->fragment), c.fragment);
    }
}

TEST(ParseUrl, CredentialsAreKeptApartAndEncoded) {
    // The last '@' ends the credentials and the first ':' splits them, so "p@ss:w" becomes the
    // password, with its '@' and ':' percent-encoded.
    const auto url = parse_url("http://us er:p@ss:w@host/");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->username, "us%20er");
    EXPECT_EQ(url->password, "p%40ss%3Aw");
    EXPECT_EQ(url->host, "host");
}

TEST(ParseUrl, FailuresTable) {
    const std::string_view cases[] = {
        "",
        "   ",
        "plumtide.app",
        "//plumtide.app",
        "1http://a/",
        "https://",
        "http://user@/",
        "http://:80/",
        "http://a:65536/",
        "http://a:8o/",
        "http://a b/",
        "http://a%2Fb/",
        "http://a%00b/",
        "http://1.2.3.4.5/",
        "http://256.0.0.1/",
        "http://09/",
        "http://[::1/",
        "http://[1::2::3]/",
        "http://[::1.2.3.04]/",
        "sc://a b/",
        "sc://[v1]/",
        "http://xn--/",
    };
    // Copies each string_view, which copies no characters.
    for (const auto input : cases) {
        EXPECT_FALSE(parse_url(input).has_value()) << input;
    }
}

TEST(ParseUrl, EmbeddedNulIsNeverDroppedSilently) {
    // The sv suffix keeps the NUL and what follows it in the view; a plain literal would end at
    // the NUL and test another input. A NUL in the host fails the parse, while one in the path is
    // kept as "%00".
    EXPECT_FALSE(parse_url("http://a\0b/"sv).has_value());
    EXPECT_FALSE(parse_url("http://\xC3\xB1\0x/"sv).has_value());  // a non-ASCII label too
    const auto url = parse_url("http://a/x\0y"sv);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->path, "/x%00y");
}

TEST(ParseUrl, InvalidUtf8IsReadAsReplacementCharacter) {
    // Invalid bytes in path, query and fragment do not fail the URL; they come out as the
    // percent-encoded replacement character "%EF%BF%BD".
    const auto url = parse_url("http://a/\xFF?\xC3#\xED\xA0\x80");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->path, "/%EF%BF%BD");
    EXPECT_EQ(url->query, "%EF%BF%BD");
    EXPECT_EQ(url->fragment, "%EF%BF%BD%EF%BF%BD%EF%BF%BD");
    // In a host the replacement character is not allowed, so the URL fails.
    EXPECT_FALSE(parse_url("http://a\xFF.com/").has_value());
    // The same holds when the bad byte comes from percent-decoding the host.
    EXPECT_FALSE(parse_url("http://a%FF.com/").has_value());
}

TEST(ParseUrl, OriginTable) {
    // A default port (443 for https) is left out of the origin. A blob: URL takes the origin of
    // its inner URL, but an inner ftp URL, file, mailto and custom schemes give "null".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"https://plumtide.app:443/x?y#z", "https://plumtide.app"},
        {"http://localhost:8080/", "http://localhost:8080"},
        {"wss://[::1]:9/", "wss://[::1]:9"},
        {"ftp://a/", "ftp://a"},
        {"blob:https://a.com:8443/id", "https://a.com:8443"},
        {"blob:ftp://a/id", "null"},
        {"file:///x", "null"},
        {"plumtide://pair?code=1", "null"},
        {"mailto:x", "null"},
    };
    for (const auto& [input, origin] : cases) {
        const auto url = parse_url(input);
        ASSERT_TRUE(url.has_value()) << input;
        EXPECT_EQ(url->origin(), origin) << input;
    }
}

// The URL Standard's promise: parsing a serialised URL gives the same URL back.
TEST(ParseUrl, ReparsingHrefGivesTheSameUrlForTheWholeCorpus) {
    // PLUMTIDE_SOURCE_DIR is a macro for the source tree, so the test finds the corpus files
    // wherever it runs.
    for (const auto* file : {"url_corpus.txt", "url_idna_divergent.txt"}) {
        const auto inputs =
            corpus::read(std::string(PLUMTIDE_SOURCE_DIR) + "/tests/config/" + file);
        ASSERT_TRUE(inputs.has_value()) << file;
        for (const auto& input : *inputs) {
            const auto url = parse_url(input);
            // Inputs that fail to parse are skipped; the check only covers URLs that did parse.
            if (!url) {
                continue;
            }
            // Parses the serialised form again and needs the whole URL to compare equal, not just
            // its href.
            const auto again = parse_url(url->href());
            ASSERT_TRUE(again.has_value()) << input << " -> " << url->href();
            EXPECT_EQ(*again, *url) << input << " -> " << url->href();
        }
    }
}

TEST(FormUrlencoded, PairsTable) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // A '+' becomes a space before percent-decoding, so "%2B" stays '+'. Empty segments are
    // dropped, a name without '=' gets value "", and only the first '=' splits. Repeated names
    // keep their order, and malformed escapes stay literal.
    const std::pair<std::string_view, Pairs> cases[] = {
        {"", {}},
        {"code=AB12&server=https%3A%2F%2Fplumtide.app%2F",
         {{"code", "AB12"}, {"server", "https://plumtide.app/"}}},
        {"a+b=c+d%2B", {{"a b", "c d+"}}},
        {"&&x&=y&", {{"x", ""}, {"", "y"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"code=1&code=2", {{"code", "1"}, {"code", "2"}}},
        {"v=%zz%4", {{"v", "%zz%4"}}},
        {"v=%C3%A7%FF", {{"v", "\xC3\xA7\xEF\xBF\xBD"}}},
        {"v=%00", {{"v", std::string(1, '\0')}}},
    };
    for (const auto& [query, pairs] : cases) {
        EXPECT_EQ(parse_form_urlencoded(query), pairs) << query;
    }
}

}  // namespace
}  // namespace plumtide::config
