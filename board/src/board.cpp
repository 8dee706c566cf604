#include "board.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <sodium.h>
#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/text.h"
#include "board_page.h"
#include "board_version.h"
#include "body.h"
#include "member_list.h"
#include "secrets.h"

namespace kelvane::board {
namespace {

using nlohmann::json;

constexpr std::string_view kMemberPrefix = "kvm_";
constexpr std::string_view kViewPrefix = "kvv_";
constexpr std::size_t kMaxName = 200;
constexpr std::size_t kMaxRepo = 500;
constexpr std::size_t kMaxBranch = 500;

// The refusals of a member token. A client tells them apart by their text: a member the
// owner revoked is told so (for as long as the store keeps their token), any other token
// is unknown, whether it never existed, was rotated away or is missing.
constexpr const char* kUnknownToken = "unknown token";
constexpr const char* kRemovedMember = "removed from this project";

Response unauthorized() {
  return error_reply(401, kUnknownToken);
}
bool storage_fault(StoreError e) {
  return e == StoreError::failed || e == StoreError::unavailable;
}
Response storage_failed(StoreError e = StoreError::failed) {
  if (e == StoreError::unavailable) {
    return error_reply(503, "the board's database is unavailable; try again shortly");
  }
  return error_reply(500, "the board's storage failed");
}
// The reply to a member token the store did not take.
Response token_refusal(StoreError e) {
  if (storage_fault(e)) return storage_failed(e);
  return error_reply(401, e == StoreError::revoked ? kRemovedMember : kUnknownToken);
}

// The bearer token of an "authorization" header, or empty.
std::string bearer(const std::string& header) {
  constexpr std::string_view kScheme = "bearer ";
  if (!starts_with_ascii_ci(header, kScheme)) return {};
  return trim(std::string_view(header).substr(kScheme.size()));
}

// A reported path as it is stored. An older client sends paths as git prints them: quoted
// C-style (in double quotes, with backslash escapes) when they hold special characters. Such
// a path is stored as the file's name, unless that is no UTF-8 text; then it stays as sent.
std::string stored_path(std::string path, bool raw) {
  if (raw || path.size() < 2 || path.front() != '"' || path.back() != '"' ||
      path.find('\\') == std::string::npos) {
    return path;
  }
  auto bare = unquote_c_style(path);
  if (!bare || !is_utf8(*bare) || bare->find('\0') != std::string::npos) return path;
  return std::move(*bare);
}

// One entry of a report's "lines" as it is stored: the compact form the wire format writes.
// Empty when the entry breaks one of its rules; such an entry is dropped, and its file
// counts as a whole.
std::string line_entry(const json& entry) {
  const auto read = read_line_entry(entry);
  return read ? line_entry_json(*read) : std::string();
}

// A fresh invite code and its stored digest.
std::string new_invite(std::string& code) {
  code = new_invite_code();
  return secret_digest(code);
}

// The value of the first `key=value` of a target's query, percent-escapes decoded (and "+"
// as a space); nothing when the key is absent.
std::optional<std::string> query_value(std::string_view target, std::string_view key) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(mark + 1);
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) != key) continue;
    const std::string_view raw = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    std::string value;
    value.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        value += ' ';
      } else if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 &&
                 hex(raw[i + 2]) >= 0) {
        value += static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
        i += 2;
      } else {
        value += raw[i];
      }
    }
    return value;
  }
  return std::nullopt;
}

// A radar request's "wait": the seconds it may be held, at most kMaxRadarWait (a longer
// wait is shortened); 0 without one. Nothing when it is not a whole number.
std::optional<std::int64_t> radar_wait(std::string_view target) {
  const auto text = query_value(target, "wait");
  if (!text) return 0;
  if (text->empty() ||
      !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t seconds = 0;
  for (const char c : *text) {
    seconds = std::min<std::int64_t>(seconds * 10 + (c - '0'), kMaxRadarWait);
  }
  return seconds;
}

// The version of a radar reply: 16 bytes of a BLAKE2b digest of the reply without the
// parts that change with time alone, in lower-case hex.
class ReplyVersion {
 public:
  ReplyVersion() { crypto_generichash_init(&state_, nullptr, 0, kBytes); }
  // Takes in the bytes of `text` from where the last call (or a skip) ended up to `end`.
  void take(const std::string& text, std::size_t end) {
    crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(text.data()) + from_,
                              end - from_);
    from_ = end;
  }
  // Leaves the bytes up to `end` out of the version: the next take starts there.
  void skip(std::size_t end) { from_ = end; }
  std::string finish() {
    unsigned char digest[kBytes];
    crypto_generichash_final(&state_, digest, kBytes);
    char hex[2 * kBytes + 1];
    sodium_bin2hex(hex, sizeof hex, digest, kBytes);
    return std::string(hex, 2 * kBytes);
  }

 private:
  static constexpr std::size_t kBytes = 16;
  crypto_generichash_state state_{};
  std::size_t from_ = 0;
};

