// Where the floating sign may stand: a window rectangle brought back onto the monitors
// that are there now; and where its tooltip stands beside it. No display needed.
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

// Where a popup of `width` x `height` stands beside `sign` without covering it: `gap`
// pixels right of it, else left of it when it does not fit there within `area` (the usable
// area of the sign's monitor), its top level with the sign's top. Where it fits on neither
// side it goes to the roomier one and may cover the sign; it is kept within the area,
// starting at the area's left or top edge when it is larger.
ScreenRect beside(const ScreenRect& sign, int width, int height, const ScreenRect& area, int gap);

}  // namespace kelvane
