// The subcommands of kelvane-cli. Each takes the arguments after its name and returns the
// process exit status; it writes its results to standard output and its errors, one line
// each, to standard error.
#pragma once

#include <string>
#include <vector>

namespace kelvane::cli {

using Args = std::vector<std::string>;

// Exit status for a wrong invocation or an input that cannot be used.
inline constexpr int kUsageError = 2;

// `preview [--path DIR] [--ignore TEXT] [--json]`: what the reporter would send.
int run_preview(const Args& args);

// `verify-package PACKAGE --signature FILE --pubkey FILE`: exits 0 when the package would
// install, 1 (with a one-line reason) when it would not, 2 on unusable arguments.
int run_verify_package(const Args& args);

// `status [--json | --prompt] [--watch]`: what the running application shows; 0 green or
// yellow, 1 red, 3 without a light or without the application, 2 on unusable arguments.
int run_status(const Args& args);

// `hook install [--strict] [--pre-push] [--path DIR]`, `hook remove [--path DIR]`: git
// hooks that tell of files a teammate is changing before a commit (or push); `hook run` is
// what they call.
int run_hook_command(const Args& args);

// `set-board URL [--float-on]`: saves the board server address in the settings file; 0
// when saved, 2 for an address that cannot be used, 1 when the file cannot be read or
// written.
int run_set_board(const Args& args);

}  // namespace kelvane::cli