// A reply to a request that changed the radar of `project` once it succeeded.
Response changing(Response reply, std::int64_t project) {
  if (reply.status == 200) reply.changed_project = project;
  return reply;
}

Response too_many_requests(const std::string& message, std::int64_t retry_seconds = 60) {
  Response r = error_reply(429, message);
  r.headers.emplace_back("Retry-After", std::to_string(retry_seconds));
  return r;
}

}  // namespace

Board::Board(Storage& storage, BoardOptions options)
    : storage_(storage), options_(std::move(options)) {}

Board::LargeTurn::LargeTurn(Board& board) : board_(board) {
  std::lock_guard lock(board_.large_mutex_);
  started_ = std::chrono::steady_clock::now();
  if (board_.large_running_ < std::max(board_.options_.large_at_once, 1u) &&
      started_ >= board_.large_rested_) {
    ++board_.large_running_;
    taken_ = true;
  }
}

Board::LargeTurn::~LargeTurn() {
  if (!taken_) return;
  std::lock_guard lock(board_.large_mutex_);
  --board_.large_running_;
  const auto now = std::chrono::steady_clock::now();
  board_.large_rested_ = std::max(board_.large_rested_, now + (now - started_));
}

Response Board::busy() {
  Response r = error_reply(503, "the board is busy with other large requests; try again shortly");
  r.headers.emplace_back("Retry-After", "5");
  return r;
}

std::int64_t Board::now() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool Board::origin_allowed(const std::string& origin) const {
  if (origin.empty()) return false;
  return std::any_of(
      options_.cors_origins.begin(), options_.cors_origins.end(), [&](const std::string& allowed) {
        if (!allowed.empty() && allowed.back() == '*') {
          return origin.size() > allowed.size() - 1 &&
                 origin.compare(0, allowed.size() - 1, allowed, 0, allowed.size() - 1) == 0;
        }
        return origin == allowed;
      });
}

// The routes. A path not listed gets 404; a method a route does not take gets 405, before
// its token, rate limit or body is looked at.
const Board::Route* Board::find_route(std::string_view path) {
  using A = Auth;
  using B = RateBucket;
  static constexpr Route kRoutes[] = {
      // path, POST, token, rate bucket, cross-origin, report body, changes project, handler
      {"/", false, A::none, B::none, false, false, false, &Board::page},
      {"/health", false, A::none, B::none, true, false, false, &Board::health},
      {"/projects", true, A::none, B::per_address, true, false, false, &Board::create_project},
      {"/exists", true, A::none, B::per_address, true, false, false, &Board::project_exists},
      {"/join", true, A::none, B::per_address, true, false, false, &Board::join},
      {"/board", false, A::view, B::none, false, false, false, &Board::board_view},
      {"/report", true, A::member, B::reports, true, true, true, &Board::report},
      {"/radar", false, A::member, B::none, true, false, false, &Board::radar},
      {"/members", false, A::member, B::none, true, false, false, &Board::members},
      {"/revoke", true, A::member, B::none, true, false, true, &Board::revoke},
      {"/clear", true, A::member_or_view, B::none, true, false, true, &Board::clear},
      {"/invites", true, A::member, B::per_member, true, false, false, &Board::invites},
      {"/viewtoken", true, A::member, B::per_member, true, false, false, &Board::view_token},
      {"/rotate", true, A::member, B::none, true, false, false, &Board::rotate},
  };
  const auto* found = std::find_if(std::begin(kRoutes), std::end(kRoutes),
                                   [&](const Route& r) { return r.path == path; });
  return found == std::end(kRoutes) ? nullptr : found;
}

bool Board::takes(const Route& route, const std::string& method) {
  return route.post ? method == "POST" : method == "GET" || method == "HEAD";
}

void Board::allow_origin(const Request& request, Response& response) const {
  if (origin_allowed(request.origin)) {
    response.headers.emplace_back("Access-Control-Allow-Origin", request.origin);
    response.headers.emplace_back("Vary", "Origin");
  }
}

