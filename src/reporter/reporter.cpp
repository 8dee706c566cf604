#include "reporter/reporter.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "reporter/status.h"
#include "repository/repository.h"

namespace kelvane {

std::string report_signature(std::string_view repo, std::string_view branch,
                             const std::vector<std::string>& files) {
  std::string signature;
  signature.append(repo).append("|").append(branch).append("|");
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) signature += '\n';
    signature += files[i];
  }
  return signature;
}

Reporter::Reporter(BoardClientOptions client_options) : client_(std::move(client_options)) {}

void Reporter::run_cycle(AppState& state, Desktop& desktop) {
  try {
    cycle(state, desktop);
  } catch (...) {
    // Nothing ends the loop; the next cycle starts afresh.
  }
}

void Reporter::cycle(AppState& state, Desktop& desktop) {
  const Config config = state.copy_config();
  if (config.token.empty() || config.repo_path.empty() || config.user.empty()) return;

  const std::string base = base_url(config.url);
  const std::filesystem::path folder(config.repo_path);
  const std::string repo = repo_id(folder);
  const std::string branch = current_branch(folder);
  const std::vector<std::string> patterns = parse_ignore_list(config.ignore);
  const std::vector<std::string> files = dirty_files(folder, patterns);

  std::string signature = report_signature(repo, branch, files);
  if (signature == last_signature_ && unchanged_ < kHeartbeatLimit) {
    ++unchanged_;
  } else {
    // Whatever the outcome, the content counts as sent.
    (void)client_.post_report(base, config.token, report_body(branch, files, repo, config.user));
    last_signature_ = std::move(signature);
    unchanged_ = 0;
  }

  const auto radar = client_.get_radar(base, config.token, config.user, repo);
  StatusLight status;
  std::string tooltip;
  if (!radar) {
    status = {Light::offline, 0};
    tooltip = tooltip_for(status.light, 0, 0, std::nullopt);
  } else {
    nlohmann::json reply = nlohmann::json::parse(radar->body, nullptr, false);
    if (reply.is_discarded()) reply = {{"peers", nlohmann::json::array()}};
    nlohmann::json peers;  // null when absent
    if (reply.is_object()) {
      const auto it = reply.find("peers");
      if (it != reply.end()) peers = *it;
    }
    status = compute_status(files, peers);
    tooltip =
        tooltip_for(status.light, status.count, active_teammates(peers), member_count_of(reply));
  }
  publish_status(state, desktop, status, tooltip);
}

namespace {

// Waits `pause`, or less when a stop is requested.
void wait_unless_stopped(std::chrono::milliseconds pause, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, pause, [] { return false; });
}

}  // namespace

void reporter_loop(AppState& state, Desktop& desktop, ReporterOptions options,
                   std::stop_token stop) {
  std::optional<Reporter> reporter;
  for (std::uint64_t done = 0;
       !stop.stop_requested() && (options.max_cycles == 0 || done < options.max_cycles); ++done) {
    try {
      // Made once; only running out of memory can make this fail, and then the next
      // cycle tries again.
      if (!reporter) reporter.emplace(options.client);
      reporter->run_cycle(state, desktop);
    } catch (...) {
      // Nothing leaves the loop.
    }
    try {
      if (options.pause) {
        options.pause(options.cycle_pause);
      } else {
        wait_unless_stopped(options.cycle_pause, stop);
      }
    } catch (...) {
      // A failed wait must not turn the loop into a busy one.
      wait_unless_stopped(options.cycle_pause, stop);
    }
  }
}

}  // namespace kelvane
