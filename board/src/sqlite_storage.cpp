// The embedded storage backend: one SQLite file in WAL mode. Changes go through one
// connection guarded by a mutex; queries that only read take a connection of their own, so
// that they never wait for a change in progress (WAL lets them read the last commit). Every
// statement is prepared once per connection.
#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "storage.h"

namespace kelvane::board {
namespace {

// Schema steps, applied in order; PRAGMA user_version records how many have run.
constexpr std::array<std::string_view, 9> kMigrations = {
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
    // Reported paths move to a table of their own, so that the radar's overlap is an index
    // lookup; invites remember who issued them; expiry is indexed for the purge.
    R"sql(
CREATE TABLE report_paths (
  member_id INTEGER NOT NULL REFERENCES members(id),
  seq INTEGER NOT NULL,
  project_id INTEGER NOT NULL,
  path TEXT NOT NULL,
  PRIMARY KEY (member_id, seq)
) WITHOUT ROWID;
CREATE INDEX report_paths_by_path ON report_paths(project_id, path);
INSERT INTO report_paths(member_id, seq, project_id, path)
  SELECT m.id, j.key, m.project_id, j.value FROM members m, json_each(m.files) j
  WHERE m.revoked = 0 AND j.type = 'text' AND json_valid(m.files);
ALTER TABLE members ADD COLUMN file_count INTEGER NOT NULL DEFAULT 0;
UPDATE members SET files = '[]',
  file_count = (SELECT count(*) FROM report_paths r WHERE r.member_id = members.id);
ALTER TABLE invites ADD COLUMN created_by INTEGER;
CREATE INDEX invites_by_creator ON invites(created_by, expires_at);
CREATE INDEX invites_by_expiry ON invites(expires_at);
CREATE INDEX view_tokens_by_member ON view_tokens(member_id, expires_at);
CREATE INDEX view_tokens_by_expiry ON view_tokens(expires_at);
)sql",
    // Radar queries and rate limits are kept with the rest, so that every server on a
    // shared store counts them alike.
    R"sql(
ALTER TABLE members ADD COLUMN seen_at INTEGER NOT NULL DEFAULT 0;
CREATE TABLE rate_buckets (
  key TEXT PRIMARY KEY,
  tokens REAL NOT NULL,
  at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX rate_buckets_by_time ON rate_buckets(at);
)sql",
    // A reported path may be committed only (not pushed yet) or a folder; folders are few
    // and have an index of their own, for the radar's overlap. Members with a kept report
    // are indexed by time, so that the reports of those long away can be found and forgotten.
    R"sql(
ALTER TABLE report_paths ADD COLUMN committed INTEGER NOT NULL DEFAULT 0;
ALTER TABLE report_paths ADD COLUMN folder INTEGER NOT NULL DEFAULT 0;
UPDATE report_paths SET folder = 1 WHERE substr(path, -1) = '/';
CREATE INDEX report_paths_folders ON report_paths(project_id, member_id) WHERE folder = 1;
CREATE INDEX members_with_reports ON members(reported_at) WHERE file_count > 0;
)sql",
    // Equal paths are found through a hash of each path: its index entries are a few bytes,
    // where a path's may be a kilobyte and spill out of the index's pages. A member's folder
    // entries are counted, to tell how much work the radar's overlap may take.
    R"sql(
ALTER TABLE report_paths ADD COLUMN path_hash INTEGER NOT NULL DEFAULT 0;
UPDATE report_paths SET path_hash = kelvane_path_hash(path);
ALTER TABLE members ADD COLUMN folder_count INTEGER NOT NULL DEFAULT 0;
UPDATE members SET folder_count =
  (SELECT count(*) FROM report_paths r WHERE r.member_id = members.id AND r.folder = 1);
CREATE INDEX report_paths_by_hash ON report_paths(project_id, path_hash);
)sql",
    // A revoked member keeps their token's digest for a while, so that their client can be
    // told why it was refused; when they were revoked says how long. Members revoked before
    // lost theirs already.
    R"sql(
ALTER TABLE members ADD COLUMN revoked_at INTEGER NOT NULL DEFAULT 0;
CREATE INDEX members_revoked_tokens ON members(revoked_at)
  WHERE revoked = 1 AND token_digest IS NOT NULL;
)sql",
    // A reported file may carry the lines it changed against a base version, as compact
    // JSON; NULL when not known.
    R"sql(
ALTER TABLE report_paths ADD COLUMN lines TEXT;
)sql",
    // Revoked members go entirely once their time is over: live members have an index of
    // their own, so that the radar never reads the revoked ones, and the revoked are found
    // by project and by time. A revoked member's unspent invites go with the revocation.
    R"sql(
DELETE FROM invites WHERE used_at IS NULL
  AND created_by IN (SELECT id FROM members WHERE revoked = 1);