Response Board::handle(const Request& request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  Response response;
  try {
    if (request.body.size() > body_limit(path)) {
      response = error_reply(413, "the request body is too large");
    } else {
      response = request.method == "OPTIONS" ? preflight(request, path) : route(request, path);
    }
  } catch (const std::exception&) {
    response = error_reply(500, "internal error");
  }
  // The settings page calls the API from its own origin; it may read those replies, and
  // nothing else is relaxed.
  if (const Route* r = find_route(path); r && r->cross_origin && request.method != "OPTIONS") {
    allow_origin(request, response);
  }
  if (response.content_type == "application/json") {
    response.headers.emplace_back("Cache-Control", "no-store");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  }
  return response;
}

Response Board::reject(const Request& request, unsigned status, const std::string& message) const {
  Response response = error_reply(status, message);
  const std::string path = request.target.substr(0, request.target.find('?'));
  if (const Route* r = find_route(path); r && r->cross_origin) allow_origin(request, response);
  return response;
}

std::size_t Board::report_body_limit() const {
  if (options_.max_report_body != 0) return options_.max_report_body;
  // Each path with its quotes, a comma and a little escaping, twice (it may be listed in
  // "committed" as well as in "files"); the changed lines of as many paths as may carry
  // them, each under its path; plus the other fields.
  return 2 * options_.max_report_paths * (options_.max_path_bytes + 8) +
         kMaxLinePaths * (options_.max_path_bytes + 8 + kMaxLineEntryBytes) +
         std::size_t{64} * 1024;
}

std::size_t Board::body_limit(std::string_view path) const {
  const Route* r = find_route(path);
  return r && r->report_body ? std::max(report_body_limit(), kSmallBody) : kSmallBody;
}

Screened Board::screen(const Request& head, std::optional<std::uint64_t> content_length) {
  const std::string path = head.target.substr(0, head.target.find('?'));
  const Route* route = find_route(path);
  Screened screened;
  const bool small = content_length && *content_length <= kSmallBody;
  if (route && route->report_body && takes(*route, head.method) && !small) {
    // A body larger than the small limit is read only for a caller the route takes, so a
    // stranger cannot make the server hold large bodies.
    auto call = authenticate(head, route->auth);
    if (!call) {
      screened.refusal = call.error();
      if (route->cross_origin) allow_origin(head, *screened.refusal);
      return screened;
    }
    screened.body_limit = body_limit(path);
    screened.member = call->member.id;
  }
  if (content_length && *content_length > screened.body_limit) {
    screened.refusal = reject(
        head, 413,
        route && route->report_body
            ? "a report body may be at most " + std::to_string(screened.body_limit) + " bytes"
            : "the request body is too large");
  }
  return screened;
}

void Board::purge() {
  const std::int64_t t = now();
  (void)storage_.purge_expired(t);
  // A bucket last taken from this long ago has filled up again, whichever limit it serves.
  const double refill_minutes = std::max({options_.rate_burst / options_.rate_per_minute,
                                          options_.issue_burst / options_.issue_per_minute,
                                          options_.reports_burst / options_.reports_per_minute});
  (void)storage_.purge_rates(t - static_cast<std::int64_t>(std::ceil(refill_minutes * 60)));
  // Reports that no longer count (see remembered) take no room.
  (void)storage_.forget_reports(t - std::max(options_.away_seconds, options_.active_seconds));
  // A revoked member's client is told why for the away time, and at least a day: long
  // enough for a laptop that was shut to come back and hear it.
  (void)storage_.forget_revoked(t - revoked_kept_seconds());
}

Response Board::preflight(const Request& request, const std::string& path) const {
  const auto& method = request.access_control_request_method;
  const Route* route = find_route(path);
  if (!route || !route->cross_origin || !origin_allowed(request.origin) ||
      (method != "GET" && method != "POST")) {
    return error_reply(403, "cross-origin request not allowed");
  }
  Response response;
  response.status = 204;
  response.content_type.clear();
  response.headers = {{"Access-Control-Allow-Origin", request.origin},
                      {"Access-Control-Allow-Methods", "GET, POST"},
                      {"Access-Control-Allow-Headers", "authorization, content-type"},
                      {"Access-Control-Max-Age", "600"},
                      {"Vary", "Origin"}};
  return response;
}

Result<Board::Call, Response> Board::authenticate(const Request& request, Auth auth) {
  Call call{request, {}, {}};
  if (auth == Auth::none) return call;
  const std::string token = bearer(request.authorization);
  if (auth == Auth::member_or_view)
    auth = token.starts_with(kViewPrefix) ? Auth::view : Auth::member;
  if (!token.starts_with(auth == Auth::member ? kMemberPrefix : kViewPrefix)) {
    return Fail(unauthorized());
  }
  call.token_digest = secret_digest(token);
  if (auth == Auth::member) {
    auto member = storage_.member_by_token(call.token_digest);
    if (!member) return Fail(token_refusal(member.error()));
    call.member = std::move(*member);
    return call;
  }
  auto viewer = storage_.member_by_view_token(call.token_digest, now());
  if (!viewer) {
    if (storage_fault(viewer.error())) return Fail(storage_failed(viewer.error()));
    return Fail(error_reply(401, "this board link has expired"));
  }
  call.member = std::move(*viewer);
  return call;
}

