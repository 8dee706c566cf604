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

#include "reply.h"
#include "storage.h"
#include "wire/lines.h"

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
  // Token bucket per client (an IPv4 address, an IPv6 network: see Request::client_key) for
  // /projects and /join together; buckets live in the store, so servers sharing one count
  // together.
  double rate_per_minute = 20;
  double rate_burst = 10;
  // Token bucket per member for /invites and /viewtoken together.
  double issue_per_minute = 10;
  double issue_burst = 10;
  // Token bucket per member for /report.
  double reports_per_minute = 120;
  double reports_burst = 10;
  // Unspent, unexpired invites and unexpired view tokens one member may hold.
  std::int64_t max_live_invites = 50;
  std::int64_t max_live_view_tokens = 20;
  // Revoked members one project keeps (to tell them why their token is refused); the ones
  // revoked earliest beyond it are forgotten at once.
  std::int64_t max_revoked_members = 1000;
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

// The largest body of any route but /report, whose bodies are a few hundred bytes.
inline constexpr std::size_t kSmallBody = std::size_t{8} * 1024;
// A report's changed lines ("lines"): at most this many paths carry them, each with at most
// this many ranges.
inline constexpr std::size_t kMaxLinePaths = kMaxFilesWithLines;
inline constexpr std::size_t kMaxLineRanges = kMaxRangesPerFile;
// The longest a radar request may ask to wait for a change, in seconds; a longer wait is
// shortened to it.
inline constexpr std::int64_t kMaxRadarWait = 30;

// What a look at a request's head found (see Board::screen).
struct Screened {
  // The largest body the request may carry.
  std::size_t body_limit = kSmallBody;
  // The reply when the request is refused at its head; its body is never read then.
  std::optional<Response> refusal;
  // The member whose token a large report's head carries (its bytes are theirs); 0 when
  // not looked at.
  std::int64_t member = 0;
};

class Board {
 public:
  Board(Storage& storage, BoardOptions options);

  // Answers one request; never throws.
  Response handle(const Request& request);
  // Looks at a request's head before its body is read: the largest body the route takes
  // (for a report, only with a live member token), and a reply when the declared length
  // (unknown for a chunked body) is already too large.
  Screened screen(const Request& head, std::optional<std::uint64_t> content_length);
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
  // Who may call a route.
  enum class Auth {
    none,
    member,          // a member token
    view,            // a view token (a board link)
    member_or_view,  // either: the board link's member stands for the caller
  };
  // The rate bucket a route takes from before it is handled (see BoardOptions).
  enum class RateBucket {
    none,
    per_address,  // rate_per_minute and rate_burst, per client (address or IPv6 network)
    per_member,   // issue_per_minute and issue_burst, per member
    reports,      // reports_per_minute and reports_burst, per member
  };
  // What a route's handler gets: the request and, on a route with a token, its member (the
  // board link's member for a view token) and the token's digest.
  struct Call {
    const Request& request;
    Member member;
    std::string token_digest;
  };
  struct Route {
    std::string_view path;
    bool post;  // takes POST; otherwise GET and HEAD
    Auth auth;
    RateBucket bucket;
    bool cross_origin;     // the allowed origins may call it, and read its replies
    bool report_body;      // takes a report's body; every other route at most kSmallBody
    bool changes_project;  // success changes the radar of the caller's project
    Response (Board::*handler)(const Call&);
  };
  // The route of a path; nullptr when none.
  static const Route* find_route(std::string_view path);
  static bool takes(const Route& route, const std::string& method);

  Response route(const Request& request, const std::string& path);
  Response preflight(const Request& request, const std::string& path) const;
  // The member a bearer token names, with the token's digest; the reply otherwise.
  Result<Call, Response> authenticate(const Request& request, Auth auth);

  Response page(const Call& call);
  Response health(const Call& call);
  Response create_project(const Call& call);
  Response join(const Call& call);
  Response report(const Call& call);
  Response radar(const Call& call);
  Response members(const Call& call);
  Response revoke(const Call& call);
  Response clear(const Call& call);
  Response project_exists(const Call& call);
  Response invites(const Call& call);
  Response view_token(const Call& call);
  Response rotate(const Call& call);
  Response board_view(const Call& call);

  bool origin_allowed(const std::string& origin) const;
  // Lets the request's origin read the reply, when it is one of the allowed ones.
  void allow_origin(const Request& request, Response& response) const;
  // Takes a request from a rate bucket in the store: a refusal (429 with Retry-After, or the
  // store's failure) when it is empty, nothing when the request may go on.
  std::optional<Response> limit(const std::string& key, double per_minute, double burst,
                                const std::string& refusal, std::int64_t retry_seconds = 60);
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
