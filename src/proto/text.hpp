// Small text helpers shared by the decoders and writers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace plumtide::text {

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// Removes Unicode White_Space at both ends; the text must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// ASCII letters lower-cased, everything else unchanged.
std::string ascii_lower(std::string_view text);

// Appends text as a JSON string: quotes, and escapes for '"', '\' and control characters.
void append_json_string(std::string& out, std::string_view text);

}  // namespace plumtide::text
