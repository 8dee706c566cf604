// The kelvane application: the shared state, the desktop shell with the tray menu the
// application declares, and the background tasks it owns (the reporter loop and the
// update checks), which it stops before the process ends.
#pragma once

#include <chrono>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "app_state.h"
#include "base/result.h"
#include "shell/declarations.h"
#include "shell/shell.h"
#include "updates/updates.h"

namespace kelvane {

class Application {
 public:
  // `update` holds the updater settings and the executable to relaunch; its desktop is
  // set to the shell here.
  Application(Declarations declarations, updates::UpdateContext update);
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
  std::vector<TrayMenuEntry> tray_menu(bool floating_sign_on);
  void open_board();
  void toggle_floating_sign();
  // Starts an update check on a thread of its own.
  void check_for_updates();
  // Asks every background task to stop and waits a moment for them (a pause ends at
  // once; a request under way is left to the end of the process). An installation under
  // way is waited for, and none starts afterwards. When restarting, the restart comes from
  // an update check that never returns, and only the reporter is waited for.
  void stop_background_tasks(bool restarting);

  AppState state_;
  updates::UpdateContext update_;
  Shell shell_;
  Task reporter_;
  std::mutex update_checks_mutex_;
  std::vector<Task> update_checks_;
};

}  // namespace kelvane
