// Save to light: two teammates' reporter loops (the application's own, with its default
// timing) and the real kelvane-board on this machine. Each trial writes a file in bo's
// working copy that ana has changed too, and times until ana's status turns red; then the
// write is undone and ana's light leaves red before the next trial starts at a random
// moment. Then both stay idle: git processes started and CPU time used are counted.
//
//   save_to_light_bench KELVANE_BOARD [TRIALS (20)] [IDLE_SECONDS (120)]
//
// git runs through a wrapper first on PATH that notes each run (time, folder, arguments)
// before it starts the real git.
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app_state.h"
#include "desktop.h"
#include "reporter/reporter.h"
#include "repository/repository.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Lets the reporter loops run without a user interface. Work meant for the main thread runs at
// once on the thread that asks, so it must not rely on being anywhere else.
class QuietDesktop final : public kelvane::Desktop {
 public:
  bool show_status(const kelvane::StatusView&) override { return true; }
  bool run_on_main(const std::function<void()>& work) override {
    work();
    return true;
  }
  [[noreturn]] void restart(const std::string&, const std::vector<std::string>&) override {
    // The function is declared noreturn, so it has to end the process instead of coming back to
    // its caller.
    std::abort();
  }
};

// Goes through the shell, so paths with spaces would be split. Output is dropped; the exception
// names the command when its status is not zero.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

// The temporary stream is closed at the end of the statement, so the new text is in the file
// before the caller goes on. The latency trials rely on that.
void write(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::trunc) << text;
}

