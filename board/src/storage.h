// The board's storage: projects, members with their last report, invites and view tokens.
// A narrow interface so that a second backend can follow the embedded SQLite one. Every
// operation is thread-safe and reports failure as a value. Secrets arrive here only as
// digests (see secrets.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kelvane::board {

enum class StoreError {
  not_found,    // no such (live) record
  forbidden,    // the record exists but the change is not allowed (e.g. revoking the owner)
  failed,       // the storage itself failed
  unavailable,  // the storage cannot be reached for now (a database server away)
  full,         // the change would take a project past one of its limits
  revoked,      // the token is a revoked member's, still kept to tell them why
};

struct Member {
  std::int64_t id = 0;
  std::int64_t project_id = 0;
  std::string name;
  std::string public_id;
  bool owner = false;
};

// A member with the head of their last report (no paths).
struct MemberStatus {
  Member member;
  std::string branch;
  std::int64_t reported_at = 0;  // Unix seconds; 0 before the first report
  std::int64_t file_count = 0;
  std::int64_t seen_at = 0;       // Unix seconds of a recent radar query (see mark_seen); 0 never
  std::int64_t folder_count = 0;  // folder entries among the report's paths
  // The commit id the report's committed paths were last committed in (HEAD); empty when
  // the report listed none, or gave none.
  std::string head;
};

// One path of a report. A path ending in "/" is a folder, standing for every path below it.
struct ReportedPath {
  std::string path;
  bool committed = false;  // changed only in local commits that are not pushed yet
  // The lines changed in the file against a base version, as compact JSON
  // ({"base":"<blob id>","ranges":[[start,end],...]}); empty when not known.
  std::string lines;
};

// One reported path of a member.
struct MemberPath {
  std::int64_t member_id = 0;
  std::string path;
  bool committed = false;
  std::string lines;  // as in ReportedPath
};

// The paths of other members that overlap a member's: some of them, and how many there are.
struct SharedPaths {
  // At most the number asked for, shared out evenly between the members: each member's
  // first ones, by member in joining order, each member's in reported order.
  std::vector<MemberPath> paths;
  // (member id, how many of their paths overlap, listed or not), by member id; members
  // without any are left out.
  std::vector<std::pair<std::int64_t, std::int64_t>> counts;
};

// How many of each list to take so that at most `budget` are taken in all, shared out a
// round at a time: every list's first, then every list's second, and so on (the earlier
// lists first within the last round). Short lists are taken whole.
inline std::vector<std::int64_t> fair_shares(const std::vector<std::int64_t>& counts,
                                             std::int64_t budget) {
  // The most every list may give (each at most that many) within the budget...
  std::int64_t low = 0;
  std::int64_t high = 0;
  for (const auto c : counts) high = std::max(high, c);
  const auto taken = [&](std::int64_t cap) {
    std::int64_t sum = 0;
    for (const auto c : counts) sum += std::min(c, cap);
    return sum;
  };
  while (low < high) {
    const std::int64_t mid = low + (high - low + 1) / 2;
    if (taken(mid) <= budget) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  // ...and one more from the first lists that have it while the budget lasts.
  std::int64_t left = budget - taken(low);
  std::vector<std::int64_t> shares;
  shares.reserve(counts.size());
  for (const auto c : counts) {
    std::int64_t share = std::min(c, low);
    if (left > 0 && c > low) {
      ++share;
      --left;
    }
    shares.push_back(share);
  }
  return shares;
}

// From the keys (member id, seq) of the paths that overlap a member's, in any order and
// possibly repeated: fills in each member's count, and gives the keys whose paths are
// listed (each member's first ones, their fair share of `limit`), by member and seq.
inline std::vector<std::pair<std::int64_t, std::int64_t>> keys_to_list(
    std::vector<std::pair<std::int64_t, std::int64_t>> keys, std::int64_t limit,
    SharedPaths& shared) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::int64_t> counts;
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t j = i;
    while (j < keys.size() && keys[j].first == keys[i].first) ++j;
    shared.counts.emplace_back(keys[i].first, static_cast<std::int64_t>(j - i));
    counts.push_back(static_cast<std::int64_t>(j - i));
    i = j;
  }
  const auto shares = fair_shares(counts, limit);
  std::vector<std::pair<std::int64_t, std::int64_t>> listed;
  auto key = keys.begin();
  for (std::size_t m = 0; m < counts.size(); ++m) {
    for (std::int64_t taken = 0; taken < counts[m]; ++taken, ++key) {
      if (taken < shares[m]) listed.push_back(*key);
    }
  }
  return listed;
}

