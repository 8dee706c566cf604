// Runs the built kelvane-cli as a program, with an environment of the test's choosing.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"

namespace kelvane::testing {

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs kelvane-cli with `args` and an environment holding only PATH, the sanitizer and git
// settings of this process, and `extra` ("NAME=value" entries).
inline CliRun run_cli(const std::vector<std::string>& args, const std::vector<std::string>& extra) {
  ProcessOptions options;
  options.environment = extra;
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                           "GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_GLOBAL"}) {
    if (const char* v = std::getenv(name)) {
      options.environment->push_back(std::string(name) + "=" + v);
    }
  }
  options.output = Stream::capture;
  options.errors = Stream::capture;
  std::vector<std::string> argv = {KELVANE_CLI};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = run_process(argv, options);
  if (!run) return {};
  return {run->exit_status, std::move(run->output), std::move(run->errors)};
}

inline bool one_line(const std::string& text) {
  return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1;
}

}  // namespace kelvane::testing
