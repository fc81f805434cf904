/*
 * Frames the messages of the Link–helper socket: each message is a 4-byte big-endian body length
 * followed by the body that encode_handover makes from the fields. Decoding reverses this one
 * message at a time from the front of a growing buffer. Values travel as one field: a one-letter
 * tag (s, n, b, z) followed by text.
 */
#include "main/window_frames.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "main/instance_frames.hpp"

namespace plumtide::shell {
namespace {

constexpr std::size_t prefix_bytes = 4;

// Writes the most significant byte first, so 300 becomes 00 00 01 2C.
void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

// Reads the first four bytes without checking the size; callers ensure there are at least
// prefix_bytes. The uint8_t cast keeps bytes above 0x7F from sign-extending.
std::uint32_t get_u32(std::string_view bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < prefix_bytes; ++i) {
        value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
    }
    return value;
}

}  // namespace

std::string encode_window_message(const WindowMessage& fields) {
    const std::string body = encode_handover(fields);
    std::string out;
    out.reserve(prefix_bytes + body.size());
    put_u32(out, static_cast<std::uint32_t>(body.size()));
    out += body;
    return out;
}

WindowDecode decode_window_message(std::string_view bytes) {
    if (bytes.size() < prefix_bytes) {
        return WindowNeedMore{};
    }
    const std::uint32_t length = get_u32(bytes);
    // A message names itself: it has at least its count and one field's length.
    if (length > max_window_message_bytes || length < 2 * prefix_bytes) {
        return WindowMalformed{};
    }
    // Cannot underflow, since at least prefix_bytes are present here.
    if (bytes.size() - prefix_bytes < length) {
        return WindowNeedMore{};
    }
    auto decoded = decode_handover(bytes.substr(prefix_bytes, length));
    auto* fields = std::get_if<std::vector<std::string>>(&decoded);
    if (fields == nullptr || fields->empty()) {
        return WindowMalformed{};
    }
    // consumed includes the prefix: a body length of 20 consumes 24 bytes.
    return WindowDecoded{std::move(*fields), prefix_bytes + length};
}

std::string encode_window_value(const WindowValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        return "s" + *text;
    }
    if (const auto* number = std::get_if<double>(&value)) {
        // Shortest text that reads back as the same number.
        char buffer[32];
        // For example, 0.1 becomes "n0.1".
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, *number).ptr;
        return "n" + std::string(buffer, end);
    }
    if (const auto* flag = std::get_if<bool>(&value)) {
        return *flag ? "b1" : "b0";
    }
    return "z";
}

// The number text must parse in full and be finite, so "nnan", "ninf" and "n1x" are refused. A
// bool is only "b1" or "b0", a null only a bare "z". A bare "s" is a valid empty string.
std::variant<WindowMalformed, WindowValue> decode_window_value(std::string_view field) {
    if (field.empty()) {
        return WindowMalformed{};
    }
    const std::string_view rest = field.substr(1);
    switch (field.front()) {
        case 's':
            return WindowValue(std::string(rest));
        case 'n': {
            double number = 0;
            const auto [end, error] =
                std::from_chars(rest.data(), rest.data() + rest.size(), number);
            if (error != std::errc{} || end != rest.data() + rest.size() ||
                !std::isfinite(number)) {
                return WindowMalformed{};
            }
            return WindowValue(number);
        }
        case 'b':
            if (rest == "1" || rest == "0") {
                return WindowValue(rest == "1");
            }
            return WindowMalformed{};
        case 'z':
            if (rest.empty()) {
                return WindowValue(WindowNull{});
            }
            return WindowMalformed{};
        default:
            return WindowMalformed{};
    }
}

}  // namespace plumtide::shell