Response Board::route(const Request& request, const std::string& path) {
  const Route* route = find_route(path);
  if (!route) return error_reply(404, "not found");
  if (!takes(*route, request.method)) return error_reply(405, "method not allowed");
  auto call = authenticate(request, route->auth);
  if (!call) return call.error();
  switch (route->bucket) {
    case RateBucket::none:
      break;
    case RateBucket::per_address:
      if (auto refused =
              limit("address " + (request.client_key.empty() ? request.client : request.client_key),
                    options_.rate_per_minute, options_.rate_burst,
                    "too many requests, try again in a minute")) {
        return std::move(*refused);
      }
      break;
    case RateBucket::reports:
      // As soon as the bucket holds one again.
      if (auto refused =
              limit("report " + std::to_string(call->member.id), options_.reports_per_minute,
                    options_.reports_burst, "too many reports; try again shortly",
                    static_cast<std::int64_t>(std::ceil(60 / options_.reports_per_minute)))) {
        return std::move(*refused);
      }
      break;
    case RateBucket::per_member:
      if (auto refused = limit("member " + std::to_string(call->member.id),
                               options_.issue_per_minute, options_.issue_burst,
                               "too many invites or board links, try again in a minute")) {
        return std::move(*refused);
      }
      break;
  }
  Response reply = (this->*route->handler)(*call);
  if (route->changes_project) return changing(std::move(reply), call->member.project_id);
  return reply;
}

Response Board::page(const Call&) {
  Response page;
  page.content_type = "text/html; charset=utf-8";
  page.body.assign(reinterpret_cast<const char*>(kBoardPage), kBoardPage_size);
  page.headers = {{"Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                   "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
                   "frame-ancestors 'none'"},
                  {"Referrer-Policy", "no-referrer"},
                  {"X-Content-Type-Options", "nosniff"},
                  {"Cache-Control", "no-cache"}};
  return page;
}

Response Board::health(const Call&) {
  return json_reply(200, json{{"maxPathBytes", options_.max_path_bytes},
                              {"maxReportPaths", options_.max_report_paths},
                              {"service", "kelvane-board"},
                              {"version", kBoardVersion}});
}

std::optional<Response> Board::limit(const std::string& key, double per_minute, double burst,
                                     const std::string& refusal, std::int64_t retry_seconds) {
  const auto taken = storage_.take_rate(key, per_minute, burst, now());
  if (!taken) return storage_failed(taken.error());
  if (!*taken) return too_many_requests(refusal, std::max<std::int64_t>(1, retry_seconds));
  return std::nullopt;
}

std::int64_t Board::last_active(const MemberStatus& m) {
  return std::max(m.reported_at, m.seen_at);
}

bool Board::active(const MemberStatus& m, std::int64_t t) const {
  return t - last_active(m) <= options_.active_seconds;
}

std::int64_t Board::revoked_kept_seconds() const {
  return std::max(options_.away_seconds, std::int64_t{24} * 3600);
}

bool Board::remembered(const MemberStatus& m, std::int64_t t) const {
  return t - last_active(m) <= std::max(options_.away_seconds, options_.active_seconds);
}

Response Board::create_project(const Call& call) {
  const auto body = parse_object(call.request.body, false);
  if (!body) return body.error();
  const auto repo = name_field(*body, "repo", kMaxName);
  if (!repo) return repo.error();
  const auto user = name_field(*body, "user", kMaxName);
  if (!user) return user.error();
  const auto invitee = text_field(*body, "inviteeName", kMaxName, Presence::optional);
  if (!invitee) return invitee.error();
  if (repo->size() > kMaxRepo) return error_reply(400, "\"repo\" is too long");
  const std::int64_t t = now();
  const std::string token = new_token(kMemberPrefix);
  std::string code;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string code_digest = new_invite(code);
    const auto created = storage_.create_project(
        *repo, NewMember{*user, new_public_id(), secret_digest(token)},
        NewInvite{code_digest, trim(*invitee), t + options_.invite_seconds}, t);
    if (created) {
      return json_reply(200, json{{"code", code}, {"repo", *repo}, {"token", token}});
    }
    if (created.error() == StoreError::unavailable) return storage_failed(created.error());
  }
  return storage_failed();
}

