// The one runner of git: a child process without a shell, its standard output collected
// and repaired as UTF-8, bounded in time, and always reaped.
#include "base/process.h"
#include "base/text.h"
#include "repository/repository.h"

namespace kelvane {

std::string git(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  return git(folder, args, kGitTimeLimit);
}

std::string git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                std::chrono::milliseconds limit) {
  if (folder.empty()) return {};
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
    return run ? decode_utf8(run->output) : std::string();
  } catch (...) {  // out of memory before the start or while repairing the text
    return {};
  }
}

}  // namespace kelvane
