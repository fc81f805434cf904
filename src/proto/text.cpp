/*
 * UTF-8 checking, lossy decoding, trimming and JSON string writing, all built on one step:
 * decode_one validates a single sequence at the front of a byte span, limiting the second byte
 * according to the lead byte. is_valid_utf8 and trim_white_space walk text with it. utf8_lossy
 * copies each valid sequence and, on failure, asks invalid_length how many bytes one U+FFFD should
 * replace, then encodes that replacement with append_utf8. ascii_lower and append_json_string work
 * byte by byte and leave multi-byte sequences untouched.
 */
#include "proto/text.hpp"

#include <array>
#include <optional>

namespace plumtide::text {
namespace {

// One decoded code point and the number of bytes it took, so callers know how far to advance.
struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// Decodes one well-formed UTF-8 sequence at the front of bytes (no overlongs, no surrogates).
std::optional<Decoded> decode_one(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return std::nullopt;
    }
    const std::uint8_t lead = bytes[0];
    if (lead < 0x80) {
        return Decoded{lead, 1};
    }
    std::size_t length = 0;
    char32_t cp = 0;
    // These bounds apply only to the second byte; every later continuation byte must lie in
    // 0x80..0xBF.
    std::uint8_t lower = 0x80;
    std::uint8_t upper = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall to the else branch. So
    // do lone continuation bytes 0x80..0xBF and 0xF5..0xFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0Fu;
        // After 0xE0 the second byte must be at least 0xA0, which excludes overlong three-byte
        // forms. After 0xED it must be at most 0x9F, which excludes the surrogates D800..DFFF.
        if (lead == 0xE0) {
            lower = 0xA0;
        } else if (lead == 0xED) {
            upper = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07u;
        // After 0xF0 the second byte must be at least 0x90 (no overlongs). After 0xF4 it must be
        // at most 0x8F, which keeps the result at or below 0x10FFFF.
        if (lead == 0xF0) {
            lower = 0x90;
        } else if (lead == 0xF4) {
            upper = 0x8F;
        }
    } else {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        // A sequence cut off by the end of the input is invalid rather than partial.
        if (i >= bytes.size()) {
            return std::nullopt;
        }
        const std::uint8_t b = bytes[i];
        const std::uint8_t lo = i == 1 ? lower : 0x80;
        const std::uint8_t hi = i == 1 ? upper : 0xBF;
        if (b < lo || b > hi) {
            return std::nullopt;
        }
        // For E2 82 AC, cp starts at 0x2, becomes (0x2<<6)|0x02 = 0x82, then (0x82<<6)|0x2C =
        // 0x20AC.
        cp = (cp << 6) | (b & 0x3Fu);
    }
    return Decoded{cp, length};
}

// Length of the maximal invalid prefix to replace by one U+FFFD (WHATWG/Unicode practice).
std::size_t invalid_length(std::span<const std::uint8_t> bytes) {
    // Reads bytes[0] unchecked, so the span must not be empty; utf8_lossy only calls it inside its
    // non-empty loop.
    const std::uint8_t lead = bytes[0];
    std::size_t expected = 0;
    std::uint8_t lower = 0x80;
    std::uint8_t upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        expected = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        expected = 3;
        lower = lead == 0xE0 ? 0xA0 : 0x80;
        upper = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        expected = 4;
        lower = lead == 0xF0 ? 0x90 : 0x80;
        upper = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 1;
    }
    // Counts the lead byte plus the continuation bytes still in range, stopping at the first bad
    // byte or at the end of input. For E2 82 41 it returns 2, so one U+FFFD replaces E2 82 and 41
    // is decoded next. The result is always at least 1, so utf8_lossy always advances.
    std::size_t i = 1;
    for (; i < expected && i < bytes.size(); ++i) {
        const std::uint8_t lo = i == 1 ? lower : 0x80;
        const std::uint8_t hi = i == 1 ? upper : 0xBF;
        if (bytes[i] < lo || bytes[i] > hi) {
            break;
        }
    }
    return i;
}

// Expects a code point no greater than 0x10FFFF; here it is only given 0xFFFD, which takes the
// three-byte branch.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The Unicode White_Space code points; the range U+2000..U+200A is covered by the default branch.
bool is_white_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// A view of the same bytes; no copy is made.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    auto rest = as_bytes(bytes);
    while (!rest.empty()) {
        const auto decoded = decode_one(rest);
        if (!decoded) {
            return false;
        }
        rest = rest.subspan(decoded->length);
    }
    return true;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    // The reserve is only a lower bound, because each one-byte replacement grows to three bytes.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        if (const auto decoded = decode_one(bytes)) {
            out.append(reinterpret_cast<const char*>(bytes.data()), decoded->length);
            bytes = bytes.subspan(decoded->length);
        } else {
            append_utf8(out, 0xFFFD);
            bytes = bytes.subspan(invalid_length(bytes));
        }
    }
    return out;
}

// Invalid bytes at either end do not fail the call: trimming simply stops there.
std::string_view trim_white_space(std::string_view text) {
    // Leading: decode forwards.
    while (!text.empty()) {
        const auto decoded = decode_one(as_bytes(text));
        if (!decoded || !is_white_space(decoded->code_point)) {
            break;
        }
        text.remove_prefix(decoded->length);
    }
    // Trailing: step back to the start of the last sequence.
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        // Walks back over at most three continuation bytes to reach the lead byte. For text ending
        // E3 80 80 (U+3000), start moves back two places to E3.
        while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80 &&
               text.size() - start < 4) {
            --start;
        }
        const auto decoded = decode_one(as_bytes(text.substr(start)));
        // The decoded length must reach exactly to the end, so a lead byte followed by stray
        // continuation bytes is not taken as one character.
        if (!decoded || decoded->length != text.size() - start ||
            !is_white_space(decoded->code_point)) {
            break;
        }
        text.remove_suffix(decoded->length);
    }
    return text;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // Works bytewise; bytes of multi-byte sequences are all 0x80 or above, so they never change.
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr std::array<char, 16> hex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                 '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    out.push_back('"');
    for (const char c : text) {
        const auto byte = static_cast<std::uint8_t>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[byte >> 4]);
                    out.push_back(hex[byte & 0x0F]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

}  // namespace plumtide::text