Response Board::join(const Call& call) {
  const auto body = parse_object(call.request.body, false);
  if (!body) return body.error();
  const auto code_text = text_field(*body, "code", 64, Presence::required);
  if (!code_text) return code_text.error();
  const auto user = name_field(*body, "user", kMaxName);
  if (!user) return user.error();
  const std::string code = normalize_invite_code(trim(*code_text));
  if (code.empty()) return error_reply(400, "an invite code is 8 letters or digits");
  const std::string token = new_token(kMemberPrefix);
  const auto joined =
      storage_.join(secret_digest(code), NewMember{*user, new_public_id(), secret_digest(token)},
                    now(), options_.max_members);
  if (!joined) {
    if (joined.error() == StoreError::not_found) {
      return error_reply(404, "this invite code is unknown, used or expired");
    }
    if (joined.error() == StoreError::full) {
      return error_reply(409, "this project already has " + std::to_string(options_.max_members) +
                                  " members, the most it may have; the invite stays unused");
    }
    return storage_failed(joined.error());
  }
  return changing(json_reply(200, json{{"repo", joined->repo}, {"token", token}, {"user", *user}}),
                  joined->member.project_id);
}

Response Board::report(const Call& call) {
  const Member& member = call.member;
  const Request& request = call.request;
  std::optional<LargeTurn> turn;
  if (request.body.size() >= options_.large_report_body) {
    turn.emplace(*this);
    if (!*turn) return busy();
  }
  const std::string too_many =
      "a report may list at most " + std::to_string(options_.max_report_paths) + " paths";
  const std::string too_long =
      "a reported path may be at most " + std::to_string(options_.max_path_bytes) + " bytes";
  // Every path may be listed twice: in "files", and again in "committed"; and the changed
  // lines of some of them take an object and an array each, with two values a range.
  const std::size_t max_values =
      2 * options_.max_report_paths + kMaxLinePaths * (3 * kMaxLineRanges + 5) + 64;
  auto parsed = parse_object(
      request.body, false, max_values,
      too_many + ", with changed lines for at most " + std::to_string(kMaxLinePaths) + " of them");
  if (!parsed) return parsed.error();
  json& body = *parsed;
  const auto repo = text_field(body, "repo", kMaxRepo, Presence::optional);
  if (!repo) return repo.error();
  const auto branch = text_field(body, "branch", kMaxBranch, Presence::optional);
  if (!branch) return branch.error();
  const auto form = text_field(body, "pathForm", 16, Presence::optional);
  if (!form) return form.error();
  // The commit the committed paths are in: an object id, or nothing.
  const auto head = text_field(body, "head", 64, Presence::optional);
  if (!head) return head.error();
  if (!head->empty() && !is_object_id(*head)) {
    return error_reply(400, "\"head\" must be a commit id");
  }
  // The reporter's name is not stored (the token says who reports), but a NUL in it is
  // refused like anywhere else.
  if (const auto user = json_field<std::string>(body, "user", Need::optional);
      user && *user && (*user)->find('\0') != std::string::npos) {
    return error_reply(400, "\"user\" must not hold a NUL character");
  }
  if (!form->empty() && *form != "raw") return error_reply(400, "\"pathForm\" must be \"raw\"");
  const bool raw = *form == "raw";
  const auto texts = [](const json& list) {
    return list.is_array() &&
           std::all_of(list.begin(), list.end(), [](const json& f) { return f.is_string(); });
  };
  const auto files = body.find("files");
  if (files == body.end() || !texts(*files)) {
    return error_reply(400, "\"files\" must be an array of texts");
  }
  const auto committed = body.find("committed");
  const bool any_committed = committed != body.end() && !committed->is_null();
  if (any_committed && !texts(*committed)) {
    return error_reply(400, "\"committed\" must be an array of texts");
  }
  const auto lines = body.find("lines");
  const bool any_lines = lines != body.end() && !lines->is_null();
  if (any_lines && !lines->is_object()) {
    return error_reply(400, "\"lines\" must be an object of changed lines by path");
  }
  if (files->size() > options_.max_report_paths) return error_reply(413, too_many);
  if (any_committed && committed->size() > files->size()) {
    return error_reply(413, "\"committed\" may list at most as many paths as \"files\"");
  }
  if (any_lines && lines->size() > kMaxLinePaths) {
    return error_reply(413, "a report may carry changed lines for at most " +
                                std::to_string(kMaxLinePaths) + " paths");
  }
  // Checks each path of a list and moves it out as it is stored; a refusal on failure.
  std::optional<Response> refused;
  const auto take = [&](json& list, auto&& keep) {
    for (auto& f : list) {
      auto& path = f.get_ref<std::string&>();
      if (path.size() > options_.max_path_bytes) {
        refused = error_reply(413, too_long);
        return false;
      }
      if (path.find('\0') != std::string::npos) {
        refused = error_reply(400, "a reported path must not hold a NUL character");
        return false;
      }
      keep(stored_path(std::move(path), raw));
    }
    return true;
  };
  std::unordered_set<std::string> only_committed;
  if (any_committed &&
      !take(*committed, [&](std::string path) { only_committed.insert(std::move(path)); })) {
    return std::move(*refused);
  }
  std::vector<ReportedPath> paths;
  paths.reserve(files->size());
  if (!take(*files, [&](std::string path) {
        const bool flag = only_committed.contains(path);
        paths.push_back(ReportedPath{std::move(path), flag, {}});
      })) {
    return std::move(*refused);
  }
  if (any_lines && !lines->empty()) {
    // Each entry goes to the first of the files its key names (after the same conversion);
    // entries for other paths, for folders, or that break a rule are left out.
    std::unordered_map<std::string_view, std::size_t> first_of;
    first_of.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) first_of.emplace(paths[i].path, i);
    for (auto entry = lines->begin(); entry != lines->end(); ++entry) {
      const std::string& key = entry.key();
      if (key.size() > options_.max_path_bytes) continue;
      const auto found = first_of.find(stored_path(key, raw));
      if (found == first_of.end()) continue;
      ReportedPath& file = paths[found->second];
      if (file.path.ends_with('/') || !file.lines.empty()) continue;
      file.lines = line_entry(entry.value());
    }
  }
  const std::int64_t t = now();
  if (const auto saved = storage_.save_report(member, *repo, *branch,
                                              only_committed.empty() ? std::string() : *head, paths,
                                              t, options_.max_project_paths);
      !saved) {
    if (saved.error() == StoreError::full) {
      return error_reply(413, "the reports of one project may hold at most " +
                                  std::to_string(options_.max_project_paths) +
                                  " paths together; with this one's " +
                                  std::to_string(paths.size()) + " it would hold more");
    }
    // not_found: revoked while the report was on its way.
    return saved.error() == StoreError::not_found ? error_reply(401, kRemovedMember)
                                                  : storage_failed(saved.error());
  }
  return json_reply(200, json{{"ok", true}});
}