// The folder entries (ending in "/") of a report.
inline std::int64_t folders(const std::vector<ReportedPath>& files) {
  return std::count_if(files.begin(), files.end(),
                       [](const ReportedPath& f) { return f.path.ends_with('/'); });
}

struct NewMember {
  std::string name;
  std::string public_id;
  std::string token_digest;
};

struct NewInvite {
  std::string code_digest;
  std::string invitee;
  std::int64_t expires_at = 0;
};

struct Joined {
  Member member;
  std::string repo;
};

// What other processes sharing a store change, for the radar's held requests: told on a
// thread of the feed's own, which stops when the feed is destroyed.
class ChangeFeed {
 public:
  virtual ~ChangeFeed() = default;
};

struct ChangeHandlers {
  // Another process changed what a project's radar replies may show (a report, a join, a
  // revoke). Must not block.
  std::function<void(std::int64_t project_id)> changed;
  // Whether changes are heard: false while the feed cannot listen (changes are then
  // missed), true once it listens (again). Must not block.
  std::function<void(bool listening)> listening;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // Starts telling the changes that other processes sharing this store make; nullptr for a
  // store only this process changes (its own changes it knows: see Response).
  virtual std::unique_ptr<ChangeFeed> watch(ChangeHandlers) { return nullptr; }

  // A new project with its owner and its first invite, in one transaction.
  virtual Result<Member, StoreError> create_project(const std::string& repo, const NewMember& owner,
                                                    const NewInvite& invite, std::int64_t now) = 0;
  // Spends a live invite (unused, not expired, issued by a member who is still live, or by
  // nobody known) and adds the member, in one transaction: of several joins with one code
  // exactly one succeeds. not_found when no live invite;
  // full (the invite unspent) when the project already has `max_members` live members.
  virtual Result<Joined, StoreError> join(const std::string& code_digest, const NewMember& member,
                                          std::int64_t now, std::int64_t max_members) = 0;
  // A new invite issued by a member; forbidden when that member already has `max_live`
  // unspent invites that have not expired.
  virtual Result<void, StoreError> add_invite(const Member& by, const NewInvite& invite,
                                              std::int64_t max_live, std::int64_t now) = 0;

  // The live (not revoked) member holding a token; revoked for the token of a member
  // revoked since (kept until forget_revoked), which never counts as a member's; not_found
  // otherwise.
  virtual Result<Member, StoreError> member_by_token(const std::string& token_digest) = 0;
  // The live member who asked for a view token that has not expired.
  virtual Result<Member, StoreError> member_by_view_token(const std::string& token_digest,
                                                          std::int64_t now) = 0;
  // A new view token; forbidden when the member already has `max_live` unexpired ones.
  virtual Result<void, StoreError> add_view_token(const Member& member,
                                                  const std::string& token_digest,
                                                  std::int64_t expires_at, std::int64_t max_live,
                                                  std::int64_t now) = 0;
  // Replaces a member's token if it is still `old_digest`: of several rotations with one
  // token exactly one succeeds, the others get not_found. The old token stops working.
  virtual Result<void, StoreError> replace_token(std::int64_t member_id,
                                                 const std::string& old_digest,
                                                 const std::string& new_digest) = 0;
  // Revokes a member of a project by public id at `now`; forbidden for the owner. The
  // member's token stops working at once, but stays known as a revoked one (see
  // member_by_token) until forget_revoked; what they issued (unspent invites, view tokens)
  // stops working at once. A project keeps at most `keep_revoked` revoked members: the ones
  // revoked earliest beyond it go entirely (as in forget_revoked).
  virtual Result<void, StoreError> revoke(std::int64_t project_id, const std::string& public_id,
                                          std::int64_t now, std::int64_t keep_revoked) = 0;

