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

#include "app_common/declarations.h"
#include "app_state.h"
#include "base/result.h"
#include "desktop.h"
#include "shell/tray.h"

namespace kelvane {

// The labels of the two declared windows (kelvane.json), as the pages know them too.
inline constexpr std::string_view kSettingsWindowLabel = "main";
inline constexpr std::string_view kFloatingSignLabel = "float";

// The screen the Settings window opens at: the one it shows anyway, or the share screen
// (where a board server is chosen).
enum class SettingsScreen { as_is, share };

// An entry of the tray menu as the application declares it: what it shows, and what
// choosing it does (on the main thread; a check item has already flipped its mark).
struct TrayMenuEntry {
  TrayMenuItem item;
  std::function<void()> on_choose;  // empty for a separator
};

class Shell final : public Desktop {
 public:
  // `setup` runs once on the main thread after the declared windows exist; a failure
  // aborts the start. `on_exit` runs on the main thread once the event loop has ended and
  // before the process ends (`restarting`: into a new process); the application stops its
  // background tasks there. From then on, run_on_main (and so show_status and every tray call)
  // returns false at once when called from another thread.
  // `open_board` runs the page command of that name (CommandContext::open_board).
  struct Hooks {
    std::function<Result<void>()> setup;
    std::function<void(bool restarting)> on_exit;
    std::function<void(std::function<void(Result<void>)> done)> open_board;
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

  // Shows the tray icon `tray_id` with the application's menu and `image` (RGBA) as its
  // first image.
  Result<void> show_tray(std::string tray_id, std::vector<TrayMenuEntry> menu,
                         std::span<const std::uint8_t> image, std::uint32_t width,
                         std::uint32_t height);
  // Sets the check mark of a tray menu item (any thread).
  void set_tray_checked(const std::string& item_id, bool checked);
  // Brings the Settings window to the front, starting its process when none runs (any
  // thread). That process hides its window on a close request and ends a while later.
  // With a `screen` other than as_is, the page is told to show it (the event "screen"; a
  // page that starts later asks with the command take_screen).
  void show_settings(SettingsScreen screen = SettingsScreen::as_is);
  // Shows the floating sign at its remembered size, or hides it (any thread).
  void set_float(bool on);
  // Opens an http(s) address in the default browser without waiting; others are ignored.
  // When no browser starts, a notification and a line in the log say so, naming `what`
  // ("the board") and why. Call on the main thread.
  void open_url(const std::string& url, std::string_view what);
  // As open_url, but a browser that cannot be started at all is the caller's to tell: the
  // failure says why (and the log has it); one that fails soon after it started is told in
  // a notification. Call on the main thread.
  Result<void> start_browser(const std::string& url, std::string_view what);
  // Ends the event loop (any thread); the process then ends with status 0.
  void quit();

  // --- Desktop ---
  bool show_status(const StatusView& view) override;
  bool notify(std::string_view text) override;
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
