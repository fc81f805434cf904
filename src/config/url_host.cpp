#include "config/url_host.hpp"

#include <idn2.h>
#include <unictype.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "proto/text.hpp"

namespace plumtide::config::url_detail {
namespace {

using Ipv6Address = std::array<std::uint16_t, 8>;

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

std::optional<int> hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return std::nullopt;
}

bool is_forbidden_host_code_point(char c) {
    switch (c) {
        case '\0':
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_code_point(char c) {
    const auto byte = static_cast<std::uint8_t>(c);
    return is_forbidden_host_code_point(c) || byte <= 0x1F || c == '%' || byte == 0x7F;
}

std::vector<std::string_view> split_on_dots(std::string_view input) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = input.find('.', start);
        parts.push_back(input.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

// Anything above this is "too big" for every check the IPv4 parser makes; saturating keeps
// long digit strings from overflowing.
constexpr std::uint64_t ipv4_number_cap = std::uint64_t{1} << 40;

std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) {
        return std::nullopt;
    }
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char c : input) {
        const auto digit = hex_value(c);
        if (!digit || static_cast<unsigned>(*digit) >= radix) {
            return std::nullopt;
        }
        value = std::min(value * radix + static_cast<unsigned>(*digit), ipv4_number_cap);
    }
    return value;
}

// Whether a domain must be read as an IPv4 address (its last label is a number).
bool ends_in_a_number(std::string_view input) {
    auto parts = split_on_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) {
        return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    auto parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) {
            return std::nullopt;
        }
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return std::nullopt;
        }
    }
    // The last number fills the bytes the earlier parts left: 256^(5 - count).
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
        return std::nullopt;
    }
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    return static_cast<std::uint32_t>(address);
}

std::string serialise_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) {
            out.push_back('.');
        }
    }
    return out;
}

std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
    Ipv6Address address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
    const auto at_end = [&] { return pointer >= input.size(); };

    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':') {
            return std::nullopt;
        }
        pointer += 2;
        compress = ++piece_index;
    }
    while (!at_end()) {
        if (piece_index == 8) {
            return std::nullopt;
        }
        if (at(pointer) == ':') {
            if (compress) {
                return std::nullopt;
            }
            ++pointer;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && !at_end() && hex_value(at(pointer))) {
            value = value * 0x10 + static_cast<unsigned>(*hex_value(at(pointer)));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.' && !at_end()) {
            if (length == 0 || piece_index > 6) {
                return std::nullopt;
            }
            pointer -= length;
            int numbers_seen = 0;
            while (!at_end()) {
                if (numbers_seen > 0) {
                    if (at(pointer) != '.' || numbers_seen >= 4) {
                        return std::nullopt;
                    }
                    ++pointer;
                }
                if (at_end() || !is_ascii_digit(at(pointer))) {
                    return std::nullopt;
                }
                std::optional<unsigned> ipv4_piece;
                while (!at_end() && is_ascii_digit(at(pointer))) {
                    const auto number = static_cast<unsigned>(at(pointer) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;  // no leading zeros
                    } else {
                        *ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) {
                        return std::nullopt;
                    }
                    ++pointer;
                }
                address[piece_index] =
                    static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece_index;
                }
            }
            if (numbers_seen != 4) {
                return std::nullopt;
            }
            break;
        }
        if (!at_end() && at(pointer) == ':') {
            ++pointer;
            if (at_end()) {
                return std::nullopt;
            }
        } else if (!at_end()) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialise_ipv6(const Ipv6Address& address) {
    // The first longest run of two or more zero pieces becomes "::".
    std::optional<std::size_t> compress;
    std::size_t longest = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t run = 0;
        while (i + run < 8 && address[i + run] == 0) {
            ++run;
        }
        if (run > longest) {
            longest = run;
            compress = i;
        }
        i += run == 0 ? 1 : run;
    }
    static constexpr std::string_view hex = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (compress && i == *compress) {
            out += i == 0 ? "::" : ":";
            i += longest - 1;
            continue;
        }
        std::string piece;
        for (std::uint16_t v = address[i];; v = static_cast<std::uint16_t>(v >> 4)) {
            piece.insert(piece.begin(), hex[v & 0xF]);
            if (v < 0x10) {
                break;
            }
        }
        out += piece;
        if (i != 7) {
            out.push_back(':');
        }
    }
    return out;
}

