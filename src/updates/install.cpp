// Unpacks a verified package next to the installed application folder and swaps it in.
#include "updates/install.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "base/process.h"
#include "base/text.h"
#include "desktop.h"
#include "updates/package.h"

namespace kelvane::updates {
namespace {

namespace fs = std::filesystem;

// Runs `args` (looked up through PATH) with this process's standard streams and waits;
// the exit status, or -1 when it could not start or did not exit normally.
int run_program(const std::vector<std::string>& args) {
  ProcessOptions options;
  options.input = Stream::inherit;
  auto run = run_process(args, options);
  return run ? run->exit_status : -1;
}

bool pkexec_runner(const std::string& command) {
  return run_program({"pkexec", "/bin/sh", "-c", command}) == 0;
}

// Removes the temporary folders when the installation returns.
struct TempDirs {
  std::optional<fs::path> backup;
  std::optional<fs::path> staging;
  bool keep_backup = false;
  ~TempDirs() {
    if (staging) remove_tree(*staging);
    if (backup && !keep_backup) remove_tree(*backup);
  }
};

// The authentication prompt belongs to the system's polkit agent, not to this process: the
// command is started and waited for on the installing thread, so that the main loop (tray
// menu, windows, the reporter's tray updates) keeps running while the prompt is open.
Result<void> privileged_replace(const fs::path& bundle, const fs::path& staging,
                                const fs::path& backup, const InstallOptions& options) {
  std::string command = privileged_replace_command(bundle, staging, backup);
  PrivilegedRunner runner = options.privileged ? options.privileged : pkexec_runner;
  bool ok = false;
  try {
    ok = runner(command);
  } catch (...) {
    ok = false;
  }
  if (!ok) return Fail(std::string(kPrivilegedFailure));
  return Ok();
}

}  // namespace

std::string privileged_replace_command(const fs::path& bundle, const fs::path& staging,
                                       const fs::path& backup) {
  std::string b = shell_quote(bundle.string());
  std::string s = shell_quote(staging.string());
  std::string old = shell_quote((backup / "current_app").string());
  return "mv -f -- " + b + " " + old + " || exit 1; if mv -f -- " + s + " " + b +
         "; then rm -rf -- " + old + "; else mv -f -- " + old + " " + b + "; exit 1; fi";
}

Result<void> install_package(const fs::path& bundle, const fs::path& program,
                             std::span<const std::uint8_t> package, const InstallOptions& options) {
  std::error_code ec;
  fs::path base = options.temp_dir.empty() ? fs::temp_directory_path(ec) : options.temp_dir;
  if (ec) return Fail("no temporary folder: " + ec.message());
  TempDirs dirs;
  dirs.backup = make_temp_dir(base, "kelvane-update-backup-");
  if (!dirs.backup) return Fail("cannot create the backup folder");
  dirs.staging = make_temp_dir(base, "kelvane-update-staging-");
  if (!dirs.staging) return Fail("cannot create the staging folder");

  if (auto unpacked = unpack_package(package, *dirs.staging, program); !unpacked) return unpacked;

  fs::path old = *dirs.backup / "current_app";
  if (::rename(bundle.c_str(), old.c_str()) == 0) {
    if (fs::exists(fs::symlink_status(bundle, ec))) fs::remove_all(bundle, ec);
    if (options.before_final_rename) options.before_final_rename();
    if (::rename(dirs.staging->c_str(), bundle.c_str()) != 0) {
      std::string reason = std::strerror(errno);
      if (::rename(old.c_str(), bundle.c_str()) != 0) {
        // Never delete the only copy of the application.
        dirs.keep_backup = true;
        return Fail("cannot move the new app into place (" + reason +
                    ") nor the old one back; it is kept at " + old.string());
      }
      return Fail("cannot move the new app into place: " + reason);
    }
    dirs.staging.reset();
  } else if (errno == EACCES || errno == EPERM) {
    auto replaced = privileged_replace(bundle, *dirs.staging, *dirs.backup, options);
    if (!replaced) return replaced;
    if (!fs::exists(*dirs.staging, ec)) dirs.staging.reset();
  } else {
    return Fail("cannot move the installed app aside: " + std::string(std::strerror(errno)));
  }

  run_program({"touch", bundle.string()});
  return Ok();
}

void relaunch(Desktop& desktop, const fs::path& executable, const std::vector<std::string>& args) {
  desktop.restart(executable.string(), args);
  std::abort();  // restart never returns
}

}  // namespace kelvane::updates
