// The kelvane application: the shared state, the desktop shell with the tray menu the
// application declares, and the background tasks it owns (the reporter loop and the
// update checks), which it stops before the process ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app_common/declarations.h"
#include "app_state.h"
#include "base/result.h"
#include "reporter/board_client.h"
#include "shell/shell.h"
#include "updates/updates.h"

namespace kelvane {

class Application {
 public:
  // `update` holds the updater settings and the executable to relaunch; its desktop is
  // set to the shell here. `settings_file`: where the settings are read and saved.
  Application(Declarations declarations, updates::UpdateContext update,
              std::filesystem::path settings_file);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the application until it ends, then ends the process.
  [[noreturn]] void run(int argc, char** argv);

 private:
  // A thread the application owns, and word that its work has returned.
  struct Task {
    std::jthread thread;
    std::shared_future<void> finished;

    bool done() const;
  };
  template <class Work>
  static Task start_task(Work work);

  // Once the windows exist: the settings, the tray, the background tasks.
  Result<void> setup();
  std::vector<TrayMenuEntry> tray_menu(const Config& loaded);
  // Opens the live board in the default browser with a fresh view token, asked for on a
  // thread of its own; without a board server, shows Settings at the share screen; without
  // a project, or when the board cannot give one, shows Settings instead (where the page
  // tells what is wrong).
  void open_board();
  // The page command open_board: as the menu's "Open board", but `done` gets why nothing
  // opened (no project, the board's refusal, no browser) for the page to show.
  void open_board_for_page(std::function<void(Result<void>)> done);
  // Asks the board for a fresh view token with `config` on a thread of its own, and hands
  // the board link, or why there is none, to `on_link` on the main thread; nothing once the
  // background tasks are stopping.
  void request_board_link(Config config, BoardClientOptions options,
                          std::function<void(Result<std::string>)> on_link);
  void toggle_floating_sign();
  void toggle_notifications();
  // A shared file changed on other lines than the user's: yellow instead of red.
  void toggle_red_for_lines_only();
  // Turns starting at login on or off; the check mark then shows what is so, and a
  // failure is told in a notification.
  void toggle_autostart();
  // Starts an update check on a thread of its own. A check the user asked for (`manual`)
  // ends in a notification that says what came of it; the one at start is silent.
  void check_for_updates(bool manual);
  // Asks every background task to stop and waits a moment for them (a pause ends at
  // once; a request under way is left to the end of the process). An installation under
  // way is waited for, and none starts afterwards. When restarting, the restart comes from
  // an update check that never returns, and only the reporter is waited for. A board link
  // asked for after the stop opens nothing.
  void stop_background_tasks(bool restarting);

  AppState state_;
  updates::UpdateContext update_;
  bool background_ = false;  // started with --background: no Settings window at start
  Shell shell_;
  Task reporter_;
  std::mutex update_checks_mutex_;
  std::vector<Task> update_checks_;
  std::mutex board_requests_mutex_;
  std::vector<Task> board_requests_;
};

}  // namespace kelvane