Response Board::radar(const Call& call) {
  const Member& member = call.member;
  const Request& request = call.request;
  const auto wait = radar_wait(request.target);
  if (!wait) {
    return error_reply(400, "\"wait\" must be a whole number of seconds (at most " +
                                std::to_string(kMaxRadarWait) + ")");
  }
  const std::int64_t t = now();
  const auto all = storage_.project_members(member.project_id);
  if (!all) return storage_failed(all.error());
  // Peers are the other members with a report that still counts, active or away. They
  // carry only the paths that overlap the caller's: that is all the radar's reader looks
  // at, and it keeps each reply as small as the overlap.
  std::vector<const MemberStatus*> peers;
  std::int64_t own_count = 0;
  std::int64_t own_folders = 0;
  for (const auto& m : *all) {
    if (m.member.id == member.id) {
      own_count = m.file_count;
      own_folders = m.folder_count;
      // The query keeps the member active on every server; written only once the stored
      // activity has aged a little, so that most queries only read.
      if (t - last_active(m) >= options_.active_seconds / 8) {
        if (const auto marked = storage_.mark_seen(member.id, t); !marked) {
          return storage_failed(marked.error());
        }
      }
      continue;
    }
    if (m.file_count > 0 && remembered(m, t)) peers.push_back(&m);
  }
  SharedPaths shared;
  if (own_count > 0 && !peers.empty()) {
    // The overlap probes for each of the caller's paths, finding at most as many of each
    // peer's; a folder of the caller's may hold all of a peer's paths; and each folder of a
    // peer's is probed among the caller's.
    std::int64_t work = own_count;
    for (const MemberStatus* m : peers) {
      work +=
          (own_folders > 0 ? m->file_count : std::min(m->file_count, own_count)) + m->folder_count;
    }
    std::optional<LargeTurn> turn;
    if (work > options_.large_overlap_work) {
      turn.emplace(*this);
      if (!*turn) return busy();
    }
    auto found = storage_.shared_paths(member, options_.max_radar_paths);
    if (!found) return storage_failed(found.error());
    shared = std::move(*found);
  }
  // The caller's own stored paths: none where a report of theirs was cleared or forgotten,
  // which tells their client to report in full again.
  std::string out = "{\"memberCount\":" + std::to_string(all->size()) +
                    ",\"ownPaths\":" + std::to_string(own_count) + ",\"peers\":[";
  // The version covers the whole reply but each peer's seenAt, which moves whenever the
  // peer queries the radar; whether the peer is away counts, like every other field.
  ReplyVersion version;
  PathIterator next = shared.paths.cbegin();
  auto count = shared.counts.cbegin();
  std::size_t budget = options_.max_listed_bytes;
  bool first = true;
  for (const MemberStatus* m : peers) {
    if (!first) out += ',';
    first = false;
    const auto [begin, end] = paths_of(m->member.id, next, shared.paths.cend());
    while (count != shared.counts.cend() && count->first < m->member.id) ++count;
    MemberEntry entry;
    entry.away = !active(*m, t);
    entry.branch = true;
    // "more" is what the reply leaves out of this peer's shared paths.
    entry.paths = MemberEntry::Paths{
        begin, end,
        count != shared.counts.cend() && count->first == m->member.id ? count->second : 0};
    entry.head = true;
    entry.seen_at = last_active(*m);
    const TextSpan seen_at = append_member(out, *m, entry, budget);
    version.take(out, seen_at.begin);
    version.skip(seen_at.end);
  }
  out += ']';
  version.take(out, out.size());
  const std::string current = version.finish();
  out += ",\"version\":\"" + current + "\"}";
  Response r;
  r.body = std::move(out);
  if (*wait > 0 && query_value(request.target, "version") == current) {
    r.hold = Response::Hold{std::chrono::seconds(*wait), member.project_id, member.id};
  }
  return r;
}

