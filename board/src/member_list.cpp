#include "member_list.h"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "reply.h"

namespace kelvane::board {
namespace {

const char* boolean(bool value) {
  return value ? "true" : "false";
}

// Appends `"committed":[...],"files":[...]` for the paths [first, last), as many of them as
// `budget` allows, and `,"lines":{...}` with the changed lines of those listed that have
// them, when any do; the number listed. A path comes before its lines: one whose lines do
// not fit the budget is listed without them.
std::size_t append_paths(std::string& out, PathIterator first, PathIterator last,
                         std::size_t& budget) {
  std::vector<std::string> texts;
  std::vector<bool> committed;
  std::string lines;
  // Two paths may read the same once made JSON (bytes that are no UTF-8 become U+FFFD):
  // only the first of them carries lines, so that no key comes twice.
  std::unordered_set<std::string> with_lines;
  for (; first != last; ++first) {
    std::string text = dump(first->path);
    const std::size_t cost = (text.size() + 1) * (first->committed ? 2 : 1);
    if (cost > budget) break;
    budget -= cost;
    if (!first->lines.empty()) {
      // The key, a colon, the entry and a comma.
      const std::size_t line_cost = text.size() + first->lines.size() + 2;
      if (line_cost <= budget && with_lines.insert(text).second) {
        budget -= line_cost;
        if (!lines.empty()) lines += ',';
        lines += text;
        lines += ':';
        lines += first->lines;
      }
    }
    texts.push_back(std::move(text));
    committed.push_back(first->committed);
  }
  const auto list = [&](bool only_committed) {
    out += '[';
    bool any = false;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (only_committed && !committed[i]) continue;
      if (any) out += ',';
      any = true;
      out += texts[i];
    }
    out += ']';
  };
  out += "\"committed\":";
  list(true);
  out += ",\"files\":";
  list(false);
  if (!lines.empty()) out += ",\"lines\":{" + lines + '}';
  return texts.size();
}

}  // namespace

std::pair<PathIterator, PathIterator> paths_of(std::int64_t member_id, PathIterator& next,
                                               PathIterator end) {
  while (next != end && next->member_id < member_id) ++next;
  const PathIterator first = next;
  while (next != end && next->member_id == member_id) ++next;
  return {first, next};
}

TextSpan append_member(std::string& out, const MemberStatus& member, const MemberEntry& entry,
                       std::size_t& budget) {
  char separator = '{';
  const auto key = [&](std::string_view name) {
    out += separator;
    separator = ',';
    out += '"';
    out += name;
    out += "\":";
  };
  if (entry.active) {
    key("active");
    out += boolean(*entry.active);
  }
  if (entry.away) {
    key("away");
    out += boolean(*entry.away);
  }
  if (entry.branch) {
    key("branch");
    out += dump(member.branch);
  }
  std::int64_t more = 0;
  if (entry.paths) {
    out += separator;
    separator = ',';
    const auto listed =
        static_cast<std::int64_t>(append_paths(out, entry.paths->first, entry.paths->last, budget));
    more = std::max<std::int64_t>(entry.paths->total - listed, 0);
  }
  if (entry.hash) {
    key("hash");
    out += dump(member.member.public_id);
  }
  if (entry.head && !member.head.empty()) {
    key("head");
    out += dump(member.head);
  }
  if (entry.me) {
    key("me");
    out += boolean(*entry.me);
  }
  if (entry.paths) {
    key("more");
    out += std::to_string(more);
  }
  if (entry.owner) {
    key("owner");
    out += boolean(*entry.owner);
  }
  if (entry.role) {
    key("role");
    out += member.member.owner ? "\"owner\"" : "\"member\"";
  }
  TextSpan seen;
  seen.begin = out.size();
  if (entry.seen_at) {
    key("seenAt");
    out += std::to_string(*entry.seen_at);
  }
  seen.end = out.size();
  if (entry.state) {
    key("state");
    out += '"';
    out += *entry.state;
    out += '"';
  }
  key("user");
  out += dump(member.member.name);
  out += '}';
  return seen;
}

}  // namespace kelvane::board
