// `kelvane-cli preview`: shows exactly what the reporter would send for a working copy:
// its identity, its branch and the changed paths that the privacy patterns let through.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "repository/repository.h"
#include "settings.h"

namespace kelvane::cli {
namespace {

constexpr std::string_view kPreviewHelp =
    "usage: kelvane-cli preview [--path DIR] [--ignore TEXT] [--json]\n"
    "\n"
    "Shows what kelvane would report for a working copy: the repository identity, the\n"
    "branch and every changed path that the privacy patterns do not hide.\n"
    "\n"
    "  --path DIR     the working copy (default: the folder saved in the settings)\n"
    "  --ignore TEXT  comma-separated privacy patterns (default: the saved patterns)\n"
    "  --json         one JSON object with \"repo\", \"branch\", \"dirty\" and \"files\"\n"
    "\n"
    "Without --json the first lines are \"repo: \", \"branch: \" and \"dirty: \", followed by\n"
    "one path per line as git prints it.\n";

struct Options {
  std::optional<std::string> path;
  std::optional<std::string> ignore;
  bool json = false;
  bool help = false;
};

// A text for a one-line message: control characters become "?".
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

int usage_error(std::string_view message) {
  std::cerr << "kelvane-cli preview: " << one_line(message)
            << " (try kelvane-cli preview --help)\n";
  return kUsageError;
}

// Parses the options; returns an exit status when the command must stop here.
std::optional<int> parse(const Args& args, Options& opts) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string>* target = nullptr;
    std::string_view name = arg.substr(0, arg.find('='));
    if (name == "--path") target = &opts.path;
    if (name == "--ignore") target = &opts.ignore;
    if (target != nullptr) {
      if (name.size() < arg.size()) {
        *target = std::string(arg.substr(name.size() + 1));
      } else if (i + 1 < args.size()) {
        *target = args[++i];
      } else {
        return usage_error(std::string(arg) + " needs a value");
      }
    } else if (arg == "--json") {
      opts.json = true;
    } else if (arg == "-h" || arg == "--help") {
      opts.help = true;
    } else {
      return usage_error("unknown argument '" + std::string(arg) + "'");
    }
  }
  return std::nullopt;
}

// The saved settings, or the default record when there are none that can be used. Never
// creates the settings folder and never ends the process for want of a home folder.
Config saved_settings() {
  auto dir = config_dir();
  return dir ? load_config(*dir / "config.json") : Config{};
}

}  // namespace

int run_preview(const Args& args) {
  Options opts;
  if (auto status = parse(args, opts)) return *status;
  if (opts.help) {
    std::cout << kPreviewHelp;
    return 0;
  }
  Config saved;
  if (!opts.path || !opts.ignore) saved = saved_settings();
  const std::string folder = opts.path.value_or(saved.repo_path);
  const std::string ignore = opts.ignore.value_or(saved.ignore);

  if (folder.empty()) {
    std::cerr << "kelvane-cli preview: no folder given and none saved in the settings; use "
                 "--path DIR\n";
    return kUsageError;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    std::cerr << "kelvane-cli preview: no such folder: " << one_line(folder) << '\n';
    return kUsageError;
  }

  const std::string repo = repo_id(folder);
  const auto branch = current_branch(folder);
  const auto listed = dirty_files(folder, parse_ignore_list(ignore));
  if (!branch || !listed) {
    // Nothing would be reported: the reporter sends no list that git did not give in full.
    std::cerr << "kelvane-cli preview: cannot read the working copy: "
              << one_line(!branch ? branch.error() : listed.error()) << '\n';
    return 1;
  }
  const auto& files = *listed;

  if (opts.json) {
    nlohmann::ordered_json out;
    out["repo"] = repo;
    out["branch"] = *branch;
    out["dirty"] = files.size();
    out["files"] = files;
    // git's output is repaired to UTF-8 already; replace anything else rather than fail.
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  } else {
    std::cout << "repo: " << repo << "\nbranch: " << *branch << "\ndirty: " << files.size() << '\n';
    for (const auto& f : files) std::cout << f << '\n';
  }
  return 0;
}

}  // namespace kelvane::cli
