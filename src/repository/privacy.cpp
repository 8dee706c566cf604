// The privacy patterns: splitting the text, the first rule, git's .gitignore rule and the
// compiled filter that applies both.
#include "repository/privacy.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "repository/repository.h"

namespace kelvane {

namespace {

// ---- The first rule ----

// A literal pattern that holds a "/" names a path from the top of the working copy: the
// path itself or anything below it.
bool matches_path_literal(std::string_view path, std::string_view pattern) {
  if (path == pattern) return true;
  return path.size() > pattern.size() && path.starts_with(pattern) && path[pattern.size()] == '/';
}

bool matches_wildcard(std::string_view path, std::string_view pattern) {
  // Two conditions of the scan below, tested first because they reject most paths at once:
  // the path starts with the first piece and, unless the pattern ends in "*", ends with
  // the last one.
  const std::string_view head = pattern.substr(0, pattern.find('*'));
  const std::string_view tail = pattern.substr(pattern.rfind('*') + 1);
  if (!path.starts_with(head) || !path.ends_with(tail)) return false;
  std::size_t pos = 0;
  bool first = true;
  std::string_view last_piece;
  std::string_view rest = pattern;
  for (;;) {
    std::size_t star = rest.find('*');
    std::string_view piece = rest.substr(0, star);
    last_piece = piece;
    if (!piece.empty()) {
      std::size_t at = path.find(piece, pos);
      if (at == std::string_view::npos) return false;
      if (first && at != 0) return false;
      pos = at + piece.size();
    }
    first = false;
    if (star == std::string_view::npos) break;
    rest.remove_prefix(star + 1);
  }
  return pattern.ends_with('*') || path.ends_with(last_piece);
}

// Whether `test` holds for one of the parts of `path` between its slashes.
template <typename Test>
bool any_part(std::string_view path, Test&& test) {
  for (;;) {
    std::size_t slash = path.find('/');
    if (test(path.substr(0, slash))) return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

// Whether `name` is one of the parts of `path` between its slashes.
bool names_a_part(std::string_view path, std::string_view name) {
  for (std::size_t at = path.find(name); at != std::string_view::npos;
       at = path.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if ((at == 0 || path[at - 1] == '/') && (end == path.size() || path[end] == '/')) return true;
  }
  return false;
}

// A pattern as the first rule reads it: without its trailing slashes, unless it is
// nothing but slashes.
std::string_view without_trailing_slashes(std::string_view pattern) {
  const std::size_t end = pattern.find_last_not_of('/');
  return end == std::string_view::npos ? pattern : pattern.substr(0, end + 1);
}

// ---- git's wildcard matching ----
//
// The same algorithm as git's own matcher, step for step, so that corner cases come out
// as git has them: "*" and "?" never match "/" and "**" between slashes (or at an end)
// matches any number of folders when `pathname` is set; a class "[...]" takes ranges,
// "!" or "^" for negation, "]" as its first member and "[:alpha:]"-style names; "\"
// makes the next byte literal.

enum WildResult : int { kMatch = 0, kNoMatch = 1, kAbortAll = -1, kAbortToStarStar = -2 };

using Byte = unsigned char;

// A set of bytes, one bit each.
using ByteSet = std::array<std::uint64_t, 4>;

bool has(const ByteSet& set, Byte b) {
  return ((set[b / 64] >> (b % 64)) & 1) != 0;
}

// git's character classes, for ASCII only.
bool in_named_class(std::string_view name, Byte c, bool* known) {
  *known = true;
  const bool upper = c >= 'A' && c <= 'Z';
  const bool lower = c >= 'a' && c <= 'z';
  const bool digit = c >= '0' && c <= '9';
  const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
  const bool print = c >= 0x20 && c <= 0x7e;
  if (name == "alnum") return upper || lower || digit;
  if (name == "alpha") return upper || lower;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7f;
  if (name == "digit") return digit;
  if (name == "graph") return print && !space;
  if (name == "lower") return lower;
  if (name == "print") return print;
  if (name == "punct") return print && !space && !upper && !lower && !digit;
  if (name == "space") return space;
  if (name == "upper") return upper;
  if (name == "xdigit") return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  *known = false;
  return false;
}

bool is_glob_special(Byte c) {
  return c == '*' || c == '?' || c == '[' || c == '\\';
}

// Whether the byte `t_ch` is in the class that starts at `p` (on its "["): kMatch or
// kNoMatch, with `p` left on the closing "]"; kAbortAll for a class that never ends or
// names an unknown "[:class:]", which no text can match.
int match_class(const Byte*& p, const Byte* pe, Byte t_ch) {
  auto at = [pe](const Byte* q) -> Byte { return q < pe ? *q : 0; };
  Byte p_ch = at(++p);
  if (p_ch == '^') p_ch = '!';
  const bool negated = p_ch == '!';
  if (negated) p_ch = at(++p);
  Byte prev_ch = 0;
  bool matched = false;
  do {
    if (p_ch == 0) return kAbortAll;
    if (p_ch == '\\') {
      p_ch = at(++p);
      if (p_ch == 0) return kAbortAll;
      if (t_ch == p_ch) matched = true;
    } else if (p_ch == '-' && prev_ch != 0 && at(p + 1) != 0 && at(p + 1) != ']') {
      p_ch = at(++p);
      if (p_ch == '\\') {
        p_ch = at(++p);
        if (p_ch == 0) return kAbortAll;
      }
      if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
      p_ch = 0;  // a range cannot start another one
    } else if (p_ch == '[' && at(p + 1) == ':') {
      const Byte* s = p += 2;
      while ((p_ch = at(p)) != 0 && p_ch != ']') ++p;
      if (p_ch == 0) return kAbortAll;
      if (p - s - 1 < 0 || p[-1] != ':') {
        // No ":]": the "[" is a plain member.
        p = s - 2;
        p_ch = '[';
        if (t_ch == p_ch) matched = true;
        continue;
      }
      bool known = false;
      const std::string_view name(reinterpret_cast<const char*>(s),
                                  static_cast<std::size_t>(p - s - 1));
      if (in_named_class(name, t_ch, &known)) matched = true;
      if (!known) return kAbortAll;
      p_ch = 0;
    } else if (t_ch == p_ch) {
      matched = true;
    }
  } while (prev_ch = p_ch, (p_ch = at(++p)) != ']');
  return matched != negated ? kMatch : kNoMatch;
}

// Matches the pattern [p, pe) against the text [t, te). The pattern holds no NUL byte, so
// a NUL stands for its end, as in git.
int dowild(const Byte* p, const Byte* pe, const Byte* t, const Byte* te, bool pathname) {
  const Byte* const pattern = p;
  auto at = [pe](const Byte* q) -> Byte { return q < pe ? *q : 0; };
  for (; p < pe; ++t, ++p) {
    Byte p_ch = *p;
    if (t == te && p_ch != '*') return kAbortAll;
    Byte t_ch = t < te ? *t : 0;
    switch (p_ch) {
      case '\\':
        // The next byte is literal. A pattern ending in a backslash matches nothing.
        if (++p == pe) return kNoMatch;
        if (t_ch != *p) return kNoMatch;
        continue;
      default:
        if (t_ch != p_ch) return kNoMatch;
        continue;
      case '?':
        if (pathname && t_ch == '/') return kNoMatch;
        continue;
      case '*': {
        bool match_slash;
        if (at(++p) == '*') {
          // What precedes the stars: the start of the pattern, or a "/".
          const bool after_slash = p - pattern < 2 || p[-2] == '/';
          while (at(++p) == '*') {
          }
          if (after_slash && (p == pe || *p == '/' || (*p == '\\' && at(p + 1) == '/'))) {
            // Take "**/" as matching no folder at all first, so that "a/**/b" also
            // matches "a/b".
            if (p < pe && *p == '/' && dowild(p + 1, pe, t, te, pathname) == kMatch) return kMatch;
            match_slash = true;
          } else {
            match_slash = !pathname;
          }
        } else {
          match_slash = !pathname;
        }
        if (p == pe) {
          // A trailing "**" matches everything; a trailing "*" only what holds no "/".
          if (!match_slash && std::memchr(t, '/', static_cast<std::size_t>(te - t)) != nullptr)
            return kNoMatch;
          return kMatch;
        }
        if (!match_slash && *p == '/') {
          // One star followed by "/" matches up to the next "/" of the text.
          const void* slash = std::memchr(t, '/', static_cast<std::size_t>(te - t));
          if (slash == nullptr) return kNoMatch;
          t = static_cast<const Byte*>(slash);
          break;  // the loop steps over the slash in both
        }
        for (;;) {
          if (t == te) break;
          // A literal after the star: skip ahead to where it occurs (not past a "/" unless
          // the star may match one).
          if (!is_glob_special(*p)) {
            p_ch = *p;
            while (t < te && (match_slash || *t != '/') && *t != p_ch) ++t;
            if (t == te || *t != p_ch) return kNoMatch;
          }
          t_ch = *t;
          const int matched = dowild(p, pe, t, te, pathname);
          if (matched != kNoMatch) {
            if (!match_slash || matched != kAbortToStarStar) return matched;
          } else if (!match_slash && t_ch == '/') {
            return kAbortToStarStar;
          }
          ++t;
        }
        return kAbortAll;
      }
      case '[': {
        const int in_class = match_class(p, pe, t_ch);
        if (in_class == kAbortAll) return kAbortAll;
        if (in_class == kNoMatch || (pathname && t_ch == '/')) return kNoMatch;
        continue;
      }
    }
  }
  return t < te ? kNoMatch : kMatch;
}

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
  const auto* p = reinterpret_cast<const Byte*>(pattern.data());
  const auto* t = reinterpret_cast<const Byte*>(text.data());
  return dowild(p, p + pattern.size(), t, t + text.size(), pathname) == kMatch;
}

// The bytes that the first and the last element of a pattern can match: a match of the
// pattern starts with a byte of `first` and ends with one of `last`. A star (which may
// match nothing) and a class that can match nothing allow every byte. Takes the classes
// apart with the matcher's own code, so the two cannot read a class differently.
void end_bytes(std::string_view pattern, ByteSet* first, ByteSet* last) {
  const auto* const begin = reinterpret_cast<const Byte*>(pattern.data());
  const auto* const end = begin + pattern.size();
  first->fill(~std::uint64_t{0});
  last->fill(~std::uint64_t{0});
  auto add = [](ByteSet& set, unsigned b) { set[b / 64] |= std::uint64_t{1} << (b % 64); };
  bool at_first = true;
  for (const Byte* p = begin; p < end; ++p) {
    ByteSet element{};
    if (*p == '*' || *p == '?') {
      element.fill(~std::uint64_t{0});
    } else if (*p == '[') {
      const Byte* close = p;
      bool aborts = false;
      for (unsigned b = 0; b < 256; ++b) {
        const Byte* q = p;
        const int in_class = match_class(q, end, static_cast<Byte>(b));
        aborts = aborts || in_class == kAbortAll;
        if (in_class == kMatch) add(element, b);
        close = q;
      }
      if (aborts) {
        // Nothing can match from here on; leave what is known so far.
        return;
      }
      p = close;
    } else if (*p == '\\') {
      // A backslash at the very end matches nothing: the empty set says so.
      if (++p < end) add(element, *p);
    } else {
      add(element, *p);
    }
    if (at_first) *first = element;
    at_first = false;
    *last = element;
  }
}

// Bytes folded into the 64 bits of a signature, for a quick test of whether a path holds
// every byte that a pattern needs: the letters and a few common marks have a bit each,
// the digits share one, the other bytes share six.
constexpr std::array<std::uint8_t, 256> kSignatureBit = [] {
  std::array<std::uint8_t, 256> bits{};
  for (unsigned b = 0; b < 256; ++b) bits[b] = static_cast<std::uint8_t>(58 + b % 6);
  for (unsigned b = 'a'; b <= 'z'; ++b) bits[b] = static_cast<std::uint8_t>(b - 'a');
  for (unsigned b = 'A'; b <= 'Z'; ++b) bits[b] = static_cast<std::uint8_t>(26 + b - 'A');
  for (unsigned b = '0'; b <= '9'; ++b) bits[b] = 52;
  bits['.'] = 53;
  bits['/'] = 54;
  bits['-'] = 55;
  bits['_'] = 56;
  bits[' '] = 57;
  return bits;
}();

std::uint64_t signature_bit(char c) {
  return std::uint64_t{1} << kSignatureBit[static_cast<Byte>(c)];
}

std::uint64_t signature_of(std::string_view text) {
  std::uint64_t signature = 0;
  for (const char c : text) signature |= signature_bit(c);
  return signature;
}

// What every match of a git pattern holds: each of its plain and escaped bytes (as a
// signature) and, as `longest`, the longest run of plain bytes between wildcards, classes
// and escapes. A "/" right after "**" does not count: "**/" may stand for no folder at
// all and take that "/" with it.
void required_by(std::string_view pattern, std::uint64_t* signature, std::string_view* longest) {
  const auto* const begin = reinterpret_cast<const Byte*>(pattern.data());
  *signature = 0;
  *longest = {};
  std::size_t i = 0;
  while (i < pattern.size()) {
    const auto c = static_cast<Byte>(pattern[i]);
    if (c == '*') {
      const std::size_t stars = i;
      while (i < pattern.size() && pattern[i] == '*') ++i;
      if (i - stars >= 2 && i < pattern.size() && pattern[i] == '/') ++i;
    } else if (c == '\\') {
      if (i + 1 < pattern.size()) *signature |= signature_bit(pattern[i + 1]);
      i += 2;
    } else if (c == '?') {
      ++i;
    } else if (c == '[') {
      const Byte* close = begin + i;
      // A class that never ends matches nothing: what is known so far will do.
      if (match_class(close, begin + pattern.size(), 0) == kAbortAll) return;
      i = static_cast<std::size_t>(close - begin) + 1;
    } else {
      const std::size_t end = std::min(pattern.find_first_of("*?[\\", i), pattern.size());
      const std::string_view run = pattern.substr(i, end - i);
      *signature |= signature_of(run);
      if (run.size() > longest->size()) *longest = run;
      i = end;
    }
  }
}

// The piece with white space trimmed, except that a space or tab escaped by a backslash
// at its end stays, as in a .gitignore line.
std::string trim_pattern(std::string_view piece) {
  std::string out = trim(piece);
  const std::size_t last_other = out.find_last_not_of('\\');
  const std::size_t backslashes =
      last_other == std::string::npos ? out.size() : out.size() - last_other - 1;
  if (backslashes % 2 == 0) return out;
  // The trimmed text ends in a backslash, which white space cannot, so its last
  // occurrence in the piece is where it came from.
  const std::size_t end = piece.rfind(out) + out.size();
  if (end < piece.size() && (piece[end] == ' ' || piece[end] == '\t')) out.push_back(piece[end]);
  return out;
}

}  // namespace

std::vector<std::string> parse_ignore_list(std::string_view ignore_text) {
  std::vector<std::string> patterns;
  for (;;) {
    const std::size_t end = ignore_text.find_first_of(",\n");
    std::string piece = trim_pattern(ignore_text.substr(0, end));
    if (!piece.empty()) patterns.push_back(std::move(piece));
    if (end == std::string_view::npos) break;
    ignore_text.remove_prefix(end + 1);
  }
  return patterns;
}

bool matches_pattern(std::string_view path, std::string_view pattern) {
  // A pattern ending in "/" names a folder; read it as the folder's name, so that it
  // hides the folder and what is below it. A pattern of slashes only keeps its text.
  pattern = without_trailing_slashes(pattern);
  const bool wildcard = pattern.find('*') != std::string_view::npos;
  if (pattern.find('/') != std::string_view::npos) {
    return wildcard ? matches_wildcard(path, pattern) : matches_path_literal(path, pattern);
  }
  // A name without "/" is tested against every part of the path, so that it hides a file
  // or folder of that name at any depth and everything below such a folder. A star may
  // still stand for a "/" when the whole path is tested.
  if (!wildcard) return names_a_part(path, pattern);
  // Every match holds the pattern's longest run without a star somewhere: most paths are
  // turned away by that one search.
  std::string_view longest;
  for (std::string_view rest = pattern;;) {
    const std::size_t star = rest.find('*');
    const std::string_view piece = rest.substr(0, star);
    if (piece.size() > longest.size()) longest = piece;
    if (star == std::string_view::npos) break;
    rest.remove_prefix(star + 1);
  }
  if (path.find(longest) == std::string_view::npos) return false;
  return matches_wildcard(path, pattern) || any_part(path, [pattern](std::string_view part) {
           return matches_wildcard(part, pattern);
         });
}

// ---- PrivacyFilter ----

namespace {

constexpr std::size_t kWordBits = 64;

std::uint64_t bit_of(std::size_t i) {
  return std::uint64_t{1} << (i % kWordBits);
}

// A set of patterns for one path, as a bit mask of `words` words: on the stack for up to
// 256 patterns, so that the common case allocates nothing.
class PatternSet {
 public:
  explicit PatternSet(std::size_t words) {
    if (words > small_.size()) {
      large_.assign(words, 0);
      data_ = large_.data();
    }
  }
  PatternSet(const PatternSet&) = delete;
  PatternSet& operator=(const PatternSet&) = delete;

