// The embedded storage backend: one SQLite file, WAL mode, one connection guarded by a
// mutex, every statement prepared once at start.
#include <sqlite3.h>

#include <array>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "storage.h"

namespace kelvane::board {
namespace {

// Schema steps, applied in order; PRAGMA user_version records how many have run.
constexpr std::array<std::string_view, 1> kMigrations = {
    R"sql(
CREATE TABLE projects (
  id INTEGER PRIMARY KEY,
  repo TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE members (
  id INTEGER PRIMARY KEY,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  name TEXT NOT NULL,
  public_id TEXT NOT NULL UNIQUE,
  token_digest TEXT UNIQUE,
  is_owner INTEGER NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0,
  joined_at INTEGER NOT NULL,
  repo TEXT NOT NULL DEFAULT '',
  branch TEXT NOT NULL DEFAULT '',
  files TEXT NOT NULL DEFAULT '[]',
  reported_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX members_by_project ON members(project_id, id);
CREATE TABLE invites (
  code_digest TEXT PRIMARY KEY,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  invitee TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  used_at INTEGER
);
CREATE TABLE view_tokens (
  token_digest TEXT PRIMARY KEY,
  member_id INTEGER NOT NULL REFERENCES members(id),
  expires_at INTEGER NOT NULL
);
)sql",
};

class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  bool prepare(sqlite3* db, std::string_view sql) {
    return sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) == SQLITE_OK;
  }
  // Resets and clears bindings; call before each use.
  Statement& start() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    next_ = 1;
    return *this;
  }
  Statement& bind(std::int64_t v) {
    sqlite3_bind_int64(stmt_, next_++, v);
    return *this;
  }
  Statement& bind(const std::string& v) {
    sqlite3_bind_text(stmt_, next_++, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }
  bool run() {
    const int rc = step();
    sqlite3_reset(stmt_);
    return rc == SQLITE_DONE;
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string text(int col) const {
    const auto* p = sqlite3_column_text(stmt_, col);
    return p == nullptr ? std::string()
                        : std::string(reinterpret_cast<const char*>(p),
                                      static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  }
  void done() { sqlite3_reset(stmt_); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int next_ = 1;
};

constexpr std::string_view kMemberColumns = "id, project_id, name, public_id, is_owner";

Member read_member(const Statement& s, int first = 0) {
  return Member{s.integer(first), s.integer(first + 1), s.text(first + 2), s.text(first + 3),
                s.integer(first + 4) != 0};
}

class SqliteStorage final : public Storage {
 public:
  ~SqliteStorage() override {
    // The connection closes once the statements (members, finalized after this body) are
    // gone; the last close checkpoints the WAL into the database file.
    sqlite3_close_v2(db_);
  }

  bool open(const std::filesystem::path& dir, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const auto file = (dir / "board.sqlite3").string();
    if (sqlite3_open_v2(file.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      error = "cannot open " + file + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
      return false;
    }
    sqlite3_busy_timeout(db_, 5000);
    if (!exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA synchronous=NORMAL") ||
        !exec("PRAGMA foreign_keys=ON") || !migrate()) {
      error = "cannot set up " + file + ": " + sqlite3_errmsg(db_);
      return false;
    }
    if (!prepare_all()) {
      error = std::string("cannot prepare statements: ") + sqlite3_errmsg(db_);
      return false;
    }
    return true;
  }

  StoreResult<Member> create_project(const std::string& repo, const NewMember& owner,
                                     const NewInvite& invite, std::int64_t now) override {
    std::lock_guard lock(mutex_);
    Transaction tx(*this);
    if (!tx.begun) return {{}, StoreError::failed};
    auto& s = statements_;
    if (!s.insert_project.start().bind(repo).bind(now).run()) return {{}, StoreError::failed};
    const std::int64_t project_id = sqlite3_last_insert_rowid(db_);
    if (!s.insert_member.start()
             .bind(project_id)
             .bind(owner.name)
             .bind(owner.public_id)
             .bind(owner.token_digest)
             .bind(std::int64_t{1})
             .bind(now)
             .run()) {
      return {{}, StoreError::failed};
    }
    const Member member{sqlite3_last_insert_rowid(db_), project_id, owner.name, owner.public_id,
                        true};
    if (!insert_invite(project_id, invite, now) || !tx.commit()) return {{}, StoreError::failed};
    return {member};
  }

  StoreResult<Joined> join(const std::string& code_digest, const NewMember& nm,
                           std::int64_t now) override {
    std::lock_guard lock(mutex_);
    Transaction tx(*this);
    if (!tx.begun) return {{}, StoreError::failed};
    auto& s = statements_;
    // Spending is one conditional UPDATE: only the first of several joins changes a row.
    if (!s.spend_invite.start().bind(now).bind(code_digest).bind(now).run()) {
      return {{}, StoreError::failed};
    }
    if (sqlite3_changes(db_) != 1) return {{}, StoreError::not_found};
    s.invite_project.start().bind(code_digest);
    if (s.invite_project.step() != SQLITE_ROW) {
      s.invite_project.done();
      return {{}, StoreError::failed};
    }
    const std::int64_t project_id = s.invite_project.integer(0);
    std::string repo = s.invite_project.text(1);
    s.invite_project.done();
    if (!s.insert_member.start()
             .bind(project_id)
             .bind(nm.name)
             .bind(nm.public_id)
             .bind(nm.token_digest)
             .bind(std::int64_t{0})
             .bind(now)
             .run()) {
      return {{}, StoreError::failed};
    }
    Joined joined{Member{sqlite3_last_insert_rowid(db_), project_id, nm.name, nm.public_id, false},
                  std::move(repo)};
    if (!tx.commit()) return {{}, StoreError::failed};
    return {std::move(joined)};
  }

  StoreResult<bool> add_invite(std::int64_t project_id, const NewInvite& invite,
                               std::int64_t now) override {
    std::lock_guard lock(mutex_);
    if (!insert_invite(project_id, invite, now)) return {false, StoreError::failed};
    return {true};
  }

  StoreResult<Member> member_by_token(const std::string& token_digest) override {
    std::lock_guard lock(mutex_);
    return one_member(statements_.member_by_token.start().bind(token_digest));
  }

  StoreResult<Member> member_by_view_token(const std::string& token_digest,
                                           std::int64_t now) override {
    std::lock_guard lock(mutex_);
    return one_member(statements_.member_by_view_token.start().bind(token_digest).bind(now));
  }

  StoreResult<bool> add_view_token(const Member& member, const std::string& token_digest,
                                   std::int64_t expires_at, std::int64_t now) override {
    std::lock_guard lock(mutex_);
    statements_.purge_view_tokens.start().bind(now).run();
    if (!statements_.insert_view_token.start()
             .bind(token_digest)
             .bind(member.id)
             .bind(expires_at)
             .run()) {
      return {false, StoreError::failed};
    }
    return {true};
  }

  StoreResult<bool> replace_token(std::int64_t member_id,
                                  const std::string& token_digest) override {
    std::lock_guard lock(mutex_);
    if (!statements_.replace_token.start().bind(token_digest).bind(member_id).run()) {
      return {false, StoreError::failed};
    }
    if (sqlite3_changes(db_) != 1) return {false, StoreError::not_found};
    return {true};
  }

  StoreResult<bool> revoke(std::int64_t project_id, const std::string& public_id) override {
    std::lock_guard lock(mutex_);
    auto& find = statements_.member_by_public_id.start().bind(project_id).bind(public_id);
    const int rc = find.step();
    if (rc != SQLITE_ROW) {
      find.done();
      return {false, rc == SQLITE_DONE ? StoreError::not_found : StoreError::failed};
    }
    const Member m = read_member(find);
    find.done();
    if (m.owner) return {false, StoreError::forbidden};
    Transaction tx(*this);
    if (!tx.begun || !statements_.revoke.start().bind(m.id).run() ||
        !statements_.drop_view_tokens.start().bind(m.id).run() || !tx.commit()) {
      return {false, StoreError::failed};
    }
    return {true};
  }

  StoreResult<std::string> project_repo(std::int64_t project_id) override {
    std::lock_guard lock(mutex_);
    auto& s = statements_.project_repo.start().bind(project_id);
    const int rc = s.step();
    StoreResult<std::string> result;
    if (rc == SQLITE_ROW) {
      result.value = s.text(0);
    } else {
      result.error = rc == SQLITE_DONE ? StoreError::not_found : StoreError::failed;
    }
    s.done();
    return result;
  }

  StoreResult<bool> save_report(std::int64_t member_id, const std::string& repo,
                                const std::string& branch, const std::string& files_json,
                                std::int64_t now) override {
    std::lock_guard lock(mutex_);
    if (!statements_.save_report.start()
             .bind(repo)
             .bind(branch)
             .bind(files_json)
             .bind(now)
             .bind(member_id)
             .run()) {
      return {false, StoreError::failed};
    }
    return {true};
  }

  StoreResult<std::vector<MemberReport>> project_members(std::int64_t project_id) override {
    std::lock_guard lock(mutex_);
    auto& s = statements_.project_members.start().bind(project_id);
    StoreResult<std::vector<MemberReport>> result;
    int rc = 0;
    while ((rc = s.step()) == SQLITE_ROW) {
      result.value.push_back(
          MemberReport{read_member(s), s.text(5), s.text(6), s.text(7), s.integer(8)});
    }
    if (rc != SQLITE_DONE) result.error = StoreError::failed;
    s.done();
    return result;
  }

 private:
  struct Statements {
    Statement begin, commit, rollback;
    Statement insert_project, insert_member, insert_invite, purge_invites, spend_invite,
        invite_project;
    Statement member_by_token, member_by_view_token, member_by_public_id;
    Statement insert_view_token, purge_view_tokens, drop_view_tokens;
    Statement replace_token, revoke, project_repo, save_report, project_members;
  };

  // BEGIN IMMEDIATE ... COMMIT, rolled back unless committed.
  struct Transaction {
    explicit Transaction(SqliteStorage& st) : s(st) { begun = s.statements_.begin.start().run(); }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
      if (begun && !committed) s.statements_.rollback.start().run();
    }
    bool commit() {
      committed = s.statements_.commit.start().run();
      return committed;
    }
    SqliteStorage& s;
    bool begun = false;
    bool committed = false;
  };

  bool exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  bool migrate() {
    Statement version;
    if (!version.prepare(db_, "PRAGMA user_version") || version.step() != SQLITE_ROW) return false;
    const auto current = static_cast<std::size_t>(version.integer(0));
    version.done();
    for (std::size_t i = current; i < kMigrations.size(); ++i) {
      const std::string script = "BEGIN IMMEDIATE;" + std::string(kMigrations[i]) +
                                 "PRAGMA user_version=" + std::to_string(i + 1) + ";COMMIT;";
      if (!exec(script.c_str())) {
        exec("ROLLBACK");
        return false;
      }
    }
    return true;
  }

  bool prepare_all() {
    auto& s = statements_;
    const std::string member_cols(kMemberColumns);
    const std::pair<Statement*, std::string> all[] = {
        {&s.begin, "BEGIN IMMEDIATE"},
        {&s.commit, "COMMIT"},
        {&s.rollback, "ROLLBACK"},
        {&s.insert_project, "INSERT INTO projects(repo, created_at) VALUES(?, ?)"},
        {&s.insert_member,
         "INSERT INTO members(project_id, name, public_id, token_digest, is_owner, joined_at) "
         "VALUES(?, ?, ?, ?, ?, ?)"},
        {&s.insert_invite,
         "INSERT INTO invites(code_digest, project_id, invitee, expires_at) VALUES(?, ?, ?, ?)"},
        {&s.purge_invites, "DELETE FROM invites WHERE expires_at <= ? OR used_at IS NOT NULL"},
        {&s.spend_invite,
         "UPDATE invites SET used_at = ? WHERE code_digest = ? AND used_at IS NULL "
         "AND expires_at > ?"},
        {&s.invite_project,
         "SELECT p.id, p.repo FROM invites i JOIN projects p ON p.id = i.project_id "
         "WHERE i.code_digest = ?"},
        {&s.member_by_token,
         "SELECT " + member_cols + " FROM members WHERE token_digest = ? AND revoked = 0"},
        {&s.member_by_view_token,
         "SELECT m.id, m.project_id, m.name, m.public_id, m.is_owner FROM view_tokens v "
         "JOIN members m ON m.id = v.member_id "
         "WHERE v.token_digest = ? AND v.expires_at > ? AND m.revoked = 0"},
        {&s.member_by_public_id, "SELECT " + member_cols +
                                     " FROM members WHERE project_id = ? AND public_id = ? "
                                     "AND revoked = 0"},
        {&s.insert_view_token,
         "INSERT INTO view_tokens(token_digest, member_id, expires_at) VALUES(?, ?, ?)"},
        {&s.purge_view_tokens, "DELETE FROM view_tokens WHERE expires_at <= ?"},
        {&s.drop_view_tokens, "DELETE FROM view_tokens WHERE member_id = ?"},
        {&s.replace_token, "UPDATE members SET token_digest = ? WHERE id = ? AND revoked = 0"},
        {&s.revoke, "UPDATE members SET revoked = 1, token_digest = NULL WHERE id = ?"},
        {&s.project_repo, "SELECT repo FROM projects WHERE id = ?"},
        {&s.save_report,
         "UPDATE members SET repo = ?, branch = ?, files = ?, reported_at = ? WHERE id = ?"},
        {&s.project_members, "SELECT " + member_cols +
                                 ", repo, branch, files, reported_at FROM members "
                                 "WHERE project_id = ? AND revoked = 0 ORDER BY id"},
    };
    for (const auto& [stmt, sql] : all) {
      if (!stmt->prepare(db_, sql)) return false;
    }
    return true;
  }

  bool insert_invite(std::int64_t project_id, const NewInvite& invite, std::int64_t now) {
    statements_.purge_invites.start().bind(now).run();
    return statements_.insert_invite.start()
        .bind(invite.code_digest)
        .bind(project_id)
        .bind(invite.invitee)
        .bind(invite.expires_at)
        .run();
  }

  StoreResult<Member> one_member(Statement& s) {
    const int rc = s.step();
    StoreResult<Member> result;
    if (rc == SQLITE_ROW) {
      result.value = read_member(s);
    } else {
      result.error = rc == SQLITE_DONE ? StoreError::not_found : StoreError::failed;
    }
    s.done();
    return result;
  }

  sqlite3* db_ = nullptr;
  std::mutex mutex_;
  Statements statements_;
};

}  // namespace

std::unique_ptr<Storage> open_sqlite_storage(const std::filesystem::path& dir, std::string& error) {
  auto storage = std::make_unique<SqliteStorage>();
  if (!storage->open(dir, error)) return nullptr;
  return storage;
}

}  // namespace kelvane::board
