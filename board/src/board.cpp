#include "board.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string_view>

#include <nlohmann/json.hpp>

#include "board_page.h"
#include "secrets.h"

namespace kelvane::board {
namespace {

using nlohmann::json;

constexpr std::string_view kMemberPrefix = "kvm_";
constexpr std::string_view kViewPrefix = "kvv_";
constexpr std::size_t kMaxName = 200;
constexpr std::size_t kMaxRepo = 500;
constexpr std::size_t kMaxBranch = 500;

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Response json_reply(unsigned status, const json& value) {
  Response r;
  r.status = status;
  r.body = dump(value);
  return r;
}

Response error_reply(unsigned status, const std::string& message) {
  return json_reply(status, json{{"error", message}});
}

Response unauthorized() {
  return error_reply(401, "missing, unknown or revoked token");
}
Response storage_failed() {
  return error_reply(500, "the board's storage failed");
}

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The bearer token of an "authorization" header, or empty.
std::string bearer(const std::string& header) {
  if (header.size() < 7) return {};
  std::string scheme = header.substr(0, 7);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "bearer ") return {};
  return std::string(trim(std::string_view(header).substr(7)));
}

// Reads the body as a JSON object; an empty body counts as {} when allowed.
bool parse_object(const std::string& body, bool empty_ok, json& out) {
  if (trim(body).empty()) {
    out = json::object();
    return empty_ok;
  }
  out = json::parse(body, nullptr, false);
  return out.is_object();
}

// A text field: absent gives `fallback`; otherwise it must be a string of at most `max` bytes.
bool text_field(const json& obj, const char* key, std::size_t max, std::string& out,
                std::string& error, bool required) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) {
      error = std::string("\"") + key + "\" is required";
      return false;
    }
    out.clear();
    return true;
  }
  if (!it->is_string() || it->get_ref<const std::string&>().size() > max) {
    error =
        std::string("\"") + key + "\" must be a text of at most " + std::to_string(max) + " bytes";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

bool name_field(const json& obj, const char* key, std::string& out, std::string& error) {
  if (!text_field(obj, key, kMaxName, out, error, true)) return false;
  out = std::string(trim(out));
  if (out.empty()) {
    error = std::string("\"") + key + "\" must not be empty";
    return false;
  }
  return true;
}

// A fresh invite code and its stored digest.
std::string new_invite(std::string& code) {
  code = new_invite_code();
  return secret_digest(code);
}

bool is_api_path(const std::string& path) {
  static constexpr std::string_view kPaths[] = {"/report",  "/radar",     "/projects",
                                                "/join",    "/members",   "/revoke",
                                                "/invites", "/viewtoken", "/rotate"};
  return std::find(std::begin(kPaths), std::end(kPaths), path) != std::end(kPaths);
}

}  // namespace

Board::Board(Storage& storage, BoardOptions options)
    : storage_(storage), options_(std::move(options)) {}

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

