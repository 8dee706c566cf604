// Where the floating sign may stand: a window rectangle brought back onto the monitors
// that are there now. No display needed.
#pragma once

#include <span>

namespace kelvane {

// A rectangle on the whole screen, in logical pixels.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool operator==(const ScreenRect&) const = default;
};

// `window` where every part of it lies on one of `monitors` (their usable areas, the
// primary one first); otherwise moved, and shrunk where it is larger, so that it lies
// wholly on the monitor it overlaps most, or, when it overlaps none (its monitor is gone),
// on the nearest one, the primary one among equals. Monitors without an area are not
// there; with none left the window is returned as it is.
ScreenRect keep_on_screen(const ScreenRect& window, std::span<const ScreenRect> monitors);

}  // namespace kelvane
