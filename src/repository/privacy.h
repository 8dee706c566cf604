// The privacy patterns ("Keep private (never reported)"): how the text is split into
// patterns, and which paths they hide.
//
// A path is hidden when a pattern hides it by either of two rules:
//  - the first rule kelvane had (matches_pattern below), kept so that no upgrade ever
//    reveals a path that was hidden before;
//  - the rule of a .gitignore line, as git applies it: "*", "?", "[...]", "**", a leading
//    "/" or an inner "/" anchoring to the top, a trailing "/" for folders only, "!" to
//    re-include (later patterns win), "\" escapes, and a matched folder hiding everything
//    below it. Unlike in a .gitignore file, a pattern starting with "#" is a pattern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// The patterns in the text: pieces separated by commas or line feeds, each trimmed of
// white space (a space escaped by a backslash at the end stays, as in a .gitignore
// line), empty pieces dropped.
std::vector<std::string> parse_ignore_list(std::string_view ignore_text);

// Whether `pattern` hides `path` by the first rule. A pattern that ends in "/" names a
// folder: it is read without its trailing slashes ("secrets/" hides what "secrets" hides).
// A pattern without "/" is then tested against every part of the path between its slashes
// (and, when it holds a "*", against the whole path too); one with "/" against the whole
// path only, a literal one also hiding everything below the folder it names. "*" is the
// only special character, and it matches any run of bytes, "/" included.
bool matches_pattern(std::string_view path, std::string_view pattern);

// The patterns of a privacy text, compiled once and then asked about many paths.
class PrivacyFilter {
 public:
  // Splits the text with parse_ignore_list and compiles the patterns.
  explicit PrivacyFilter(std::string_view ignore_text = {});
  // The same for patterns already split.
  static PrivacyFilter from_patterns(std::vector<std::string> patterns);

  // Whether there are no patterns (then nothing is hidden).
  bool empty() const { return patterns_.empty(); }

  // Whether the path is hidden by either rule. The path is relative to the top of the
  // working copy, "/"-separated, exactly the bytes of the name (not quoted); one that
  // ends in "/" is a folder. Allocates nothing (with up to 256 patterns).
  bool hides(std::string_view path) const;

  // Whether the .gitignore rule alone hides the path: git's walk from the top, where a
  // folder that the last matching pattern excludes hides everything below it, and
  // otherwise the last pattern matching the path itself decides.
  bool hides_like_git(std::string_view path) const;

 private:
  // One pattern as a .gitignore line.
  struct GitPattern {
    std::string text;                // without "!", the trailing "/" and a leading "/"
    std::size_t literal_prefix = 0;  // how many leading bytes hold no wildcard
    bool negative = false;           // "!": re-includes
    bool folders_only = false;       // ended in "/"
    bool name_only = false;          // held no "/": tested against one name
    bool ends_with = false;          // "*" then a literal: a suffix test
    std::string required;            // plain bytes every match holds, when worth a search
    std::uint64_t signature = 0;     // the bytes every match holds, folded
  };
  // One pattern by the first rule.
  struct FirstRulePattern {
    enum class Kind : std::uint8_t { kName, kNameWildcard, kPath, kPathWildcard };
    Kind kind = Kind::kName;
    std::string text;             // without trailing slashes
    std::uint64_t signature = 0;  // the bytes every match holds, folded
  };
  enum class Verdict : std::uint8_t { kNone, kExcluded, kIncluded };

  // Compiles the patterns; the second parameter only sets it apart from the public one.
  PrivacyFilter(std::vector<std::string> patterns, int);

  // The row of a per-byte table for the byte `c`: `words_` words, one bit per pattern.
  const std::uint64_t* row(const std::vector<std::uint64_t>& table, char c) const;
  class PathBytes;
  bool first_rule_hides(std::string_view path, PathBytes& bytes) const;
  // Whether the git patterns in `which` hide the path, walking down from the top.
  bool walk_hides(std::string_view path, const std::vector<std::uint64_t>& which,
                  PathBytes& bytes) const;
  // What the last of the `candidates` that matches `prefix` (whose last part is `name`)
  // says.
  Verdict last_match(std::string_view prefix, std::string_view name, bool is_folder,
                     const std::uint64_t* candidates) const;
  bool git_matches(const GitPattern& p, std::string_view prefix, std::string_view name) const;

  std::vector<std::string> patterns_;
  std::vector<FirstRulePattern> first_;
  std::vector<GitPattern> git_;

  // Sets of patterns are bit masks: `words_` words of 64 bits, bit i for pattern i. A
  // per-byte table holds one such mask for each of the 256 byte values.
  std::size_t words_ = 0;
  // The first rule: which patterns may match a name (a part between slashes), or the
  // whole path, that starts, or ends, with the byte.
  std::vector<std::uint64_t> name_first_, name_last_, path_first_, path_last_;
  // The .gitignore rule: which patterns may match a name that starts with the byte, a
  // path that starts with it, and a name (or path) that ends with it.
  std::vector<std::uint64_t> git_name_first_, git_path_first_, git_last_;
  std::vector<std::uint64_t> all_git_;
  // The git patterns whose matches the first rule may not hide: "!" patterns and those
  // whose wildcards or anchoring the first rule does not know.
  std::vector<std::uint64_t> unsure_git_;
  std::vector<std::uint64_t> git_on_files_;   // the patterns not for folders only
  std::vector<std::uint32_t> anchored_;       // path patterns with a literal start
  std::vector<std::uint32_t> with_required_;  // patterns with a `required` run
};

}  // namespace kelvane
