// `kelvane-cli hook`: git hooks that tell, before a commit (and with --pre-push before a
// push), of the files in it that a teammate is changing, as the running application knows
// them. The hooks ask git for the paths in the hook's own environment (a commit's
// temporary index included) and the application over the session bus: nothing else runs,
// nothing goes over the network. A hook that was there before is kept and runs first.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include "base/process.h"
#include "base/strict_json.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/status_json.h"
#include "repository/repository.h"
#include "status_bus/status_bus.h"

namespace kelvane::cli {
namespace {

namespace fs = std::filesystem;

// Installing writes shell scripts into the repository's hooks folder, each with a marker line by
// which later installs and removals recognise it; git runs such a script, which calls back in
// through `hook run`. That call collects the paths as a sorted set, reads the application's status
// JSON and prints a line for each overlap that touches one of them. When git or the application
// gives nothing, the answer is status 0; a match holds git back only under --strict and in a red
// project.
constexpr std::string_view kMarker = "# kelvane-hook";
constexpr std::string_view kPreviousSuffix = ".kelvane-previous";
// The id of git's empty tree in SHA-1 repositories. Before the first commit it stands in for HEAD,
// so every staged file counts as added.
constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// The marker is on the script's second line, after "#!/bin/sh", so three lines are enough. A file
// that cannot be opened gives no lines and counts as someone else's, which keeps remove from
// deleting it.
bool is_ours(const fs::path& hook) {
  std::ifstream in(hook, std::ios::binary);
  std::string line;
  for (int i = 0; i < 3 && std::getline(in, line); ++i) {
    if (line.starts_with(kMarker)) return true;
  }
  return false;
}

std::string hook_script(const std::string& name, const std::string& cli, bool strict) {
  const std::string run = "\"$cli\" hook run " + name + (strict ? " --strict" : "");
  std::string s = "#!/bin/sh\n";
  s += std::string(kMarker) +
       ": tells of files a teammate is changing. `kelvane-cli hook remove` takes it out\n"
       "# and puts back the hook that was here before it (kept as " +
       name + std::string(kPreviousSuffix) + ").\n";
  s += "hooks=$(dirname \"$0\")\n";
  s += "cli=" + shell_quote(cli) + "\n";
  // Tries the path recorded at install time, then PATH. With neither, cli is left empty and the
  // script exits 0 further down, so a missing program does not block git.
  s += "[ -x \"$cli\" ] || cli=$(command -v kelvane-cli) || cli=\n";
  const std::string previous = "\"$hooks/" + name + std::string(kPreviousSuffix) + "\"";
  if (name == "pre-push") {
    // git gives the refs being pushed on standard input: both hooks read them.
    s += "input=$(cat)\n";
    // $(cat) dropped the trailing line breaks, so printf puts one back. The pipeline's status is
    // that of its last command, the kept hook, whose failure ends the script here.
    s += "if [ -x " + previous + " ]; then\n  printf '%s\\n' \"$input\" | " + previous +
         " \"$@\" || exit $?\nfi\n";
    s += "[ -n \"$cli\" ] || exit 0\n";
    s += "printf '%s\\n' \"$input\" | " + run + "\n";
  } else {
    s += "if [ -x " + previous + " ]; then\n  " + previous + " \"$@\" || exit $?\nfi\n";
    s += "[ -n \"$cli\" ] || exit 0\n";
    s += "exec " + run + "\n";
  }
  return s;
}

// git itself names the folder, so core.hooksPath and linked worktrees are respected. The answer
// may be relative: ".git/hooks" for /w/app becomes /w/app/.git/hooks.
Result<fs::path> hooks_folder(const fs::path& dir) {
  auto out = git(dir, {"rev-parse", "--git-path", "hooks"});
  if (!out) return Fail(out.error());
  fs::path hooks(trim(*out));
  return hooks.is_absolute() ? hooks : dir / hooks;
}

// What git prints, run in this process's own environment (a hook's: during a commit git
// points GIT_INDEX_FILE at the commit's index); nothing when it fails.
std::optional<std::string> git_here(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.output = Stream::capture;
  options.errors = Stream::capture;
  options.time_limit = kGitTimeLimit;
  const auto run = run_process(argv, options);
  // Callers cannot tell the two failures apart: staged_paths reads them as no HEAD yet,
  // paths_from_git as no paths.
  if (!run || run->exit_status != 0) return std::nullopt;
  return std::move(run->output);
}

// The paths git lists with -z.
std::set<std::string> paths_from_git(const std::vector<std::string>& args) {
  const auto out = git_here(args);
  if (!out) return {};
  auto parts = split_nul(*out);
  return {std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end())};
}

// Compares the index with HEAD. With --no-renames a file renamed from a.txt to b.txt is listed
// under both names, so an overlap on either one is found.
std::set<std::string> staged_paths() {
  const bool has_head = git_here({"rev-parse", "--verify", "-q", "HEAD"}).has_value();
  return paths_from_git({"diff-index", "--cached", "--name-only", "-z", "--no-renames",
                         has_head ? "HEAD" : std::string(kEmptyTree)});
}

// The paths of the commits being pushed, from the lines git gives a pre-push hook.
std::set<std::string> pushed_paths(std::istream& in) {
  std::set<std::string> paths;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string local_ref, local_sha;
    // A line is "local-ref local-id remote-ref remote-id"; the first two fields are enough. A
    // local id of zeros means a ref being deleted, which pushes no commits. The blank line the
    // script sends for empty input has no fields and is skipped too.
    if (!(fields >> local_ref >> local_sha) || !is_object_id(local_sha) ||
        local_sha.find_first_not_of('0') == std::string::npos) {
      continue;
    }
    // Commits already reachable from a remote-tracking branch are left out, so a new branch lists
    // the files of its own commits rather than of the whole history.
    auto more = paths_from_git(
        {"log", "--name-only", "-z", "--format=", "--no-renames", local_sha, "--not", "--remotes"});
    paths.merge(more);
  }
  return paths;
}

