/*
 * Picks the command-line arguments that use the plumtide scheme and reads a pairing URL into its
 * code and server. is_link_url gates both link_urls and pair_request, which then relies on
 * parse_url and parse_form_urlencoded to split the URL and its query.
 */
#include "config/link_url.hpp"

#include <map>

#include "config/url.hpp"
#include "proto/text.hpp"

namespace plumtide::config {

bool is_link_url(std::string_view text) {
    // The strict size check keeps the index in range: "plumtide" alone (8 characters) is refused,
    // "plumtide:" passes.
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
    if (!is_link_url(url)) {
        return std::nullopt;
    }
    auto parsed = parse_url(url);
    if (!parsed) {
        return std::nullopt;
    }
    bool is_pair = parsed->host == "pair";
    if (!is_pair && (!parsed->host || parsed->host->empty())) {
        std::string_view path = parsed->path;
        while (path.starts_with('/')) {
            path.remove_prefix(1);
        }
        is_pair = path == "pair";
    }
    if (!is_pair) {
        return std::nullopt;
    }
    // A repeated name keeps its last value.
    std::map<std::string, std::string> pairs;
    for (auto& [name, value] : parse_form_urlencoded(parsed->query.value_or(""))) {
        pairs.insert_or_assign(std::move(name), std::move(value));
    }
    auto code = pairs.find("code");
    auto server = pairs.find("server");
    // Both names must be present, though an empty value is still accepted.
    if (code == pairs.end() || server == pairs.end()) {
        return std::nullopt;
    }
    return PairRequest{code->second, server->second};
}

}  // namespace plumtide::config
