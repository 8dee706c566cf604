// Semantic Versioning 2.0.0 versions and RFC 3339 timestamps, as the update manifest uses
// them.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::updates {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // dot-separated build-metadata identifiers

  // The canonical text, e.g. "1.2.3-rc.1+build.5".
  std::string to_string() const;
};

// Parses exactly one version (three numbers without leading zeros, optional pre-release
// and build metadata); nullopt for anything else.
std::optional<Version> parse_version(std::string_view text);

// Precedence: numbers, then pre-release (a version without one ranks higher), then build
// metadata as a final tie-break (none ranks lowest). Identifiers: numeric ones compare
// numerically and below alphanumeric ones, alphanumeric ones in byte order, and a list
// that begins a longer list ranks below it.
std::strong_ordering compare_versions(const Version& a, const Version& b);

// An RFC 3339 date-time: full date, "T" (or "t"), full time with optional fractional
// seconds, and "Z" or a numeric offset. Fields are range-checked (days per month, leap
// years, second 60 allowed).
struct Timestamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string fraction;    // digits after the decimal point, may be empty
  int offset_minutes = 0;  // east of UTC
  std::string text;        // as given
};
std::optional<Timestamp> parse_rfc3339(std::string_view text);

}  // namespace kelvane::updates
