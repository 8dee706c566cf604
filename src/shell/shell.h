// The desktop shell on GTK 3: the single-instance application, the tray icon, the floating
// sign drawn natively, the Settings window (a web page in a process of its own, started on
// demand, whose commands and events pass through here), and the Desktop interface that the
// background tasks use from their own threads. This process never loads the web engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop.h"
#include "settings.h"
#include "shell/declarations.h"
#include "shell/tray.h"

namespace kelvane {

class Shell final : public Desktop {
 public:
  // `setup` runs once on the main thread after the declared windows exist; a non-empty
  // result aborts the start. `on_menu` receives the ids of the tray menu's items.
  struct Hooks {
    std::function<std::string()> setup;
    std::function<void(const std::string& id)> on_menu;
  };

  Shell(Declarations declarations, AppState& state, Hooks hooks);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the application until it ends, then ends the process with its exit status. A
  // second copy hands over to the running one and ends with 0.
  [[noreturn]] void run(int argc, char** argv);

  const Declarations& declarations() const { return declarations_; }
  AppState& state() { return state_; }

  // --- used by the setup step and the menu (main thread) ---

  // Builds the tray icon "main" with the application's menu; the check item starts as
  // `float_on`. `green_rgba` is the initial 44 x 44 image.
  bool build_tray(bool float_on, std::span<const std::uint8_t> image, std::uint32_t width,
                  std::uint32_t height, std::string& error);
  // Brings the Settings window to the front, starting its process when none runs (any
  // thread).
  void show_settings();
  // Shows the floating sign at its remembered size, or hides it (any thread).
  void set_float(bool on);
  // Opens an http(s) address in the default browser without waiting; others are ignored.
  void open_url(const std::string& url);
  // Ends the process at once with status 0.
  [[noreturn]] void quit();

  // --- Desktop ---
  bool tray_exists(std::string_view id) override;
  bool set_tray_image(std::string_view id, std::span<const std::uint8_t> rgba, std::uint32_t width,
                      std::uint32_t height) override;
  bool set_tray_title(std::string_view id, std::string_view title) override;
  bool set_tray_tooltip(std::string_view id, std::string_view tooltip) override;
  bool emit_event(std::string_view event, std::string_view json_payload) override;
  bool run_on_main(const std::function<void()>& work) override;
  [[noreturn]] void restart(const std::string& program,
                            const std::vector<std::string>& args) override;

  struct Impl;

 private:
  Declarations declarations_;
  AppState& state_;
  Hooks hooks_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane
