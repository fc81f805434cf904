// The message a second start sends to the running Link: its arguments as length-prefixed frames.
// Layout: a 4-byte big-endian argument count, then per argument a 4-byte big-endian byte length
// and the bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plumtide::shell {

// Bounds a local peer cannot push the running Link past.
inline constexpr std::size_t max_handover_arguments = 256;
inline constexpr std::size_t max_handover_bytes = 1 << 20;

std::string encode_handover(const std::vector<std::string>& args);

struct NeedMore {};
struct Malformed {};
using HandoverDecode = std::variant<NeedMore, Malformed, std::vector<std::string>>;

// Reads one message from the bytes received so far.
HandoverDecode decode_handover(std::string_view bytes);

}  // namespace plumtide::shell
