#include "base/text.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace kelvane {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool in_range(unsigned char c, unsigned char lo, unsigned char hi) {
  return c >= lo && c <= hi;
}

// Length of the well-formed sequence at the start of `s`, or 0 when it is ill-formed; in
// that case `*subpart` is the length of its maximal subpart (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t* subpart) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 < 0x80) return 1;
  if (in_range(b0, 0xC2, 0xDF)) {
    need = 2;
  } else if (in_range(b0, 0xE0, 0xEF)) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in_range(b0, 0xF0, 0xF4)) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *subpart = 1;  // 80..C1 and F5..FF never start a sequence
    return 0;
  }
  // The second byte has the lead byte's own range; later ones are plain continuations.
  std::size_t i = 1;
  for (; i < need && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? !in_range(b, lo, hi) : !in_range(b, 0x80, 0xBF)) break;
  }
  if (i == need) return need;
  *subpart = i;
  return 0;
}

// The encodings of the characters with the White_Space property.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Length of the white-space character that `text` starts (or ends, when `at_end`) with.
// The first byte of every multi-byte encoding above is a lead byte, so a match at the end
// is always a whole character, never the tail of a longer one.
std::size_t white_space_at(std::string_view text, bool at_end) {
  if (text.empty()) return 0;
  // Most texts start and end in a plain ASCII character: answer those at once.
  const auto edge = static_cast<unsigned char>(at_end ? text.back() : text.front());
  if (edge < 0x80 && edge != ' ' && (edge < '\t' || edge > '\r')) return 0;
  for (std::string_view ws : kWhiteSpace) {
    if (at_end ? text.ends_with(ws) : text.starts_with(ws)) return ws.size();
  }
  return 0;
}

// Whether the character encoded by `piece` (one whole UTF-8 sequence) is a bidirectional
// formatting character: U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069.
bool is_bidi_control(std::string_view piece) {
  if (piece == "\xD8\x9C") return true;
  if (piece.size() != 3 || piece[0] != '\xE2') return false;
  const auto b1 = static_cast<unsigned char>(piece[1]);
  const auto b2 = static_cast<unsigned char>(piece[2]);
  if (b1 == 0x80) return b2 == 0x8E || b2 == 0x8F || in_range(b2, 0xAA, 0xAE);
  return b1 == 0x81 && in_range(b2, 0xA6, 0xA9);
}

// Length of the UTF-8 sequence that starts with `lead`, in a text known to be well formed.
std::size_t lead_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

}  // namespace

std::string decode_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Copy the longest run of well-formed text in one piece.
    std::size_t start = i;
    std::size_t subpart = 0;
    std::size_t len = 0;
    while (i < bytes.size()) {
      if (static_cast<unsigned char>(bytes[i]) < 0x80) {
        ++i;
        continue;
      }
      len = sequence_length(bytes.substr(i), &subpart);
      if (len == 0) break;
      i += len;
    }
    out.append(bytes.substr(start, i - start));
    if (i < bytes.size()) {
      out.append(kReplacement);
      i += subpart;
    }
  }
  return out;
}

std::u32string code_points(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t subpart = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = sequence_length(bytes.substr(i), &subpart);
    if (len == 0) {
      out.push_back(U'\uFFFD');
      i += subpart;
      continue;
    }
    const auto lead = static_cast<unsigned char>(bytes[i]);
    char32_t cp = len == 1   ? lead
                  : len == 2 ? lead & 0x1Fu
                  : len == 3 ? lead & 0x0Fu
                             : lead & 0x07u;
    for (std::size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3Fu);
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool is_utf8(std::string_view bytes) {
  std::size_t subpart = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = sequence_length(bytes.substr(i), &subpart);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string trim(std::string_view text) {
  while (std::size_t n = white_space_at(text, false)) text.remove_prefix(n);
  while (std::size_t n = white_space_at(text, true)) text.remove_suffix(n);
  return std::string(text);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view lower_prefix) {
  return text.size() >= lower_prefix.size() &&
         ascii_lower(text.substr(0, lower_prefix.size())) == lower_prefix;
}

bool is_url_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string percent_encode(std::string_view text, bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string group_thousands(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::optional<std::string> unquote_c_style(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == body.size()) return std::nullopt;
    switch (const char e = body[i]) {
      case '"':
      case '\\':
        out += e;
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'v':
        out += '\v';
        break;
      case 'f':
        out += '\f';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        if (e < '0' || e > '3' || i + 2 >= body.size() || !octal(body[i + 1]) ||
            !octal(body[i + 2])) {
          return std::nullopt;
        }
        out +=
            static_cast<char>(((e - '0') << 6) | ((body[i + 1] - '0') << 3) | (body[i + 2] - '0'));
        i += 2;
    }
  }
  return out;
}

std::string display_text(std::string_view text, std::size_t max_chars) {
  const std::string valid = decode_utf8(text);
  const std::string_view in = valid;
  std::string out;
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<unsigned char>(in[i]);
    const std::size_t len = std::min(lead_length(lead), in.size() - i);
    const std::string_view piece = in.substr(i, len);
    i += len;
    if (is_bidi_control(piece)) continue;
    if (chars == max_chars) {
      // Cut one character earlier so that the ellipsis keeps within the limit.
      while (!out.empty()) {
        const auto last = static_cast<unsigned char>(out.back());
        out.pop_back();
        if ((last & 0xC0) != 0x80) break;
      }
      out += "\u2026";
      return out;
    }
    // C0 controls, DEL and the C1 controls (U+0080 to U+009F, encoded C2 80 to C2 9F).
    const bool control = lead < 0x20 || lead == 0x7F ||
                         (len == 2 && lead == 0xC2 && static_cast<unsigned char>(piece[1]) < 0xA0);
    if (control) {
      out += ' ';
    } else {
      out.append(piece);
    }
    ++chars;
  }
  return out;
}

std::vector<std::string> split_nul(std::string_view out) {
  std::vector<std::string> parts;
  while (!out.empty()) {
    const std::size_t end = out.find('\0');
    parts.emplace_back(out.substr(0, end));
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  return parts;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace kelvane
