/*
 * Ties the settings, the tray, the windows and the background work together. The shell calls back
 * into this code to set up, to stop and to open the board for a page; tray entries call the
 * toggles and actions. Slow work (reporting, update checks, board requests) runs on threads
 * wrapped as tasks, and board links are handed back through the shell's main thread. Update checks
 * and board requests sit in lists, each under its own mutex, which are cleared of finished tasks
 * when a new one starts and told to stop at the end.
 */
#include "application.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <utility>

#include "autostart.h"
#include "base/log.h"
#include "reporter/board_client.h"
#include "reporter/reporter.h"
#include "reporter/status.h"
#include "reporter/tray_images.h"
#include "settings.h"
#include "shell/test_hook.h"
#include "updates/package.h"

namespace kelvane {

namespace {

// How long the background tasks get to end once the application quits.
constexpr std::chrono::milliseconds kStopGrace{250};
// The longest a view token request for the page may take: less than the Settings window
// process waits for an answer (settings_link::kCallTimeoutMs).
constexpr std::chrono::milliseconds kPageBoardRequestTimeout{20'000};

}  // namespace

// Asks without waiting. A task that was never started has no valid future and counts as not done.
bool Application::Task::done() const {
  return finished.valid() &&
         finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Runs work on its own thread, with a future that becomes ready once work has returned. A thread
// can't be joined with a time limit, but the future can be waited on with one, which is what
// stopping relies on. Work must not throw: an exception leaving a thread ends the process.
template <class Work>
Application::Task Application::start_task(Work work) {
  std::promise<void> finished;
  std::shared_future<void> done = finished.get_future().share();
  std::jthread thread(
      [work = std::move(work), finished = std::move(finished)](std::stop_token stop) mutable {
        work(std::move(stop));
        finished.set_value();
      });
  return Task{std::move(thread), std::move(done)};
}

Application::Application(Declarations declarations, updates::UpdateContext update,
                         std::filesystem::path settings_file)
    : state_(std::move(settings_file)),
      update_(std::move(update)),
      shell_(std::move(declarations), state_,
             Shell::Hooks{[this] { return setup(); },
                          [this](bool restarting) { stop_background_tasks(restarting); },
                          [this](std::function<void(Result<void>)> done) {
                            open_board_for_page(std::move(done));
                          }}) {
  // Set here because the update context is passed in before the shell exists.
  update_.desktop = &shell_;
  // With this option on the command line, setup leaves the Settings window closed.
  background_ =
      std::find(update_.args.begin(), update_.args.end(), kBackgroundOption) != update_.args.end();
  // Test builds only: the end-to-end tests install a package of their own into a folder
  // of their own, the way an update does.
  set_test_installer([this](const std::string& package, const std::string& folder) {
    std::ifstream in(package, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    (void)updates::install_package(folder, updates::kPrefixProgram, bytes);
  });
}

void Application::run(int argc, char** argv) {
  shell_.run(argc, argv);
}

// Called by the shell through its hook. The settings are loaded first because the tray's check
// marks and the floating sign depend on them. A tray that can't be shown ends the set-up before
// any background task has started.
Result<void> Application::setup() {
  const Config loaded = state_.settings.load();
  auto shown = shell_.show_tray(std::string(kStatusTrayId), tray_menu(loaded),
                                tray_image_for(Light::green), kTrayImageSize, kTrayImageSize);
  if (!shown) return shown;
  if (!background_) shell_.show_settings();
  if (loaded.float_on) shell_.set_float(true);
  ReporterOptions reporting;
  // Test builds only: the end-to-end tests may shorten the pause between cycles.
  if (auto pause = test_cycle_pause()) reporting.cycle_pause = *pause;
  reporter_ = start_task([this, reporting](const std::stop_token& stop) {
    reporter_loop(state_, shell_, reporting, stop);
  });
  // An automatic check: its outcome goes to the log at most, never to a notification.
  check_for_updates(false);
  return Ok();
}

// The check marks come from the loaded settings, except the one for starting at login, which is
// asked for afresh because it isn't kept in them. The ids matter beyond this list:
// toggle_autostart addresses its entry by "autostart".
std::vector<TrayMenuEntry> Application::tray_menu(const Config& loaded) {
  using Kind = TrayMenuItem::Kind;
  return {
      {{"settings", "Settings\u2026", Kind::normal, false}, [this] { shell_.show_settings(); }},
      {{"board", "Open board", Kind::normal, false}, [this] { open_board(); }},
      {{"float", "Floating sign", Kind::check, loaded.float_on},
       [this] { toggle_floating_sign(); }},
      {{"notify", "Notify me", Kind::check, loaded.notify}, [this] { toggle_notifications(); }},
      {{"lines_only", "Red only for clashing lines", Kind::check, loaded.red_for_lines_only},
       [this] { toggle_red_for_lines_only(); }},
      {{"autostart", "Start at login", Kind::check, autostart_enabled()},
       [this] { toggle_autostart(); }},
      {{"update", "Check for updates\u2026", Kind::normal, false},
       [this] { check_for_updates(true); }},
      {{"", "", Kind::separator, false}, {}},
      {{"quit", "Quit kelvane", Kind::normal, false}, [this] { shell_.quit(); }},
  };
}

void Application::open_board() {
  // Works on a copy, so the settings aren't locked during the network request.
  const Config config = state_.settings.copy();
  if (config.url.empty()) {
    // No board server chosen yet: Settings, where one is.
    shell_.show_settings(SettingsScreen::share);
    return;
  }
  // There is a server but no complete sign-in, so no link can be asked for; Settings opens on its
  // usual screen.
  if (config.token.empty() || config.user.empty()) {
    shell_.show_settings();
    return;
  }
  request_board_link(config, {}, [this](Result<std::string> link) {
    if (link)
      shell_.open_url(*link, "the board");
    else
      shell_.show_settings();
  });
}

void Application::open_board_for_page(std::function<void(Result<void>)> done) {
  // The page's answer comes before the Settings window process stops waiting for one.
  BoardClientOptions options;
  options.request_timeout = kPageBoardRequestTimeout;
  request_board_link(state_.settings.copy(), options,
                     [this, done = std::move(done)](Result<std::string> link) {
                       // Either way done is called once, on the main thread, with the error from
                       // the board or the result of starting the browser. If the application is
                       // stopping it isn't called at all.
                       if (!link) {
                         done(Fail(link.error()));
                         return;
                       }
                       done(shell_.start_browser(*link, "the board"));
                     });
}

// Fetches the link on a thread of its own and passes the result to on_link on the main thread.
// Config and options are moved into the task, so nothing the caller holds has to outlive this
// call.
void Application::request_board_link(Config config, BoardClientOptions options,
                                     std::function<void(Result<std::string>)> on_link) {
  std::lock_guard lock(board_requests_mutex_);
  // Dropping a finished task joins its thread, which has nothing left to do, so this doesn't hold
  // up the caller.
  std::erase_if(board_requests_, [](const Task& request) { return request.done(); });
  board_requests_.push_back(
      start_task([this, config = std::move(config), options = std::move(options),
                  on_link = std::move(on_link)](const std::stop_token& stop) {
        auto link = board_link(config, options);
        // The request can outlast the wish for its answer; after a stop the link is dropped and
        // the main thread is left alone.
        if (stop.stop_requested()) return;
        // The closure borrows link and on_link from this thread, so it relies on run_on_main
        // returning only after it has run.
        shell_.run_on_main([&] { on_link(std::move(link)); });
      }));
}

void Application::toggle_floating_sign() {
  bool on = false;
  // The new value is taken inside the update, so the sign follows the very flip that was stored.
  // The sign changes even when saving fails; the failure is only logged.
  auto saved = state_.settings.update([&](Config& c) { on = c.float_on = !c.float_on; });
  if (!saved) log_line("settings", "not saved: " + saved.error());
  shell_.set_float(on);
}

void Application::toggle_notifications() {
  auto saved = state_.settings.update([](Config& c) { c.notify = !c.notify; });
  if (!saved) log_line("settings", "not saved: " + saved.error());
}

void Application::toggle_red_for_lines_only() {
  auto saved =
      state_.settings.update([](Config& c) { c.red_for_lines_only = !c.red_for_lines_only; });
  if (!saved) log_line("settings", "not saved: " + saved.error());
}

void Application::toggle_autostart() {
  // Flips the state found now, not the tray's mark, which may be out of date if the setting was
  // changed elsewhere.
  const bool want = !autostart_enabled();
  auto exe = running_executable();
  Result<void> done = exe ? set_autostart(want, *exe) : Result<void>(Fail(exe.error()));
  // The state is asked for again after the attempt, so the mark shows what holds: if switching on
  // fails, the entry goes back to unchecked.
  shell_.set_tray_checked("autostart", autostart_enabled());
  if (!done) {
    shell_.notify(std::string(want ? "Could not start kelvane at login: "
                                   : "Could not stop starting kelvane at login: ") +
                  done.error());
  }
}

// Starts a check on its own thread. A manual check always works out a message for the user, while
// an automatic one leaves it empty and so stays quiet.
void Application::check_for_updates(bool manual) {
  std::lock_guard lock(update_checks_mutex_);
  // Finished checks are joined here (their work has returned).
  std::erase_if(update_checks_, [](const Task& check) { return check.done(); });
  update_checks_.push_back(start_task([this, manual](const std::stop_token& stop) {
    std::string message;
    // Nothing may escape the thread's work, so an unexpected exception becomes a log line and, for
    // a manual check, a message.
    try {
      const auto report = updates::run_update_check(update_, stop);
      if (!report.reason.empty()) log_line("updates", report.reason);
      if (manual) message = updates::manual_check_message(report, update_.current_version);
    } catch (...) {
      log_line("updates", "the update check ended with an unexpected error");
      if (manual) message = "Could not check for updates: an unexpected error occurred";
    }
    if (!message.empty() && !stop.stop_requested()) shell_.notify(message);
  }));
}

void Application::stop_background_tasks(bool restarting) {
  // One deadline for all the tasks together, not one each: if the reporter takes 200 ms to end, 50
  // ms remain for the update checks.
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  // Held to the end, so no new check can join the list while it is being stopped. The board
  // requests' mutex is taken inside this one; keep that order wherever both are needed.
  std::lock_guard lock(update_checks_mutex_);
  // Every task is told to stop before any is waited for, so they wind down side by side. Board
  // requests are only told, not waited for here.
  reporter_.thread.request_stop();
  for (auto& check : update_checks_) check.thread.request_stop();
  {
    std::lock_guard requests(board_requests_mutex_);
    for (auto& request : board_requests_) request.thread.request_stop();
  }
  // A task that is still at work when the grace is over (a network request under way) is
  // left to the end of the process.
  auto settle = [&](Task& task) {
    // Joins only once the work has returned, so the join can't block for long. The validity test
    // covers a reporter that was never started because set-up failed.
    if (task.finished.valid() && task.finished.wait_until(deadline) == std::future_status::ready)
      task.thread.join();
  };
  settle(reporter_);
  if (restarting) return;
  // Waits for an installation under way and keeps any later one from starting. A
  // finished installation relaunches the application from its own thread.
  std::lock_guard install(*update_.install_lock);
  // Waiting for the install lock isn't bound by the grace, so the deadline may have passed by now;
  // checks that have already finished are still joined.
  for (auto& check : update_checks_) settle(check);
}

}  // namespace kelvane
