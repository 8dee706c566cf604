// The one runner of git: a child process without a shell, its standard output collected
// and repaired as UTF-8, bounded in time, and always reaped.
#include "base/process.h"
#include "base/text.h"
#include "repository/repository.h"

namespace kelvane {

Result<std::string> git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                        std::chrono::milliseconds limit) {
  if (folder.empty()) return Fail("no folder to run git in");
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back("git");
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.folder = folder;
  options.output = Stream::capture;
  options.errors = Stream::discard;
  options.time_limit = limit;
  try {
    auto run = run_process(argv, options);
    if (!run) return Fail("git could not be started: " + run.error());
    // What a run that was stopped, or that failed, wrote is never taken for its answer: a
    // list cut off in the middle would pass for a complete one.
    if (run->timed_out) return Fail("git did not finish within its time limit and was stopped");
    if (run->signal != 0) return Fail("git was ended by signal " + std::to_string(run->signal));
    // An exit status of -1 without a signal: the system reaped git for a caller that
    // ignores SIGCHLD, so its status is unknown; its output is complete, though.
    if (run->exit_status > 0) {
      return Fail("git failed with exit status " + std::to_string(run->exit_status));
    }
    return decode_utf8(run->output);
  } catch (...) {  // out of memory before the start or while repairing the text
    return Fail("out of memory");
  }
}

}  // namespace kelvane