DROP INDEX members_revoked_tokens;
DROP INDEX members_by_project;
CREATE INDEX members_live ON members(project_id, id) WHERE revoked = 0;
CREATE INDEX members_revoked ON members(project_id, revoked_at, id) WHERE revoked = 1;
CREATE INDEX members_revoked_at ON members(revoked_at) WHERE revoked = 1;
)sql",
    // A report with committed paths carries the commit they were committed in, so that a
    // teammate who has that commit can tell the work merged. Projects are found by their
    // repository identity, to tell whether one is shared already.
    R"sql(
ALTER TABLE members ADD COLUMN head TEXT NOT NULL DEFAULT '';
CREATE INDEX projects_by_repo ON projects(repo);
)sql",
};

// The stored hash of a path: 64 bits of its BLAKE2b digest.
std::int64_t path_hash(std::string_view path) {
  unsigned char digest[8];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(path.data()),
                     path.size(), nullptr, 0);
  std::int64_t value = 0;
  std::memcpy(&value, digest, sizeof value);
  return value;
}

// kelvane_path_hash(path) in SQL, for the migration that fills the column in.
void sql_path_hash(sqlite3_context* context, int, sqlite3_value** args) {
  const auto* bytes = static_cast<const char*>(sqlite3_value_blob(args[0]));
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(args[0]));
  sqlite3_result_int64(context, path_hash(std::string_view(bytes == nullptr ? "" : bytes, size)));
}

// How long a radar query waits to note itself when a long change holds the database.
constexpr auto kMarkWait = std::chrono::milliseconds(50);

