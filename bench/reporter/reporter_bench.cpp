// Measures the reporter's own work in one cycle with a large team and many changed paths:
// the report signature and body, parsing the radar reply, and deriving the light and
// tooltip. git and the network are left out (the repository bench covers git).
//
//   reporter_bench [ROUNDS]   (default 20)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "reporter/board_client.h"
#include "reporter/reporter.h"
#include "reporter/status.h"

namespace {

using Clock = std::chrono::steady_clock;

// The user's paths carry the even numbers 0 to 9,998. The peers' numbers run from 0 up to 49 * 7 +
// 4,999 * 3 = 15,340, so part of each peer's list lies beyond the user's range and cannot match.
constexpr int kOwnPaths = 5'000;
constexpr int kPeers = 50;
constexpr int kPathsPerPeer = 5'000;

// A hundred files share a folder: path(250) gives src/mod2/file250.txt.
std::string path(int i) {
  return "src/mod" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".txt";
}

// Times each round on its own and sorts the results. With an even count it takes the upper of the
// two middle values: 20 rounds give index 10, the 11th smallest. At least one round is needed, or
// the index would point into an empty vector.
template <class Work>
double median_ms(int rounds, Work&& work) {
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // atoi turns text that is not a number into 0; raising that to 1 keeps the median's index valid.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;

  std::vector<std::string> mine;
  for (int i = 0; i < kOwnPaths; ++i) mine.push_back(path(i * 2));  // even numbers
  nlohmann::json reply = {{"memberCount", kPeers + 1}, {"peers", nlohmann::json::array()}};
  for (int p = 0; p < kPeers; ++p) {
    nlohmann::json files = nlohmann::json::array();
    // Peer p takes every third number from p * 7 on. It meets the user's list where that number is
    // even and below 10,000: peer 0 shares 0, 6, 12 and so on to 9,996, which is 1,667 paths.
    for (int i = 0; i < kPathsPerPeer; ++i) files.push_back(path(p * 7 + i * 3));
    reply["peers"].push_back({{"user", "peer" + std::to_string(p)}, {"files", files}});
  }
  const std::string radar_body = reply.dump();

  // The result sizes are summed here and decide the exit code, so the compiler cannot drop the
  // measured calls as unused.
  std::size_t sink = 0;
  const double signature_ms = median_ms(rounds, [&] {
    sink += kelvane::report_signature("github.com/acme/app", "main", mine).size();
  });
  const double body_ms = median_ms(rounds, [&] {
    sink += kelvane::report_body("main", mine, "github.com/acme/app", "ana").size();
  });
  // With false as the last argument, malformed text would give a discarded value instead of an
  // exception.
  const double parse_ms =
      median_ms(rounds, [&] { sink += nlohmann::json::parse(radar_body, nullptr, false).size(); });
  // Kept outside the lambda so that the last round's light and count can be printed below.
  kelvane::StatusLight status;
  const double status_ms = median_ms(rounds, [&] {
    // Works on the reply built above, not on its text, so no parsing time slips into this figure.
    status = kelvane::compute_status(mine, reply["peers"]);
    sink +=
        kelvane::tooltip_for(status.light, status.count, kelvane::active_teammates(reply["peers"]),
                             kelvane::member_count_of(reply))
            .size();
  });

  std::printf("own paths %d, peers %d x %d paths, radar reply %.1f MB, light %s %u\n", kOwnPaths,
              kPeers, kPathsPerPeer, static_cast<double>(radar_body.size()) / 1e6,
              std::string(kelvane::light_name(status.light)).c_str(), status.count);
  std::printf("median of %d rounds:\n", rounds);
  std::printf("  report signature   %8.2f ms\n", signature_ms);
  std::printf("  report body        %8.2f ms\n", body_ms);
  std::printf("  radar reply parse  %8.2f ms\n", parse_ms);
  std::printf("  light and tooltip  %8.2f ms\n", status_ms);
  return sink == 0 ? 1 : 0;
}