struct Idn2Free {
    void operator()(char* p) const { idn2_free(p); }
};
using Idn2String = std::unique_ptr<char, Idn2Free>;

// Code points of a well-formed UTF-8 text.
std::vector<char32_t> code_points(std::string_view utf8) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<std::uint8_t>(utf8[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t cp = length == 1 ? lead : lead & (0x7Fu >> length);
        for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k) {
            cp = (cp << 6) | (static_cast<std::uint8_t>(utf8[i + k]) & 0x3Fu);
        }
        out.push_back(cp);
        i += length;
    }
    return out;
}

// RFC 5893's bidi rule for a right-to-left label (one with R, AL or AN characters). libidn2
// applies it too but lets such a label end in a neutral followed by combining marks ("א-ً")
// and lets European and Arabic digits mix; browsers refuse both.
bool breaks_bidi_rule(std::string_view u_label) {
    std::vector<int> classes;
    for (const char32_t cp : code_points(u_label)) {
        classes.push_back(uc_bidi_class(cp));
    }
    const auto has = [&](int bidi_class) {
        return std::find(classes.begin(), classes.end(), bidi_class) != classes.end();
    };
    if (!has(UC_BIDI_R) && !has(UC_BIDI_AL) && !has(UC_BIDI_AN)) {
        return false;  // left-to-right: libidn2's check stands
    }
    if (classes.front() != UC_BIDI_R && classes.front() != UC_BIDI_AL) {
        return true;
    }
    for (const int c : classes) {
        switch (c) {
            case UC_BIDI_R:
            case UC_BIDI_AL:
            case UC_BIDI_AN:
            case UC_BIDI_EN:
            case UC_BIDI_ES:
            case UC_BIDI_CS:
            case UC_BIDI_ET:
            case UC_BIDI_ON:
            case UC_BIDI_BN:
            case UC_BIDI_NSM:
                break;
            default:
                return true;
        }
    }
    const auto last =
        std::find_if(classes.rbegin(), classes.rend(), [](int c) { return c != UC_BIDI_NSM; });
    if (*last != UC_BIDI_R && *last != UC_BIDI_AL && *last != UC_BIDI_EN && *last != UC_BIDI_AN) {
        return true;
    }
    return has(UC_BIDI_EN) && has(UC_BIDI_AN);
}

std::optional<std::string> idn2_to_ascii(const std::string& label) {
    char* raw = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label.c_str()),
                                  reinterpret_cast<std::uint8_t**>(&raw), IDN2_NONTRANSITIONAL);
    const Idn2String output(raw);
    if (rc != IDN2_OK || !output) {
        return std::nullopt;
    }
    return std::string(output.get());
}

std::optional<std::string> label_to_ascii(std::string_view label) {
    const bool ascii = std::all_of(label.begin(), label.end(),
                                   [](char c) { return static_cast<std::uint8_t>(c) < 0x80; });
    const bool a_label = label.size() >= 4 && text::ascii_lower(label.substr(0, 4)) == "xn--";
    if (ascii && !a_label) {
        // UTS 46 maps ASCII only by lower-casing; with hyphen and STD3 rules off nothing else
        // applies. This also keeps libidn2's IDNA2008 hyphen checks away from plain labels.
        return text::ascii_lower(label);
    }
    if (label.find('\0') != std::string_view::npos) {
        return std::nullopt;  // libidn2 would stop reading at it
    }
    // Non-transitional UTS 46 is the closest libidn2 gets to the URL Standard. libidn2 adds
    // IDNA2008's stricter rules (symbols such as U+2603, hyphens next to non-ASCII text, the
    // bidi rule on every label, 63-byte labels, A-label round trip), so it refuses some names
    // browsers accept.
    auto result = idn2_to_ascii(std::string(label));
    if (!result) {
        return std::nullopt;
    }
    if (a_label && *result != text::ascii_lower(label)) {
        // A valid A-label comes back as written, only lower-cased; libidn2 drops some
        // characters (U+001F, '^') from invalid ones instead of refusing them.
        return std::nullopt;
    }
    char* raw_unicode = nullptr;
    const int rc = idn2_to_unicode_8z8z(result->c_str(), &raw_unicode, 0);
    const Idn2String unicode(raw_unicode);
    if (rc != IDN2_OK || !unicode || breaks_bidi_rule(unicode.get())) {
        return std::nullopt;
    }
    // libidn2 accepts A-labels whose decoded form UTS 46 would still map (xn--6a is U+00A0, a
    // space). A valid one decodes to a label that converts back to the same A-label; this also
    // makes the URL's serialisation read back as itself.
    if (a_label && idn2_to_ascii(unicode.get()) != result) {
        return std::nullopt;
    }
    return result;
}

