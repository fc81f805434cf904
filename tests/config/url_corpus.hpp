// Reading the URL corpus files: one input a line, "\u{HEX}" standing for any code point
// (control characters, spaces at the ends); empty lines and lines starting with '#' skipped.
#pragma once

#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plumtide::config::corpus {

// Encodes one code point as UTF-8 in one to four bytes, choosing the length by the highest bit it
// needs. For example, 0xE7 is below 0x800, so it becomes the two bytes 0xC0 | (0xE7 >> 6) = 0xC3
// and 0x80 | (0xE7 & 0x3F) = 0xA7. The four-byte branch takes any larger value, so callers keep
// code points at or below 0x10FFFF.
inline void append_utf8(std::string& out, std::uint32_t cp) {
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

inline std::string unescape(std::string_view line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line.substr(i).starts_with("\\u{")) {
            const std::size_t close = line.find('}', i);
            std::uint32_t cp = 0;
            if (close != std::string_view::npos) {
                const char* first = line.data() + i + 3;
                const char* last = line.data() + close;
                const auto [end, ec] = std::from_chars(first, last, cp, 16);
                if (ec == std::errc{} && end == last && cp <= 0x10FFFF) {
                    append_utf8(out, cp);
                    // Points at the '}' so that the loop's ++i resumes just past it.
                    i = close;
                    continue;
                }
            }
        }
        // Reached both for plain bytes and for a rejected escape, of which only the backslash is
        // copied here; the rest of it is scanned again as plain text.
        out.push_back(line[i]);
    }
    return out;
}

// The inputs of a corpus file, unescaped; nullopt when it cannot be read.
inline std::optional<std::vector<std::string>> read(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::vector<std::string> inputs;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.starts_with('#')) {
            continue;
        }
        inputs.push_back(unescape(line));
    }
    return inputs;
}

}  // namespace plumtide::config::corpus
