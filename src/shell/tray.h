// The tray icon: a StatusNotifierItem on the session bus with its menu exported as
// com.canonical.dbusmenu. It registers with the StatusNotifierWatcher, and again whenever
// a watcher appears. All calls belong on the main thread.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace kelvane {

struct TrayMenuItem {
  enum class Kind { normal, check, separator };
  std::string id;  // passed to the handler when chosen; empty for a separator
  std::string label;
  Kind kind = Kind::normal;
  bool checked = false;
};

class Tray {
 public:
  // Called on the main thread with the id of the chosen item, after the menu call has been
  // answered. A check item has already flipped its own mark.
  using Handler = std::function<void(const std::string& id)>;

  // Exports the item and its menu on `connection`; fails when the objects cannot be
  // exported.
  static Result<std::unique_ptr<Tray>> create(GDBusConnection* connection, std::string id,
                                              std::vector<TrayMenuItem> menu, Handler handler);
  virtual ~Tray() = default;

  virtual const std::string& id() const = 0;
  // `rgba`: width * height pixels, 8-bit RGBA with straight alpha.
  virtual bool set_image(std::span<const std::uint8_t> rgba, std::uint32_t width,
                         std::uint32_t height) = 0;
  // The text beside the icon; empty removes it.
  virtual void set_title(const std::string& title) = 0;
  virtual void set_tooltip(const std::string& tooltip) = 0;
  // The tooltip's body, and the disabled lines shown above the menu's own items with a
  // separator after them; empty removes them. Hosts are told that the menu changed.
  virtual void set_details(const std::string& body, const std::vector<std::string>& lines) = 0;
  virtual bool checked(const std::string& item_id) const = 0;
  // Sets a check item's mark (hosts are told); other ids are ignored.
  virtual void set_checked(const std::string& item_id, bool checked) = 0;
  // The bus name the item is known by.
  virtual const std::string& bus_name() const = 0;
};

// Converts straight RGBA rows into the ARGB32 form (network byte order) the item protocol
// carries. Empty when the sizes do not match the data.
std::vector<std::uint8_t> rgba_to_argb32(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                         std::uint32_t height);

}  // namespace kelvane
