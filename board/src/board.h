// The board's request handling: routes, authentication, validation, rate limits, CORS and
// the web page, independent of the HTTP transport (server.h feeds it parsed requests).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage.h"

namespace kelvane::board {

struct BoardOptions {
  // A member counts as active while their last report or radar query is at most this old.
  // A radar query is written to the store only when the member's stored activity is at least
  // an eighth of this old, so a member may drop off up to that much earlier.
  std::int64_t active_seconds = 120;
  // A member whose last report or radar query is older than active but at most this old
  // is away: still a peer on the radar with their report. Past it their report is left out,
  // and the periodic upkeep deletes it. A revoked member's token is told apart from an
  // unknown one for this long after the revocation, and at least a day.
  std::int64_t away_seconds = std::int64_t{12} * 3600;
  std::int64_t invite_seconds = std::int64_t{7} * 24 * 3600;
  std::int64_t view_token_seconds = 3600;
  // Token bucket per client address for /projects and /join together; buckets live in the
  // store, so servers sharing one count together.
  double rate_per_minute = 20;
  double rate_burst = 10;
  // Token bucket per member for /invites and /viewtoken together.
  double issue_per_minute = 10;
  double issue_burst = 10;
  // Unspent, unexpired invites and unexpired view tokens one member may hold.
  std::int64_t max_live_invites = 50;
  std::int64_t max_live_view_tokens = 20;
  // A report lists at most this many paths of at most this many bytes each.
  std::size_t max_report_paths = 20000;
  std::size_t max_path_bytes = 1024;
  // The largest report body; 0 derives it from the two limits above.
  std::size_t max_report_body = 0;
  // Live members of one project, and paths its members' reports may hold together.
  std::int64_t max_members = 200;
  std::int64_t max_project_paths = 200000;
  // Paths one radar reply lists (shared ones) and one board reply lists (any); each peer or
  // member carries "more", the number of their paths left out. Whatever the number, the
  // paths of one reply take at most max_listed_bytes of JSON (a committed path counts
  // twice), so that a reply stays within a few megabytes whatever the paths' length and
  // escaping.
  std::int64_t max_radar_paths = 5000;
  std::size_t max_listed_bytes = std::size_t{6} * 1024 * 1024;
  // Large requests handled at once: reports whose body has at least large_report_body
  // bytes, and radar queries whose overlap may look at more than large_overlap_work paths
  // (the caller's own, as many of each peer's, or all of them where folders are involved).
  // One more gets 503 (with Retry-After) rather than a worker thread, so that a few huge
  // projects cannot take every thread from everyone else's small requests.
  unsigned large_at_once = 1;
  std::size_t large_report_body = std::size_t{1} << 20;
  std::int64_t large_overlap_work = 50000;
  // Origins whose cross-origin requests are answered; an entry ending in "*" matches by prefix.
  std::vector<std::string> cors_origins = {"kelvane://app"};
  // Unix seconds; the system clock when empty.
  std::function<std::int64_t()> clock;
};

struct Request {
  std::string method;
  std::string target;  // path and query
  std::string authorization;
  std::string origin;
  std::string access_control_request_method;
  std::string body;
  std::string client;  // the client's address, the key of the rate limit
};

// The largest body of any route but /report, whose bodies are a few hundred bytes.
inline constexpr std::size_t kSmallBody = std::size_t{8} * 1024;
// A report's changed lines ("lines"): at most this many paths carry them, each with at most
// this many ranges.
inline constexpr std::size_t kMaxLinePaths = 2000;
inline constexpr std::size_t kMaxLineRanges = 200;
// JSON bodies nest at most this deep.
inline constexpr std::size_t kMaxJsonDepth = 64;
// The longest a radar request may ask to wait for a change, in seconds; a longer wait is
// shortened to it.
inline constexpr std::int64_t kMaxRadarWait = 30;

// How a body's JSON looks to a scan that allocates nothing: the first value must be an
// object, followed by nothing but white space.
enum class JsonShape {
  ok,
  invalid,   // not one object (or a NUL byte, or trailing bytes)
  too_deep,  // nested deeper than the limit
  too_many,  // more values than the limit
};
JsonShape scan_json_object(std::string_view body, std::size_t max_depth, std::size_t max_values);

struct Response {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // For the transport; never sent.
  // Set on the reply to a radar request that asked to wait ("wait=S&version=V") while the
  // reply's version is still V: the transport may hold the request until the project
  // changes or the wait is over, and then ask again (see server.h).
  struct Hold {
    std::chrono::seconds wait{0};
    std::int64_t project_id = 0;
    std::int64_t member_id = 0;
  };
  std::optional<Hold> hold;
  // The project whose radar replies this request may have changed (a report, a join, a
  // revoke), once it is stored; 0 when none.
  std::int64_t changed_project = 0;
};

class Board {
 public:
  Board(Storage& storage, BoardOptions options);