Response Board::handle(const Request& request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  Response response;
  try {
    response = request.method == "OPTIONS" ? preflight(request, path) : route(request, path);
  } catch (const std::exception&) {
    response = error_reply(500, "internal error");
  }
  // The settings page calls the API from its own origin; it may read those replies, and
  // nothing else is relaxed.
  if (is_api_path(path) && request.method != "OPTIONS" && origin_allowed(request.origin)) {
    response.headers.emplace_back("Access-Control-Allow-Origin", request.origin);
    response.headers.emplace_back("Vary", "Origin");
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
  if (is_api_path(path) && origin_allowed(request.origin)) {
    response.headers.emplace_back("Access-Control-Allow-Origin", request.origin);
    response.headers.emplace_back("Vary", "Origin");
  }
  return response;
}

Response Board::preflight(const Request& request, const std::string& path) const {
  const auto& method = request.access_control_request_method;
  if (!is_api_path(path) || !origin_allowed(request.origin) ||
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

Response Board::route(const Request& request, const std::string& path) {
  const bool get = request.method == "GET" || request.method == "HEAD";
  const bool post = request.method == "POST";
  if (path == "/") {
    if (!get) return error_reply(405, "method not allowed");
    Response page;
    page.content_type = "text/html; charset=utf-8";
    page.body.assign(reinterpret_cast<const char*>(kBoardPage), kBoardPage_size);
    page.headers = {
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
         "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Content-Type-Options", "nosniff"},
        {"Cache-Control", "no-cache"}};
    return page;
  }
  if (path == "/projects" || path == "/join") {
    if (!post) return error_reply(405, "method not allowed");
    if (!allow_rate(request.client)) {
      Response r = error_reply(429, "too many requests, try again in a minute");
      r.headers.emplace_back("Retry-After", "60");
      return r;
    }
    return path == "/projects" ? create_project(request) : join(request);
  }
  if (path == "/board") {
    if (!get) return error_reply(405, "method not allowed");
    const std::string token = bearer(request.authorization);
    if (token.rfind(kViewPrefix, 0) != 0) return unauthorized();
    const auto viewer = storage_.member_by_view_token(secret_digest(token), now());
    if (viewer.error == StoreError::failed) return storage_failed();
    if (!viewer.ok()) return error_reply(401, "this board link has expired");
    return board_view(viewer.value);
  }
  struct MemberRoute {
    std::string_view path;
    bool post;
  };
  static constexpr MemberRoute kRoutes[] = {
      {"/report", true},  {"/radar", false},    {"/members", false}, {"/revoke", true},
      {"/invites", true}, {"/viewtoken", true}, {"/rotate", true}};
  const auto* found = std::find_if(std::begin(kRoutes), std::end(kRoutes),
                                   [&](const MemberRoute& r) { return r.path == path; });
  if (found == std::end(kRoutes)) return error_reply(404, "not found");
  if (found->post ? !post : !get) return error_reply(405, "method not allowed");

  const std::string token = bearer(request.authorization);
  if (token.rfind(kMemberPrefix, 0) != 0) return unauthorized();
  const auto member = storage_.member_by_token(secret_digest(token));
  if (member.error == StoreError::failed) return storage_failed();
  if (!member.ok()) return unauthorized();
  const Member& m = member.value;

  if (path == "/report") return report(m, request);
  if (path == "/radar") return radar(m);
  if (path == "/members") return members(m);
  if (path == "/revoke") return revoke(m, request);
  if (path == "/invites") return invites(m, request);
  if (path == "/viewtoken") return view_token(m);
  return rotate(m);
}

bool Board::allow_rate(const std::string& client) {
  const double t =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  const double per_second = options_.rate_per_minute / 60.0;
  std::lock_guard lock(rate_mutex_);
  if (buckets_.size() > 10000) {
    // Forget clients whose bucket has filled up again.
    std::erase_if(buckets_, [&](const auto& entry) {
      return entry.second.tokens + (t - entry.second.at) * per_second >= options_.rate_burst;
    });
  }
  auto [it, fresh] = buckets_.try_emplace(client, Bucket{options_.rate_burst, t});
  Bucket& b = it->second;
  if (!fresh) {
    b.tokens = std::min(options_.rate_burst, b.tokens + (t - b.at) * per_second);
    b.at = t;
  }
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

void Board::touch(std::int64_t member_id, std::int64_t when) {
  std::lock_guard lock(seen_mutex_);
  seen_[member_id] = when;
}

std::int64_t Board::last_seen(std::int64_t member_id) {
  std::lock_guard lock(seen_mutex_);
  const auto it = seen_.find(member_id);
  return it == seen_.end() ? 0 : it->second;
}

Response Board::create_project(const Request& request) {
  json body;
  if (!parse_object(request.body, false, body)) {
    return error_reply(400, "the request body must be a JSON object");
  }
  std::string repo, user, invitee, error;
  if (!name_field(body, "repo", repo, error) || !name_field(body, "user", user, error) ||
      !text_field(body, "inviteeName", kMaxName, invitee, error, false)) {
    return error_reply(400, error);
  }
  if (repo.size() > kMaxRepo) return error_reply(400, "\"repo\" is too long");
  const std::int64_t t = now();
  const std::string token = new_token(kMemberPrefix);
  std::string code;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string code_digest = new_invite(code);
    const auto created = storage_.create_project(
        repo, NewMember{user, new_public_id(), secret_digest(token)},
        NewInvite{code_digest, std::string(trim(invitee)), t + options_.invite_seconds}, t);
    if (created.ok()) {
      return json_reply(200, json{{"code", code}, {"repo", repo}, {"token", token}});
    }
  }
  return storage_failed();
}

Response Board::join(const Request& request) {
  json body;
  if (!parse_object(request.body, false, body)) {
    return error_reply(400, "the request body must be a JSON object");
  }
  std::string code_text, user, error;
  if (!text_field(body, "code", 64, code_text, error, true) ||
      !name_field(body, "user", user, error)) {
    return error_reply(400, error);
  }
  const std::string code = normalize_invite_code(trim(code_text));
  if (code.empty()) return error_reply(400, "an invite code is 8 letters or digits");
  const std::string token = new_token(kMemberPrefix);
  const auto joined = storage_.join(secret_digest(code),
                                    NewMember{user, new_public_id(), secret_digest(token)}, now());
  if (joined.error == StoreError::not_found) {
    return error_reply(404, "this invite code is unknown, used or expired");
  }
  if (!joined.ok()) return storage_failed();
  return json_reply(200, json{{"repo", joined.value.repo}, {"token", token}, {"user", user}});
}

Response Board::report(const Member& member, const Request& request) {
  json body;
  if (!parse_object(request.body, false, body)) {
    return error_reply(400, "the request body must be a JSON object");
  }
  std::string repo, branch, error;
  if (!text_field(body, "repo", kMaxRepo, repo, error, false) ||
      !text_field(body, "branch", kMaxBranch, branch, error, false)) {
    return error_reply(400, error);
  }
  const auto files = body.find("files");
  if (files == body.end() || !files->is_array() ||
      !std::all_of(files->begin(), files->end(), [](const json& f) { return f.is_string(); })) {
    return error_reply(400, "\"files\" must be an array of texts");
  }
  const std::int64_t t = now();
  if (!storage_.save_report(member.id, repo, branch, dump(*files), t).ok()) {
    return storage_failed();
  }
  touch(member.id, t);
  return json_reply(200, json{{"ok", true}});
}

Response Board::radar(const Member& member) {
  const std::int64_t t = now();
  touch(member.id, t);
  const auto all = storage_.project_members(member.project_id);
  if (!all.ok()) return storage_failed();
  std::string out = "{\"memberCount\":" + std::to_string(all.value.size()) + ",\"peers\":[";
  bool first = true;
  for (const auto& m : all.value) {
    if (m.member.id == member.id) continue;
    const std::int64_t seen = std::max(m.reported_at, last_seen(m.member.id));
    if (t - seen > options_.active_seconds) continue;
    if (!first) out += ',';
    first = false;
    out += "{\"branch\":" + dump(m.branch) + ",\"files\":" + m.files_json +
           ",\"user\":" + dump(m.member.name) + "}";
  }
  out += "]}";
  Response r;
  r.body = std::move(out);
  return r;
}

Response Board::members(const Member& member) {
  const auto all = storage_.project_members(member.project_id);
  if (!all.ok()) return storage_failed();
  json list = json::array();
  for (const auto& m : all.value) {
    list.push_back(json{{"hash", m.member.public_id},
                        {"me", m.member.id == member.id},
                        {"role", m.member.owner ? "owner" : "member"},
                        {"user", m.member.name}});
  }
  return json_reply(200, json{{"members", std::move(list)}, {"youAreOwner", member.owner}});
}

Response Board::revoke(const Member& member, const Request& request) {
  json body;
  if (!parse_object(request.body, false, body)) {
    return error_reply(400, "the request body must be a JSON object");
  }
  std::string hash, error;
  if (!text_field(body, "hash", 64, hash, error, true)) return error_reply(400, error);
  if (!member.owner) return error_reply(403, "only the project's owner can revoke members");
  const auto revoked = storage_.revoke(member.project_id, hash);
  switch (revoked.error) {
    case StoreError::none:
      return json_reply(200, json{{"ok", true}});
    case StoreError::not_found:
      return error_reply(404, "no such member in this project");
    case StoreError::forbidden:
      return error_reply(403, "the owner cannot be revoked");
    case StoreError::failed:
      break;
  }
  return storage_failed();
}

Response Board::invites(const Member& member, const Request& request) {
  json body;
  if (!parse_object(request.body, true, body)) {
    return error_reply(400, "the request body must be a JSON object");
  }
  std::string invitee, error;
  if (!text_field(body, "inviteeName", kMaxName, invitee, error, false)) {
    return error_reply(400, error);
  }
  const std::int64_t t = now();
  std::string code;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string digest = new_invite(code);
    if (storage_
            .add_invite(member.project_id,
                        NewInvite{digest, std::string(trim(invitee)), t + options_.invite_seconds},
                        t)
            .ok()) {
      return json_reply(200, json{{"code", code}});
    }
  }
  return storage_failed();
}

Response Board::view_token(const Member& member) {
  const std::int64_t t = now();
  const std::string token = new_token(kViewPrefix);
  if (!storage_.add_view_token(member, secret_digest(token), t + options_.view_token_seconds, t)
           .ok()) {
    return storage_failed();
  }
  return json_reply(200, json{{"expiresIn", options_.view_token_seconds}, {"token", token}});
}

Response Board::rotate(const Member& member) {
  const std::string token = new_token(kMemberPrefix);
  const auto replaced = storage_.replace_token(member.id, secret_digest(token));
  if (replaced.error == StoreError::not_found) return unauthorized();
  if (!replaced.ok()) return storage_failed();
  return json_reply(200, json{{"token", token}});
}

Response Board::board_view(const Member& viewer) {
  const std::int64_t t = now();
  const auto repo = storage_.project_repo(viewer.project_id);
  const auto all = storage_.project_members(viewer.project_id);
  if (!repo.ok() || !all.ok()) return storage_failed();
  std::string out = "{\"members\":[";
  bool first = true;
  for (const auto& m : all.value) {
    const std::int64_t seen = std::max(m.reported_at, last_seen(m.member.id));
    if (!first) out += ',';
    first = false;
    out += "{\"active\":" + std::string(t - seen <= options_.active_seconds ? "true" : "false") +
           ",\"branch\":" + dump(m.branch) + ",\"files\":" + m.files_json +
           ",\"me\":" + (m.member.id == viewer.id ? "true" : "false") +
           ",\"owner\":" + (m.member.owner ? "true" : "false") +
           ",\"user\":" + dump(m.member.name) + "}";
  }
  out += "],\"repo\":" + dump(repo.value) + "}";
  Response r;
  r.body = std::move(out);
  return r;
}

}  // namespace kelvane::board