  std::uint64_t& operator[](std::size_t word) { return data_[word]; }
  const std::uint64_t* data() const { return data_; }

 private:
  std::array<std::uint64_t, 4> small_{};
  std::vector<std::uint64_t> large_;
  std::uint64_t* data_ = small_.data();
};

}  // namespace

// The signature of a path's bytes, worked out when first needed: most paths are turned
// away by cheaper tests before.
class PrivacyFilter::PathBytes {
 public:
  explicit PathBytes(std::string_view path) : path_(path) {}

  // Whether the path holds every byte of a pattern's signature.
  bool hold(std::uint64_t signature) {
    if (!known_) {
      present_ = signature_of(path_);
      known_ = true;
    }
    return (signature & ~present_) == 0;
  }

 private:
  std::string_view path_;
  std::uint64_t present_ = 0;
  bool known_ = false;
};

PrivacyFilter::PrivacyFilter(std::string_view ignore_text)
    : PrivacyFilter(parse_ignore_list(ignore_text), 0) {}

PrivacyFilter PrivacyFilter::from_patterns(std::vector<std::string> patterns) {
  return PrivacyFilter(std::move(patterns), 0);
}

PrivacyFilter::PrivacyFilter(std::vector<std::string> patterns, int)
    : patterns_(std::move(patterns)) {
  const std::size_t n = patterns_.size();
  words_ = (n + kWordBits - 1) / kWordBits;
  for (auto* table : {&name_first_, &name_last_, &path_first_, &path_last_, &git_name_first_,
                      &git_path_first_, &git_last_})
    table->assign(256 * words_, 0);
  for (auto* mask : {&all_git_, &unsure_git_, &git_on_files_}) mask->assign(words_, 0);
  // Marks pattern i in `table` for every byte of `bytes`.
  auto mark_set = [this](std::vector<std::uint64_t>& table, std::size_t i, const ByteSet& bytes) {
    for (unsigned b = 0; b < 256; ++b) {
      if (has(bytes, static_cast<Byte>(b))) table[b * words_ + i / kWordBits] |= bit_of(i);
    }
  };
  // Marks pattern i in `table` for byte b, or for every byte when b < 0.
  auto mark = [&mark_set](std::vector<std::uint64_t>& table, std::size_t i, int b) {
    ByteSet bytes{};
    if (b < 0) {
      bytes.fill(~std::uint64_t{0});
    } else {
      bytes[static_cast<unsigned>(b) / 64] |= std::uint64_t{1} << (b % 64);
    }
    mark_set(table, i, bytes);
  };
  auto first_byte = [](std::string_view s) { return s.empty() ? -1 : static_cast<Byte>(s[0]); };
  auto last_byte = [](std::string_view s) { return s.empty() ? -1 : static_cast<Byte>(s.back()); };

  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view raw = patterns_[i];

    // The first rule. Each kind of pattern is marked for the bytes a name, or the whole
    // path, must start and end with to match it.
    FirstRulePattern first;
    first.text = std::string(without_trailing_slashes(raw));
    const bool wildcard = first.text.find('*') != std::string::npos;
    const bool slash = first.text.find('/') != std::string::npos;
    using Kind = FirstRulePattern::Kind;
    first.kind = slash ? (wildcard ? Kind::kPathWildcard : Kind::kPath)
                       : (wildcard ? Kind::kNameWildcard : Kind::kName);
    const std::string_view text_view = first.text;
    const std::string_view head = text_view.substr(0, text_view.find('*'));
    const std::size_t star = text_view.rfind('*');
    const std::string_view tail =
        star == std::string_view::npos ? text_view : text_view.substr(star + 1);
    if (first.kind == Kind::kName || first.kind == Kind::kNameWildcard) {
      mark(name_first_, i, first_byte(head));
      mark(name_last_, i, last_byte(tail));
    }
    if (first.kind != Kind::kName) {
      mark(path_first_, i, first_byte(head));
      mark(path_last_, i, first.kind == Kind::kPath ? -1 : last_byte(tail));
    }
    for (const char c : text_view) {
      if (c != '*') first.signature |= signature_bit(c);
    }
    first_.push_back(std::move(first));

    // The .gitignore rule, read as git reads a line.
    GitPattern git;
    std::string_view text = raw.substr(0, raw.find('\0'));
    if (text.starts_with('!')) {
      git.negative = true;
      text.remove_prefix(1);
    }
    if (text.ends_with('/')) {
      git.folders_only = true;
      text.remove_suffix(1);
    }
    git.name_only = text.find('/') == std::string_view::npos;
    git.literal_prefix = 0;
    while (git.literal_prefix < text.size() &&
           !is_glob_special(static_cast<Byte>(text[git.literal_prefix])))
      ++git.literal_prefix;
    git.ends_with =
        text.starts_with('*') && text.find_first_of("*?[\\", 1) == std::string_view::npos;
    if (!git.name_only && text.starts_with('/')) {
      text.remove_prefix(1);
      --git.literal_prefix;
    }
    git.text = std::string(text);
    std::string_view run;
    required_by(git.text, &git.signature, &run);
    // The run is worth a search per path only when the matcher would run, and the run is
    // neither short nor the literal start that is compared anyway.
    if (git.literal_prefix < git.text.size() && !git.ends_with && run.size() >= 2 &&
        run.size() > git.literal_prefix) {
      git.required = std::string(run);
      with_required_.push_back(static_cast<std::uint32_t>(i));
    }
    ByteSet starts{};
    ByteSet ends{};
    end_bytes(git.text, &starts, &ends);
    ByteSet every{};
    every.fill(~std::uint64_t{0});
    // A name-only pattern is matched against one name, a path pattern against the path
    // from the top down to a folder or the path itself; both end where that name ends.
    mark_set(git_name_first_, i, git.name_only ? starts : every);
    mark_set(git_path_first_, i, git.name_only ? every : starts);
    mark_set(git_last_, i, ends);
    if (!git.folders_only) git_on_files_[i / kWordBits] |= bit_of(i);
    if (!git.name_only && git.literal_prefix > 0)
      anchored_.push_back(static_cast<std::uint32_t>(i));
    all_git_[i / kWordBits] |= bit_of(i);
    git_.push_back(std::move(git));
  }

