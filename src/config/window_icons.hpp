#pragma once
// The app's icon for its windows: PNG images at 16 to 128 pixels, smallest first, drawn at build
// time from the icon's SVG.
#include <span>
#include <string_view>

namespace tessaline::config {

std::span<const std::string_view> window_icon_pngs();

}  // namespace tessaline::config