Response Board::members(const Call& call) {
  const auto all = storage_.project_members(call.member.project_id);
  if (!all) return storage_failed(all.error());
  std::string out = "{\"members\":[";
  std::size_t no_paths = 0;
  const std::int64_t t = now();
  for (const auto& m : *all) {
    if (&m != &all->front()) out += ',';
    MemberEntry entry;
    entry.hash = true;
    entry.me = m.member.id == call.member.id;
    entry.role = true;
    // As the web board tells it: whether their report counts, and whether they are away.
    const bool counts_now = remembered(m, t) && m.file_count > 0;
    entry.state = !counts_now ? "clean" : active(m, t) ? "active" : "away";
    (void)append_member(out, m, entry, no_paths);
  }
  out += "],\"youAreOwner\":";
  out += call.member.owner ? "true}" : "false}";
  Response r;
  r.body = std::move(out);
  return r;
}

Response Board::revoke(const Call& call) {
  const Member& member = call.member;
  const auto body = parse_object(call.request.body, false);
  if (!body) return body.error();
  const auto hash = text_field(*body, "hash", 64, Presence::required);
  if (!hash) return hash.error();
  if (!member.owner) return error_reply(403, "only the project's owner can revoke members");
  const auto revoked =
      storage_.revoke(member.project_id, *hash, now(), options_.max_revoked_members);
  if (revoked) return json_reply(200, json{{"ok", true}});
  switch (revoked.error()) {
    case StoreError::not_found:
      return error_reply(404, "no such member in this project");
    case StoreError::forbidden:
      return error_reply(403, "the owner cannot be revoked");
    case StoreError::failed:
    case StoreError::unavailable:
    case StoreError::full:
    case StoreError::revoked:
      break;
  }
  return storage_failed(revoked.error());
}

Response Board::clear(const Call& call) {
  const Member& member = call.member;
  const auto body = parse_object(call.request.body, false);
  if (!body) return body.error();
  const auto hash = text_field(*body, "hash", 64, Presence::required);
  if (!hash) return hash.error();
  if (!member.owner) {
    return error_reply(403, "only the project's owner can clear a member's changes");
  }
  const auto all = storage_.project_members(member.project_id);
  if (!all) return storage_failed(all.error());
  const auto found = std::find_if(
      all->begin(), all->end(), [&](const MemberStatus& m) { return m.member.public_id == *hash; });
  if (found == all->end()) return error_reply(404, "no such member in this project");
  // An active member's client would report the same changes again at its next change; it
  // is their own to show.
  if (active(*found, now())) {
    return error_reply(409, found->member.name +
                                " is active; only an away member's changes "
                                "can be cleared");
  }
  const auto cleared = storage_.clear_report(member.project_id, *hash);
  if (cleared) return json_reply(200, json{{"ok", true}});
  if (cleared.error() == StoreError::not_found) {
    return error_reply(404, "no such member in this project");
  }
  return storage_failed(cleared.error());
}

Response Board::project_exists(const Call& call) {
  const auto body = parse_object(call.request.body, false);
  if (!body) return body.error();
  const auto repo = name_field(*body, "repo", kMaxName);
  if (!repo) return repo.error();
  if (repo->size() > kMaxRepo) return error_reply(400, "\"repo\" is too long");
  const auto exists = storage_.project_exists(*repo);
  if (!exists) return storage_failed(exists.error());
  return json_reply(200, json{{"exists", *exists}});
}

