/*
 * Wraps four built-in pixel arrays in spans of fixed size and picks one by light.
 */
#include "reporter/tray_images.h"

#include "tray_green.h"
#include "tray_grey.h"
#include "tray_red.h"
#include "tray_yellow.h"

namespace kelvane {

// The spans below rely on this check for their length of 44 * 44 * 4 = 7744 bytes: a shorter array
// would be read past its end.
static_assert(kTrayGreenRgba_size == kTrayImageBytes && kTrayYellowRgba_size == kTrayImageBytes &&
                  kTrayRedRgba_size == kTrayImageBytes && kTrayGreyRgba_size == kTrayImageBytes,
              "every tray image must be 44 x 44 RGBA pixels");

std::span<const std::uint8_t, kTrayImageBytes> tray_image_green() {
  return std::span<const std::uint8_t, kTrayImageBytes>(kTrayGreenRgba, kTrayImageBytes);
}
std::span<const std::uint8_t, kTrayImageBytes> tray_image_yellow() {
  return std::span<const std::uint8_t, kTrayImageBytes>(kTrayYellowRgba, kTrayImageBytes);
}
std::span<const std::uint8_t, kTrayImageBytes> tray_image_red() {
  return std::span<const std::uint8_t, kTrayImageBytes>(kTrayRedRgba, kTrayImageBytes);
}
std::span<const std::uint8_t, kTrayImageBytes> tray_image_grey() {
  return std::span<const std::uint8_t, kTrayImageBytes>(kTrayGreyRgba, kTrayImageBytes);
}

std::span<const std::uint8_t, kTrayImageBytes> tray_image_for(Light light) {
  switch (light) {
    case Light::offline:
      return tray_image_grey();
    case Light::red:
      return tray_image_red();
    case Light::yellow:
      return tray_image_yellow();
    // `green` leaves the switch and shares the final return with any value that has no case, so an
    // enumerator added without one would show the green image.
    case Light::green:
      break;
  }
  return tray_image_green();
}

}  // namespace kelvane
