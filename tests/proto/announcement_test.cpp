/*
 * Tests parse_announcement, which reads a discovery datagram as text lines and yields a serial and
 * an address, against a table of raw datagrams. The helper passes each string as bytes together
 * with a fixed sender address, so cases without a Location header expect that sender back as the
 * address. The cases cover the marker test, header-name matching, trimming, repeated headers, line
 * endings and how invalid UTF-8 and NUL bytes are handled.
 */
#include <gtest/gtest.h>

#include "proto/proto.hpp"

namespace plumtide::proto {
namespace {

// The address the datagram came from; the parser reports it whenever Location is absent.
constexpr std::string_view sender = "192.168.1.77";

// Views the string's characters as bytes without copying; the span is only valid during the call.
std::optional<Announcement> parse(std::string_view datagram) {
    return parse_announcement(
        {reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size()}, sender);
}

// name labels failures through SCOPED_TRACE; an expected nullopt means the datagram is refused.
struct AnnouncementCase {
    const char* name;
    std::string datagram;
    std::optional<Announcement> expected;
};

TEST(ParseAnnouncement, Table) {
    // A complete announcement with CRLF lines and extra headers; only USN and Location shape the
    // result.
    const std::string notify =
        "NOTIFY * HTTP/1.1\r\n"
        "HOST: 239.255.255.250:1990\r\n"
        "Location: 192.168.1.20\r\n"
        "NT: urn:bambulab-com:device:3dprinter:1\r\n"
        "USN: 01P00A000000001\r\n"
        "DevModel.bambu.com: C11\r\n\r\n";
    // Taken together the cases expect acceptance only when "bambu" appears anywhere in any case
    // and a non-empty USN is present; header names match whole and case-insensitively, the first
    // colon splits, the last header of a name wins, and only a line feed ends a line.
    const AnnouncementCase cases[] = {
        {"printer announcement", notify, Announcement{"01P00A000000001", "192.168.1.20"}},
        {"without Location the sender is the address",
         "NOTIFY * HTTP/1.1\r\nUSN: S1\r\nNT: bambu\r\n", Announcement{"S1", std::string(sender)}},
        {"names in any case, spaces before the colon", "x bambu\nLOCATION : h.lan\n  Usn\t: S2\n",
         Announcement{"S2", "h.lan"}},
        {"values keep inner spaces and case", "BAMBU\nUSN:  Ab C \nlocation: Printer Lan \n",
         Announcement{"Ab C", "Printer Lan"}},
        {"marker in any case, anywhere", "USN: S\r\nX: My-BaMbU-Lab",
         Announcement{"S", std::string(sender)}},
        {"marker inside the serial", "USN: bambu", Announcement{"bambu", std::string(sender)}},
        {"first colon splits, the value keeps later ones",
         "bambu\nLocation: http://10.0.0.5:8080/x\nUSN:uuid:1:2",
         Announcement{"uuid:1:2", "http://10.0.0.5:8080/x"}},
        {"last occurrence wins",
         "bambu\nUSN: first\nLocation: 10.0.0.1\nUSN: second\nLocation: 10.0.0.2",
         Announcement{"second", "10.0.0.2"}},
        {"a later empty USN replaces an earlier one", "bambu\nUSN: S\nUSN:   \n", std::nullopt},
        {"empty Location is kept", "bambu\nUSN: S\nLocation:\r\n", Announcement{"S", ""}},
        {"last line without line feed counts", "bambu\r\nUSN: S",
         Announcement{"S", std::string(sender)}},
        {"bare CR is no line break", "bambu\rUSN: S\r\n", std::nullopt},
        {"Unicode white space trimmed",
         "bambu\n\xC2\xA0USN\xE3\x80\x80: \xE2\x80\x83S9\xC2\x85\nLocation:\x0B"
         "h\x0C",
         Announcement{"S9", "h"}},
        {"invalid UTF-8 is replaced, not refused", "bambu\nUSN: S\xFF\n",
         Announcement{"S\xEF\xBF\xBD", std::string(sender)}},
        {"invalid UTF-8 in the marker breaks it",
         "bam\xFF"
         "bu\nUSN: S\n",
         std::nullopt},
        {"no marker", "NOTIFY * HTTP/1.1\r\nUSN: S\r\nLocation: 10.0.0.1\r\n", std::nullopt},
        {"no USN", "bambu\nLocation: 10.0.0.1\n", std::nullopt},
        {"empty USN", "bambu\nUSN:\n", std::nullopt},
        {"USN name must match whole", "bambu\nUSN2: S\nX-USN: S\n", std::nullopt},
        {"line without colon ignored", "bambu USN S\n", std::nullopt},
        {"empty datagram", "", std::nullopt},
        {"NUL bytes are text", std::string("bambu\nUSN: a\0b\n", 15),
         Announcement{std::string("a\0b", 3), std::string(sender)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.datagram), c.expected);
    }
}

}  // namespace
}  // namespace plumtide::proto
