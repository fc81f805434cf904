// Datagrams heard on the discovery port.
#include "fuzz_check.hpp"
#include "proto/proto.hpp"
#include "proto/text.hpp"

// Any datagram may be rejected without a check failing; only one that parses as an announcement is
// checked against the raw bytes it came from.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plumtide;
    // A fixed sender address from the documentation range, so each run depends only on the
    // datagram bytes.
    constexpr std::string_view sender = "192.0.2.1";
    const auto datagram = fuzz::as_bytes(data, size);
    const auto announcement = proto::parse_announcement(datagram, sender);
    if (!announcement) {
        return 0;
    }
    // An accepted datagram must contain the marker in some letter case, read through a lossy UTF-8
    // decoding of the whole datagram.
    fuzz::check(text::ascii_lower(text::utf8_lossy(datagram)).find("bambu") != std::string::npos,
                "announcement without the marker");
    fuzz::check(!announcement->serial.empty(), "empty serial");
    // Both the serial and the address must be valid UTF-8 with no white space at either end; only
    // the serial must also be non-empty.
    for (const std::string& value : {announcement->serial, announcement->address}) {
        fuzz::check(text::is_valid_utf8(value), "value is not UTF-8");
        fuzz::check(text::trim_white_space(value) == value, "value keeps white space at an end");
    }
    return 0;
}
