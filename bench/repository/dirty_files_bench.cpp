// Measures the changed-file collection on a large generated working copy against the same
// two git commands run directly, and the privacy filter on 100,000 paths.
//
//   repository_bench [FOLDER] [ROUNDS]
//
// FOLDER holds the generated working copy (made on first use, reused afterwards; default
// a folder under the system's temporary folder). ROUNDS defaults to 15.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "repository/privacy.h"
#include "repository/repository.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTracked = 50'000;
constexpr int kModified = 2'000;
constexpr int kUntracked = 2'000;
constexpr int kPerFolder = 100;

std::string file_name(int i) {
  return "src/mod" + std::to_string(i / kPerFolder) + "/file" + std::to_string(i) + ".txt";
}

bool shell(const fs::path& dir, const std::string& command) {
  std::string full = "cd '" + dir.string() + "' && " + command + " >/dev/null 2>&1";
  return std::system(full.c_str()) == 0;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Makes the working copy unless a finished one is already there.
bool prepare(const fs::path& dir) {
  if (fs::exists(dir / ".bench-ready")) return true;
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::fprintf(stderr, "generating %d tracked files in %s ...\n", kTracked, dir.c_str());
  for (int i = 0; i < kTracked; ++i) write(dir / file_name(i), "line " + std::to_string(i) + "\n");
  if (!shell(dir,
             "git init -q -b main . && git add -A && git -c user.name=bench "
             "-c user.email=bench@example.invalid commit -q -m init")) {
    return false;
  }
  // Spread the changes over the whole tree.
  for (int k = 0; k < kModified; ++k) {
    write(dir / file_name(k * (kTracked / kModified)), "changed\n");
  }
  for (int k = 0; k < kUntracked; ++k) {
    write(dir / ("src/mod" + std::to_string(k % (kTracked / kPerFolder)) + "/new" +
                 std::to_string(k) + ".txt"),
          "new\n");
  }
  write(dir / ".bench-ready", "");
  // Keep the marker itself out of the untracked list.
  write(dir / ".git/info/exclude", ".bench-ready\n");
  return true;
}

// One git command run directly: spawn, read all output, wait. No decoding, no parsing.
std::size_t raw_git(const fs::path& dir, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::string program = "git";
  std::vector<char*> argv = {program.data()};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "git", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::size_t total = 0;
  if (rc == 0) {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) total += static_cast<std::size_t>(n);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(fds[0]);
  return total;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "kelvane-bench-repo";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  if (!prepare(dir)) {
    std::fprintf(stderr, "could not generate the working copy\n");
    return 1;
  }

  // Warm up the file system caches and git's index.
  std::size_t listed = kelvane::dirty_files(dir, "").value_or({}).size();
  raw_git(dir, {"diff", "--name-only", "HEAD"});
  std::printf("working copy: %d tracked, %zu changed paths listed\n", kTracked, listed);

  // Alternate the two, so that drift of the machine affects both alike.
  std::vector<double> ours;
  std::vector<double> raw;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    listed = kelvane::dirty_files(dir, "").value_or({}).size();
    ours.push_back(seconds_since(t0));
    t0 = Clock::now();
    raw_git(dir, {"diff", "--name-only", "HEAD"});
    raw_git(dir, {"ls-files", "--others", "--exclude-standard"});
    raw.push_back(seconds_since(t0));
  }
  const double m_ours = median(ours);
  const double m_raw = median(raw);
  std::printf("dirty_files:          %8.2f ms (median of %d)\n", m_ours * 1e3, rounds);
  std::printf("the two git commands: %8.2f ms (median of %d)\n", m_raw * 1e3, rounds);
  std::printf("ratio:                %8.3f (goal: at most 1.05)\n", m_ours / m_raw);

  // The privacy filter: 100,000 paths through 10 patterns, first a usual set, then one
  // that needs git's whole matcher (classes, "**", anchors and a "!", which makes every
  // pattern count on every folder of every path).
  std::vector<std::string> paths;
  paths.reserve(100'000);
  for (int i = 0; i < 100'000; ++i) {
    switch (i % 10) {
      case 0:
        paths.push_back("config/secrets/key" + std::to_string(i) + ".pem");
        break;
      case 1:
        paths.push_back(".env." + std::to_string(i));
        break;
      case 2:
        paths.push_back("src/caf\xC3\xA9/" + std::to_string(i) + ".txt");
        break;
      default:
        paths.push_back(file_name(i % kTracked));
    }
  }
  const char* const sets[] = {
      ".env*, *.pem, *.key, secrets/, node_modules, *.p12, id_rsa, credentials.json, "
      "build/*, *.sqlite",
      "config/**/keys, *.[pP][eE][mM], id_rsa?, /secrets, **/tmp/**, src/*/generated/, "
      "*.sw[op], [Bb]uild/, .env*, !.env.example"};
  for (const char* text : sets) {
    const kelvane::PrivacyFilter filter(text);
    std::vector<double> filter_times;
    std::size_t kept = 0;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      kept = 0;
      for (const auto& p : paths) kept += filter.hides(p) ? 0 : 1;
      filter_times.push_back(seconds_since(t0));
    }
    const double m_filter = median(filter_times);
    std::printf("filter [%s]\n", text);
    std::printf("  100000 paths: %8.2f ms, %6.1f ns per path (%zu kept)\n", m_filter * 1e3,
                m_filter * 1e9 / static_cast<double>(paths.size()), kept);
    std::printf("  filter / git time:  %8.3f (goal: under 0.05)\n", m_filter / m_raw);
  }
  return 0;
}
