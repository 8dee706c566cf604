/*
 * Writes, reads and compares the record of which lines of a file changed. line_entry_json and
 * read_line_entry are the two directions of one format; the reader checks each id, number and
 * count before it returns an entry, and one bad member voids the whole entry. match_lines then
 * sets two entries against each other, which makes sense only when both count lines in the same
 * base.
 */
#include "wire/lines.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace kelvane {

bool is_object_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  const bool hex = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  return hex && text.find_first_not_of('0') != std::string_view::npos;
}

std::string line_entry_json(const FileLines& lines) {
  std::string out;
  // An estimate to save reallocations; ranges with large numbers take more than 12 bytes, and the
  // string then grows.
  out.reserve(48 + lines.base.size() + lines.result.size() + lines.ranges.size() * 12);
  out += "{\"base\":\"";
  // The ids go in without JSON escaping, so `base` and `result` must be plain hex ids here.
  out += lines.base;
  out += "\",\"ranges\":[";
  for (std::size_t i = 0; i < lines.ranges.size(); ++i) {
    if (i != 0) out += ',';
    out += '[';
    out += std::to_string(lines.ranges[i].start);
    out += ',';
    out += std::to_string(lines.ranges[i].end);
    out += ']';
  }
  out += ']';
  if (!lines.result.empty()) {
    out += ",\"result\":\"";
    out += lines.result;
    out += '"';
  }
  out += '}';
  return out;
}

namespace {

// The JSON library stores parsed non-negative integers as unsigned, but a value built in code from
// an int is signed, so both are taken. Fractions are refused, even 3.0.
std::optional<std::uint32_t> line_number(const nlohmann::json& n) {
  std::uint64_t value = 0;
  if (n.is_number_unsigned()) {
    value = n.get<std::uint64_t>();
  } else if (n.is_number_integer() && n.get<std::int64_t>() >= 0) {
    value = static_cast<std::uint64_t>(n.get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  // Checked before the cast, which would otherwise cut a large value down to a valid-looking one.
  if (value > kMaxLineNumber) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string> id_member(const nlohmann::json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  const auto& id = it->get_ref<const std::string&>();
  if (!is_object_id(id)) return std::nullopt;
  return id;
}

}  // namespace

std::optional<FileLines> read_line_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  FileLines lines;
  auto base = id_member(entry, "base");
  if (!base) return std::nullopt;
  lines.base = std::move(*base);
  if (entry.contains("result")) {
    auto result = id_member(entry, "result");
    // A bad "result" is not treated as an unknown one: the entry is refused.
    if (!result) return std::nullopt;
    lines.result = std::move(*result);
  }
  const auto ranges = entry.find("ranges");
  if (ranges == entry.end() || !ranges->is_array() || ranges->empty() ||
      ranges->size() > kMaxRangesPerFile) {
    return std::nullopt;
  }
  lines.ranges.reserve(ranges->size());
  for (const auto& pair : *ranges) {
    if (!pair.is_array() || pair.size() != 2) return std::nullopt;
    const auto start = line_number(pair[0]);
    const auto end = line_number(pair[1]);
    // Equal ends are allowed, since an empty range stands for an insertion.
    if (!start || !end || *start > *end) return std::nullopt;
    lines.ranges.push_back({*start, *end});
  }
  return lines;
}

LineMatch match_lines(const FileLines& mine, const FileLines& theirs, LineRange* span) {
  if (mine.base.empty() || mine.base != theirs.base || mine.ranges.empty() ||
      theirs.ranges.empty()) {
    return LineMatch::unknown;
  }
  // Comes before the ranges, because equal results agree even where their ranges overlap.
  if (!mine.result.empty() && mine.result == theirs.result) return LineMatch::same;
  bool clash = false;
  // Starts inverted, so the first clashing range sets both ends through min and max.
  LineRange stretch{UINT32_MAX, 0};
  for (const auto& their_range : theirs.ranges) {
    const bool meets =
        std::any_of(mine.ranges.begin(), mine.ranges.end(),
                    [&](const LineRange& own) { return ranges_clash(own, their_range); });
    if (!meets) continue;
    clash = true;
    // One span from the first clash to the last, gaps included. With mine [10,12) and [40,41)
    // against theirs [12,15), [20,22) and [41,43), it is [12,43), though [20,22) itself meets
    // nothing.
    stretch.start = std::min(stretch.start, their_range.start);
    stretch.end = std::max(stretch.end, their_range.end);
  }
  if (!clash) return LineMatch::apart;
  // Left untouched for the other outcomes, so callers must look at the result first.
  if (span != nullptr) *span = stretch;
  return LineMatch::clash;
}

}  // namespace kelvane
