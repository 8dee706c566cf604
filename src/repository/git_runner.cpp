// The one runner of git: a child process without a shell, in an environment that cannot
// point it elsewhere, its standard output collected byte for byte, bounded in time, and
// always reaped.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "repository/repository.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): unistd.h hides it

namespace kelvane {

namespace {

// Variables that make git look at another repository, work tree, index, object store,
// namespace or configuration than the one of the folder it runs in, or that make it write
// traces into the error stream we read. Terminals and IDEs leave some of them set.
constexpr std::string_view kDropped[] = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR",
    "GIT_NAMESPACE",
    "GIT_CEILING_DIRECTORIES",
    "GIT_DISCOVERY_ACROSS_FILESYSTEM",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_GRAFT_FILE",
    "GIT_SHALLOW_FILE",
    "GIT_REPLACE_REF_BASE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_QUARANTINE_PATH",
    "GIT_CONFIG",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT",
    "GIT_OPTIONAL_LOCKS",
    "GIT_TERMINAL_PROMPT",
    "GIT_LITERAL_PATHSPECS",
    "GIT_GLOB_PATHSPECS",
    "GIT_NOGLOB_PATHSPECS",
    "GIT_ICASE_PATHSPECS",
};

bool dropped(std::string_view name) {
  for (auto d : kDropped) {
    if (name == d) return true;
  }
  // GIT_CONFIG_KEY_<n> / GIT_CONFIG_VALUE_<n> go with GIT_CONFIG_COUNT; GIT_TRACE* write
  // into the error stream.
  return name.starts_with("GIT_CONFIG_KEY_") || name.starts_with("GIT_CONFIG_VALUE_") ||
         name.starts_with("GIT_TRACE");
}

// git's own first error line ("fatal: " and the like removed), on one line and short.
std::string first_error_line(std::string_view errors) {
  std::string_view line;
  while (!errors.empty()) {
    const std::size_t end = errors.find('\n');
    line = errors.substr(0, end);
    errors.remove_prefix(end == std::string_view::npos ? errors.size() : end + 1);
    if (!trim(line).empty()) break;
    line = {};
  }
  for (std::string_view prefix : {"fatal: ", "error: ", "warning: "}) {
    if (line.starts_with(prefix)) {
      line.remove_prefix(prefix.size());
      break;
    }
  }
  std::string text = trim(decode_utf8(line));
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  constexpr std::size_t kMax = 200;
  if (text.size() > kMax) {
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "\u2026";
  }
  return text;
}

}  // namespace

std::vector<std::string> git_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!dropped(entry.substr(0, entry.find('=')))) env.emplace_back(entry);
  }
  env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  return env;
}

Result<std::string> git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                        std::chrono::milliseconds limit) {
  auto run = git_run(folder, args, limit);
  if (!run) return Fail(run.error());
  if (run->status != 0) return Fail(run->error);
  return std::move(run->output);
}

Result<GitRun> git_run(const std::filesystem::path& folder, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit) {
  if (folder.empty()) return Fail("no folder to run git in");
  try {
    std::vector<std::string> argv{"git", "--no-optional-locks", "-c", "core.quotePath=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.folder = folder;
    options.output = Stream::capture;
    options.errors = Stream::capture;
    options.time_limit = limit;
    options.environment = git_environment();
    auto run = run_process(argv, options);
    if (!run) {
      // A folder that is gone fails the start as a missing program would: told apart.
      std::error_code ec;
      if (!std::filesystem::is_directory(folder, ec)) {
        return Fail("the folder " + folder.string() + " does not exist");
      }
      if (run.error().find(std::strerror(ENOENT)) != std::string::npos) {
        return Fail("git: not installed (no git on PATH)");
      }
      return Fail("git: cannot be started: " + run.error());
    }
    // What a run that was stopped, or that failed, wrote is never taken for its answer: a
    // list cut off in the middle would pass for a complete one.
    if (run->timed_out) return Fail("git: did not finish within its time limit and was stopped");
    if (run->signal != 0) return Fail("git: ended by signal " + std::to_string(run->signal));
    // An exit status of -1 without a signal: the system reaped git for a caller that
    // ignores SIGCHLD, so its status is unknown; its output is complete, though.
    GitRun answer;
    answer.status = std::max(run->exit_status, 0);
    answer.output = std::move(run->output);
    if (answer.status != 0) {
      std::string reason = first_error_line(run->errors);
      if (reason.empty()) reason = "failed with exit status " + std::to_string(answer.status);
      answer.error = "git: " + reason;
      // Only a run that exits with 1 says something on purpose ("no such ref", "no such
      // key"); any other failure is git's own.
      if (answer.status != 1) return Fail(answer.error);
    }
    return answer;
  } catch (...) {  // out of memory
    return Fail("out of memory");
  }
}

}  // namespace kelvane
