// The application's fixed identity, shared by the core and the shell.
#pragma once

#include <string_view>

#include "config/build_config.hpp"

namespace plumtide {

inline constexpr std::string_view product_name = "Plumtide Link";
inline constexpr std::string_view app_version = build::version;
inline constexpr std::string_view app_identifier = "app.plumtide.link";
inline constexpr std::string_view package_name = "plumtide-link";

inline constexpr std::string_view settings_file_name = "settings.json";
inline constexpr std::string_view token_file_name = "link-token";
inline constexpr std::string_view lock_file_name = "link.lock";

}  // namespace plumtide
