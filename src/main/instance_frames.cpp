/*
 * Encodes and decodes the handover message: encode_handover writes the count and each length
 * big-endian with put_u32, and decode_handover reads them with get_u32 after checking enough bytes
 * remain.
 */
#include "main/instance_frames.hpp"

#include <cstdint>

namespace plumtide::shell {
namespace {

void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    }
    return value;
}

}  // namespace

std::string encode_handover(const std::vector<std::string>& args) {
    std::string out;
    put_u32(out, static_cast<std::uint32_t>(args.size()));
    for (const auto& arg : args) {
        put_u32(out, static_cast<std::uint32_t>(arg.size()));
        out += arg;
    }
    return out;
}

// Oversize input, a count or length past its limit, or trailing bytes give Malformed, and an
// incomplete prefix gives NeedMore. Arguments "a" and "bc" encode to 4 + 5 + 6 = 15 bytes; the
// first 14 give NeedMore.
HandoverDecode decode_handover(std::string_view bytes) {
    if (bytes.size() > max_handover_bytes) {
        return Malformed{};
    }
    if (bytes.size() < 4) {
        return NeedMore{};
    }
    const std::uint32_t count = get_u32(bytes, 0);
    if (count > max_handover_arguments) {
        return Malformed{};
    }
    std::vector<std::string> args;
    std::size_t at = 4;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (bytes.size() - at < 4) {
            return NeedMore{};
        }
        const std::uint32_t length = get_u32(bytes, at);
        at += 4;
        if (length > max_handover_bytes) {
            return Malformed{};
        }
        if (bytes.size() - at < length) {
            return NeedMore{};
        }
        args.emplace_back(bytes.substr(at, length));
        at += length;
    }
    // Bytes after the last argument make the whole message Malformed.
    if (at != bytes.size()) {
        return Malformed{};
    }
    return args;
}

}  // namespace plumtide::shell