  // hides() walks git's rule only for paths the first rule lets through. A positive git
  // pattern whose every match the first rule already hides matches nothing on such a
  // path, so the walk can leave it out, "!" patterns or not: a name without "?", "[" or
  // "\" (the first rule tests every part of the path with it, "*" its only wildcard), and
  // a literal path that does not start with "/". (An empty name, left of "/", matches
  // only the empty part between two slashes, which the first rule reads differently.)
  for (std::size_t i = 0; i < n; ++i) {
    const GitPattern& git = git_[i];
    const std::string_view raw = patterns_[i];
    const bool plain = raw.find_first_of("?[\\") == std::string_view::npos &&
                       raw.find('\0') == std::string_view::npos && !raw.starts_with('!');
    const bool covered =
        plain && !git.text.empty() &&
        (git.name_only || (git.literal_prefix == git.text.size() && !raw.starts_with('/')));
    if (!covered) unsure_git_[i / kWordBits] |= bit_of(i);
  }
}

const std::uint64_t* PrivacyFilter::row(const std::vector<std::uint64_t>& table, char c) const {
  return table.data() + static_cast<std::size_t>(static_cast<Byte>(c)) * words_;
}

bool PrivacyFilter::first_rule_hides(std::string_view path, PathBytes& bytes) const {
  using Kind = FirstRulePattern::Kind;
  // Tries every pattern whose bit is set in both rows, and whose every byte the path
  // holds, until `test` holds for one.
  auto try_candidates = [this, &bytes](const std::uint64_t* a, const std::uint64_t* b,
                                       auto&& test) {
    for (std::size_t w = 0; w < words_; ++w) {
      for (std::uint64_t bits = a[w] & b[w]; bits != 0; bits &= bits - 1) {
        const std::size_t i = w * kWordBits + static_cast<std::size_t>(__builtin_ctzll(bits));
        if (bytes.hold(first_[i].signature) && test(first_[i])) return true;
      }
    }
    return false;
  };

  // The whole path.
  auto whole = [path](const FirstRulePattern& p) {
    switch (p.kind) {
      case Kind::kName:
        return false;
      case Kind::kPath:
        return matches_path_literal(path, p.text);
      case Kind::kNameWildcard:
      case Kind::kPathWildcard:
        return matches_wildcard(path, p.text);
    }
    return false;
  };
  if (path.empty()) {
    for (const auto& p : first_) {
      if (whole(p)) return true;
    }
  } else if (try_candidates(row(path_first_, path.front()), row(path_last_, path.back()), whole)) {
    return true;
  }

  // Each part between slashes, for the patterns without "/".
  for (std::size_t start = 0, end = 0; end != std::string_view::npos; start = end + 1) {
    end = path.find('/', start);
    const std::string_view part = path.substr(start, end - start);
    auto in_part = [part](const FirstRulePattern& p) {
      if (p.kind == Kind::kName) return part == p.text;
      return p.kind == Kind::kNameWildcard && matches_wildcard(part, p.text);
    };
    if (part.empty()) {
      for (const auto& p : first_) {
        if (in_part(p)) return true;
      }
    } else if (try_candidates(row(name_first_, part.front()), row(name_last_, part.back()),
                              in_part)) {
      return true;
    }
  }
  return false;
}

bool PrivacyFilter::git_matches(const GitPattern& p, std::string_view prefix,
                                std::string_view name) const {
  const std::string_view text = p.text;
  const std::size_t literal = p.literal_prefix;
  if (p.name_only) {
    if (literal == text.size()) return name == text;
    if (p.ends_with) return name.ends_with(text.substr(1));
    if (name.substr(0, literal) != text.substr(0, literal)) return false;
    return wildmatch(text, name, false);
  }
  // Anchored to the top: the literal start is compared first and the matcher starts after
  // it, as git does.
  if (literal > prefix.size() || prefix.substr(0, literal) != text.substr(0, literal)) return false;
  if (literal == text.size()) return literal == prefix.size();
  return wildmatch(text.substr(literal), prefix.substr(literal), true);
}

PrivacyFilter::Verdict PrivacyFilter::last_match(std::string_view prefix, std::string_view name,
                                                 bool is_folder,
                                                 const std::uint64_t* candidates) const {
  const std::uint64_t* name_first = name.empty() ? nullptr : row(git_name_first_, name.front());
  const std::uint64_t* last = name.empty() ? nullptr : row(git_last_, name.back());
  for (std::size_t w = words_; w-- > 0;) {
    std::uint64_t bits = candidates[w];
    if (!is_folder) bits &= git_on_files_[w];
    if (name_first != nullptr) bits &= name_first[w] & last[w];
    while (bits != 0) {
      const int top = 63 - __builtin_clzll(bits);
      bits &= ~(std::uint64_t{1} << top);
      const GitPattern& p = git_[w * kWordBits + static_cast<std::size_t>(top)];
      if (git_matches(p, prefix, name)) return p.negative ? Verdict::kIncluded : Verdict::kExcluded;
    }
  }
  return Verdict::kNone;
}

bool PrivacyFilter::walk_hides(std::string_view path, const std::vector<std::uint64_t>& which,
                               PathBytes& bytes) const {
  bool is_folder = false;
  if (path.ends_with('/')) {
    path.remove_suffix(1);
    is_folder = true;
  }
  if (path.empty()) return false;

  // The patterns that may match anywhere on this path: those whose every byte it holds,
  // and of the patterns anchored to the top those whose literal start it starts with.
  PatternSet candidates(words_);
  const std::uint64_t* path_first = row(git_path_first_, path.front());
  std::uint64_t any = 0;
  for (std::size_t w = 0; w < words_; ++w) {
    std::uint64_t bits = which[w] & path_first[w];
    for (std::uint64_t rest = bits; rest != 0; rest &= rest - 1) {
      const std::size_t i = w * kWordBits + static_cast<std::size_t>(__builtin_ctzll(rest));
      if (!bytes.hold(git_[i].signature)) bits &= ~bit_of(i);
    }
    candidates[w] = bits;
    any |= bits;
  }
  if (any == 0) return false;
  for (const std::uint32_t i : anchored_) {
    const GitPattern& p = git_[i];
    if (!path.starts_with(std::string_view(p.text).substr(0, p.literal_prefix)))
      candidates[i / kWordBits] &= ~bit_of(i);
  }
  // A pattern whose every match holds a run of plain bytes needs that run in the path.
  for (const std::uint32_t i : with_required_) {
    if ((candidates[i / kWordBits] & bit_of(i)) != 0 &&
        path.find(git_[i].required) == std::string_view::npos)
      candidates[i / kWordBits] &= ~bit_of(i);
  }
  any = 0;
  for (std::size_t w = 0; w < words_; ++w) any |= candidates[w];
  if (any == 0) return false;

  // Each folder on the way down is one git would look at: once one is excluded, nothing
  // below it can be included again.
  std::size_t start = 0;
  for (std::size_t end; (end = path.find('/', start)) != std::string_view::npos; start = end + 1) {
    if (last_match(path.substr(0, end), path.substr(start, end - start), true, candidates.data()) ==
        Verdict::kExcluded)
      return true;
  }
  return last_match(path, path.substr(start), is_folder, candidates.data()) == Verdict::kExcluded;
}

bool PrivacyFilter::hides(std::string_view path) const {
  if (patterns_.empty()) return false;
  PathBytes bytes(path);
  return first_rule_hides(path, bytes) || walk_hides(path, unsure_git_, bytes);
}

bool PrivacyFilter::hides_like_git(std::string_view path) const {
  PathBytes bytes(path);
  return !patterns_.empty() && walk_hides(path, all_git_, bytes);
}

}  // namespace kelvane
