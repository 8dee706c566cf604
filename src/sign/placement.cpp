#include "sign/placement.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

namespace kelvane {
namespace {

using Wide = std::int64_t;

bool has_area(const ScreenRect& r) {
  return r.width > 0 && r.height > 0;
}

Wide right(const ScreenRect& r) {
  return Wide{r.x} + r.width;
}

Wide bottom(const ScreenRect& r) {
  return Wide{r.y} + r.height;
}

Wide overlap(const ScreenRect& a, const ScreenRect& b) {
  const Wide w = std::min(right(a), right(b)) - std::max<Wide>(a.x, b.x);
  const Wide h = std::min(bottom(a), bottom(b)) - std::max<Wide>(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

// The squared gap between two rectangles (0 when they touch or overlap).
double gap(const ScreenRect& a, const ScreenRect& b) {
  const auto dx =
      static_cast<double>(std::max<Wide>({Wide{b.x} - right(a), Wide{a.x} - right(b), 0}));
  const auto dy =
      static_cast<double>(std::max<Wide>({Wide{b.y} - bottom(a), Wide{a.y} - bottom(b), 0}));
  return dx * dx + dy * dy;
}

// Whether the monitors together cover every part of `window`: the window is cut along
// every monitor edge that crosses it, and each piece must lie on some monitor.
bool covered(const ScreenRect& window, std::span<const ScreenRect> monitors) {
  std::vector<Wide> xs{window.x, right(window)};
  std::vector<Wide> ys{window.y, bottom(window)};
  for (const ScreenRect& m : monitors) {
    for (Wide x : {Wide{m.x}, right(m)})
      if (x > window.x && x < right(window)) xs.push_back(x);
    for (Wide y : {Wide{m.y}, bottom(m)})
      if (y > window.y && y < bottom(window)) ys.push_back(y);
  }
  std::sort(xs.begin(), xs.end());
  xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
    for (std::size_t j = 0; j + 1 < ys.size(); ++j) {
      // The piece's centre, doubled to stay in whole numbers.
      const Wide cx = xs[i] + xs[i + 1];
      const Wide cy = ys[j] + ys[j + 1];
      const bool on_one = std::any_of(monitors.begin(), monitors.end(), [&](const ScreenRect& m) {
        return cx > 2 * Wide{m.x} && cx < 2 * right(m) && cy > 2 * Wide{m.y} && cy < 2 * bottom(m);
      });
      if (!on_one) return false;
    }
  }
  return true;
}

int clamp_start(int start, int length, int area_start, int area_length) {
  const Wide last = Wide{area_start} + area_length - length;
  return static_cast<int>(std::clamp<Wide>(start, area_start, last));
}

// As clamp_start, but a length larger than the area starts at the area's start.
int keep_within(Wide start, int length, int area_start, int area_length) {
  const Wide last = std::max<Wide>(area_start, Wide{area_start} + area_length - length);
  return static_cast<int>(std::clamp<Wide>(start, area_start, last));
}

}  // namespace

ScreenRect keep_on_screen(const ScreenRect& window, std::span<const ScreenRect> all) {
  std::vector<ScreenRect> monitors;
  std::copy_if(all.begin(), all.end(), std::back_inserter(monitors), has_area);
  if (monitors.empty() || !has_area(window)) return window;
  if (covered(window, monitors)) return window;

  // The monitor it overlaps most; when it overlaps none, the nearest. The first (primary)
  // one wins a tie.
  const ScreenRect* target = &monitors.front();
  Wide best_overlap = overlap(window, *target);
  double best_gap = gap(window, *target);
  for (const ScreenRect& m : monitors) {
    const Wide o = overlap(window, m);
    const double g = gap(window, m);
    if (o > best_overlap || (best_overlap == 0 && o == 0 && g < best_gap)) {
      target = &m;
      best_overlap = o;
      best_gap = g;
    }
  }
  ScreenRect placed;
  placed.width = std::min(window.width, target->width);
  placed.height = std::min(window.height, target->height);
  placed.x = clamp_start(window.x, placed.width, target->x, target->width);
  placed.y = clamp_start(window.y, placed.height, target->y, target->height);
  return placed;
}

ScreenRect beside(const ScreenRect& sign, int width, int height, const ScreenRect& area, int gap) {
  const Wide on_right = right(sign) + gap;
  const Wide on_left = Wide{sign.x} - gap - width;
  Wide x = on_right;
  if (on_right + width > right(area)) {
    if (on_left >= area.x)
      x = on_left;
    else if (right(area) - right(sign) < Wide{sign.x} - area.x)
      x = area.x;  // more room on the left: as far left as it goes
  }
  return {keep_within(x, width, area.x, area.width),
          keep_within(sign.y, height, area.y, area.height), width, height};
}

}  // namespace kelvane
