// The floating sign's window: always on top, without decorations, hidden from the taskbar,
// drawn with draw_sign. A drag anywhere but the grip moves it, a drag on the grip resizes
// it from the bottom-right corner, a double click toggles maximized. It is created hidden.
// Every member must be called on the GTK main thread.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "sign/sign_drawing.h"

namespace kelvane {

// Window sizes in logical pixels.
struct FloatSignSizes {
  int default_width = 78;
  int default_height = 188;
  int min_width = 56;
  int min_height = 130;
  int max_width = 220;
  int max_height = 520;
};

// The window's top-left corner on the whole screen, in logical pixels.
struct SignPosition {
  int x = 0;
  int y = 0;

  bool operator==(const SignPosition&) const = default;
};

class FloatSign {
 public:
  // Called once a gesture that changed the window's size (a resize drag, a maximize toggle)
  // has ended: the button is up and nothing has changed for 400 ms. With the new inner size
  // in whole logical pixels.
  using SizeSaved = std::function<void(double width, double height)>;
  // Called the same way once a move has ended (never while maximized), with the position.
  // Both are also called at once for a change still waiting when the window is hidden.
  using PositionSaved = std::function<void(SignPosition position)>;
  // Called after a close request (from the window manager) hid the window.
  using Closed = std::function<void()>;

  FloatSign(const FloatSignSizes& sizes, SizeSaved on_size_saved, PositionSaved on_position_saved,
            Closed on_closed = {});
  ~FloatSign();
  FloatSign(const FloatSign&) = delete;
  FloatSign& operator=(const FloatSign&) = delete;

  // Shows the light and count and redraws.
  void set_status(SignLight light, std::uint32_t count);
  // Shows the window at `width` x `height` (clamped to the maximum), or at the default size
  // when either is 0, not a number or below the minimum; raises it when already shown. A
  // hidden window comes back at `position` when one is given, moved wholly onto a monitor
  // that is there (keep_on_screen); without one the window system places it.
  void show(double width = 0, double height = 0, std::optional<SignPosition> position = {});
  void hide();
  bool visible() const;

  // The underlying window, owned by this object.
  GtkWindow* window() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane
