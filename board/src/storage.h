// The board's storage: projects, members with their last report, invites and view tokens.
// A narrow interface so that a second backend can follow the embedded SQLite one. Every
// operation is thread-safe and reports failure as a value. Secrets arrive here only as
// digests (see secrets.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kelvane::board {

enum class StoreError {
  none,
  not_found,  // no such (live) record
  forbidden,  // the record exists but the change is not allowed (e.g. revoking the owner)
  failed,     // the storage itself failed
};

template <class T>
struct StoreResult {
  T value{};
  StoreError error = StoreError::none;
  bool ok() const { return error == StoreError::none; }
};

struct Member {
  std::int64_t id = 0;
  std::int64_t project_id = 0;
  std::string name;
  std::string public_id;
  bool owner = false;
};

// A member as the radar and the board see it: identity plus the last report.
struct MemberReport {
  Member member;
  std::string repo;
  std::string branch;
  std::string files_json;        // a JSON array of strings, as stored
  std::int64_t reported_at = 0;  // Unix seconds; 0 before the first report
};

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

class Storage {
 public:
  virtual ~Storage() = default;

  // A new project with its owner and its first invite, in one transaction.
  virtual StoreResult<Member> create_project(const std::string& repo, const NewMember& owner,
                                             const NewInvite& invite, std::int64_t now) = 0;
  // Spends a live invite (unused, not expired) and adds the member, in one transaction:
  // of several joins with one code exactly one succeeds. not_found when no live invite.
  virtual StoreResult<Joined> join(const std::string& code_digest, const NewMember& member,
                                   std::int64_t now) = 0;
  virtual StoreResult<bool> add_invite(std::int64_t project_id, const NewInvite& invite,
                                       std::int64_t now) = 0;

  // The live (not revoked) member holding a token; not_found otherwise.
  virtual StoreResult<Member> member_by_token(const std::string& token_digest) = 0;
  // The live member who asked for a view token that has not expired.
  virtual StoreResult<Member> member_by_view_token(const std::string& token_digest,
                                                   std::int64_t now) = 0;
  virtual StoreResult<bool> add_view_token(const Member& member, const std::string& token_digest,
                                           std::int64_t expires_at, std::int64_t now) = 0;
  // Replaces a member's token: the old one stops working at once.
  virtual StoreResult<bool> replace_token(std::int64_t member_id,
                                          const std::string& token_digest) = 0;
  // Revokes a member of a project by public id; forbidden for the owner.
  virtual StoreResult<bool> revoke(std::int64_t project_id, const std::string& public_id) = 0;

  virtual StoreResult<std::string> project_repo(std::int64_t project_id) = 0;
  virtual StoreResult<bool> save_report(std::int64_t member_id, const std::string& repo,
                                        const std::string& branch, const std::string& files_json,
                                        std::int64_t now) = 0;
  // The live members of a project in joining order, each with their last report.
  virtual StoreResult<std::vector<MemberReport>> project_members(std::int64_t project_id) = 0;
};

// Opens (creating when needed) the SQLite database "board.sqlite3" in a folder, in WAL
// mode, and brings its schema up to date. nullptr with a message on failure.
std::unique_ptr<Storage> open_sqlite_storage(const std::filesystem::path& dir, std::string& error);

}  // namespace kelvane::board
