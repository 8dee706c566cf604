// The application's client for the board server: POST /report and GET /radar for the
// reporter, POST /viewtoken for the board link, over HTTP(S), one connection kept for the
// client's whole life.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/result.h"
#include "repository/repository.h"
#include "wire/report.h"

namespace kelvane {

struct Config;

struct BoardClientOptions {
  // Time allowed to set up a connection, and for a whole request from start to the last
  // byte of the reply. A request cut off by either counts as failed.
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{30'000};
  // Tests only: a PEM file of authorities to trust instead of the system's store.
  // Empty (the default) means the system's trust store.
  std::string test_only_ca_file;
};

// A reply to one request. The status is never examined by the client itself. A request
// to which no reply arrived (no connection, TLS failure, time limit, unusable URL) fails
// with the reason, which never holds the token.
struct BoardReply {
  long status = 0;
  std::string body;
  // Seconds the board asks the client to wait before the next such request (429, 503).
  std::optional<std::uint32_t> retry_after = {};
};

// `url` without any trailing "/".
std::string base_url(std::string_view url);

// The limits a board's /health reply states; the defaults of boards that do not say.
ReportLimits report_limits_of(const Result<BoardReply>& health);

// The "error" text of a refusal, or "HTTP " and its status when it has none.
std::string reply_error(const BoardReply& reply);

// The "error" text with which a board refuses the token of a member its project's owner
// removed (for a while after the removal; later the token is unknown like any other).
inline constexpr std::string_view kRemovedError = "removed from this project";
// Whether the board refused the token because the user was removed from the project: a
// 401 whose "error" is kRemovedError.
bool removed_from_project(const BoardReply& reply);

// The address that opens the live board with a view token (the only place that writes
// one): `url` with one trailing "/" removed, then "/?join=" and the standard base64
// (padded) of the compact JSON {"t":view_token,"u":user}. As in the invite links the
// settings page writes, each character up to U+00FF is one byte of that JSON text and
// every other character a \u escape (UTF-16 units), which is what the board's web page
// decodes. Invalid UTF-8 becomes U+FFFD.
std::string board_link_for(std::string_view url, std::string_view view_token,
                           std::string_view user);

// Asks the board at `config.url` for a fresh view token with `config.token` and returns the
// board link for `config.user`. Fails with a text for the user when there is no project
// (url, token or user empty), the board cannot be reached, refuses ("Session expired" for a
// refused token, "Removed from this project" when it refused it because the project's owner
// removed the user, else its "error" text or "HTTP " and the status), or answers without a
// token. The texts never hold the token.
Result<std::string> board_link(const Config& config, const BoardClientOptions& options = {});

class BoardClient {
 public:
  explicit BoardClient(BoardClientOptions options = {});
  ~BoardClient();
  BoardClient(const BoardClient&) = delete;
  BoardClient& operator=(const BoardClient&) = delete;

  // POST `base` + "/report" with the body and the token.
  Result<BoardReply> post_report(std::string_view base, std::string_view token,
                                 std::string_view body);

  // GET `base` + "/health", without the token.
  Result<BoardReply> get_health(std::string_view base);
  // Replies to reports and /health are small; a longer one fails the request.
  static constexpr std::size_t kMaxSmallReply = std::size_t{64} * 1024;

  // A radar question the board may hold until its reply differs from the one the client
  // shows (a board that keeps no versions answers at once).
  struct RadarWait {
    std::string version;  // the "version" of the reply shown
    std::chrono::seconds wait{20};
    // Asked about once a second while the reply is awaited; true ends the request, which
    // then fails.
    std::function<bool()> cut_short;
  };
  // Time allowed beyond the wait for the whole request.
  static constexpr std::chrono::seconds kHeldRequestMargin{10};

  // GET `base` + "/radar?user=U&repo=R" with the token; U and R percent-encoded. With
  // `wait`, "&wait=S&version=V" follows (V percent-encoded), with If-None-Match: "V" (so that
  // a board may answer 304, without the body, when V is still current), and the request may
  // take the
  // wait and kHeldRequestMargin, or request_timeout when that is longer. A reply body
  // larger than kMaxRadarReply fails the request (the board lists only overlapping paths,
  // so a real reply stays far below it).
  Result<BoardReply> get_radar(std::string_view base, std::string_view token, std::string_view user,
                               std::string_view repo, const RadarWait* wait = nullptr);
  static constexpr std::size_t kMaxRadarReply = std::size_t{64} * 1024 * 1024;

  // POST `base` + "/viewtoken" with the token and no body. A reply body larger than
  // kMaxViewTokenReply fails the request.
  Result<BoardReply> post_view_token(std::string_view base, std::string_view token);
  static constexpr std::size_t kMaxViewTokenReply = std::size_t{64} * 1024;

 private:
  // `max_body`: a longer reply body fails the request. `held`: the time the request may take
  // instead of request_timeout, and what may end it early.
  Result<BoardReply> perform(std::string url, std::string_view token, const std::string* body,
                             std::size_t max_body, const RadarWait* held = nullptr);

  BoardClientOptions options_;
  HttpClient http_;  // reused for every request so the connection stays open
};

}  // namespace kelvane