  // Answers one request; never throws.
  Response handle(const Request& request);
  // Looks at a request's head before its body is read: the largest body the route takes
  // (for a report, only with a live member token), and a reply when the declared length
  // (unknown for a chunked body) is already too large.
  std::optional<Response> screen(const Request& head, std::optional<std::uint64_t> content_length,
                                 std::size_t& body_limit);
  // The body limit of a route, whoever asks.
  std::size_t body_limit(std::string_view path) const;
  // Periodic upkeep, off the request path: deletes expired invites and view tokens, rate
  // buckets that have filled up again, the reports of members away for too long, and the
  // tokens of members revoked long enough ago.
  void purge();
  // Starts telling the changes other servers sharing the store make (see Storage::watch).
  std::unique_ptr<ChangeFeed> watch_changes(ChangeHandlers handlers) {
    return storage_.watch(std::move(handlers));
  }
  // A JSON error reply for a request the transport refuses itself (e.g. a body too large).
  Response reject(const Request& request, unsigned status, const std::string& message) const;

 private:
  Response route(const Request& request, const std::string& path);
  Response preflight(const Request& request, const std::string& path) const;

  Response create_project(const Request& request);
  Response join(const Request& request);
  Response report(const Member& member, const Request& request);
  Response radar(const Member& member, const Request& request);
  Response members(const Member& member);
  Response revoke(const Member& member, const Request& request);
  Response invites(const Member& member, const Request& request);
  Response view_token(const Member& member);
  Response rotate(const Member& member, const std::string& old_digest);
  Response board_view(const Member& viewer);

  bool origin_allowed(const std::string& origin) const;
  // Takes a request from a rate bucket in the store: a refusal (429 or the store's failure)
  // when it is empty, nothing when the request may go on.
  std::optional<Response> limit(const std::string& key, double per_minute, double burst,
                                const std::string& refusal);
  std::size_t report_body_limit() const;
  std::int64_t now() const;
  // The member's last report or radar query, and whether that makes them active now.
  static std::int64_t last_active(const MemberStatus& m);
  bool active(const MemberStatus& m, std::int64_t now) const;
  // Whether the member's report still counts: they were last active at most the away
  // time ago (never less than the active time).
  bool remembered(const MemberStatus& m, std::int64_t now) const;
  // How long a revoked member's token is still known as theirs: max(away, 1 day).
  std::int64_t revoked_kept_seconds() const;

  // A turn to handle a large request, given back at the end; empty when all are taken, or
  // while the large requests rest: after each, for as long as it took, so that large
  // requests keep to about half of the time of the threads they may take.
  class LargeTurn {
   public:
    explicit LargeTurn(Board& board);
    ~LargeTurn();
    LargeTurn(const LargeTurn&) = delete;
    LargeTurn& operator=(const LargeTurn&) = delete;
    explicit operator bool() const { return taken_; }

   private:
    Board& board_;
    bool taken_ = false;
    std::chrono::steady_clock::time_point started_;
  };
  static Response busy();

  Storage& storage_;
  BoardOptions options_;
  std::mutex large_mutex_;
  unsigned large_running_ = 0;
  std::chrono::steady_clock::time_point large_rested_;
};

}  // namespace kelvane::board
