// The reporter's report sender: what the board is sent of the working copy and when. A
// report goes out when its content differs from what the board took last, and for a board
// that does not say what it holds of this copy, now and then the same one again (the
// heartbeat); after a change of board or token in full at once. It follows what the board
// can take: its stated limits, and falls back to paths alone where a board refuses changed
// lines or committed marks; and it waits as long as the board's Retry-After asks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "reporter/board_client.h"
#include "repository/repository.h"
#include "settings.h"

namespace kelvane {

// The same report is sent again after this many cycles without a change, to a board that
// does not say what it holds of this copy.
inline constexpr std::uint32_t kHeartbeatLimit = 15;
// The longest pause in reports a board's Retry-After gets (a board asking for a day would
// otherwise silence the user's changes for that long).
inline constexpr std::uint32_t kLongestReportPause = 600;
// Reports refused for their rate for this long are said in the tooltip.
inline constexpr std::chrono::seconds kRateLimitTold{30};

// Each file's path, base, result and ranges, one file a line. Tells a change of lines apart;
// never sent.
std::string lines_signature(const ChangedLines& lines);

// Identity, "|", branch, "|", the paths joined by line feeds. Decides whether a report is
// due; never sent.
std::string report_signature(std::string_view repo, std::string_view branch,
                             const std::vector<std::string>& files);

class ReportSender {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReportSender(BoardClient& client) : client_(client) {}

  // Before a cycle's look: another board or token forgets what was sent; the board's
  // limits are asked after a change of board and now and then. The limits to look within.
  const ReportLimits& prepare(const std::string& base, const std::string& token,
                              Clock::time_point now);
  // The board's limits as last asked.
  const ReportLimits& limits() const { return limits_; }
  // Whether the board takes changed lines, as far as is known.
  bool takes_lines() const { return takes_lines_; }

  // Sends the report of `seen` under `repo` unless the board holds it already or asked for
  // a pause; `lines` the changed lines to send with it, or null. `cycle_pause`: in the loop,
  // its pause, so that cycles started early do not bring the heartbeat closer.
  void send(const std::string& base, const Config& config, const std::string& repo,
            const Inspection& seen, const ChangedLines* lines, Clock::time_point now,
            std::optional<std::chrono::milliseconds> cycle_pause);
  // What the board's radar reply says it holds of this copy's paths (nothing when it does
  // not say), and whether the copy has any: none held of some sent makes the next cycle
  // send them again.
  void board_holds(std::optional<std::uint64_t> own_paths, bool have_files);

  // Why the last report was not taken ("HTTP 413", "no connection"); empty when the board
  // holds the current content or a short rate pause is still running.
  const std::string& problem() const { return problem_; }
  // A report waits for the board's pause to end.
  bool waits() const { return waits_; }
  const std::string& last_signature() const { return last_signature_; }
  std::uint32_t unchanged_cycles() const { return unchanged_; }

 private:
  // Posts the body; where the board refuses the longer report (413) it falls back to
  // paths alone, first without lines, then without committed marks.
  Result<BoardReply> post(const std::string& base, const Config& config, const std::string& repo,
                          const Inspection& seen, const std::vector<std::string>& committed,
                          const ChangedLines* lines, const std::string& head);
  void took_reply(const Result<BoardReply>& sent, std::string signature, Clock::time_point now);

  BoardClient& client_;
  std::string last_signature_;
  std::uint32_t unchanged_ = 0;
  // When the last cycle that counted toward the heartbeat began.
  Clock::time_point last_counted_{};
  // The board and token the last signature was sent with.
  std::string sent_to_;
  // When the board asked (429 with Retry-After) that the next report wait until; since when
  // its reports have been refused so; whether a report waits for that.
  Clock::time_point retry_at_{};
  std::optional<Clock::time_point> limited_since_;
  bool waits_ = false;
  std::string problem_;
  // The board says how many of this copy's paths it holds: no heartbeat needed.
  bool board_tells_own_ = false;
  // The limits the board states, for the board at `limits_base_`, asked again at
  // `limits_due_`.
  ReportLimits limits_;
  std::string limits_base_;
  Clock::time_point limits_due_{};
  // Whether the board at `fallback_base_` takes committed marks and changed lines (a board
  // that does not know them may refuse the longer report).
  std::string fallback_base_;
  bool takes_committed_ = true;
  bool takes_lines_ = true;
};

}  // namespace kelvane
