// The narrow interface through which the portable core reaches the desktop shell.
// The shell implements it for real; tests use a recording double.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Tray calls find the tray icon by identifier each time. Callable from any thread:
  // the shell applies them on its main thread and returns once applied. Each returns
  // false when there is no such icon or the call failed.
  virtual bool tray_exists(std::string_view id) = 0;
  // `rgba`: width * height pixels, 8-bit RGBA, straight alpha, rows top to bottom.
  virtual bool set_tray_image(std::string_view id, std::span<const std::uint8_t> rgba,
                              std::uint32_t width, std::uint32_t height) = 0;
  virtual bool set_tray_title(std::string_view id, std::string_view title) = 0;
  virtual bool set_tray_tooltip(std::string_view id, std::string_view tooltip) = 0;
  // The count drawn on the images set from now on; 0 draws none.
  virtual bool set_tray_badge(std::string_view /*id*/, std::uint32_t /*count*/) { return false; }
  // The tooltip's body (line feeds between lines; empty: none) and the disabled lines the
  // menu shows above its own items (empty: none).
  virtual bool set_tray_details(std::string_view /*id*/, std::string_view /*body*/,
                                const std::vector<std::string>& /*menu_lines*/) {
    return false;
  }

  // Shows a desktop notification in place of the application's previous one, without
  // waiting for it. False when it could not be handed over.
  virtual bool notify(std::string_view /*text*/) { return false; }

  // Sends an event with a JSON payload to every page. False when it could not be sent.
  virtual bool emit_event(std::string_view event, std::string_view json_payload) = 0;

  // Runs `work` on the main thread and waits until it has run. False when it could not
  // be handed over.
  virtual bool run_on_main(const std::function<void()>& work) = 0;

  // Ends the event loop in the orderly way (exit event delivered, single-instance guard
  // released, exit clean-up run), then starts `program` with `args` and exits with
  // status 0. Never returns.
  [[noreturn]] virtual void restart(const std::string& program,
                                    const std::vector<std::string>& args) = 0;
};

}  // namespace kelvane
