// The tray and window pictures, drawn by code when the program is built: an orange tile with
// the product mark and, for the tray, a status dot. The program carries the raw pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace plumtide::shell::art {

struct Rgb {
    std::uint8_t r, g, b;
};

inline constexpr Rgb dot_yellow{0xFA, 0xCC, 0x15};
inline constexpr Rgb dot_green{0x22, 0xC5, 0x5E};
inline constexpr Rgb dot_red{0xEF, 0x44, 0x44};

// size × size pixels, 4 bytes each (red, green, blue, alpha, straight alpha).
std::vector<std::uint8_t> draw_icon(int size, std::optional<Rgb> dot);

}  // namespace plumtide::shell::art
