// The status interface on the session bus: the running application offers its status (the
// JSON of reporter/status_interface.h) at kStatusPath under its own bus name, with a method
// that returns it and a signal when it changes; kelvane-cli reads it from there. GIO only.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/result.h"

namespace kelvane {

inline constexpr const char* kStatusBusName = "com.tallowmere.kelvane";
inline constexpr const char* kStatusPath = "/com/tallowmere/kelvane/Status";
inline constexpr const char* kStatusInterface = "com.tallowmere.kelvane.Status1";

// The application's side: GetStatus() -> (s) answers with the status last set; the signal
// Changed(s) carries each new one. Main thread only.
class StatusService {
 public:
  static Result<std::unique_ptr<StatusService>> start(GDBusConnection* bus);
  ~StatusService();
  StatusService(const StatusService&) = delete;
  StatusService& operator=(const StatusService&) = delete;

  // Keeps `json` as the status; tells the bus when it differs from the one before.
  void set(std::string json);

 private:
  explicit StatusService(GDBusConnection* bus) : bus_(bus) {}
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                        gpointer self);

  GDBusConnection* bus_;
  guint registration_ = 0;
  std::string json_;
};

// A client's side: the running application's status, asked on the session bus; fails when
// there is no session bus or no application answering within `timeout`.
Result<std::string> read_status(std::chrono::milliseconds timeout);

// Calls `each` with the status, then again with every change, until `stop` or until the
// application goes away (then fails with why). Blocks.
Result<void> follow_status(const std::function<void(const std::string&)>& each,
                           const std::stop_token& stop);

}  // namespace kelvane
