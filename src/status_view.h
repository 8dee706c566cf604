// Everything the desktop shows of one status, handed to the shell in one piece: the light
// for the floating sign, what the tray icon shows, and what the Settings page is told.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app_state.h"

namespace kelvane {

struct StatusView {
  // The light and its count, and whether the board refused the token (and why).
  StatusLight status;
  // Why the light is grey, as the pages show it; empty for the other lights.
  std::string reason;

  // The tray icon's image: width * height pixels, 8-bit RGBA, straight alpha, rows top
  // to bottom. The pixels must stay valid until show_status returns.
  std::span<const std::uint8_t> tray_image;
  std::uint32_t tray_image_width = 0;
  std::uint32_t tray_image_height = 0;
  // The count drawn on the image; 0 draws none.
  std::uint32_t badge = 0;
  // The text beside the icon; empty removes it.
  std::string title;
  std::string tooltip;
  // The tooltip's body (line feeds between lines) and the disabled lines the menu shows
  // above its own items; empty: none.
  std::string tooltip_body;
  std::vector<std::string> menu_lines;
  // The same status as data (the status interface's JSON: reporter/status_interface.h),
  // for the session bus.
  std::string interface_json;
};

// The payload of the "status" event the pages get: status_to_json of the status and the
// reason, as compact JSON text.
std::string status_event_payload(const StatusView& view);

}  // namespace kelvane
