// Small text helpers shared by several units: UTF-8 checks and repair, white-space
// trimming, ASCII case folding and percent-encoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane {

// Decodes `bytes` as UTF-8, replacing each maximal invalid subpart by U+FFFD.
std::string decode_utf8(std::string_view bytes);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_utf8(std::string_view bytes);

// Removes characters with the Unicode White_Space property from both ends.
std::string trim(std::string_view text);

// `text` with the ASCII letters A-Z lowered; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Whether `text` starts with `lower_prefix` (given in lower case), ignoring ASCII case.
bool starts_with_ascii_ci(std::string_view text, std::string_view lower_prefix);

// An ASCII letter, digit, "-", ".", "_" or "~": what a URL carries as it is.
bool is_url_unreserved(unsigned char c);

// Every byte for which `keep` is false becomes "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text, bool (*keep)(unsigned char) = is_url_unreserved);

// `n` in decimal with a "," between groups of three digits: 104,318.
std::string group_thousands(std::uint64_t n);

}  // namespace kelvane
