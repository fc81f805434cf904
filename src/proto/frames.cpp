// Camera-state messages, camera frames, the picture splitter and the printer login packet.
#include <algorithm>
#include <cstring>

#include "proto/proto.hpp"
#include "proto/text.hpp"

namespace plumtide::proto {
namespace {

// JPEG markers: a picture starts with FF D8 and ends with FF D9; each marker is found as
// marker_lead followed by the second byte.
constexpr std::uint8_t marker_lead = 0xFF;
constexpr std::uint8_t start_of_image = 0xD8;
constexpr std::uint8_t end_of_image = 0xD9;

// Indexed by the CameraState's numeric value in camera_state_name, so the order here must match
// that enum.
constexpr std::array<std::string_view, 7> camera_state_names = {
    "connecting", "live", "unreachable", "auth_failed", "not_found", "unsupported", "error"};

constexpr std::array<std::string_view, 4> tls_camera_models = {"N1", "C11", "C12", "N2S"};

// First i >= from with bytes[i], bytes[i+1] == FF second; npos when none.
std::size_t find_marker(std::span<const std::uint8_t> bytes, std::size_t from, std::uint8_t second) {
    // Stopping at i + 1 < size keeps bytes[i + 1] in range; with fewer than two bytes from `from`
    // onward, nothing is found.
    for (std::size_t i = from; i + 1 < bytes.size(); ++i) {
        if (bytes[i] == marker_lead && bytes[i + 1] == second) {
            return i;
        }
    }
    return std::string_view::npos;
}

// Least significant byte first: 0x3000 becomes 00 30 00 00.
void put_u32_le(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

}  // namespace

std::string_view camera_state_name(CameraState state) {
    // at() throws std::out_of_range for a value past the seven names instead of reading beyond the
    // array.
    return camera_state_names.at(static_cast<std::size_t>(state));
}

std::string camera_state_text(std::string_view printer_id, CameraState state) {
    std::string out = "{\"printerId\":";
    text::append_json_string(out, printer_id);
    out += ",\"state\":";
    text::append_json_string(out, camera_state_name(state));
    out += ",\"type\":\"camera\"}";
    return out;
}

// Layout: one byte holding the id's length, the id's bytes, then the picture unchanged. A too-long
// id is refused before anything is built.
std::expected<Bytes, std::string> encode_frame(std::string_view printer_id,
                                               std::span<const std::uint8_t> picture) {
    if (printer_id.size() > max_printer_id_bytes) {
        return std::unexpected(std::string(printer_id_too_long));
    }
    Bytes frame;
    frame.reserve(1 + printer_id.size() + picture.size());
    frame.push_back(static_cast<std::uint8_t>(printer_id.size()));
    frame.insert(frame.end(), printer_id.begin(), printer_id.end());
    frame.insert(frame.end(), picture.begin(), picture.end());
    return frame;
}

// Returns every complete picture, from its start marker through its end marker. consumed is how
// many leading bytes the caller may drop. Example: FF D8 01 FF D9 FF gives one 5-byte picture and
// consumed 5, so the trailing FF is kept.
SplitResult split_jpeg_frames(std::span<const std::uint8_t> pending) {
    SplitResult result;
    const std::size_t n = pending.size();
    if (n < 2) {
        return result;
    }
    std::size_t p = 0;
    for (;;) {
        const std::size_t i = find_marker(pending, p, start_of_image);
        if (i == std::string_view::npos) {
            // Keep the last byte: it may be the first half of a start marker.
            result.consumed = std::max(p, n - 1);
            return result;
        }
        // A picture needs at least four bytes for its two markers. Until they can have arrived,
        // everything from the start marker is kept.
        if (i + 4 > n) {
            result.consumed = i;
            return result;
        }
        // Searching from i + 2 keeps the end marker from overlapping the start marker.
        const std::size_t j = find_marker(pending, i + 2, end_of_image);
        if (j == std::string_view::npos) {
            // A started but unfinished picture is kept whole for the next call; only the bytes
            // before it are dropped.
            result.consumed = i;
            return result;
        }
        result.pictures.emplace_back(pending.begin() + static_cast<std::ptrdiff_t>(i),
                                     pending.begin() + static_cast<std::ptrdiff_t>(j + 2));
        p = j + 2;
        // Fewer than two bytes left cannot hold a start marker.
        if (n - p < 2) {
            result.consumed = std::max(p, n - 1);
            return result;
        }
    }
}

bool is_tls_camera_model(const std::optional<std::string>& model) {
    if (!model) {
        return false;
    }
    // Trimmed and ASCII upper-cased, so " n1 " matches N1.
    std::string upper(text::trim_white_space(*model));
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return std::ranges::find(tls_camera_models, upper) != tls_camera_models.end();
}

// Unused bytes stay zero. The user name goes at byte 16, and the access code at byte 48, cut to 32
// bytes.
std::array<std::uint8_t, login_packet_size> make_login_packet(std::string_view access_code) {
    constexpr std::size_t field_size = 32;
    constexpr std::string_view user = "bblp";
    std::array<std::uint8_t, login_packet_size> packet{};
    put_u32_le(packet.data(), login_packet_size - picture_header_size);
    put_u32_le(packet.data() + 4, 0x3000);
    std::memcpy(packet.data() + 16, user.data(), user.size());
    const std::size_t code_bytes = std::min(access_code.size(), field_size);
    std::memcpy(packet.data() + 16 + field_size, access_code.data(), code_bytes);
    return packet;
}

std::uint32_t picture_payload_length(std::span<const std::uint8_t, picture_header_size> header) {
    // Little-endian: 10 00 00 00 gives 16.
    return static_cast<std::uint32_t>(header[0]) | (static_cast<std::uint32_t>(header[1]) << 8) |
           (static_cast<std::uint32_t>(header[2]) << 16) |
           (static_cast<std::uint32_t>(header[3]) << 24);
}

bool is_complete_jpeg(std::span<const std::uint8_t> payload) {
    const std::size_t n = payload.size();
    // Only the two ends are checked, and at least five bytes are required; the bytes between are
    // not examined.
    return n > 4 && payload[0] == marker_lead && payload[1] == start_of_image &&
           payload[n - 2] == marker_lead && payload[n - 1] == end_of_image;
}

}  // namespace plumtide::proto
