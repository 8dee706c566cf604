// The narrow interface through which the portable core reaches the desktop shell.
// The shell implements it for real; tests use a recording double.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "status_view.h"

namespace kelvane {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Shows one status everywhere at once, on the main thread, and returns once it is shown:
  // on the tray icon (when there is one), on the floating sign (when it has been made) and
  // to the pages as the event "status". False when it could not be handed over.
  virtual bool show_status(const StatusView& view) = 0;

  // Shows a desktop notification in place of the application's previous one, without
  // waiting for it. False when it could not be handed over.
  virtual bool notify(std::string_view /*text*/) { return false; }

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
