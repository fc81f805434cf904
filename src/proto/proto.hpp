// Wire formats the Link speaks: service messages, camera frames, printer announcements,
// the printer picture stream. Pure: bytes and text in, values out; no I/O, no clocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace plumtide::proto {

using Bytes = std::vector<std::uint8_t>;

// A printer as the service describes it.
struct Printer {
    std::string printer_id;
    std::string serial;
    std::optional<std::string> access_code;
    std::optional<std::string> model;

    friend bool operator==(const Printer&, const Printer&) = default;
};

// One text message from the service.
struct Incoming {
    struct Printers {
        std::vector<Printer> printers;
        friend bool operator==(const Printers&, const Printers&) = default;
    };
    struct Demand {
        std::vector<std::string> printer_ids;
        friend bool operator==(const Demand&, const Demand&) = default;
    };
    std::variant<Printers, Demand> message;

    friend bool operator==(const Incoming&, const Incoming&) = default;
};

// Decodes one text message; nothing when the message is invalid as a whole.
std::optional<Incoming> decode_incoming(std::string_view text);

// The state of one camera relay, in the order the service knows them.
enum class CameraState : std::uint8_t {
    connecting,
    live,
    unreachable,
    auth_failed,
    not_found,
    unsupported,
    error,
};

std::string_view camera_state_name(CameraState state);

// {"printerId":…,"state":…,"type":"camera"}, compact, members in this order.
std::string camera_state_text(std::string_view printer_id, CameraState state);

inline constexpr std::size_t max_printer_id_bytes = 255;
inline constexpr std::string_view printer_id_too_long = "printer id too long";

// One length byte, the printer id, then the picture unchanged.
std::expected<Bytes, std::string> encode_frame(std::string_view printer_id,
                                               std::span<const std::uint8_t> picture);

// Printer announcements heard on the discovery port.
struct Announcement {
    std::string serial;
    std::string address;
    friend bool operator==(const Announcement&, const Announcement&) = default;
};

std::optional<Announcement> parse_announcement(std::span<const std::uint8_t> datagram,
                                               std::string_view sender);

// Complete JPEG pictures cut from a byte stream by their start and end markers.
struct SplitResult {
    std::vector<Bytes> pictures;
    std::size_t consumed = 0;
};

SplitResult split_jpeg_frames(std::span<const std::uint8_t> pending);

// Models whose camera is the TLS picture stream rather than RTSPS.
bool is_tls_camera_model(const std::optional<std::string>& model);

// The printer picture stream.
inline constexpr std::size_t login_packet_size = 80;
inline constexpr std::size_t picture_header_size = 16;
inline constexpr std::uint32_t max_picture_payload = 2'097'088;

std::array<std::uint8_t, login_packet_size> make_login_packet(std::string_view access_code);

// Payload length from a picture header.
std::uint32_t picture_payload_length(std::span<const std::uint8_t, picture_header_size> header);

bool is_complete_jpeg(std::span<const std::uint8_t> payload);

}  // namespace plumtide::proto
