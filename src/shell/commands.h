// The application's page commands: named operations that the pages call with one JSON
// object of arguments and that answer with one JSON value or an error text. Everything
// here but the folder chooser runs without the GUI, so it can be exercised on its own.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "base/result.h"

namespace kelvane {

// What the commands need from the running application.
struct CommandContext {
  AppState& state;
  // Opens an http(s) address in the default browser without waiting for it.
  std::function<void(const std::string& url)> open_url;
  // The screen the application asked the Settings window to show ("share"), until the
  // page takes it; empty when none was asked for. Main thread only.
  std::string settings_screen;
};

// The result of one call: a JSON value, or the text of the rejection.
using CommandResult = Result<nlohmann::ordered_json>;

// True for the names of the commands.
bool is_command(std::string_view command);

// The bridge's standard rejection for an argument that is missing or has the wrong type.
std::string invalid_args(std::string_view command, std::string_view arg, std::string_view why);

// Runs `command` with `args` (pick_folder excluded: the shell runs the chooser itself;
// here it is rejected). Unknown commands and arguments that do not read are rejected.
CommandResult run_command(CommandContext& ctx, std::string_view command,
                          const nlohmann::json& args);

// True when `url` is an absolute http or https address that the browser may be asked to
// open; every other scheme (file:, javascript:, custom handlers) is refused.
bool is_web_url(std::string_view url);

}  // namespace kelvane