Response Board::invites(const Call& call) {
  const Member& member = call.member;
  const auto body = parse_object(call.request.body, true);
  if (!body) return body.error();
  const auto invitee = text_field(*body, "inviteeName", kMaxName, Presence::optional);
  if (!invitee) return invitee.error();
  const std::int64_t t = now();
  std::string code;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string digest = new_invite(code);
    const auto added =
        storage_.add_invite(member, NewInvite{digest, trim(*invitee), t + options_.invite_seconds},
                            options_.max_live_invites, t);
    if (added) return json_reply(200, json{{"code", code}});
    if (added.error() == StoreError::forbidden) {
      return too_many_requests("you have " + std::to_string(options_.max_live_invites) +
                               " open invites; wait until some are used or expire");
    }
    if (added.error() == StoreError::unavailable) return storage_failed(added.error());
  }
  return storage_failed();
}

Response Board::view_token(const Call& call) {
  const Member& member = call.member;
  const std::int64_t t = now();
  const std::string token = new_token(kViewPrefix);
  const auto added =
      storage_.add_view_token(member, secret_digest(token), t + options_.view_token_seconds,
                              options_.max_live_view_tokens, t);
  if (!added) {
    if (added.error() == StoreError::forbidden) {
      return too_many_requests("you have " + std::to_string(options_.max_live_view_tokens) +
                               " open board links; wait until some expire");
    }
    return storage_failed(added.error());
  }
  return json_reply(200, json{{"expiresIn", options_.view_token_seconds}, {"token", token}});
}

Response Board::rotate(const Call& call) {
  const std::string token = new_token(kMemberPrefix);
  // The old digest is part of the update: of two rotations with one token, one wins.
  const auto replaced =
      storage_.replace_token(call.member.id, call.token_digest, secret_digest(token));
  if (!replaced) {
    return replaced.error() == StoreError::not_found ? unauthorized()
                                                     : storage_failed(replaced.error());
  }
  return json_reply(200, json{{"token", token}});
}

Response Board::board_view(const Call& call) {
  const Member& viewer = call.member;
  const std::int64_t t = now();
  const auto repo = storage_.project_repo(viewer.project_id);
  const auto all = storage_.project_members(viewer.project_id);
  if (!repo) return storage_failed(repo.error());
  if (!all) return storage_failed(all.error());
  // Each member's first paths, as many as keeps the reply within its bound: short reports
  // whole, long ones cut to about the same length.
  std::vector<std::int64_t> counts;
  for (const auto& m : *all) counts.push_back(remembered(m, t) ? m.file_count : 0);
  const auto shares = fair_shares(counts, options_.max_radar_paths);
  const std::int64_t most = shares.empty() ? 0 : *std::max_element(shares.begin(), shares.end());
  const std::int64_t since = t - std::max(options_.away_seconds, options_.active_seconds);
  const auto paths = storage_.project_paths(viewer.project_id, most, since);
  if (!paths) return storage_failed(paths.error());
  std::string out = "{\"members\":[";
  PathIterator next = paths->cbegin();
  std::size_t budget = options_.max_listed_bytes;
  for (std::size_t i = 0; i < all->size(); ++i) {
    const MemberStatus& m = (*all)[i];
    if (i != 0) out += ',';
    auto [begin, end] = paths_of(m.member.id, next, paths->cend());
    // A report that no longer counts is shown as none, as the radar leaves it out.
    const bool counts_now = remembered(m, t) && m.file_count > 0;
    if (!counts_now) begin = end;
    if (end - begin > shares[i]) end = begin + shares[i];
    const bool is_active = active(m, t);
    MemberEntry entry;
    entry.active = is_active;
    entry.away = counts_now && !is_active;
    entry.branch = true;
    entry.paths = MemberEntry::Paths{begin, end, counts_now ? m.file_count : 0};
    entry.me = m.member.id == viewer.id;
    entry.owner = m.member.owner;
    // The owner may clear an away member's changes (see clear), which names them by hash.
    entry.hash = viewer.owner;
    entry.seen_at = last_active(m);
    entry.state = !counts_now ? "clean" : is_active ? "active" : "away";
    (void)append_member(out, m, entry, budget);
  }
  out += "],\"repo\":" + dump(*repo) + ",\"youAreOwner\":";
  out += viewer.owner ? "true}" : "false}";
  Response r;
  r.body = std::move(out);
  return r;
}

}  // namespace kelvane::board
