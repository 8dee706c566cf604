#include "reporter/board_client.h"

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace kelvane {

std::string base_url(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string report_body(std::string_view branch, const std::vector<std::string>& files,
                        std::string_view repo, std::string_view user) {
  // nlohmann::json keeps object keys sorted, which is the order the body needs.
  nlohmann::json body = nlohmann::json::object();
  body["branch"] = branch;
  body["files"] = files;
  body["repo"] = repo;
  body["user"] = user;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// A token that would break the header line it travels in.
bool unsafe_in_header(std::string_view token) {
  for (const char ch : token) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

struct WriteTarget {
  std::string* body;  // null: the body is read and dropped
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* target = static_cast<WriteTarget*>(user);
  if (target->body != nullptr) target->body->append(data, size * count);
  return size * count;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

BoardClient::BoardClient(BoardClientOptions options) : options_(std::move(options)) {}

BoardClient::~BoardClient() = default;

Result<BoardReply> BoardClient::post_report(std::string_view base, std::string_view token,
                                            std::string_view body) {
  const std::string text(body);
  return perform(std::string(base) + "/report", token, &text, false);
}

Result<BoardReply> BoardClient::get_radar(std::string_view base, std::string_view token,
                                          std::string_view user, std::string_view repo) {
  return perform(
      std::string(base) + "/radar?user=" + percent_encode(user) + "&repo=" + percent_encode(repo),
      token, nullptr, true);
}

Result<BoardReply> BoardClient::perform(const std::string& url, std::string_view token,
                                        const std::string* body, bool keep_body) {
  BoardReply reply;
  CURL* curl = curl_.get();
  if (curl == nullptr) return Fail("the HTTP client could not be created");
  if (!starts_with_ascii_ci(url, "https://") && !starts_with_ascii_ci(url, "http://")) {
    return Fail("the server address is not an http or https URL");
  }
  if (unsafe_in_header(token)) return Fail("the token holds control characters");

  HeaderList headers;
  if (!headers.add("content-type: application/json") ||
      !headers.add("authorization: Bearer " + std::string(token)) || !headers.add("Expect:")) {
    return Fail("out of memory");
  }

  // Reset drops the previous request's options but keeps the open connection.
  curl_easy_reset(curl);
  char error_text[CURL_ERROR_SIZE] = {};
  WriteTarget target{keep_body ? &reply.body : nullptr};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.test_only_ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, options_.test_only_ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &target);
  if (body != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode code = curl_easy_perform(curl);
  // Nothing may keep pointing at this frame's buffers and lists.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  if (code != CURLE_OK) {
    std::string error = curl_easy_strerror(code);
    if (error_text[0] != '\0') error += std::string(": ") + error_text;
    return Fail(std::move(error));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace kelvane