// Rows deleted per purge step; the lock is released between steps.
constexpr std::int64_t kPurgeBatch = 500;
// Members whose reports are forgotten per step.
constexpr std::int64_t kForgetBatch = 50;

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
  Statement& bind(double v) {
    sqlite3_bind_double(stmt_, next_++, v);
    return *this;
  }
  Statement& bind(const std::string& v) {
    sqlite3_bind_text(stmt_, next_++, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // A text, or NULL for an empty one.
  Statement& bind_or_null(const std::string& v) {
    if (v.empty()) {
      sqlite3_bind_null(stmt_, next_++);
      return *this;
    }
    return bind(v);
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

// Creates the data folder for its owner only; an existing one is left as it is.
Result<void> make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return Ok();
  if (dir.has_parent_path() && !dir.parent_path().empty()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail("cannot create " + dir.string() + ": " + std::generic_category().message(errno));
  }
  return Ok();
}

// A connection that only reads, with its statements.
struct Reader {
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    // Closes once the statements (members, finalized after this body) are gone.
    sqlite3_close_v2(db);
  }

  bool open(const std::string& file) {
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      return false;
    }
    sqlite3_busy_timeout(db, 5000);
    if (sqlite3_exec(db, "PRAGMA query_only=1", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return false;
    }
    const std::string member_cols(kMemberColumns);
    const std::pair<Statement*, std::string> all[] = {
        {&begin, "BEGIN"},
        {&commit, "COMMIT"},
        {&member_by_token,
         "SELECT " + member_cols + ", revoked FROM members WHERE token_digest = ?"},
        {&member_by_view_token,
         "SELECT m.id, m.project_id, m.name, m.public_id, m.is_owner FROM view_tokens v "
         "JOIN members m ON m.id = v.member_id "
         "WHERE v.token_digest = ? AND v.expires_at > ? AND m.revoked = 0"},
        {&project_repo, "SELECT repo FROM projects WHERE id = ?"},
        {&project_members, "SELECT " + member_cols +
                               ", branch, reported_at, file_count, seen_at, folder_count, head "
                               "FROM members "
                               "WHERE project_id = ? AND revoked = 0 ORDER BY id"},
        {&project_exists,
         "SELECT EXISTS (SELECT 1 FROM projects p JOIN members m ON m.project_id = p.id "
         "AND m.revoked = 0 WHERE p.repo = ?)"},
        // Other members' paths of the project that overlap the member's, as keys (member,
        // seq): equal ones through the hash index, one probe per path of the member's (read
        // in turn: CROSS JOIN keeps that order); a range of the path index per folder of
        // theirs (a folder "F/" holds the paths from "F/" up to "F0", as "0" follows "/");
        // and, for each folder of the others (found through the folder index), one range
        // probe for a path of the member's below it. A key may come twice. Only keys are
        // read here, however many; the paths listed are read one by one (path_at).
        {&shared_keys,
         "SELECT o.member_id, o.seq "
         "FROM report_paths m "
         "CROSS JOIN report_paths o INDEXED BY report_paths_by_hash "
         "ON o.project_id = ?1 AND o.path_hash = m.path_hash "
         "WHERE m.member_id = ?2 AND o.member_id <> ?2 "
         "UNION ALL "
         "SELECT o.member_id, o.seq "
         "FROM report_paths f INDEXED BY report_paths_folders "
         "JOIN report_paths o ON o.project_id = ?1 AND o.path >= f.path "
         "AND o.path < substr(f.path, 1, length(f.path) - 1) || '0' "
         "WHERE f.project_id = ?1 AND f.member_id = ?2 AND f.folder = 1 AND o.member_id <> ?2 "
         "UNION ALL "
         "SELECT o.member_id, o.seq FROM report_paths o "
         "WHERE o.project_id = ?1 AND o.folder = 1 AND o.member_id <> ?2 AND EXISTS "
         "(SELECT 1 FROM report_paths m WHERE m.project_id = ?1 AND m.path >= o.path "
         "AND m.path < substr(o.path, 1, length(o.path) - 1) || '0' AND m.member_id = ?2)"},
        {&path_at,
         "SELECT path, committed, lines FROM report_paths WHERE member_id = ? AND seq = ?"},
        // A report's paths are numbered from 0, so a member's first N are one range of the
        // primary key.
        {&project_paths,
         "SELECT r.member_id, r.path, r.committed, r.lines FROM members m "
         "JOIN report_paths r ON r.member_id = m.id AND r.seq < ?2 "
         "WHERE m.project_id = ?1 AND m.revoked = 0 AND max(m.reported_at, m.seen_at) >= ?3 "
         "ORDER BY m.id, r.seq"},
    };
    for (const auto& [stmt, sql] : all) {
      if (!stmt->prepare(db, sql)) return false;
    }
    return true;
  }

  sqlite3* db = nullptr;
  Statement begin, commit, member_by_token, member_by_view_token, project_repo, project_members,
      shared_keys, path_at, project_paths, project_exists;
};

class SqliteStorage final : public Storage {
 public:
  ~SqliteStorage() override {
    // Readers first: the last connection to close checkpoints the WAL into the database
    // file. The writer closes once its statements (members, finalized after this body) are
    // gone.
    readers_.clear();
    sqlite3_close_v2(db_);
  }

  Result<void> open(const std::filesystem::path& dir) {
    if (auto made = make_private_dir(dir); !made) return made;
    const auto file = (dir / "board.sqlite3").string();
    // SQLite gives its WAL and shared-memory files the database file's mode, so a new
    // database starts as 0600 whatever the umask.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Fail("cannot open " + file + ": " + std::generic_category().message(errno));
    ::close(fd);
    if (sqlite3_open_v2(file.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      return Fail("cannot open " + file + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory"));
    }
    file_ = file;
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_create_function(db_, "kelvane_path_hash", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                            nullptr, sql_path_hash, nullptr, nullptr);
    if (!exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA synchronous=NORMAL") ||
        !exec("PRAGMA foreign_keys=ON") || !migrate()) {
      return Fail("cannot set up " + file + ": " + sqlite3_errmsg(db_));
    }
    if (!prepare_all())
      return Fail(std::string("cannot prepare statements: ") + sqlite3_errmsg(db_));
    return Ok();
  }

  Result<Member, StoreError> create_project(const std::string& repo, const NewMember& owner,
                                            const NewInvite& invite, std::int64_t now) override {
    std::lock_guard lock(mutex_);
    Transaction tx(*this);
    if (!tx.begun) return Fail(StoreError::failed);
    auto& s = statements_;
    if (!s.insert_project.start().bind(repo).bind(now).run()) return Fail(StoreError::failed);
    const std::int64_t project_id = sqlite3_last_insert_rowid(db_);
    if (!s.insert_member.start()
             .bind(project_id)
             .bind(owner.name)
             .bind(owner.public_id)
             .bind(owner.token_digest)
             .bind(std::int64_t{1})
             .bind(now)
             .run()) {
      return Fail(StoreError::failed);
    }
    Member member{sqlite3_last_insert_rowid(db_), project_id, owner.name, owner.public_id, true};
    if (!insert_invite(member, invite) || !tx.commit()) return Fail(StoreError::failed);
    return member;
  }

  Result<Joined, StoreError> join(const std::string& code_digest, const NewMember& nm,
                                  std::int64_t now, std::int64_t max_members) override {
    std::lock_guard lock(mutex_);
    Transaction tx(*this);
    if (!tx.begun) return Fail(StoreError::failed);
    auto& s = statements_;
    // Spending is one conditional UPDATE: only the first of several joins changes a row.
    if (!s.spend_invite.start().bind(now).bind(code_digest).run()) {
      return Fail(StoreError::failed);
    }
    if (sqlite3_changes(db_) != 1) return Fail(StoreError::not_found);
    s.invite_project.start().bind(code_digest);
    if (s.invite_project.step() != SQLITE_ROW) {
      s.invite_project.done();
      return Fail(StoreError::failed);
    }
    const std::int64_t project_id = s.invite_project.integer(0);
    std::string repo = s.invite_project.text(1);
    s.invite_project.done();
    // Counted inside the write transaction, so two joins cannot both take the last place;
    // a refusal rolls the spending back.
    const auto members = count(s.count_members.start().bind(project_id));
    if (!members) return Fail(members.error());
    if (*members >= max_members) return Fail(StoreError::full);
    if (!s.insert_member.start()
             .bind(project_id)
             .bind(nm.name)
             .bind(nm.public_id)
             .bind(nm.token_digest)
             .bind(std::int64_t{0})
             .bind(now)
             .run()) {
      return Fail(StoreError::failed);
    }
    Joined joined{Member{sqlite3_last_insert_rowid(db_), project_id, nm.name, nm.public_id, false},
                  std::move(repo)};
    if (!tx.commit()) return Fail(StoreError::failed);
    return joined;
  }

  Result<void, StoreError> add_invite(const Member& by, const NewInvite& invite,
                                      std::int64_t max_live, std::int64_t now) override {
    std::lock_guard lock(mutex_);
    const auto live = count(statements_.live_invites.start().bind(by.id).bind(now));
    if (!live) return Fail(live.error());
    if (*live >= max_live) return Fail(StoreError::forbidden);
    if (!insert_invite(by, invite)) return Fail(StoreError::failed);
    return {};
  }

  Result<Member, StoreError> member_by_token(const std::string& token_digest) override {
    ReaderLease r(*this);
    if (!r) return Fail(StoreError::failed);
    auto& s = r->member_by_token.start().bind(token_digest);
    const int rc = s.step();
    if (rc != SQLITE_ROW) {
      s.done();
      return Fail(rc == SQLITE_DONE ? StoreError::not_found : StoreError::failed);
    }
    const Member m = read_member(s);
    const bool revoked = s.integer(5) != 0;
    s.done();
    if (revoked) return Fail(StoreError::revoked);
    return m;
  }

  Result<Member, StoreError> member_by_view_token(const std::string& token_digest,
                                                  std::int64_t now) override {
    ReaderLease r(*this);
    if (!r) return Fail(StoreError::failed);
    return one_member(r->member_by_view_token.start().bind(token_digest).bind(now));
  }

  Result<void, StoreError> add_view_token(const Member& member, const std::string& token_digest,
                                          std::int64_t expires_at, std::int64_t max_live,
                                          std::int64_t now) override {
    std::lock_guard lock(mutex_);
    const auto live = count(statements_.live_view_tokens.start().bind(member.id).bind(now));
    if (!live) return Fail(live.error());
    if (*live >= max_live) return Fail(StoreError::forbidden);
    if (!statements_.insert_view_token.start()
             .bind(token_digest)
             .bind(member.id)
             .bind(expires_at)
             .run()) {
      return Fail(StoreError::failed);
    }
    return {};
  }

  Result<void, StoreError> replace_token(std::int64_t member_id, const std::string& old_digest,
                                         const std::string& new_digest) override {
    std::lock_guard lock(mutex_);
    if (!statements_.replace_token.start()
             .bind(new_digest)
             .bind(member_id)
             .bind(old_digest)
             .run()) {
      return Fail(StoreError::failed);
    }
    if (sqlite3_changes(db_) != 1) return Fail(StoreError::not_found);
    return {};
  }

  Result<void, StoreError> revoke(std::int64_t project_id, const std::string& public_id,
                                  std::int64_t now, std::int64_t keep_revoked) override {
    std::lock_guard lock(mutex_);
    const auto found = live_member(project_id, public_id);
    if (!found) return Fail(found.error());
    const Member& m = *found;
    if (m.owner) return Fail(StoreError::forbidden);
    Transaction tx(*this);
    if (!tx.begun || !statements_.revoke.start().bind(now).bind(m.id).run() ||
        !statements_.drop_view_tokens.start().bind(m.id).run() ||
        !statements_.drop_invites.start().bind(m.id).run() ||
        !statements_.drop_paths.start().bind(m.id).run()) {
      return Fail(StoreError::failed);
    }
    const auto beyond =
        select_ids(statements_.revoked_beyond.start().bind(project_id).bind(keep_revoked));
    if (!beyond) return Fail(beyond.error());
    if (!drop_revoked(*beyond) || !tx.commit()) return Fail(StoreError::failed);
    return {};
  }

  Result<std::string, StoreError> project_repo(std::int64_t project_id) override {
    ReaderLease r(*this);
    if (!r) return Fail(StoreError::failed);
    auto& s = r->project_repo.start().bind(project_id);
    const int rc = s.step();
    if (rc != SQLITE_ROW) {
      s.done();
      return Fail(rc == SQLITE_DONE ? StoreError::not_found : StoreError::failed);
    }
    std::string repo = s.text(0);
    s.done();
    return repo;
  }

  Result<void, StoreError> save_report(const Member& member, const std::string& repo,
                                       const std::string& branch, const std::string& head,
                                       const std::vector<ReportedPath>& files, std::int64_t now,
                                       std::int64_t max_project_paths) override {
    std::lock_guard lock(mutex_);
    auto& s = statements_;
    Transaction tx(*this);
    if (!tx.begun) return Fail(StoreError::failed);
    const auto others = count(s.other_paths.start().bind(member.project_id).bind(member.id));
    if (!others) return Fail(others.error());
    if (*others + static_cast<std::int64_t>(files.size()) > max_project_paths) {
      return Fail(StoreError::full);
    }
    if (!s.drop_paths.start().bind(member.id).run()) return Fail(StoreError::failed);
    std::int64_t seq = 0;
    for (const auto& file : files) {
      if (!s.insert_path.start()
               .bind(member.id)
               .bind(seq++)
               .bind(member.project_id)
               .bind(file.path)
               .bind(std::int64_t{file.committed})
               .bind(std::int64_t{file.path.ends_with('/')})
               .bind(path_hash(file.path))
               .bind_or_null(file.lines)
               .run()) {
        return Fail(StoreError::failed);
      }
    }
    if (!s.save_report.start()
             .bind(repo)
             .bind(branch)
             .bind(static_cast<std::int64_t>(files.size()))
             .bind(now)
             .bind(folders(files))
             .bind(head)
             .bind(member.id)
             .run() ||
        !tx.commit()) {
      return Fail(StoreError::failed);
    }
    return {};
  }

  Result<void, StoreError> clear_report(std::int64_t project_id,
                                        const std::string& public_id) override {
    std::lock_guard lock(mutex_);
    Transaction tx(*this);
    if (!tx.begun) return Fail(StoreError::failed);
    const auto m = live_member(project_id, public_id);
    if (!m) return Fail(m.error());
    if (!statements_.clear_report.start().bind(m->id).run() ||
        !statements_.drop_paths.start().bind(m->id).run() || !tx.commit()) {
      return Fail(StoreError::failed);
    }
    return {};
  }

  Result<bool, StoreError> project_exists(const std::string& repo) override {
    ReaderLease r(*this);
    if (!r) return Fail(StoreError::failed);
    auto& s = r->project_exists.start().bind(repo);
    const int rc = s.step();
    const bool exists = rc == SQLITE_ROW && s.integer(0) != 0;
    s.done();
    if (rc != SQLITE_ROW) return Fail(StoreError::failed);
    return exists;
  }

  Result<std::vector<MemberStatus>, StoreError> project_members(std::int64_t project_id) override {
    ReaderLease r(*this);
    if (!r) return Fail(StoreError::failed);
    auto& s = r->project_members.start().bind(project_id);
    std::vector<MemberStatus> members;
    int rc = 0;
    while ((rc = s.step()) == SQLITE_ROW) {
      members.push_back(MemberStatus{read_member(s), s.text(5), s.integer(6), s.integer(7),
                                     s.integer(8), s.integer(9), s.text(10)});
    }
    s.done();
    if (rc != SQLITE_DONE) return Fail(StoreError::failed);
    return members;
  }

  Result<SharedPaths, StoreError> shared_paths(const Member& member, std::int64_t limit) override {
    ReaderLease r(*this);
    if (!r) return Fail(StoreError::failed);
    // One read transaction: the keys and the paths read for them are of one commit.
    if (!r->begin.start().run()) return Fail(StoreError::failed);
    struct End {
      Reader& reader;
      ~End() { reader.commit.start().run(); }
    } end{*r};
    // Keys only, at most one per stored path of the project (a path can overlap both
    // equally and through a folder); then the paths of those listed, one by one.
    std::vector<std::pair<std::int64_t, std::int64_t>> keys;
    auto& s = r->shared_keys.start().bind(member.project_id).bind(member.id);
    int rc = 0;
    while ((rc = s.step()) == SQLITE_ROW) keys.emplace_back(s.integer(0), s.integer(1));
    s.done();
    if (rc != SQLITE_DONE) return Fail(StoreError::failed);
    SharedPaths shared;
    for (const auto& [id, seq] : keys_to_list(std::move(keys), limit, shared)) {
      auto& at = r->path_at.start().bind(id).bind(seq);
      if ((rc = at.step()) == SQLITE_ROW) {
        shared.paths.push_back(MemberPath{id, at.text(0), at.integer(1) != 0, at.text(2)});
      }
      at.done();
      if (rc != SQLITE_ROW) return Fail(StoreError::failed);
    }
    return shared;
  }

  Result<std::vector<MemberPath>, StoreError> project_paths(std::int64_t project_id,
                                                            std::int64_t per_member,
                                                            std::int64_t since) override {
    ReaderLease r(*this);
    if (!r) return Fail(StoreError::failed);
    auto& s = r->project_paths.start().bind(project_id).bind(per_member).bind(since);
    std::vector<MemberPath> paths;
    int rc = 0;
    while ((rc = s.step()) == SQLITE_ROW) {
      paths.push_back(MemberPath{s.integer(0), s.text(1), s.integer(2) != 0, s.text(3)});
    }
    s.done();
    if (rc != SQLITE_DONE) return Fail(StoreError::failed);
    return paths;
  }

  Result<void, StoreError> mark_seen(std::int64_t member_id, std::int64_t now) override {
    // Noting a query is worth no long wait: while a large report is being written, this one
    // goes unnoted and a later one (the member asks every cycle) is noted instead.
    std::unique_lock lock(mutex_, kMarkWait);
    if (!lock.owns_lock()) return {};
    if (!statements_.mark_seen.start().bind(now).bind(member_id).run()) {
      return Fail(StoreError::failed);
    }
    return {};
  }

  Result<bool, StoreError> take_rate(const std::string& key, double per_minute, double burst,
                                     std::int64_t now) override {
    std::lock_guard lock(mutex_);
    auto& s = statements_.take_rate.start().bind(key).bind(per_minute).bind(burst).bind(now);
    const int rc = s.step();
    s.done();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Fail(StoreError::failed);
    return rc == SQLITE_ROW;
  }

  Result<std::int64_t, StoreError> purge_expired(std::int64_t now) override {
    return purge({&statements_.purge_invites, &statements_.purge_view_tokens}, now);
  }

  Result<std::int64_t, StoreError> purge_rates(std::int64_t before) override {
    return purge({&statements_.purge_rates}, before);
  }

  Result<std::int64_t, StoreError> forget_revoked(std::int64_t before) override {
    std::int64_t deleted = 0;
    while (true) {
      std::lock_guard lock(mutex_);
      const auto ids =
          select_ids(statements_.revoked_before.start().bind(before).bind(kPurgeBatch));
      if (!ids) return Fail(ids.error());
      Transaction tx(*this);
      if (!tx.begun || !drop_revoked(*ids) || !tx.commit()) return Fail(StoreError::failed);
      deleted += static_cast<std::int64_t>(ids->size());
      if (static_cast<std::int64_t>(ids->size()) < kPurgeBatch) return deleted;
    }
  }

  Result<std::int64_t, StoreError> forget_reports(std::int64_t before) override {
    std::int64_t deleted = 0;
    while (true) {
      std::vector<std::int64_t> ids;
      {
        std::lock_guard lock(mutex_);
        auto& s = statements_.stale_reports.start().bind(before).bind(kForgetBatch);
        int rc = 0;
        while ((rc = s.step()) == SQLITE_ROW) ids.push_back(s.integer(0));
        s.done();
        if (rc != SQLITE_DONE) return Fail(StoreError::failed);
      }
      // One member at a time, each in a transaction that checks again that they are still
      // away: a report that came in meanwhile stays.
      for (const std::int64_t id : ids) {
        std::lock_guard lock(mutex_);
        Transaction tx(*this);
        if (!tx.begun || !statements_.forget_report.start().bind(before).bind(id).run()) {
          return Fail(StoreError::failed);
        }
        if (sqlite3_changes(db_) == 1) {
          if (!statements_.drop_paths.start().bind(id).run()) return Fail(StoreError::failed);
          deleted += sqlite3_changes(db_);
        }
        if (!tx.commit()) return Fail(StoreError::failed);
      }
      if (static_cast<std::int64_t>(ids.size()) < kForgetBatch) return deleted;
    }
  }

 private:
  // The live member of a project with a public id; the caller holds the lock.
  Result<Member, StoreError> live_member(std::int64_t project_id, const std::string& public_id) {
    auto& find = statements_.member_by_public_id.start().bind(project_id).bind(public_id);
    const int rc = find.step();
    if (rc != SQLITE_ROW) {
      find.done();
      return Fail(rc == SQLITE_DONE ? StoreError::not_found : StoreError::failed);
    }
    Member m = read_member(find);
    find.done();
    return m;
  }

  struct Statements {
    Statement begin, commit, rollback;
    Statement insert_project, insert_member, insert_invite, live_invites, purge_invites,
        spend_invite, invite_project, count_members, other_paths;
    Statement member_by_public_id;
    Statement insert_view_token, live_view_tokens, purge_view_tokens, drop_view_tokens;
    Statement replace_token, revoke, save_report, clear_report;
    Statement drop_paths, insert_path;
    Statement mark_seen, take_rate, purge_rates, stale_reports, forget_report;
    Statement revoked_before, revoked_beyond, drop_invites, drop_member;
  };

  // Runs DELETE statements taking (time, batch size) a batch at a time, releasing the lock
  // between batches; the number of rows deleted.
  Result<std::int64_t, StoreError> purge(std::initializer_list<Statement*> purges,
                                         std::int64_t time) {
    std::int64_t total = 0;
    for (Statement* purge : purges) {
      while (true) {
        std::lock_guard lock(mutex_);
        if (!purge->start().bind(time).bind(kPurgeBatch).run()) return Fail(StoreError::failed);
        const int n = sqlite3_changes(db_);
        total += n;
        if (n < kPurgeBatch) break;
      }
    }
    return total;
  }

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
         "INSERT INTO invites(code_digest, project_id, created_by, invitee, expires_at) "
         "VALUES(?, ?, ?, ?, ?)"},
        {&s.live_invites,
         "SELECT count(*) FROM invites WHERE created_by = ? AND expires_at > ? "
         "AND used_at IS NULL"},
        {&s.purge_invites,
         "DELETE FROM invites WHERE rowid IN "
         "(SELECT rowid FROM invites WHERE expires_at <= ? LIMIT ?)"},
        {&s.spend_invite,
         "UPDATE invites SET used_at = ?1 WHERE code_digest = ?2 AND used_at IS NULL "
         "AND expires_at > ?1 AND (created_by IS NULL OR EXISTS "
         "(SELECT 1 FROM members c WHERE c.id = invites.created_by AND c.revoked = 0))"},
        {&s.invite_project,
         "SELECT p.id, p.repo FROM invites i JOIN projects p ON p.id = i.project_id "
         "WHERE i.code_digest = ?"},
        {&s.count_members, "SELECT count(*) FROM members WHERE project_id = ? AND revoked = 0"},
        {&s.other_paths,
         "SELECT coalesce(sum(file_count), 0) FROM members "
         "WHERE project_id = ?1 AND revoked = 0 AND id <> ?2"},
        {&s.member_by_public_id, "SELECT " + member_cols +
                                     " FROM members WHERE project_id = ? AND public_id = ? "
                                     "AND revoked = 0"},
        {&s.insert_view_token,
         "INSERT INTO view_tokens(token_digest, member_id, expires_at) VALUES(?, ?, ?)"},
        {&s.live_view_tokens,
         "SELECT count(*) FROM view_tokens WHERE member_id = ? AND expires_at > ?"},
        {&s.purge_view_tokens,
         "DELETE FROM view_tokens WHERE rowid IN "
         "(SELECT rowid FROM view_tokens WHERE expires_at <= ? LIMIT ?)"},
        {&s.drop_view_tokens, "DELETE FROM view_tokens WHERE member_id = ?"},
        {&s.replace_token,
         "UPDATE members SET token_digest = ? WHERE id = ? AND token_digest = ? AND revoked = 0"},
        // The token stays, refused (see member_by_token), until forget_revoked.
        {&s.revoke, "UPDATE members SET revoked = 1, revoked_at = ? WHERE id = ?"},
        {&s.revoked_before, "SELECT id FROM members WHERE revoked = 1 AND revoked_at <= ? LIMIT ?"},
        {&s.revoked_beyond,
         "SELECT id FROM members WHERE project_id = ? AND revoked = 1 "
         "ORDER BY revoked_at DESC, id DESC LIMIT -1 OFFSET ?"},
        {&s.drop_invites, "DELETE FROM invites WHERE created_by = ? AND used_at IS NULL"},
        {&s.drop_member, "DELETE FROM members WHERE id = ? AND revoked = 1"},
        {&s.save_report,
         "UPDATE members SET repo = ?, branch = ?, file_count = ?, reported_at = ?, "
         "folder_count = ?, head = ? WHERE id = ?"},
        {&s.clear_report,
         "UPDATE members SET file_count = 0, folder_count = 0, head = '' WHERE id = ?"},
        {&s.mark_seen, "UPDATE members SET seen_at = ?1 WHERE id = ?2 AND seen_at < ?1"},
        // One request from a token bucket: refilled for the time since it was last taken
        // from (never for a clock that went back), and taken only when a whole one is left.
        {&s.take_rate,
         "INSERT INTO rate_buckets(key, tokens, at) VALUES(?1, ?3 - 1, ?4) "
         "ON CONFLICT(key) DO UPDATE SET "
         "tokens = min(?3, tokens + max(0, ?4 - at) * ?2 / 60.0) - 1, at = max(at, ?4) "
         "WHERE min(?3, tokens + max(0, ?4 - at) * ?2 / 60.0) >= 1 "
         "RETURNING 1"},
        {&s.purge_rates,
         "DELETE FROM rate_buckets WHERE key IN "
         "(SELECT key FROM rate_buckets WHERE at <= ? LIMIT ?)"},
        {&s.drop_paths, "DELETE FROM report_paths WHERE member_id = ?"},
        {&s.insert_path,
         "INSERT INTO report_paths(member_id, seq, project_id, path, committed, folder, "
         "path_hash, lines) VALUES(?, ?, ?, ?, ?, ?, ?, ?)"},
        {&s.stale_reports,
         "SELECT id FROM members WHERE file_count > 0 AND reported_at < ?1 AND seen_at < ?1 "
         "LIMIT ?2"},
        {&s.forget_report,
         "UPDATE members SET file_count = 0, folder_count = 0, head = '' WHERE id = ?2 "
         "AND file_count > 0 "
         "AND reported_at < ?1 AND seen_at < ?1"},
    };
    for (const auto& [stmt, sql] : all) {
      if (!stmt->prepare(db_, sql)) return false;
    }
    return true;
  }

  bool insert_invite(const Member& by, const NewInvite& invite) {
    return statements_.insert_invite.start()
        .bind(invite.code_digest)
        .bind(by.project_id)
        .bind(by.id)
        .bind(invite.invitee)
        .bind(invite.expires_at)
        .run();
  }

  // The ids a statement selects, in its order.
  Result<std::vector<std::int64_t>, StoreError> select_ids(Statement& s) {
    std::vector<std::int64_t> ids;
    int rc = 0;
    while ((rc = s.step()) == SQLITE_ROW) ids.push_back(s.integer(0));
    s.done();
    if (rc != SQLITE_DONE) return Fail(StoreError::failed);
    return ids;
  }

  // Within a transaction: deletes revoked members and whatever still refers to them.
  bool drop_revoked(const std::vector<std::int64_t>& ids) {
    auto& s = statements_;
    return std::all_of(ids.begin(), ids.end(), [&](std::int64_t id) {
      return s.drop_view_tokens.start().bind(id).run() && s.drop_invites.start().bind(id).run() &&
             s.drop_paths.start().bind(id).run() && s.drop_member.start().bind(id).run();
    });
  }

  Result<std::int64_t, StoreError> count(Statement& s) {
    const int rc = s.step();
    const std::int64_t n = rc == SQLITE_ROW ? s.integer(0) : 0;
    s.done();
    if (rc != SQLITE_ROW) return Fail(StoreError::failed);
    return n;
  }

  Result<Member, StoreError> one_member(Statement& s) {
    const int rc = s.step();
    if (rc != SQLITE_ROW) {
      s.done();
      return Fail(rc == SQLITE_DONE ? StoreError::not_found : StoreError::failed);
    }
    Member m = read_member(s);
    s.done();
    return m;
  }

  // A reader for one operation, given back at the end; empty when none could be opened.
  class ReaderLease {
   public:
    explicit ReaderLease(SqliteStorage& s) : storage_(s), reader_(s.take_reader()) {}
    ReaderLease(const ReaderLease&) = delete;
    ReaderLease& operator=(const ReaderLease&) = delete;
    ~ReaderLease() {
      if (reader_) storage_.give_back(std::move(reader_));
    }
    explicit operator bool() const { return reader_ != nullptr; }
    Reader* operator->() const { return reader_.get(); }
    Reader& operator*() const { return *reader_; }

   private:
    SqliteStorage& storage_;
    std::unique_ptr<Reader> reader_;
  };

  // An idle reader, or a new one: there are never more than threads reading at once.
  std::unique_ptr<Reader> take_reader() {
    {
      std::lock_guard lock(readers_mutex_);
      if (!readers_.empty()) {
        auto reader = std::move(readers_.back());
        readers_.pop_back();
        return reader;
      }
    }
    auto reader = std::make_unique<Reader>();
    if (!reader->open(file_)) return nullptr;
    return reader;
  }
  void give_back(std::unique_ptr<Reader> reader) {
    std::lock_guard lock(readers_mutex_);
    readers_.push_back(std::move(reader));
  }

  std::string file_;
  sqlite3* db_ = nullptr;
  // The writer: changes, and the reads that decide them, one at a time.
  std::timed_mutex mutex_;
  Statements statements_;
  std::mutex readers_mutex_;
  std::vector<std::unique_ptr<Reader>> readers_;
};

}  // namespace

Result<std::unique_ptr<Storage>> open_sqlite_storage(const std::filesystem::path& dir) {
  auto storage = std::make_unique<SqliteStorage>();
  if (auto opened = storage->open(dir); !opened) return Fail(opened.error());
  return std::unique_ptr<Storage>(std::move(storage));
}

}  // namespace kelvane::board
