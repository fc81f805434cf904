// The `plumtide` URL hand-over: which URLs ask for a pairing, and with what. Shared by the
// tray and the headless Link.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plumtide::config {

inline constexpr std::string_view link_scheme = "plumtide";

struct PairRequest {
    std::string code;
    std::string server;
    friend bool operator==(const PairRequest&, const PairRequest&) = default;
};

// True when the text is a URL of the `plumtide` scheme (the scheme compared without case).
bool is_link_url(std::string_view text);

// The URLs of the `plumtide` scheme among command-line arguments, in order.
std::vector<std::string> link_urls(std::span<const std::string> args);

// The pairing a URL asks for: host `pair`, or no host and the path `pair` (leading slashes
// ignored), and a form-encoded query naming both `code` and `server` (a repeated name keeps its
// last value). Nothing for any other URL.
std::optional<PairRequest> pair_request(std::string_view url);

}  // namespace plumtide::config
