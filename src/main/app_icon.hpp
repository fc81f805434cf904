// The application icon as the desktop's icon theme takes it: PNG files in several sizes, drawn
// when the program is built and carried in its resources.
#pragma once

#include <array>

namespace plumtide::shell {

struct DesktopPlaces;

// The sizes drawn (set where the program is built).
inline constexpr std::array app_icon_sizes{PLUMTIDE_APP_ICON_SIZES};

// Puts the icon into the user's hicolor theme; false when a size could not be written.
bool install_app_icon(const DesktopPlaces& places);

}  // namespace plumtide::shell
