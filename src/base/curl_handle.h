// One libcurl easy handle, with libcurl's process-wide initialisation done once before
// the first handle, and URL checks through libcurl's own parser.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace kelvane {

class CurlHandle {
 public:
  CurlHandle();  // null (operator bool false) when libcurl could not make a handle
  CURL* get() const { return handle_.get(); }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  struct Cleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  };
  std::unique_ptr<CURL, Cleanup> handle_;
};

// The scheme (lower case) of an absolute URL that libcurl accepts, or why it is not one.
Result<std::string> url_scheme(const std::string& text);

}  // namespace kelvane