// The board as its own process, on a port it picks; its log is read and dropped.
class Board {
 public:
  // Returns once the board has logged its address, so url is usable as soon as the object exists.
  // An exit or a closed log before that line ends in an exception that carries the log read so
  // far.
  Board(const std::string& program, const fs::path& data) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The board's standard error becomes the pipe's write end; that is the stream the address is
    // read from.
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Port 0 asks the system for a free port, so the real one is known only from the log.
    std::vector<std::string> args = {program,       "--listen",          "127.0.0.1:0", "--data",
                                     data.string(), "--rate-per-minute", "100000"};
    std::vector<char*> argv;
    // argv holds pointers into the strings of args, so args must stay alive and unchanged until
    // posix_spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + program);
    }
    // The parent's copy of the write end is closed next. If it stayed open, read would not report
    // end of file after the board exits, and both the loop below and the drain thread could wait
    // forever.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    log_ = out[0];
    // Warnings (a low file limit, say) may come before the line that names the address.
    std::string line;
    // A match refers to positions inside line, so line must not change between the successful
    // search and the copy into url.
    std::smatch found;
    const std::regex address("listening on (http://127\\.0\\.0\\.1:\\d+)");
    // Reading one byte at a time lets the loop stop exactly at the newline. The search covers the
    // whole text gathered so far, and runs just at line ends so that a port number is not cut
    // short.
    for (char c = 0; ::read(log_, &c, 1) == 1;) {
      line += c;
      if (c == '\n' && std::regex_search(line, found, address)) break;
    }
    if (found.empty()) throw std::runtime_error("kelvane-board did not start: " + line);
    url = found[1];
    // The pipe has to be emptied for as long as the board runs: once it was full, the board would
    // block on its next log write. The descriptor is captured by value, so the thread does not
    // touch the object.
    drain_ = std::jthread([fd = log_] {
      char buffer[4096];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
    });
  }
  // The order matters: the board's exit closes the pipe's write end, which ends the drain thread's
  // read, so the join can finish. The descriptor is closed last, when no thread reads from it.
  ~Board() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    drain_.join();
    ::close(log_);
  }

  // Sends the body as JSON and returns the parsed reply. A failed transfer throws, and so does a
  // reply that is not JSON.
  nlohmann::json post(const std::string& path, const nlohmann::json& body) const {
    CURL* curl = curl_easy_init();
    std::string reply;
    const std::string text = body.dump();
    const std::string address = url + path;
    curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // curl keeps this pointer without copying the text, so text has to outlive curl_easy_perform.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
    // The plus sign turns the lambda into a plain function pointer, which a variadic function such
    // as curl_easy_setopt needs. Returning less than size * n would make curl abort the transfer.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* into) {
          static_cast<std::string*>(into)->append(data, size * n);
          return size * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // This covers the transfer alone. An HTTP error status still arrives as CURLE_OK, and its body
    // is parsed like any other; the callers' at() then throws if the expected field is absent.
    if (code != CURLE_OK) throw std::runtime_error(path + ": " + curl_easy_strerror(code));
    return nlohmann::json::parse(reply);
  }

  std::string url;

 private:
  pid_t pid_ = 0;
  int log_ = -1;
  std::jthread drain_;
};

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Adds user and system time. RUSAGE_SELF covers the threads of this process; RUSAGE_CHILDREN
// covers children that have ended and been waited for, so a git process still running is not in it
// yet.
double cpu_seconds(int who) {
  rusage use{};
  ::getrusage(who, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// A file that cannot be opened gives an empty list, so a log that does not exist yet counts as
// zero runs.
std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Tests the condition before the time limit, so it is checked at least once. The 1 ms sleep
// between tests also bounds how finely the latencies can be told apart.
template <class Done>
bool wait_until(Done done, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s KELVANE_BOARD [TRIALS] [IDLE_SECONDS]\n", argv[0]);
    return 2;
  }
  const int trials = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const int idle_seconds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 120;
  // Done before any thread starts, because curl's global setup is not guaranteed to be
  // thread-safe.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/kelvane-save-to-light-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  // Every git run is noted, then handed to the real git.
  const fs::path runs = dir / "git-runs.log";
  fs::create_directories(dir / "bin");
  // EPOCHREALTIME is a bash variable, hence bash and not sh. The real git is named by its full
  // path: a plain "git" would find this wrapper again and loop. exec replaces the shell, so the
  // exit status and output are git's own.
  write(dir / "bin" / "git",
        "#!/bin/bash\nprintf '%s %s %s\\n' \"$EPOCHREALTIME\" \"$PWD\" \"$*\" >> " + runs.string() +
            "\nexec /usr/bin/git \"$@\"\n");
  fs::permissions(dir / "bin" / "git", fs::perms::owner_all);
  // The setup below uses the full path too, so its runs do not appear in the log.
  const std::string git =
      "/usr/bin/git -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main";
  const fs::path seed = dir / "seed";
  const fs::path ana_copy = dir / "ana";
  const fs::path bo_copy = dir / "bo";
  run(git + " init -q --bare " + (dir / "origin.git").string());
  run(git + " init -q " + seed.string());
  for (int i = 0; i < 200; ++i) {
    fs::create_directories(seed / ("src/mod" + std::to_string(i / 20)));
    write(seed / ("src/mod" + std::to_string(i / 20)) / ("f" + std::to_string(i) + ".txt"), "x\n");
  }
  write(seed / "shared.txt", "one\n");
  run("cd " + seed.string() + " && " + git + " add . && " + git + " commit -qm seed && " + git +
      " push -q " + (dir / "origin.git").string() + " main");
  run(git + " clone -q " + (dir / "origin.git").string() + " " + ana_copy.string());
  run(git + " clone -q " + (dir / "origin.git").string() + " " + bo_copy.string());
  // This uncommitted change stays for the whole run; bo's writes to the same file are what collide
  // with it.
  write(ana_copy / "shared.txt", "ana's\n");

  Board board(argv[1], dir / "data");
  const std::string repo = kelvane::repo_id(ana_copy);
  // Creating the project yields ana's token and the code that bo's join needs, so the two posts
  // cannot be swapped.
  const auto shared =
      board.post("/projects", {{"repo", repo}, {"user", "ana"}, {"inviteeName", "bo"}});
  const auto joined = board.post("/join", {{"code", shared.at("code")}, {"user", "bo"}});
  std::printf("board %s, repository %s\n", board.url.c_str(), repo.c_str());

  ::setenv("PATH", ((dir / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
  kelvane::AppState ana(dir / "ana.json", kelvane::Config{.url = board.url,
                                                          .token = shared.at("token"),
                                                          .user = "ana",
                                                          .repo_path = ana_copy.string()});
  kelvane::AppState bo(dir / "bo.json", kelvane::Config{.url = board.url,
                                                        .token = joined.at("token"),
                                                        .user = "bo",
                                                        .repo_path = bo_copy.string()});
  QuietDesktop ana_desktop, bo_desktop;
  // PATH had to be changed before these threads start, since setenv must not race with other
  // threads reading the environment. The loops are declared after the board, the states and the
  // desktops, so an early return stops and joins them before what they refer to is destroyed.
  std::jthread ana_loop(
      [&](const std::stop_token& stop) { kelvane::reporter_loop(ana, ana_desktop, {}, stop); });
  std::jthread bo_loop(
      [&](const std::stop_token& stop) { kelvane::reporter_loop(bo, bo_desktop, {}, stop); });
  const auto red = [&] { return ana.copy_status().light == kelvane::Light::red; };
  if (!wait_until([&] { return ana.copy_status().light != kelvane::Light::offline; }, 30s)) {
    std::fprintf(stderr, "ana's light never came on\n");
    return 1;
  }
  std::this_thread::sleep_for(3s);

  // The fixed seed repeats the same pauses from run to run; their spread of 0.5 to 4 s makes the
  // saves fall at different points of the loops' cycles.
  std::mt19937 random(42);
  std::uniform_int_distribution<int> pause_ms(500, 4000);
  std::vector<double> latencies;
  for (int t = 0; t < trials; ++t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    // Taken before the write, so the time to save the file is part of the latency.
    const auto saved = Clock::now();
    write(bo_copy / "shared.txt", "bo's " + std::to_string(t) + "\n");
    if (!wait_until(red, 60s)) {
      std::fprintf(stderr, "trial %d: never red\n", t + 1);
      return 1;
    }
    latencies.push_back(seconds(Clock::now() - saved));
    std::printf("trial %2d: %.3f s\n", t + 1, latencies.back());
    std::fflush(stdout);
    // This is the committed text, so bo's copy has no change left. Red has to clear before the
    // next trial, or its wait would succeed at once on the old light.
    write(bo_copy / "shared.txt", "one\n");
    if (!wait_until([&] { return !red(); }, 60s)) {
      std::fprintf(stderr, "trial %d: red stays\n", t + 1);
      return 1;
    }
  }
  std::vector<double> sorted = latencies;
  std::sort(sorted.begin(), sorted.end());
  // Picks by rank without interpolation. With 20 trials p50 is index 10, the 11th smallest, and
  // p95 is index 19, the same value as the maximum.
  const auto at = [&](double q) {
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
  };
  std::printf("save to light over %d trials: p50 %.3f s, p95 %.3f s, max %.3f s\n", trials,
              at(0.50), at(0.95), sorted.back());

  // Idle: nothing changes.
  std::this_thread::sleep_for(5s);
  // The wrapper only appends, so entries from this index on belong to the idle period.
  const std::size_t runs_before = lines_of(runs).size();
  const double cpu_before = cpu_seconds(RUSAGE_SELF);
  const double children_before = cpu_seconds(RUSAGE_CHILDREN);
  const auto idle_from = Clock::now();
  std::printf("idle for %d s ...\n", idle_seconds);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double wall = seconds(Clock::now() - idle_from);
  const double cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
  const double children = cpu_seconds(RUSAGE_CHILDREN) - children_before;
  // Read after the CPU figures are taken, so that loading the log does not count as the reporters'
  // work.
  const auto all_runs = lines_of(runs);
  std::printf("idle %.0f s, two reporters: %zu git runs", wall, all_runs.size() - runs_before);
  for (std::size_t i = runs_before; i < all_runs.size(); ++i) {
    std::printf("%s  %s", i == runs_before ? ":\n" : "\n", all_runs[i].c_str());
  }
  // The factor 50 is 100 percent split between two reporters: 1.2 s of CPU over 120 s is 1 % of a
  // core, or 0.5 % for each.
  std::printf(
      "\nCPU of this process (both reporters): %.3f s = %.4f %% of a core; per reporter "
      "%.4f %%; git and other children %.3f s\n",
      cpu, 100.0 * cpu / wall, 50.0 * cpu / wall, children);

  // Both loops are asked to stop before either is joined, so they wind down at the same time.
  ana_loop.request_stop();
  bo_loop.request_stop();
  ana_loop.join();
  bo_loop.join();
  // With an error code, remove_all does not throw, so a failed cleanup leaves the result as it is.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
