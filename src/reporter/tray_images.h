// The four tray images, built into the program from the PNG files in icons/.
#pragma once

#include <cstdint>
#include <span>

#include "app_state.h"

namespace kelvane {

inline constexpr std::uint32_t kTrayImageSize = 44;  // width and height in pixels
inline constexpr std::size_t kTrayImageBytes = std::size_t{kTrayImageSize} * kTrayImageSize * 4;

// 44 x 44 pixels, 8-bit RGBA with straight alpha, rows top to bottom.
std::span<const std::uint8_t, kTrayImageBytes> tray_image_green();
std::span<const std::uint8_t, kTrayImageBytes> tray_image_yellow();
std::span<const std::uint8_t, kTrayImageBytes> tray_image_red();
std::span<const std::uint8_t, kTrayImageBytes> tray_image_grey();

// The image that shows `light` (offline: grey).
std::span<const std::uint8_t, kTrayImageBytes> tray_image_for(Light light);

}  // namespace kelvane
