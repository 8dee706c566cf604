// The floating sign's window: always on top, without decorations, hidden from the taskbar,
// drawn with draw_sign. A drag anywhere but the grip moves it, a drag on the grip resizes
// it from the bottom-right corner, a double click toggles maximized. A click (a press and
// release that neither drags nor starts a double click), Enter or space activates it; a
// right click, the Menu key or Shift+F10 opens its menu. Hovering shows its details beside
// it, and screen readers get them as its description. It is created hidden.
// Every member must be called on the GTK main thread.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// An entry of the sign's menu.
struct SignMenuItem {
  // `line`: a line of text that cannot be chosen.
  enum class Kind { normal, check, separator, line };
  std::string id;  // passed back when chosen
  std::string label;
  Kind kind = Kind::normal;
  bool checked = false;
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

  // What the user can ask of the sign beyond moving and resizing it.
  struct Requests {
    // The menu's entries, asked for each time it opens; an empty list opens no menu.
    std::function<std::vector<SignMenuItem>()> menu_items;
    // Called with the id of the chosen entry once the menu has closed. A check entry's
    // mark is the caller's to keep: it is shown as menu_items gives it.
    std::function<void(const std::string& id)> chosen;
    // Called on a click, Enter or space. A click is told once the time for a double
    // click has passed.
    std::function<void()> activated;
  };

  FloatSign(const FloatSignSizes& sizes, SizeSaved on_size_saved, PositionSaved on_position_saved,
            Closed on_closed = {}, Requests requests = {});
  ~FloatSign();
  FloatSign(const FloatSign&) = delete;
  FloatSign& operator=(const FloatSign&) = delete;

  // Shows the light and count and redraws.
  void set_status(SignLight light, std::uint32_t count);
  // The details shown on hover, `title` in bold over `body` (either may be empty), and given
  // to screen readers as the sign's description ("title\nbody"). A tooltip already shown
  // changes with them.
  void set_details(const std::string& title, const std::string& body);
  // Opens the menu: at the pointer during a click or a right click, else beside the sign.
  // Nothing happens while the window is hidden or menu_items gives no entries.
  void open_menu();
  // The menu while it is open, else null.
  GtkMenu* open_menu_widget() const;
  // Whether a click waits to learn if it is the first of a double click.
  bool click_pending() const;
  // The tooltip while it is on screen: its text and where it stands on the whole screen.
  struct ShownTip {
    std::string text;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };
  std::optional<ShownTip> shown_tip() const;
  // Shows the window at `width` x `height` (clamped to the maximum), or at the default size
  // when either is 0, not a number or below the minimum; raises it when already shown. A
  // hidden window comes back at `position` when one is given, moved wholly onto a monitor
  // that is there (keep_on_screen); without one the window system places it.
  void show(double width = 0, double height = 0, std::optional<SignPosition> position = {});
  void hide();
  bool visible() const;

  // The underlying window, owned by this object.
  GtkWindow* window() const;
  // The widget the sign is drawn on: it takes the focus and carries the accessible name
  // ("kelvane") and description.
  GtkWidget* sign_widget() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane
