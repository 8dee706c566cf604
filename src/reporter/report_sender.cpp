#include "reporter/report_sender.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "wire/report.h"

namespace kelvane {

std::string lines_signature(const ChangedLines& lines) {
  std::string signature;
  for (const auto& [path, changed] : lines) {
    signature.append(path).append(1, '\0').append(changed.base).append(1, ' ');
    signature.append(changed.result);
    for (const auto& r : changed.ranges) {
      signature.append(" " + std::to_string(r.start) + "," + std::to_string(r.end));
    }
    signature.push_back('\n');
  }
  return signature;
}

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

const ReportLimits& ReportSender::prepare(const std::string& base, const std::string& token,
                                          Clock::time_point now) {
  // Another board, token or project (a join, a rejoin, a rotation, a switch): what the board
  // was last sent is not known to be there, so the next report goes out in full at once.
  if (std::string sent_to = base + '\n' + token; sent_to != sent_to_) {
    sent_to_ = std::move(sent_to);
    last_signature_.clear();
    unchanged_ = 0;
  }
  // What a report may carry, as the board says; asked again after a change of board and
  // now and then, since a board's operator may change its limits.
  if (base != limits_base_ || now >= limits_due_) {
    const auto health = client_.get_health(base);
    limits_ = report_limits_of(health);
    limits_base_ = base;
    // A board that did not answer is asked again soon; the defaults serve meanwhile.
    limits_due_ = now + (health ? std::chrono::minutes(60) : std::chrono::minutes(5));
    if (base != fallback_base_) {
      fallback_base_ = base;
      takes_committed_ = true;
      takes_lines_ = true;
    }
  }
  return limits_;
}

void ReportSender::send(const std::string& base, const Config& config, const std::string& repo,
                        const Inspection& seen, const ChangedLines* lines, Clock::time_point now,
                        std::optional<std::chrono::milliseconds> cycle_pause) {
  const std::vector<std::string> committed =
      takes_committed_ ? seen.committed : std::vector<std::string>{};
  if (!takes_lines_ || (lines != nullptr && lines->empty())) lines = nullptr;
  const std::string head = committed.empty() ? std::string() : seen.committed_head;
  std::string signature = report_signature(repo, seen.branch, seen.files);
  if (!committed.empty()) {
    signature += "|committed|" + head + '|';
    for (const auto& c : committed) signature.append(c).push_back('\n');
  }
  // A change of lines in a file that was already changed is a new report too.
  if (lines != nullptr) signature += "|lines|" + lines_signature(*lines);
  // A board that tells how many paths it holds of this copy's (ownPaths) is sent a report
  // again only when it holds none; one that does not is sent the same one now and then.
  if (signature == last_signature_ && (board_tells_own_ || unchanged_ < kHeartbeatLimit)) {
    // In the loop, cycles that a reply of the board or a change here started early do not
    // bring the heartbeat closer: it stays about kHeartbeatLimit pauses apart.
    if (!cycle_pause || now - last_counted_ >= *cycle_pause * 3 / 4) {
      ++unchanged_;
      last_counted_ = now;
    }
    problem_.clear();  // the board holds this content already
    waits_ = false;
    return;
  }
  if (now < retry_at_) {
    // The board asked for a pause in reports: this content goes out once it is over.
    waits_ = true;
    return;
  }
  waits_ = false;
  took_reply(post(base, config, repo, seen, committed, lines, head), std::move(signature), now);
}

Result<BoardReply> ReportSender::post(const std::string& base, const Config& config,
                                      const std::string& repo, const Inspection& seen,
                                      const std::vector<std::string>& committed,
                                      const ChangedLines* lines, const std::string& head) {
  const auto body = [&](const std::vector<std::string>& marked, const ChangedLines* with) {
    return report_body(seen.branch, seen.files, repo, config.user, marked, with, head);
  };
  auto sent = client_.post_report(base, config.token, body(committed, lines));
  if (sent && sent->status == 413 && lines != nullptr) {
    // A board that does not know changed lines may refuse the longer report. When the
    // report without them is taken, it gets the paths alone from now on and the light
    // compares whole files; when that fails too, the lines were not the reason.
    sent = client_.post_report(base, config.token, body(committed, nullptr));
    if (sent && sent->status >= 200 && sent->status <= 299) {
      takes_lines_ = false;
      log_line("reporter", "the board refused changed line ranges (HTTP 413); sending paths only");
    }
  }
  if (sent && sent->status == 413 && !committed.empty()) {
    // A board that does not know which paths are committed may refuse the longer report:
    // it gets the paths alone from now on.
    takes_committed_ = false;
    sent = client_.post_report(base, config.token, body({}, nullptr));
  }
  return sent;
}

void ReportSender::took_reply(const Result<BoardReply>& sent, std::string signature,
                              Clock::time_point now) {
  // Only a report the board took counts as sent; any other is sent again next cycle.
  if (sent && sent->status >= 200 && sent->status <= 299) {
    last_signature_ = std::move(signature);
    unchanged_ = 0;
    last_counted_ = now;
    problem_.clear();
    limited_since_.reset();
  } else if (sent && sent->status == 429) {
    // Too many reports for the board: sent again once its Retry-After is over. Said in the
    // tooltip only when it lasts; a burst of saves is not the user's concern.
    retry_at_ = now + std::chrono::seconds(std::clamp<std::uint32_t>(sent->retry_after.value_or(1),
                                                                     1, kLongestReportPause));
    waits_ = true;
    if (!limited_since_) limited_since_ = now;
    if (now - *limited_since_ >= kRateLimitTold) {
      problem_ = reply_error(*sent);
    } else {
      problem_.clear();
    }
  } else {
    problem_ = sent ? reply_error(*sent) : "no connection";
  }
}

void ReportSender::board_holds(std::optional<std::uint64_t> own_paths, bool have_files) {
  board_tells_own_ = own_paths.has_value();
  if (own_paths && *own_paths == 0 && have_files && !last_signature_.empty() && problem_.empty() &&
      !waits_) {
    // The board holds none of the changes it took (the owner cleared them, or it forgot
    // them while this copy was away): the next cycle sends them again.
    log_line("reporter", "the board holds none of this copy's changes; reporting them again");
    last_signature_.clear();
    unchanged_ = 0;
  }
}

}  // namespace kelvane
