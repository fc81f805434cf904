// Printer announcements heard on the discovery port: SSDP-style header lines.
#include "proto/proto.hpp"
#include "proto/text.hpp"

namespace plumtide::proto {
namespace {

// Only announcements that mention the maker are printer announcements.
constexpr std::string_view announcement_marker = "bambu";
constexpr std::string_view serial_header = "usn";
constexpr std::string_view location_header = "location";

}  // namespace

std::optional<Announcement> parse_announcement(std::span<const std::uint8_t> datagram,
                                               std::string_view sender) {
    const std::string text = text::utf8_lossy(datagram);
    if (text::ascii_lower(text).find(announcement_marker) == std::string::npos) {
        return std::nullopt;
    }
    // The last occurrence of each header counts.
    std::optional<std::string_view> serial;
    std::optional<std::string_view> location;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (end == std::string_view::npos) {
            rest = {};
        } else {
            rest.remove_prefix(end + 1);
            if (line.ends_with('\r')) {
                line.remove_suffix(1);
            }
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string name = text::ascii_lower(text::trim_white_space(line.substr(0, colon)));
        const std::string_view value = text::trim_white_space(line.substr(colon + 1));
        if (name == location_header) {
            location = value;
        } else if (name == serial_header) {
            serial = value;
        }
    }
    if (!serial || serial->empty()) {
        return std::nullopt;
    }
    // A Location header counts even when its value is empty.
    return Announcement{std::string(*serial), std::string(location.value_or(sender))};
}

}  // namespace plumtide::proto
