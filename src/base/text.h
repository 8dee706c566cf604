// Small text helpers shared by several units: UTF-8 checks and repair, white-space
// trimming, ASCII case folding, percent-encoding, C-style unquoting and texts made safe to
// show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// Decodes `bytes` as UTF-8, replacing each maximal invalid subpart by U+FFFD.
std::string decode_utf8(std::string_view bytes);

// The code points of `bytes` read as UTF-8, each maximal invalid subpart as U+FFFD.
std::u32string code_points(std::string_view bytes);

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
// The entries of NUL-separated output (git's -z), each as its bytes; a last NUL ends the
// last entry rather than starting an empty one.
std::vector<std::string> split_nul(std::string_view out);
// One word for /bin/sh that stands for exactly `text`.
std::string shell_quote(std::string_view text);
// The bytes a C-style quoted text stands for, as git prints a path holding special
// characters: "caf\303\251.txt" (with its double quotes) gives café.txt. Takes the escapes
// git writes: \" \\ \a \b \t \n \v \f \r and three octal digits up to \377. Nothing when
// `quoted` is not wrapped in double quotes, or holds another escape, a backslash at its end
// or a bare double quote inside.
std::optional<std::string> unquote_c_style(std::string_view quoted);
// `text` made safe for one line of display, for any text that came from elsewhere (a
// teammate's name or path, a server's message): invalid UTF-8 becomes U+FFFD, control
// characters (C0, DEL, C1) become spaces, the bidirectional formatting characters (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), which could make a text read in an
// order other than its own, are left out, and a text longer than `max_chars` code points
// is cut and ends with "…".
std::string display_text(std::string_view text, std::size_t max_chars);

}  // namespace kelvane
