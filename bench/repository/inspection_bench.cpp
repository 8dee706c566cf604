// Measures one whole inspection of a working copy (identity, branch, changed paths, paths of
// unpushed commits, filtering with 10 privacy patterns) against one plain
//   git --no-optional-locks status --porcelain=v2 -z --untracked-files=all
// on two generated working copies: a project with 300 modified and 2,000 untracked files
// and a few unpushed commits, and a tree of 100,000 tracked files.
//
//   inspection_bench [FOLDER] [ROUNDS]
//
// FOLDER holds the generated working copies (made on first use, reused afterwards; default
// a folder under the system's temporary folder). ROUNDS defaults to 21. The goal is a
// ratio of at most 1.1 on both. It also measures, right after an edit, the inspection that
// reads the changed lines of ten files a teammate changes too (read beside the status),
// against the plain status: the goal is at most 1.2; and the one that reads the lines of
// every changed file, as `kelvane-cli preview --lines` does, shown beside it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "repository/repository.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPatterns =
    ".env*, *.pem, *.key, secrets/, node_modules/, *.p12, id_rsa*, config/**/credentials.json, "
    "/build, *.sqlite";

bool shell(const fs::path& dir, const std::string& command) {
  const std::string full = "cd '" + dir.string() + "' && { " + command + "; } >/dev/null 2>&1";
  return std::system(full.c_str()) == 0;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string tracked_name(int i, int per_folder) {
  return "src/mod" + std::to_string(i / per_folder) + "/file" + std::to_string(i) + ".c";
}

struct Shape {
  const char* name;
  int tracked;
  int modified;
  int untracked;
  int unpushed;  // commits not pushed to origin
};

// Makes the working copy (with a bare origin beside it) unless a finished one is there.
bool prepare(const fs::path& root, const Shape& shape) {
  const fs::path dir = root / shape.name;
  if (fs::exists(dir / ".git" / "bench-ready")) return true;
  fs::remove_all(root / shape.name);
  fs::remove_all(root / (std::string(shape.name) + "-origin.git"));
  std::fprintf(stderr, "generating %s: %d tracked files ...\n", shape.name, shape.tracked);
  constexpr int kPerFolder = 100;
  for (int i = 0; i < shape.tracked; ++i) {
    write(dir / tracked_name(i, kPerFolder), "line " + std::to_string(i) + "\n");
  }
  const std::string git = "git -c user.name=bench -c user.email=bench@example.invalid";
  if (!shell(dir, "git init -q -b main . && git add -A && " + git + " commit -q -m init") ||
      !shell(root,
             "git clone -q --bare " + std::string(shape.name) + " " + shape.name + "-origin.git") ||
      !shell(dir, "git remote add origin ../" + std::string(shape.name) +
                      "-origin.git && git fetch -q origin && git branch -q -u origin/main && "
                      "git remote set-head origin main")) {
    return false;
  }
  for (int c = 0; c < shape.unpushed; ++c) {
    write(dir / tracked_name((c * 7919) % shape.tracked, kPerFolder), "unpushed\n");
    if (!shell(dir, git + " commit -q -am unpushed")) return false;
  }
  for (int k = 0; k < shape.modified; ++k) {
    write(dir / tracked_name(k * (shape.tracked / std::max(shape.modified, 1)), kPerFolder),
          "changed\n");
  }
  for (int k = 0; k < shape.untracked; ++k) {
    write(dir / ("src/mod" + std::to_string(k % (shape.tracked / kPerFolder)) + "/new" +
                 std::to_string(k) + ".c"),
          "new\n");
  }
  write(dir / ".git" / "bench-ready", "");
  return true;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void measure(const fs::path& dir, const Shape& shape, int rounds) {
  const kelvane::PrivacyFilter privacy(kPatterns);
  kelvane::ProcessOptions plain;
  plain.folder = dir;
  plain.output = kelvane::Stream::capture;
  plain.errors = kelvane::Stream::discard;
  const std::vector<std::string> status = {
      "git", "--no-optional-locks", "status", "--porcelain=v2", "-z", "--untracked-files=all"};
  // What the reporter keeps between cycles: the unpushed commits' paths are asked once
  // while HEAD stays.
  kelvane::InspectionMemory memory;
  auto warm = kelvane::inspect(dir, privacy, {}, &memory);
  if (!warm) {
    std::fprintf(stderr, "%s: %s\n", shape.name, warm.error().c_str());
    return;
  }
  (void)kelvane::run_process(status, plain);

  // The lines of ten changed files that a teammate changes too, as the reporter asks for
  // them; and of every changed file, as `kelvane-cli preview --lines` shows them.
  kelvane::ReportLimits shared_lines;
  shared_lines.lines = true;
  // The working copy's modified files come first in the list.
  for (std::size_t i = 0; i < warm->files.size() && shared_lines.line_paths.size() < 10; ++i) {
    if (warm->files[i].ends_with(".c")) shared_lines.line_paths.push_back(warm->files[i]);
  }
  std::sort(shared_lines.line_paths.begin(), shared_lines.line_paths.end());
  kelvane::ReportLimits all_lines;
  all_lines.lines = true;
  all_lines.all_lines = true;
  std::size_t files_with_lines = 0;
  std::size_t shared_with_lines = 0;
  // An edit of one of the shared files before each measured run: every run reads a file
  // that changed since the last.
  int edits = 0;
  const auto edit = [&] {
    if (shared_lines.line_paths.empty()) return;
    write(dir / shared_lines.line_paths.front(), "edited " + std::to_string(++edits) + "\n");
  };

  std::vector<double> ours;
  std::vector<double> raw;
  std::vector<double> shared;
  std::vector<double> every;
  for (int r = 0; r < rounds; ++r) {  // alternated, so that drift affects all alike
    edit();
    auto t0 = Clock::now();
    auto seen = kelvane::inspect(dir, privacy, {}, &memory);
    ours.push_back(seconds_since(t0));
    if (!seen) std::fprintf(stderr, "inspection failed: %s\n", seen.error().c_str());
    edit();
    t0 = Clock::now();
    (void)kelvane::run_process(status, plain);
    raw.push_back(seconds_since(t0));
    edit();
    t0 = Clock::now();
    auto ranged = kelvane::inspect(dir, privacy, shared_lines, &memory);
    shared.push_back(seconds_since(t0));
    if (ranged) shared_with_lines = ranged->lines.size();
    edit();
    t0 = Clock::now();
    auto all = kelvane::inspect(dir, privacy, all_lines, &memory);
    every.push_back(seconds_since(t0));
    if (all) files_with_lines = all->lines.size();
  }
  const double m_ours = median(ours);
  const double m_raw = median(raw);
  std::printf(
      "%-8s %6d tracked, %4d modified, %5d untracked, %2d unpushed commits: %zu paths "
      "(%zu committed)\n",
      shape.name, shape.tracked, shape.modified, shape.untracked, shape.unpushed,
      warm->files.size(), warm->committed.size());
  std::printf("  inspection %8.2f ms   git status %8.2f ms   ratio %5.3f (goal: at most 1.1)\n",
              m_ours * 1e3, m_raw * 1e3, m_ours / m_raw);
  const double m_shared = median(shared);
  const double m_every = median(every);
  std::printf(
      "  after an edit, with the lines of %zu shared files %8.2f ms   ratio to git status %5.3f "
      "(goal: at most 1.2)\n",
      shared_with_lines, m_shared * 1e3, m_shared / m_raw);
  std::printf("  with the lines of every changed file (%zu) %8.2f ms   ratio to git status %5.3f\n",
              files_with_lines, m_every * 1e3, m_every / m_raw);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "kelvane-bench-inspection";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;
  const Shape shapes[] = {{"project", 5'000, 300, 2'000, 20}, {"large", 100'000, 50, 50, 5}};
  for (const auto& shape : shapes) {
    if (!prepare(root, shape)) {
      std::fprintf(stderr, "could not generate %s\n", shape.name);
      return 1;
    }
    measure(root / shape.name, shape, rounds);
  }
  return 0;
}
