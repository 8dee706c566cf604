// Installation of a verified package over the application folder, and the relaunch into
// the new version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kelvane {
class Desktop;
}

namespace kelvane::updates {

// Runs the privileged replace command; true when it succeeded. Called on the installing
// thread, never on the main thread, so that a prompt left open freezes nothing.
using PrivilegedRunner = std::function<bool(const std::string& command)>;

struct InstallOptions {
  // Where the staging and backup folders are made; empty means the system's temporary
  // folder.
  std::filesystem::path temp_dir;
  // Runs the privileged command; empty means `pkexec /bin/sh -c COMMAND`.
  PrivilegedRunner privileged;
  // Called between moving the old folder aside and moving the new one in (tests use it to
  // make the second move fail).
  std::function<void()> before_final_rename;
};

inline constexpr std::string_view kPrivilegedFailure = "Failed to move the new app into place";

// Unpacks the package (gzip-compressed tar) into a staging folder with every check of
// unpack_package (package.h) and swaps it in for the application folder `bundle`.
// `program` is where the program that the relaunch starts sits inside the folder
// ("bin/kelvane" for /opt/kelvane/bin/kelvane). On failure `bundle` holds the old
// application, untouched.
Result<void> install_package(const std::filesystem::path& bundle,
                             const std::filesystem::path& program,
                             std::span<const std::uint8_t> package,
                             const InstallOptions& options = {});


// The privileged replace, as the /bin/sh command that `pkexec /bin/sh -c` runs. Moves the
// old bundle into the backup folder, moves the staged bundle into its place, and only then
// removes the old one; when the second move fails the old bundle is moved back.
std::string privileged_replace_command(const std::filesystem::path& bundle,
                                       const std::filesystem::path& staging,
                                       const std::filesystem::path& backup);

// Hands the shell an orderly exit and restart into `executable` with
// `args` (the command-line arguments without the program path). Never returns.
[[noreturn]] void relaunch(Desktop& desktop, const std::filesystem::path& executable,
                           const std::vector<std::string>& args);

}  // namespace kelvane::updates