// A full stop or one of the three characters UTS 46 maps to it; returns its length in bytes.
std::size_t label_separator_length(std::string_view text, std::size_t i) {
    if (text[i] == '.') {
        return 1;
    }
    static constexpr std::array<std::string_view, 3> separators = {
        "\xE3\x80\x82",  // U+3002 ideographic full stop
        "\xEF\xBC\x8E",  // U+FF0E fullwidth full stop
        "\xEF\xBD\xA1",  // U+FF61 halfwidth ideographic full stop
    };
    for (const auto separator : separators) {
        if (text.substr(i).starts_with(separator)) {
            return separator.size();
        }
    }
    return 0;
}

}  // namespace

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) &&
            hex_value(input[i + 2])) {
            out.push_back(
                static_cast<char>(*hex_value(input[i + 1]) * 16 + *hex_value(input[i + 2])));
            i += 2;
        } else {
            out.push_back(input[i]);
        }
    }
    return out;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
    // Labels are converted one at a time, so the 253-byte limit on whole names that
    // libidn2 applies (and the URL Standard does not) never comes into play.
    std::string result;
    std::size_t start = 0;
    for (std::size_t i = 0;; ++i) {
        const std::size_t separator = i < domain.size() ? label_separator_length(domain, i) : 0;
        if (i < domain.size() && separator == 0) {
            continue;
        }
        const auto label = label_to_ascii(domain.substr(start, i - start));
        if (!label) {
            return std::nullopt;
        }
        result += *label;
        if (i >= domain.size()) {
            break;
        }
        result.push_back('.');
        i += separator - 1;
        start = i + 1;
    }
    if (result.empty()) {
        return std::nullopt;
    }
    return result;
}

std::optional<std::string> parse_host(std::string_view input, bool opaque) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2) {
            return std::nullopt;
        }
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) {
            return std::nullopt;
        }
        return "[" + serialise_ipv6(*address) + "]";
    }
    if (opaque) {
        std::string out;
        for (const char c : input) {
            if (is_forbidden_host_code_point(c)) {
                return std::nullopt;
            }
            const auto byte = static_cast<std::uint8_t>(c);
            if (byte < 0x20 || byte > 0x7E) {
                append_percent_encoded(out, byte);
            } else {
                out.push_back(c);
            }
        }
        return out;
    }
    const std::string decoded = percent_decode(input);
    const std::string domain =
        text::utf8_lossy({reinterpret_cast<const std::uint8_t*>(decoded.data()), decoded.size()});
    auto ascii = domain_to_ascii(domain);
    if (!ascii) {
        return std::nullopt;
    }
    if (std::any_of(ascii->begin(), ascii->end(), is_forbidden_domain_code_point)) {
        return std::nullopt;
    }
    if (ends_in_a_number(*ascii)) {
        const auto address = parse_ipv4(*ascii);
        if (!address) {
            return std::nullopt;
        }
        return serialise_ipv4(*address);
    }
    return ascii;
}

void append_percent_encoded(std::string& out, std::uint8_t byte) {
    static constexpr std::string_view hex = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(hex[byte >> 4]);
    out.push_back(hex[byte & 0xF]);
}

}  // namespace plumtide::config::url_detail
