// The tray process's side of the Settings window: it starts the Settings window process on
// demand, serves the page's commands that process passes on, sends it the events for the
// page, and starts a new one when the old one has ended, crashed or stopped answering.
// Everything here runs on the main thread and never waits for the other process.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace kelvane {

class SettingsHost {
 public:
  // The answer to one page command: the value, or the error text the page receives. Called
  // once, on the main thread; until then the Settings window process waits for it.
  using Reply = std::function<void(Result<nlohmann::ordered_json>)>;
  // Runs one page command for the page in window `label` and answers through `reply`, at
  // once or later.
  using Invoke = std::function<void(const std::string& label, const std::string& command,
                                    const nlohmann::json& args, Reply reply)>;

  SettingsHost(GDBusConnection* bus, std::filesystem::path program, Invoke invoke);
  ~SettingsHost();
  SettingsHost(const SettingsHost&) = delete;
  SettingsHost& operator=(const SettingsHost&) = delete;

  // Exports the object the Settings window process talks to.
  Result<void> start();

  // Shows the Settings window: brings the running one forward, or starts the process.
  void show();

  // Sends an event with its JSON payload to the page, when a Settings window is running.
  void emit(std::string_view event, std::string_view json_payload);

  // The bus name of the attached Settings window process, empty when there is none.
  const std::string& window_name() const { return window_name_; }

  // The process id of the Settings window process, 0 when there is none.
  pid_t window_pid() const { return child_; }

  // The Settings window program beside `executable` (a build tree) or in the
  // installation's libexec folder.
  static std::filesystem::path find_program(const std::filesystem::path& executable);

 private:
  void spawn();
  void on_child_exit();
  void attach(const std::string& sender, GDBusMethodInvocation* invocation);
  void invoke(const std::string& sender, GVariant* params, GDBusMethodInvocation* invocation);
  void present();
  void kill_window();

  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer self);

  GDBusConnection* bus_;
  std::filesystem::path program_;
  Invoke invoke_;
  guint registration_ = 0;
  pid_t child_ = 0;
  guint child_watch_ = 0;
  std::string window_name_;
  // Start a new process as soon as the one being stopped has ended.
  bool respawn_ = false;
  // Guards callbacks that may arrive after this object is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelvane
