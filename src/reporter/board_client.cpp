/*
 * Talks to the board server and makes sense of its replies. Each request method builds its URL and
 * hands it to perform(), which checks it, sets limits and headers and sends it over the shared
 * connection. A reply with any HTTP status comes back as a success, so callers must look at the
 * status themselves; report_limits_of, reply_error and removed_from_project do so for common
 * cases. board_link puts the pieces together: it fetches a view token and has board_link_for
 * encode it into an address.
 */
#include "reporter/board_client.h"

#include <sodium.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/strict_json.h"
#include "base/text.h"
#include "settings.h"

namespace kelvane {

std::string base_url(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

namespace {

// A token that would break the header line it travels in.
bool unsafe_in_header(std::string_view token) {
  for (const char ch : token) {
    // Where plain char is signed, bytes from 0x80 up are negative and would count as below 0x20;
    // the cast lets non-ASCII text pass.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The JSON text in the form of the links' payloads (the settings page encodes its invite
// links so too): characters up to U+00FF as one byte each, every other character as \u
// escapes of its UTF-16 units.
std::string latin1_json(std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escape = [](std::string& out, std::uint32_t unit) {
    out += "\\u";
    // Four hex digits, highest first: 0x2014 gives "2014".
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
  };
  std::string out;
  out.reserve(utf8.size());
  for (char32_t cp : code_points(utf8)) {
    if (cp <= 0xFF) {
      out += static_cast<char>(cp);
    } else if (cp <= 0xFFFF) {
      escape(out, cp);
    } else {
      // Beyond U+FFFF a character needs two UTF-16 units. U+1F600 less 0x10000 is 0xF600; its
      // upper bits, 0x3D, give D83D and its lower ten, 0x200, give DE00.
      cp -= 0x10000;
      escape(out, 0xD800 + (cp >> 10));
      escape(out, 0xDC00 + (cp & 0x3FF));
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  // The encoded length counts a terminating NUL: 3 bytes need 5 characters here, cut to 4 below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

BoardClient::BoardClient(BoardClientOptions options) : options_(std::move(options)) {}

BoardClient::~BoardClient() = default;

Result<BoardReply> BoardClient::post_report(std::string_view base, std::string_view token,
                                            std::string_view body) {
  // perform() takes a pointer to a std::string, so the view is copied into one that outlives the
  // call.
  const std::string text(body);
  return perform(std::string(base) + "/report", token, &text, kMaxSmallReply);
}

Result<BoardReply> BoardClient::get_health(std::string_view base) {
  return perform(std::string(base) + "/health", {}, nullptr, kMaxSmallReply);
}

// Falls back to the defaults without an error when the request failed, the status is not 2xx or
// the body is not a JSON object. Each limit is judged alone, so one bad value does not discard the
// other.
ReportLimits report_limits_of(const Result<BoardReply>& health) {
  ReportLimits limits;
  if (!health || health->status < 200 || health->status > 299) return limits;
  const auto data = nlohmann::json::parse(health->body, nullptr, false);
  if (!data.is_object()) return limits;
  const auto read = [&data](const char* key, std::size_t& into) {
    const auto it = data.find(key);
    // Zero, negative numbers, fractions and anything above 100,000,000 leave the default in place.
    if (it != data.end() && it->is_number_unsigned() && it->get<std::uint64_t>() > 0 &&
        it->get<std::uint64_t>() <= 100'000'000) {
      into = static_cast<std::size_t>(it->get<std::uint64_t>());
    }
  };
  read("maxReportPaths", limits.max_paths);
  read("maxPathBytes", limits.max_path_bytes);
  return limits;
}

std::string reply_error(const BoardReply& reply) {
  const auto data = nlohmann::json::parse(reply.body, nullptr, false);
  const auto error = json_field<std::string>(data, "error", Need::required);
  if (error && *error && !(*error)->empty()) return **error;
  return "HTTP " + std::to_string(reply.status);
}

bool removed_from_project(const BoardReply& reply) {
  // The status counts as well as the text: the same "error" under a 403 gives false.
  if (reply.status != 401) return false;
  const auto data = nlohmann::json::parse(reply.body, nullptr, false);
  const auto error = json_field<std::string>(data, "error", Need::required);
  return error && *error && **error == kRemovedError;
}

namespace {

// Whether a reply's version may travel in a header as it is: letters and digits only.
bool is_version_text(std::string_view version) {
  // The version goes between quotes in If-None-Match, where a quote or line break would spoil the
  // header. A version that fails here only loses that header; the URL still carries it,
  // percent-encoded.
  return !version.empty() && version.size() <= 256 &&
         std::all_of(version.begin(), version.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

}  // namespace

Result<BoardReply> BoardClient::get_radar(std::string_view base, std::string_view token,
                                          std::string_view user, std::string_view repo,
                                          const RadarWait* wait) {
  std::string url =
      std::string(base) + "/radar?user=" + percent_encode(user) + "&repo=" + percent_encode(repo);
  if (wait != nullptr) {
    url +=
        "&wait=" + std::to_string(wait->wait.count()) + "&version=" + percent_encode(wait->version);
  }
  // `wait` is passed on as well, because perform() must stretch the time limit to match the wait
  // asked for in the URL.
  return perform(std::move(url), token, nullptr, kMaxRadarReply, wait);
}

Result<BoardReply> BoardClient::post_view_token(std::string_view base, std::string_view token) {
  // An empty body, not a null pointer: null is what the GET requests pass.
  const std::string none;
  return perform(std::string(base) + "/viewtoken", token, &none, kMaxViewTokenReply);
}

Result<BoardReply> BoardClient::perform(std::string url, std::string_view token,
                                        const std::string* body, std::size_t max_body,
                                        const RadarWait* held) {
  // Refused before anything is sent, so the token never leaves over another scheme.
  if (!starts_with_ascii_ci(url, "https://") && !starts_with_ascii_ci(url, "http://")) {
    return Fail("the server address is not an http or https URL");
  }
  if (unsafe_in_header(token)) return Fail("the token holds control characters");

  HttpRequest request;
  request.url = std::move(url);
  request.body = body;
  request.headers = {"content-type: application/json", "Expect:"};
  // get_health passes an empty token and so sends no authorization header.
  if (!token.empty()) request.headers.push_back("authorization: Bearer " + std::string(token));
  request.connect_timeout = options_.connect_timeout;
  request.timeout = options_.request_timeout;
  request.max_body = max_body;
  request.ca_file = options_.test_only_ca_file;
  if (held != nullptr) {
    // A board that knows the reply unchanged may answer 304 without it: the caller keeps
    // the one it has.
    if (is_version_text(held->version)) {
      request.headers.push_back("if-none-match: \"" + held->version + '"');
    }
    // The limit is only ever raised: with the default 30 s, a wait of 20 s plus the 10 s margin
    // stays at 30 s, while a wait of 60 s gives 70 s.
    request.timeout =
        std::max<std::chrono::milliseconds>(request.timeout, held->wait + kHeldRequestMargin);
    request.cut_short = held->cut_short;
  }
  auto reply = http_.send(request);
  if (!reply) return Fail(std::move(reply.error().text));
  return BoardReply{reply->status, std::string(reply->text()), reply->retry_after};
}

std::string board_link_for(std::string_view url, std::string_view view_token,
                           std::string_view user) {
  nlohmann::ordered_json payload;
  payload["t"] = view_token;
  payload["u"] = user;
  const std::string json =
      latin1_json(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url) + "/?join=" + base64(json);
}

Result<std::string> board_link(const Config& config, const BoardClientOptions& options) {
  if (config.url.empty() || config.token.empty() || config.user.empty())
    return Fail("No project is set up yet.");
  BoardClient client(options);
  // The page removes one trailing "/" before the path, the same as in the link.
  std::string_view base = config.url;
  // back() is valid because an empty url was refused above.
  if (base.back() == '/') base.remove_suffix(1);
  const auto reply = client.post_view_token(base, config.token);
  if (!reply)
    return Fail("Could not reach the board server at " + config.url + ": " + reply.error());
  // Handled ahead of other refusals, so that a 401 gives one of these two texts and not the
  // board's own wording.
  if (reply->status == 401)
    return Fail(removed_from_project(*reply) ? "Removed from this project" : "Session expired");
  // Stays null when the body is not valid JSON; the status is still judged first.
  nlohmann::json data;
  if (auto parsed = parse_json(reply->body)) data = std::move(*parsed);
  if (reply->status < 200 || reply->status > 299) {
    const auto error = json_field<std::string>(data, "error", Need::required);
    if (error && !(*error)->empty()) return Fail(**error);
    return Fail("HTTP " + std::to_string(reply->status));
  }
  const auto view_token = json_field<std::string>(data, "token", Need::required);
  if (!view_token || (*view_token)->empty())
    return Fail("The board server's reply carried no view token.");
  // Passes config.url, not `base`: board_link_for removes a slash itself and would take a second
  // one from a URL ending in "//".
  return board_link_for(config.url, **view_token, config.user);
}

}  // namespace kelvane
