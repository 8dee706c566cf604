// `kelvane-cli preview`: shows exactly what the reporter would send for a working copy:
// its identity, its branch and the changed paths that the privacy patterns let through.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "repository/repository.h"
#include "settings.h"

namespace kelvane::cli {
namespace {

// Reads the options, fills the gaps from the saved settings and inspects the working copy once;
// both output forms are printed from that one result. Results go to standard output and notes to
// standard error, so a script can read the former alone. Unusable arguments or a missing folder
// end with status 2 before git is asked, and a failed inspection with 1. The JSON form gives the
// full file list with the committed paths beside it, while the text form splits the two apart.
constexpr std::string_view kPreviewHelp =
    "usage: kelvane-cli preview [--path DIR] [--ignore TEXT] [--lines] [--json]\n"
    "\n"
    "Shows what kelvane would report for a working copy: the repository identity, the\n"
    "branch and every changed path that the privacy patterns do not hide: the working\n"
    "copy's changes and the paths changed by local commits not pushed yet.\n"
    "\n"
    "  --path DIR     the working copy (default: the folder saved in the settings)\n"
    "  --ignore TEXT  comma-separated privacy patterns (default: the saved patterns)\n"
    "  --lines        also the changed line ranges each changed file would carry when a\n"
    "                 teammate changes it too (line numbers of the base version and blob\n"
    "                 ids, never any text); only such files' ranges are ever sent\n"
    "  --json         one JSON object with \"repo\", \"branch\", \"top\", \"dirty\", \"files\",\n"
    "                 \"committed\" and \"unreportable\" (and \"lines\" with --lines)\n"
    "\n"
    "Without --json the first lines are \"repo: \", \"branch: \" and \"dirty: \", followed by\n"
    "the working copy's changed paths, one per line, exactly as they are named; then, after\n"
    "a line \"committed, not pushed to TARGET:\", the paths changed only by local commits;\n"
    "then, after a line \"not reportable:\", names that cannot be reported (not UTF-8, or\n"
    "longer than a board takes), with their odd bytes written as \\xHH.\n"
    "When git cannot read the working copy, git's reason goes to standard error and the\n"
    "exit status is 1.\n";

// path and ignore are optional so that an option left out differs from one given empty:
// `--ignore=` overrides the saved patterns with an empty text, while no --ignore keeps them.
struct Options {
  std::optional<std::string> path;
  std::optional<std::string> ignore;
  bool json = false;
  bool lines = false;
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

// The message can quote an argument as typed, so it goes through one_line before it is shown.
int usage_error(std::string_view message) {
  std::cerr << "kelvane-cli preview: " << one_line(message)
            << " (try kelvane-cli preview --help)\n";
  return kUsageError;
}

// A name that is not UTF-8 shown on one line: bytes outside printable ASCII that are not
// part of valid UTF-8 as \xHH, control characters too.
std::string shown_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    // Every byte from 0x80 up is escaped, valid UTF-8 or not. For 0xE9 the high half is 14 and the
    // low half 9, giving \xE9; an é in UTF-8 comes out as \xC3\xA9.
    if (c < 0x20 || c == 0x7F || c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Parses the options; returns an exit status when the command must stop here.
std::optional<int> parse(const Args& args, Options& opts) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string>* target = nullptr;
    // Cut at the first "=", or the whole argument when there is none: "--path=/a=b" gives the name
    // "--path" and the value "/a=b". A name shorter than the argument therefore means that a value
    // is attached.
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
    } else if (arg == "--lines") {
      opts.lines = true;
    } else if (arg == "-h" || arg == "--help") {
      // Reading goes on after this, so a wrong argument later on still ends in a usage error
      // rather than the help text.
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
  auto file = config_path();
  return file ? load_config(*file) : Config{};
}

}  // namespace

int run_preview(const Args& args) {
  Options opts;
  if (auto status = parse(args, opts)) return *status;
  if (opts.help) {
    std::cout << kPreviewHelp;
    return 0;
  }
  const Config saved = saved_settings();
  const std::string folder = opts.path.value_or(saved.repo_path);
  const std::string ignore = opts.ignore.value_or(saved.ignore);

  if (folder.empty()) {
    std::cerr << "kelvane-cli preview: no folder given and none saved in the settings; use "
                 "--path DIR\n";
    return kUsageError;
  }
  std::error_code ec;
  // With an error code passed, a path that cannot be examined gives false here instead of an
  // exception.
  if (!std::filesystem::is_directory(folder, ec)) {
    std::cerr << "kelvane-cli preview: no such folder: " << one_line(folder) << '\n';
    return kUsageError;
  }

  ReportLimits limits;
  limits.lines = opts.lines;
  limits.all_lines = opts.lines;
  const auto found = inspect(folder, PrivacyFilter(ignore), limits);
  if (!found) {
    // Nothing would be reported: the reporter sends no list that git did not give in full.
    std::cerr << "kelvane-cli preview: cannot read the working copy: " << one_line(found.error())
              << '\n';
    return 1;
  }
  const Inspection& seen = *found;
  std::vector<std::string> working;
  {
    // Takes the committed paths out of the full list in one pass. This needs seen.committed to
    // follow the order of seen.files: with files a, b, c and committed b, a is kept, b moves c on
    // to 1, and c is kept. A committed path absent from the files would stop the matching there,
    // and the later ones would count as working changes.
    std::size_t c = 0;
    for (const auto& f : seen.files) {
      if (c < seen.committed.size() && seen.committed[c] == f) {
        ++c;
      } else {
        working.push_back(f);
      }
    }
  }

  if (opts.json) {
    nlohmann::ordered_json out;
    out["repo"] = seen.repo;
    out["branch"] = seen.branch;
    out["top"] = seen.top.string();
    out["dirty"] = seen.changed;
    out["files"] = seen.files;
    out["committed"] = seen.committed;
    out["target"] = seen.target;
    nlohmann::json odd = nlohmann::json::array();
    // JSON text has to be UTF-8, so these names go in with their odd bytes written out.
    for (const auto& u : seen.unreportable) odd.push_back(shown_name(u));
    out["unreportable"] = std::move(odd);
    out["folded"] = seen.folded;
    out["cut"] = seen.cut;
    if (opts.lines) {
      nlohmann::json lines = nlohmann::json::object();
      for (const auto& [path, changed] : seen.lines) {
        // line_entry_json gives JSON text; parsing it nests the entry as a value instead of as a
        // quoted string.
        lines[path] = nlohmann::json::parse(line_entry_json(changed));
      }
      out["lines"] = std::move(lines);
    }
    // Of the error handlers, `replace` puts U+FFFD for invalid UTF-8, where the default would
    // throw; the folder path, for one, need not be UTF-8.
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  } else {
    std::cout << "repo: " << seen.repo << "\nbranch: " << seen.branch << "\ndirty: " << seen.changed
              << '\n';
    for (const auto& f : working) std::cout << f << '\n';
    if (!seen.committed.empty()) {
      std::cout << "committed, not pushed to " << seen.target << ":\n";
      for (const auto& f : seen.committed) std::cout << f << '\n';
    }
    if (!seen.lines.empty()) {
      // Line numbers of the version both sides start from; never any text.
      std::cout << "changed lines (of the base version):\n";
      // Goes through the files rather than the map of ranges, so the ranges come in the order of
      // the file list; files without an entry are passed over.
      for (const auto& f : seen.files) {
        const auto it = seen.lines.find(f);
        if (it == seen.lines.end()) continue;
        std::cout << f << ':';
        for (std::size_t i = 0; i < it->second.ranges.size(); ++i) {
          std::cout << (i == 0 ? " " : ", ") << range_text(it->second.ranges[i]);
        }
        std::cout << '\n';
      }
    }
    if (!seen.unreportable.empty()) {
      std::cout << "not reportable:\n";
      for (const auto& f : seen.unreportable) std::cout << shown_name(f) << '\n';
    }
    // These notes leave the exit status at 0. When the list is both cut and folded, only the cut
    // is told; the JSON form carries both as fields instead.
    if (seen.cut) {
      std::cerr << "kelvane-cli preview: only the first " << seen.files.size() << " of "
                << seen.changed << " changed paths would be reported\n";
    } else if (seen.folded) {
      std::cerr << "kelvane-cli preview: untracked files are reported as their folders\n";
    }
  }
  return 0;
}

}  // namespace kelvane::cli
