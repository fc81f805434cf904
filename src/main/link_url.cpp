/*
 * Recognises URLs of the Link's scheme and turns a pair URL into a PairRequest. split_url cuts off
 * the fragment, the query, then a //-authority reduced to its host, leaving the path. form_pairs
 * splits the query on '&' and '=', and form_decode unescapes each name and value.
 */
#include "main/link_url.hpp"

#include <map>

#include "proto/text.hpp"

namespace plumtide::shell {
namespace {

// Until the shared URL parser lands this reads only what a non-special URL needs here: the
// authority's host, the path and the query.
struct UrlParts {
    std::optional<std::string> host;
    std::string path;
    std::optional<std::string> query;
};

std::optional<UrlParts> split_url(std::string_view url) {
    if (!is_link_url(url)) {
        return std::nullopt;
    }
    std::string_view rest = url.substr(link_scheme.size() + 1);
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        rest = rest.substr(0, hash);
    }
    UrlParts parts;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        parts.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        // The last '@' ends user information and the last ':' starts a port, so only the host is
        // kept.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            authority.remove_prefix(at + 1);
        }
        if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
            authority = authority.substr(0, colon);
        }
        parts.host = std::string(authority);
    }
    parts.path = std::string(rest);
    return parts;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// application/x-www-form-urlencoded: '+' is a space, %XX a byte, a broken escape stays as is.
std::string form_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    // For example "a+b%41%zz" decodes to "a bA%zz"; both hex digits after '%' must exist.
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            bytes.push_back(
                static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    return text::utf8_lossy({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::map<std::string, std::string> form_pairs(std::string_view query) {
    std::map<std::string, std::string> pairs;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (item.empty()) {
            continue;
        }
        auto eq = item.find('=');
        std::string name = form_decode(item.substr(0, eq));
        std::string value =
            eq == std::string_view::npos ? std::string{} : form_decode(item.substr(eq + 1));
        // A repeated name keeps its last value, and an item with no '=' maps to an empty value.
        pairs.insert_or_assign(std::move(name), std::move(value));
    }
    return pairs;
}

}  // namespace

bool is_link_url(std::string_view text) {
    // The text must be longer than the scheme with ':' right after it; only the scheme part goes
    // through text::ascii_lower before comparing.
    if (text.size() <= link_scheme.size() || text[link_scheme.size()] != ':') {
        return false;
    }
    return text::ascii_lower(text.substr(0, link_scheme.size())) == link_scheme;
}

std::vector<std::string> link_urls(std::span<const std::string> args) {
    std::vector<std::string> urls;
    for (const auto& arg : args) {
        if (is_link_url(arg)) {
            urls.push_back(arg);
        }
    }
    return urls;
}

std::optional<PairRequest> pair_request(std::string_view url) {
    auto parts = split_url(url);
    if (!parts) {
        return std::nullopt;
    }
    bool is_pair = parts->host == "pair";
    if (!is_pair && (!parts->host || parts->host->empty())) {
        std::string_view path = parts->path;
        while (path.starts_with('/')) {
            path.remove_prefix(1);
        }
        is_pair = path == "pair";
    }
    if (!is_pair) {
        return std::nullopt;
    }
    auto pairs = form_pairs(parts->query.value_or(std::string{}));
    auto code = pairs.find("code");
    auto server = pairs.find("server");
    // Both code and server must be present; an empty value still passes.
    if (code == pairs.end() || server == pairs.end()) {
        return std::nullopt;
    }
    return PairRequest{code->second, server->second};
}

}  // namespace plumtide::shell
