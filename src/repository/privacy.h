// The privacy patterns: which changed paths are never reported.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

std::vector<std::string> parse_ignore_list(std::string_view ignore_text);

// Whether `pattern` hides `path`.
bool matches_pattern(std::string_view path, std::string_view pattern);

// Whether any pattern hides a path.
bool is_hidden(std::string_view path, const std::vector<std::string>& patterns);

// The patterns of a settings text, ready to test paths against.
class PrivacyFilter {
 public:
  explicit PrivacyFilter(std::string_view ignore_text = {});
  bool empty() const { return patterns_.empty(); }
  bool hides(std::string_view path) const;

 private:
  std::vector<std::string> patterns_;
};

}  // namespace kelvane