  virtual Result<std::string, StoreError> project_repo(std::int64_t project_id) = 0;
  // Replaces a member's last report; full (nothing changed) when the paths the project's
  // other live members have stored and this report's would be more than `max_project_paths`.
  virtual Result<void, StoreError> save_report(const Member& member, const std::string& repo,
                                               const std::string& branch, const std::string& head,
                                               const std::vector<ReportedPath>& files,
                                               std::int64_t now,
                                               std::int64_t max_project_paths) = 0;
  // Forgets a live member's last report (its paths and head, as if they had reported
  // nothing) until they report again; not_found when the project has no such live member.
  virtual Result<void, StoreError> clear_report(std::int64_t project_id,
                                                const std::string& public_id) = 0;
  // Whether a project with at least one live member has exactly this repository identity.
  virtual Result<bool, StoreError> project_exists(const std::string& repo) = 0;
  // The live members of a project in joining order, without their paths.
  virtual Result<std::vector<MemberStatus>, StoreError> project_members(
      std::int64_t project_id) = 0;
  // The paths other live members of the member's project reported that overlap the
  // member's own: equal to one of them, or, where either is a folder (ends in "/"), one
  // below the other; each once. At most `limit` of them are listed (see SharedPaths).
  virtual Result<SharedPaths, StoreError> shared_paths(const Member& member,
                                                       std::int64_t limit) = 0;
  // The first `per_member` reported paths of each live member of the project last active
  // (reported or queried the radar) at or after `since`; by member, in reported order.
  virtual Result<std::vector<MemberPath>, StoreError> project_paths(std::int64_t project_id,
                                                                    std::int64_t per_member,
                                                                    std::int64_t since) = 0;

  // Notes a member's radar query at `now`; a later time already stored stays.
  virtual Result<void, StoreError> mark_seen(std::int64_t member_id, std::int64_t now) = 0;

  // Takes one request from the rate bucket `key`, which holds at most `burst` requests and
  // refills at `per_minute`; false when it is empty. Every server on the store shares it.
  virtual Result<bool, StoreError> take_rate(const std::string& key, double per_minute,
                                             double burst, std::int64_t now) = 0;

  // Deletes expired invites and view tokens, a bounded batch at a time; the number deleted.
  virtual Result<std::int64_t, StoreError> purge_expired(std::int64_t now) = 0;
  // Forgets the reports of members whose last report and last radar query are both
  // before `before`: deletes their paths and leaves their reports empty, a bounded batch at
  // a time; the number of paths deleted.
  virtual Result<std::int64_t, StoreError> forget_reports(std::int64_t before) = 0;
  // Deletes the members revoked at or before `before`, with their token's digest and
  // whatever still refers to them (unspent invites, view tokens, paths), a bounded batch at
  // a time; the number deleted. Their tokens are then unknown like any other.
  virtual Result<std::int64_t, StoreError> forget_revoked(std::int64_t before) = 0;
  // Deletes rate buckets last taken from at or before `before` (full again by then), a
  // bounded batch at a time; the number deleted.
  virtual Result<std::int64_t, StoreError> purge_rates(std::int64_t before) = 0;
};

// Opens (creating when needed) the SQLite database "board.sqlite3" in a folder, in WAL
// mode, and brings its schema up to date. A missing folder is created readable by its
// owner only, and the database files are too. A failure says what went wrong.
Result<std::unique_ptr<Storage>> open_sqlite_storage(const std::filesystem::path& dir);

// Connects to a PostgreSQL database (a libpq connection string or URI) shared by several
// servers, and brings its schema up to date under an advisory lock. Operations share a
// pool of `connections` connections; a lost connection is made again by the next
// operation. A failure says what went wrong, never holding the password.
Result<std::unique_ptr<Storage>> open_postgres_storage(const std::string& conninfo,
                                                       std::size_t connections);

}  // namespace kelvane::board