// display_text runs over the finished line, so one call covers path, user and range together,
// within 400 code points. A verdict other than the three named gets the general wording at the
// end.
std::string warning_of(const Json& o) {
  std::string line = text_of(o, "path") + ": " + text_of(o, "user");
  const std::string verdict = text_of(o, "verdict");
  if (verdict == "conflict likely") {
    const auto range = clash_range(o);
    line += (range ? " is changing " + lines_words(*range) : std::string(" is changing it")) +
            " (conflict likely)";
  } else if (verdict == "other lines") {
    line += " is changing other lines";
  } else if (verdict == "same change") {
    line += " made the same change";
  } else {
    line += " is changing it too";
  }
  return display_text(line, 400);
}

int run_hook(const Args& args) {
  if (args.empty() || (args[0] != "pre-commit" && args[0] != "pre-push")) return kUsageError;
  const bool push = args[0] == "pre-push";
  const bool strict = std::find(args.begin(), args.end(), "--strict") != args.end();
  const std::set<std::string> paths = push ? pushed_paths(std::cin) : staged_paths();
  // Checked before the application is asked, so a push that only deletes refs does not wait for
  // the bus.
  if (paths.empty()) return 0;
  // Not running, or not answering: nothing to say, and the commit goes on.
  const auto status_text = read_status(std::chrono::seconds(2));
  if (!status_text) return 0;
  const auto status = parse_json(*status_text);
  if (!status || !status->is_object()) return 0;
  bool red = false;
  std::size_t told = 0;
  const auto projects = status->find("projects");
  if (projects == status->end() || !projects->is_array()) return 0;
  for (const auto& p : *projects) {
    const auto overlaps = p.is_object() ? p.find("overlaps") : p.end();
    if (!p.is_object() || overlaps == p.end() || !overlaps->is_array()) continue;
    const bool project_red = p.value("light", "") == "red";
    for (const auto& o : *overlaps) {
      const std::string path = o.is_object() ? o.value("path", "") : std::string();
      bool in = paths.contains(path);
      // An overlap may name a folder, ending in "/". In the sorted set, lower_bound lands on the
      // first path below it, if there is one: with {"lib/x.c", "src/a.c"}, "src/" gives "src/a.c",
      // which starts with "src/" and so matches.
      if (!in && path.ends_with('/')) {
        const auto below = paths.lower_bound(path);
        in = below != paths.end() && below->starts_with(path);
      }
      if (!in) continue;
      std::cerr << warning_of(o) << '\n';
      ++told;
      // Counts the light of projects with a matching overlap; a red light elsewhere does not stop
      // this commit.
      red = red || project_red;
    }
  }
  if (strict && red && told > 0) {
    std::cerr << "kelvane: not " << (push ? "pushing" : "committing")
              << " files a teammate is changing; to go ahead anyway: git "
              << (push ? "push" : "commit") << " --no-verify\n";
    return 1;
  }
  return 0;
}

struct Choice {
  fs::path dir = fs::current_path();
  bool strict = false;
  bool pre_push = false;
};

