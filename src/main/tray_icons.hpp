// The pictures compiled into the program (generated at build time), as raw RGBA pixels.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "main/tray_model.hpp"

namespace plumtide::shell {

inline constexpr int tray_icon_size = 64;
inline constexpr int window_icon_size = 32;

namespace icons {
extern const std::array<std::uint8_t, tray_icon_size * tray_icon_size * 4> tray_yellow;
extern const std::array<std::uint8_t, tray_icon_size * tray_icon_size * 4> tray_green;
extern const std::array<std::uint8_t, tray_icon_size * tray_icon_size * 4> tray_red;
extern const std::array<std::uint8_t, window_icon_size * window_icon_size * 4> window_mark;
}  // namespace icons

inline std::span<const std::uint8_t> tray_pixels(Dot dot) {
    switch (dot) {
        case Dot::Green:
            return icons::tray_green;
        case Dot::Red:
            return icons::tray_red;
        case Dot::Yellow:
            break;
    }
    return icons::tray_yellow;
}

}  // namespace plumtide::shell
