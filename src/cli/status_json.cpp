/*
 * Reads status fields leniently: a missing key or a value of the wrong type gives an empty text,
 * false or no range, not an exception. A range found by clash_range can go on to lines_words to be
 * put into words.
 */
#include "cli/status_json.h"

#include <cstdint>
#include <limits>

#include "repository/line_ranges.h"

namespace kelvane::cli {

std::string text_of(const Json& value, const char* key) {
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_of(const Json& value, const char* key) {
  const auto it = value.find(key);
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

std::optional<LineRange> clash_range(const Json& overlap) {
  const auto ranges = overlap.find("ranges");
  if (ranges == overlap.end() || !ranges->is_array() || ranges->empty()) return std::nullopt;
  const Json& first = (*ranges)[0];
  if (!first.is_array() || first.size() != 2 || !first[0].is_number_unsigned() ||
      !first[1].is_number_unsigned()) {
    return std::nullopt;
  }
  const auto start = first[0].get<std::uint64_t>();
  const auto end = first[1].get<std::uint64_t>();
  constexpr auto kMost = std::numeric_limits<std::uint32_t>::max();
  if (start > kMost || end > kMost) return std::nullopt;
  return LineRange{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)};
}

std::string lines_words(const LineRange& range) {
  // The end is past the last line: [40, 59] takes "lines", [40, 41] takes "line".
  return (range.end > range.start + 1 ? "lines " : "line ") + range_text(range);
}

}  // namespace kelvane::cli
