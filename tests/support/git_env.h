// Helpers for tests that run git: a quiet, predictable git environment, commands run
// through the shell for setting up fixtures, and a fake git placed first on PATH.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace kelvane::testing {

// Makes git ignore the machine's and the user's configuration and sign commits with a
// fixed identity. Installed once for the whole test program.
class GitEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_AUTHOR_NAME", "Test", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "test@example.invalid", 1);
    ::setenv("GIT_COMMITTER_NAME", "Test", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "test@example.invalid", 1);
    for (const char* v :
         {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CEILING_DIRECTORIES"}) {
      ::unsetenv(v);
    }
  }
};

inline ::testing::Environment* const kGitEnvironment =
    ::testing::AddGlobalTestEnvironment(new GitEnvironment);

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs `command` with /bin/sh in `dir`; returns its exit status.
inline int sh(const std::filesystem::path& dir, const std::string& command) {
  std::string full = "cd " + shell_quote(dir.string()) + " && { " + command + "; } >/dev/null 2>&1";
  int rc = std::system(full.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Puts an executable named "git" with the given script first on PATH for its lifetime.
class FakeGit {
 public:
  explicit FakeGit(const std::string& script) {
    auto file = bin_.path() / "git";
    write_file(file, "#!/bin/sh\n" + script + "\n");
    ::chmod(file.c_str(), 0755);
    const char* old = std::getenv("PATH");
    old_path_ = old != nullptr ? old : "";
    ::setenv("PATH", (bin_.path().string() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~FakeGit() { ::setenv("PATH", old_path_.c_str(), 1); }
  FakeGit(const FakeGit&) = delete;
  FakeGit& operator=(const FakeGit&) = delete;

  const std::filesystem::path& dir() const { return bin_.path(); }

 private:
  TempDir bin_;
  std::string old_path_;
};

// Replaces PATH for its lifetime.
class PathOverride {
 public:
  explicit PathOverride(const std::string& path) {
    const char* old = std::getenv("PATH");
    old_ = old != nullptr ? old : "";
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathOverride() { ::setenv("PATH", old_.c_str(), 1); }
  PathOverride(const PathOverride&) = delete;
  PathOverride& operator=(const PathOverride&) = delete;

 private:
  std::string old_;
};

}  // namespace kelvane::testing
