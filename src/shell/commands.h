// The application's page commands: named operations that the pages call with one JSON
// object of arguments and that answer with one JSON value or an error text. Everything
// here but the folder chooser runs without the GUI (opening the board is the application's,
// handed in), so it can be exercised on its own.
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
  // Asks the board for a view token with the saved settings and opens the board link in
  // the default browser, without waiting; `done` gets the outcome once, on the main thread:
  // why there is no link, or why no browser started.
  std::function<void(std::function<void(Result<void>)> done)> open_board;
};

// The result of one call: a JSON value, or the text of the rejection.
using CommandResult = Result<nlohmann::ordered_json>;

// How a call is answered: once, with its result.
using CommandReply = std::function<void(CommandResult)>;

// The bridge's standard rejection for an argument that is missing or has the wrong type.
std::string invalid_args(std::string_view command, std::string_view arg, std::string_view why);

// Runs `command` with `args` (pick_folder and open_board excluded: the shell runs the
// chooser itself, and open_board answers later, through start_command; here they are
// rejected). Unknown commands and arguments that do not read are rejected.
CommandResult run_command(CommandContext& ctx, std::string_view command,
                          const nlohmann::json& args);

// Runs `command` with `args` and answers through `reply`: at once as run_command does, or,
// for open_board, once the board server has answered and the browser was started.
void start_command(CommandContext& ctx, std::string_view command, const nlohmann::json& args,
                   CommandReply reply);

// True when `url` is an absolute http or https address that the browser may be asked to
// open; every other scheme (file:, javascript:, custom handlers) is refused.
bool is_web_url(std::string_view url);

}  // namespace kelvane
