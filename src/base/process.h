// The one way kelvane starts a child process: no shell, chosen standard streams, no
// inherited descriptors, default signal handling, optionally bounded in time (then killed
// with every process it started), and always reaped.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace kelvane {

enum class Stream {
  inherit,  // this process's own
  discard,  // /dev/null
  capture,  // collected into ProcessRun (standard output and error only)
};

struct ProcessOptions {
  std::filesystem::path folder;  // where it runs; empty: this process's folder
  Stream input = Stream::discard;
  Stream output = Stream::inherit;
  Stream errors = Stream::inherit;
  // Longer runs are killed, together with everything they started (the child gets a
  // process group of its own); what they wrote so far is kept.
  std::optional<std::chrono::milliseconds> time_limit;
  // "NAME=value" entries replacing this process's environment.
  std::optional<std::vector<std::string>> environment;
};

struct ProcessRun {
  int exit_status = -1;  // -1: it did not exit normally (a signal, or killed at the limit)
  bool timed_out = false;
  // The signal that ended it; 0 when none did, or when its end could not be learnt (a
  // caller that ignores SIGCHLD lets the system reap its children).
  int signal = 0;
  std::string output;  // raw bytes, when captured
  std::string errors;
};

// Runs argv[0] (looked up through PATH when it holds no "/") with `argv`. Fails only when
// the process could not be started.
Result<ProcessRun> run_process(const std::vector<std::string>& argv,
                               const ProcessOptions& options = {});

}  // namespace kelvane
