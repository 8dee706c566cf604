/*
 * Parses and orders version numbers and parses timestamps, with strict grammars that accept the
 * whole text or nothing. parse_version splits the text at its separators and checks each piece;
 * compare_versions then walks the parsed fields from the most to the least significant, and
 * to_string joins them again. parse_rfc3339 moves one position through the text by way of digits
 * and expect, and checks the ranges of the date and time once the form is known to be right. The
 * functions share no state.
 */
#include "updates/version.h"

#include <algorithm>

namespace kelvane::updates {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// Rejects an empty text, a sign, and leading zeros: "0" is fine, "01" is not.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. After 1844674407370955161 a digit 5
    // still fits and gives UINT64_MAX; a 6 lowers the limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Keeps empty parts, and an empty text gives one empty part. parse_identifiers and parse_number
// reject those, which is how "1.2.3-" and "1..3" fail.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? s.npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// Pre-release (strict: numeric identifiers without leading zeros) or build metadata.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre) {
  std::vector<std::string> out;
  for (auto part : split(s, '.')) {
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_ident_char)) {
      return std::nullopt;
    }
    if (pre && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
  }
  return out;
}

// Numeric identifiers compared by value without converting (build metadata may hold
// leading zeros or numbers longer than 64 bits).
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Drops leading zeros but keeps the last digit, so "000" becomes "0" and not an empty text.
  auto strip = [](std::string_view s) {
    std::size_t i = 0;
    while (i + 1 < s.size() && s[i] == '0') ++i;
    return s.substr(i);
  };
  a = strip(a);
  b = strip(b);
  // Without leading zeros the longer number is the larger; at equal length byte order is numeric
  // order. So "007" is below "10", since one digit is fewer than two.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  // The first differing pair decides: "rc.2" ranks below "rc.10" because 2 < 10 as numbers. When
  // the shorter list runs out first, the lengths decide.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = all_digits(a[i]);
    bool bn = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (an && bn) {
      c = compare_numeric(a[i], b[i]);
    } else if (an != bn) {
      c = an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = a[i].compare(b[i]) <=> 0;
    }
    if (std::is_neq(c)) return c;
  }
  return a.size() <=> b.size();
}

bool leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_digit(s[pos + i])) return false;
    out = out * 10 + (s[pos + i] - '0');
  }
  pos += n;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string Version::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) s += (i == 0 ? "+" : ".") + build[i];
  return s;
}

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  std::string_view core = text;
  // Build metadata is cut off first because it may contain '-': in "1.0.0+a-b" the dash belongs to
  // the build part, not to a pre-release. A second '+' fails as an invalid identifier character.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(core.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    core = core.substr(0, plus);
  }
  // The first dash ends the core; later ones are part of an identifier, so "1.0.0-a-b" has the
  // single pre-release identifier "a-b".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    auto pre = parse_identifiers(core.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    core = core.substr(0, dash);
  }
  auto numbers = split(core, '.');
  if (numbers.size() != 3) return std::nullopt;
  auto major = parse_number(numbers[0]);
  auto minor = parse_number(numbers[1]);
  auto patch = parse_number(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; std::is_neq(c)) return c;
  if (auto c = a.minor <=> b.minor; std::is_neq(c)) return c;
  if (auto c = a.patch <=> b.patch; std::is_neq(c)) return c;
  // Handled apart because the list comparison would rank an empty list lowest, whereas 1.0.0 must
  // rank above 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifiers(a.pre, b.pre); std::is_neq(c)) return c;
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // Two versions can compare equal although their texts differ: "+01" and "+1" have the same
  // numeric value.
  return compare_identifiers(a.build, b.build);
}

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
  Timestamp t;
  t.text = std::string(s);
  std::size_t pos = 0;
  if (!digits(s, pos, 4, t.year) || !expect(s, pos, '-') || !digits(s, pos, 2, t.month) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, t.day)) {
    return std::nullopt;
  }
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return std::nullopt;
  ++pos;
  if (!digits(s, pos, 2, t.hour) || !expect(s, pos, ':') || !digits(s, pos, 2, t.minute) ||
      !expect(s, pos, ':') || !digits(s, pos, 2, t.second)) {
    return std::nullopt;
  }
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    // A decimal point needs at least one digit after it.
    if (pos == start) return std::nullopt;
    t.fraction = std::string(s.substr(start, pos - start));
  }
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    // The sign applies to hours and minutes together: "-03:30" gives -(3 * 60 + 30) = -210.
    t.offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the whole text invalid.
  if (pos != s.size()) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it serves as an index into kDays.
  if (t.month < 1 || t.month > 12 || t.day < 1) return std::nullopt;
  int max_day = kDays[t.month - 1] + (t.month == 2 && leap(t.year) ? 1 : 0);
  // February 29 passes for 2024 and 2000 but not for 1900. Second 60 is accepted in any minute.
  if (t.day > max_day || t.hour > 23 || t.minute > 59 || t.second > 60) return std::nullopt;
  return t;
}

}  // namespace kelvane::updates
