/*
 * Sends one HTTP request at a time over a reused libcurl handle and turns the outcome into a reply
 * or a typed error. The request is checked first, then each option is set afresh, and the transfer
 * blocks the calling thread. While it runs, libcurl calls back into this code to collect the body
 * and to ask whether to go on; both callbacks share one record on the sender's stack, whose flags
 * later tell a deliberate end from a failure. The pointers into that stack frame are cleared from
 * the handle before it is used again.
 */
#include "base/http_client.h"

#include "base/curl_handle.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

namespace kelvane {
namespace {

// What the callbacks need during one transfer. The pointers are borrowed from the running send(),
// and the two flags record why a callback ended the transfer, which libcurl's result code alone
// does not say.
struct Transfer {
  CURL* curl;
  HttpReply* reply;
  const HttpRequest* request;
  const std::stop_token* stop;
  bool too_large = false;
  bool cut_short = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  auto& body = t->reply->body;
  // The body never exceeds max_body, so the subtraction cannot wrap. With a limit of 100 and 90
  // bytes held, a piece of 10 is taken and a piece of 11 ends the transfer with nothing of it
  // stored.
  if (n > t->request->max_body - body.size()) {
    t->too_large = true;
    return 0;  // libcurl ends the transfer
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  body.insert(body.end(), bytes, bytes + n);
  if (t->request->on_chunk) {
    // libcurl reports -1 when the server announced no length, which on_chunk receives as nullopt.
    curl_off_t total = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    t->request->on_chunk(n, total >= 0 ? std::optional<std::uint64_t>(total) : std::nullopt);
  }
  return n;
}

// libcurl calls this at least once a second, also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
  if (t->stop->stop_requested()) return 1;
  if (t->request->cut_short) {
    // An exception must not travel through libcurl's C frames, so it is caught here and ends the
    // transfer.
    try {
      t->cut_short = t->request->cut_short();
    } catch (...) {
      t->cut_short = true;
    }
  }
  return t->cut_short ? 1 : 0;
}

// The last reply's Retry-After when it is a number of seconds (a date is not taken).
std::optional<std::uint32_t> retry_after(CURL* curl) {
  curl_header* header = nullptr;
  // Request -1 means the last one of a redirect chain, so an earlier hop's header is not used.
  if (curl_easy_header(curl, "Retry-After", 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
      header == nullptr || header->value == nullptr) {
    return std::nullopt;
  }
  const std::string_view value(header->value);
  // Nine digits at most keep the number within 32 bits, so neither std::stoul nor the cast can
  // overflow. "120" gives 120, "100000" is cut to 86400, and "-5" gives nullopt.
  if (value.empty() || value.size() > 9 ||
      value.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  constexpr std::uint32_t kDay = 86'400;
  return std::min<std::uint32_t>(static_cast<std::uint32_t>(std::stoul(std::string(value))), kDay);
}

// Owns the header list, which libcurl only borrows, so it has to outlive the transfer.
struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    // A failed append returns null and leaves the old list intact, so the member changes only on
    // success and the destructor still frees everything.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

HttpError failed(std::string text, long status = 0) {
  return {HttpError::Kind::failed, std::move(text), status};
}

}  // namespace

HttpClient::HttpClient() : curl_(std::make_unique<CurlHandle>()) {}
// Defined here because unique_ptr needs the complete CurlHandle to delete it, and the header only
// declares that class.
HttpClient::~HttpClient() = default;

Result<HttpReply, HttpError> HttpClient::send(const HttpRequest& request,
                                              const std::stop_token& stop) {
  CURL* curl = curl_->get();
  if (curl == nullptr) return Fail(failed("the HTTP client could not be created"));
  const auto scheme = url_scheme(request.url);
  if (!scheme || (*scheme != "http" && *scheme != "https")) {
    return Fail(failed("the address is not an http or https URL"));
  }
  HeaderList headers;
  for (const auto& line : request.headers) {
    // A line break would let one entry add further header lines, and a NUL would cut the line
    // short at c_str().
    if (line.find_first_of("\r\n") != std::string::npos || line.find('\0') != std::string::npos) {
      return Fail(failed("a request header holds a line break"));
    }
    if (!headers.add(line)) return Fail(failed("out of memory"));
  }
  if (stop.stop_requested()) return Fail(HttpError{HttpError::Kind::stopped, "stopped", 0});

  HttpReply reply;
  Transfer transfer{curl, &reply, &request, &stop};
  char error_text[CURL_ERROR_SIZE] = {};
  // Reset drops the previous request's options but keeps the open connection.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // With max_redirects at 0 a redirect is not followed, and its 3xx reply goes to the caller as it
  // is.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  // Keeps libcurl from using signals for its time-outs, which do not go well with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  // Zero means no overall limit to libcurl.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.stall_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(request.stall_timeout.count()));
  }
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
    // Clears the default certificate directory so that it adds no authorities to those in ca_file.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  if (!request.user_agent.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // Progress calls are off by default; without this on_progress would never run and a stop request
  // would go unnoticed.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  if (request.body != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl does not copy the body, so the caller's string must stay unchanged until the
    // transfer ends. The explicit size lets it hold NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode code = curl_easy_perform(curl);
  // Read even after a failure, so that errors can carry the status; it stays 0 when no reply
  // arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.retry_after = retry_after(curl);
  // Nothing may keep pointing at this frame's buffers and lists.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);

  // Tested before the result code, because libcurl reports the refused piece as a plain write
  // error.
  if (transfer.too_large) {
    return Fail(HttpError{HttpError::Kind::too_large,
                          "the reply is larger than " + std::to_string(request.max_body) + " bytes",
                          reply.status});
  }
  // The result code is tested too, so a stop request that comes after the transfer has completed
  // does not discard its reply.
  if (code == CURLE_ABORTED_BY_CALLBACK && (stop.stop_requested() || transfer.cut_short)) {
    return Fail(HttpError{HttpError::Kind::stopped, "stopped", reply.status});
  }
  if (code != CURLE_OK) {
    std::string text = curl_easy_strerror(code);
    if (error_text[0] != '\0') text += std::string(": ") + error_text;
    return Fail(failed(std::move(text), reply.status));
  }
  // A status such as 404 or 500 is still a reply here; judging it is left to the caller.
  return reply;
}

}  // namespace kelvane
