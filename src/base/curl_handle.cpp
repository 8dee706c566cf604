/*
 * Creates easy handles after one process-wide set-up and reads a URL's scheme with libcurl's
 * parser.
 */
#include "base/curl_handle.h"

#include <mutex>

namespace kelvane {

CurlHandle::CurlHandle() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  handle_.reset(curl_easy_init());
}

Result<std::string> url_scheme(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return Fail("out of memory");
  // With no flags set, a text without a scheme, such as "example.org/x", is refused instead of
  // getting a guessed one.
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0);
      rc != CURLUE_OK) {
    return Fail(curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return Fail("no scheme");
  }
  std::string out = scheme;
  curl_free(scheme);
  return out;
}

}  // namespace kelvane