// args[0] is the word install or remove, so reading starts at 1. Remove refuses --strict and
// --pre-push, and a --path with nothing after it ends as an unknown option.
Result<Choice> read_choice(const Args& args, bool install) {
  Choice c;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--path" && i + 1 < args.size()) {
      c.dir = args[++i];
    } else if (a.starts_with("--path=")) {
      c.dir = a.substr(7);
    } else if (install && a == "--strict") {
      c.strict = true;
    } else if (install && a == "--pre-push") {
      c.pre_push = true;
    } else {
      return Fail("unknown option '" + a + "'");
    }
  }
  return c;
}

int install(const Choice& c) {
  const auto hooks = hooks_folder(c.dir);
  if (!hooks) {
    std::cerr << "kelvane-cli hook: " << hooks.error() << '\n';
    return 1;
  }
  std::error_code ec;
  fs::create_directories(*hooks, ec);
  // Links to the running program. When it cannot be read, the script gets the bare name and relies
  // on its PATH lookup.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const std::string cli = ec ? std::string("kelvane-cli") : self.string();
  std::vector<std::string> names = {"pre-commit"};
  if (c.pre_push) names.emplace_back("pre-push");
  for (const auto& name : names) {
    const fs::path hook = *hooks / name;
    const fs::path previous = *hooks / (name + std::string(kPreviousSuffix));
    // symlink_status does not follow links, so a dangling link counts as a hook too. Our own
    // script is overwritten, not kept: under the kept name it would look for that same name again
    // and call itself without end.
    if (fs::exists(fs::symlink_status(hook)) && !is_ours(hook)) {
      // The rename below would silently replace a hook kept earlier, so install stops instead.
      if (fs::exists(fs::symlink_status(previous))) {
        std::cerr << "kelvane-cli hook: " << previous.string()
                  << " is there already; move it away first\n";
        return 1;
      }
      fs::rename(hook, previous, ec);
      if (ec) {
        std::cerr << "kelvane-cli hook: cannot keep " << hook.string() << ": " << ec.message()
                  << '\n';
        return 1;
      }
    }
    const fs::path written = *hooks / (name + ".kelvane-new");
    {
      // Written under another name in the same folder, closed at the end of this block, made
      // executable and then renamed, so git does not meet half a script under the hook's name.
      std::ofstream out(written, std::ios::binary | std::ios::trunc);
      out << hook_script(name, cli, c.strict);
      if (!out) {
        std::cerr << "kelvane-cli hook: cannot write " << written.string() << '\n';
        return 1;
      }
    }
    fs::permissions(written,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
    fs::rename(written, hook, ec);
    if (ec) {
      std::cerr << "kelvane-cli hook: cannot write " << hook.string() << ": " << ec.message()
                << '\n';
      return 1;
    }
    std::cout << "kelvane: " << name << " hook installed in " << hooks->string() << '\n';
  }
  return 0;
}

// Tries both hooks, since remove takes no --pre-push. Hooks without the marker stay, and finding
// none of ours still returns 0. A failure at pre-commit leaves pre-push as it is.
int remove(const Choice& c) {
  const auto hooks = hooks_folder(c.dir);
  if (!hooks) {
    std::cerr << "kelvane-cli hook: " << hooks.error() << '\n';
    return 1;
  }
  for (const std::string name : {"pre-commit", "pre-push"}) {
    const fs::path hook = *hooks / name;
    const fs::path previous = *hooks / (name + std::string(kPreviousSuffix));
    if (!fs::exists(fs::symlink_status(hook)) || !is_ours(hook)) continue;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(previous))) {
      fs::rename(previous, hook, ec);  // the old one back, as it was
    } else {
      fs::remove(hook, ec);
    }
    if (ec) {
      std::cerr << "kelvane-cli hook: cannot restore " << hook.string() << ": " << ec.message()
                << '\n';
      return 1;
    }
    std::cout << "kelvane: " << name << " hook removed from " << hooks->string() << '\n';
  }
  return 0;
}

}  // namespace

// `run` is called by the installed scripts and left out of the usage text. Dropping the first
// argument is in range, since matching "run" means args is not empty.
int run_hook_command(const Args& args) {
  const std::string what = args.empty() ? std::string() : args[0];
  if (what == "run") return run_hook(Args(args.begin() + 1, args.end()));
  if (what == "install" || what == "remove") {
    const auto choice = read_choice(args, what == "install");
    if (!choice) {
      std::cerr << "kelvane-cli hook " << what << ": " << choice.error() << '\n';
      return kUsageError;
    }
    return what == "install" ? install(*choice) : remove(*choice);
  }
  std::cerr << "usage: kelvane-cli hook install [--strict] [--pre-push] [--path DIR]\n"
               "       kelvane-cli hook remove [--path DIR]\n";
  return what == "--help" || what == "-h" ? 0 : kUsageError;
}

}  // namespace kelvane::cli
