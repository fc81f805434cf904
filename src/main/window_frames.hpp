// What the Link and its window helper say to each other over their socket pair: a stream of
// messages, each a 4-byte big-endian byte length and then the fields in the single-instance
// message's layout (a field count, then per field a length and the bytes). The first field names
// the message; the rest are its arguments.
//
// Link to helper: `event` name value, `show`, `focus`, `hide`, `answer` id ok value.
// Helper to Link: `command` id name (key value)..., `visible` 0|1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plumtide::shell {

// A message larger than this is broken, whoever sent it.
inline constexpr std::size_t max_window_message_bytes = 1 << 20;

using WindowMessage = std::vector<std::string>;

std::string encode_window_message(const WindowMessage& fields);

struct WindowNeedMore {};
struct WindowMalformed {};
struct WindowDecoded {
    WindowMessage fields;
    std::size_t consumed = 0;  // bytes of the buffer the message took
};
using WindowDecode = std::variant<WindowNeedMore, WindowMalformed, WindowDecoded>;

// Reads the first message from the bytes received so far; what follows it is left for later.
WindowDecode decode_window_message(std::string_view bytes);

// An event's or answer's value as one field: a tag and the text.
struct WindowNull {};
using WindowValue = std::variant<WindowNull, bool, double, std::string>;
std::string encode_window_value(const WindowValue& value);
// Nothing from a field that is no value.
std::variant<WindowMalformed, WindowValue> decode_window_value(std::string_view field);

}  // namespace plumtide::shell
