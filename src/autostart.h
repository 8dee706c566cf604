// Starting kelvane at login: a desktop entry in the user's autostart folder that runs this
// executable with --background.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvane {

// The start option that keeps the Settings window hidden at start.
inline constexpr std::string_view kBackgroundOption = "--background";

// $XDG_CONFIG_HOME/autostart/com.tallowmere.kelvane.desktop when XDG_CONFIG_HOME is
// absolute, else ~/.config/autostart/…; nullopt when no home folder can be named.
std::optional<std::filesystem::path> autostart_file();

// Whether the autostart entry exists.
bool autostart_enabled();

// One argument of a desktop entry's Exec key, quoted when it needs to be and escaped for
// the file's string values. Fails for a text with control characters or not in UTF-8,
// which an Exec key cannot carry.
Result<std::string> exec_argument(std::string_view argument);

// The whole autostart entry for `executable`: its Exec key starts exactly `executable`
// with --background, also when the path holds "%" (then by way of /bin/sh).
Result<std::string> autostart_entry(const std::filesystem::path& executable);

// The absolute path of the running executable.
Result<std::filesystem::path> running_executable();

// Writes the entry for `executable` (replacing any earlier one), or removes it; removing an
// entry that is not there succeeds. The error text says what failed.
Result<void> set_autostart(bool on, const std::filesystem::path& executable);

}  // namespace kelvane
