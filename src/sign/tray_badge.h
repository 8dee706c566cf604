// The count on the tray image: a small badge in its lower right corner.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kelvane {

// Returns a copy of `rgba` (`width` x `height` pixels, 8-bit R G B A with straight alpha,
// rows top to bottom, no padding) with `count` drawn in its lower right corner as white
// digits on a dark disc, sized to stay legible when the panel shows the image at half its
// size. Counts above 9 read "9+". For a count of 0, or when `rgba` does not hold exactly
// width x height pixels, the copy is unchanged. Pixels the badge does not cover keep their
// exact values.
std::vector<std::uint8_t> add_count_badge(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                          std::uint32_t height, std::uint32_t count);

}  // namespace kelvane
