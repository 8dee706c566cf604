// The shared storage backend: PostgreSQL, so that several board servers can work on one
// database. Every statement is prepared on each connection; every value travels as a
// parameter. Guarantees that must hold across servers (an invite spent once, a token
// replaced once, the per-member limits) rest on row locks and conditional updates in the
// database, never on this process's memory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "pg.h"
#include "pg_feed.h"
#include "pool.h"
#include "storage.h"

namespace kelvane::board {
namespace {

// Schema steps, applied in order under an advisory lock; kelvane_schema records how many
// have run, so that servers starting together apply each step once.
constexpr std::string_view kMigrations[] = {
    R"sql(
CREATE TABLE projects (
  id BIGSERIAL PRIMARY KEY,
  repo TEXT NOT NULL,
  created_at BIGINT NOT NULL
);
CREATE TABLE members (
  id BIGSERIAL PRIMARY KEY,
  project_id BIGINT NOT NULL REFERENCES projects(id),
  name TEXT NOT NULL,
  public_id TEXT NOT NULL UNIQUE,
  token_digest TEXT UNIQUE,
  is_owner BOOLEAN NOT NULL,
  revoked BOOLEAN NOT NULL DEFAULT false,
  joined_at BIGINT NOT NULL,
  repo TEXT NOT NULL DEFAULT '',
  branch TEXT NOT NULL DEFAULT '',
  file_count BIGINT NOT NULL DEFAULT 0,
  reported_at BIGINT NOT NULL DEFAULT 0,
  seen_at BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX members_by_project ON members(project_id, id);
CREATE TABLE invites (
  code_digest TEXT PRIMARY KEY,
  project_id BIGINT NOT NULL REFERENCES projects(id),
  created_by BIGINT,
  invitee TEXT NOT NULL,
  expires_at BIGINT NOT NULL,
  used_at BIGINT
);
CREATE INDEX invites_by_creator ON invites(created_by, expires_at);
CREATE INDEX invites_by_expiry ON invites(expires_at);
CREATE TABLE view_tokens (
  token_digest TEXT PRIMARY KEY,
  member_id BIGINT NOT NULL REFERENCES members(id),
  expires_at BIGINT NOT NULL
);
CREATE INDEX view_tokens_by_member ON view_tokens(member_id, expires_at);
CREATE INDEX view_tokens_by_expiry ON view_tokens(expires_at);
CREATE TABLE report_paths (
  member_id BIGINT NOT NULL REFERENCES members(id),
  seq BIGINT NOT NULL,
  project_id BIGINT NOT NULL,
  path TEXT NOT NULL,
  PRIMARY KEY (member_id, seq)
);
CREATE INDEX report_paths_by_path ON report_paths(project_id, path);
CREATE TABLE rate_buckets (
  key TEXT PRIMARY KEY,
  tokens DOUBLE PRECISION NOT NULL,
  at BIGINT NOT NULL
);
CREATE INDEX rate_buckets_by_time ON rate_buckets(at);
)sql",
    // A reported path may be committed only (not pushed yet) or a folder; folders are few
    // and have an index of their own, for the radar's overlap. Paths compare byte by byte,
    // whatever the database's locale, so that a folder's paths are one range of the path
    // index. Members with a kept report are indexed by time, so that the reports of those
    // long away can be found and forgotten.
    R"sql(
ALTER TABLE report_paths ADD COLUMN committed BOOLEAN NOT NULL DEFAULT false;
ALTER TABLE report_paths ADD COLUMN folder BOOLEAN NOT NULL DEFAULT false;
ALTER TABLE report_paths ALTER COLUMN path TYPE TEXT COLLATE "C";
UPDATE report_paths SET folder = true WHERE right(path, 1) = '/';
CREATE INDEX report_paths_folders ON report_paths(project_id, member_id) WHERE folder;
CREATE INDEX members_with_reports ON members(reported_at) WHERE file_count > 0;
)sql",
    // A member's folder entries are counted, to tell how much work the radar's overlap may
    // take.
    R"sql(
ALTER TABLE members ADD COLUMN folder_count BIGINT NOT NULL DEFAULT 0;
UPDATE members SET folder_count =
  (SELECT count(*) FROM report_paths r WHERE r.member_id = members.id AND r.folder);
)sql",
    // A revoked member keeps their token's digest for a while, so that their client can be
    // told why it was refused; when they were revoked says how long. Members revoked before
    // lost theirs already.
    R"sql(
ALTER TABLE members ADD COLUMN revoked_at BIGINT NOT NULL DEFAULT 0;
CREATE INDEX members_revoked_tokens ON members(revoked_at)
  WHERE revoked AND token_digest IS NOT NULL;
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
  AND created_by IN (SELECT id FROM members WHERE revoked);
DROP INDEX members_revoked_tokens;
DROP INDEX members_by_project;
CREATE INDEX members_live ON members(project_id, id) WHERE NOT revoked;
CREATE INDEX members_revoked ON members(project_id, revoked_at, id) WHERE revoked;
CREATE INDEX members_revoked_at ON members(revoked_at) WHERE revoked;
)sql",
    // A report with committed paths carries the commit they were committed in, so that a
    // teammate who has that commit can tell the work merged. Projects are found by their
    // repository identity, to tell whether one is shared already.
    R"sql(
ALTER TABLE members ADD COLUMN head TEXT NOT NULL DEFAULT '';
CREATE INDEX projects_by_repo ON projects(repo);
)sql",
};

// The advisory lock that serialises schema changes between servers.
constexpr const char* kSchemaLock = "SELECT pg_advisory_lock(7036425511990781009)";
constexpr const char* kSchemaUnlock = "SELECT pg_advisory_unlock(7036425511990781009)";

// Rows deleted per purge step.
constexpr std::int64_t kPurgeBatch = 500;
// Members whose reports are forgotten per step.
constexpr std::int64_t kForgetBatch = 50;

constexpr std::string_view kMemberColumns = "id, project_id, name, public_id, is_owner";

// An invite is live only while the member who issued it is (invites from before issuers
// were noted have none).
std::string issuer_live(const std::string& invites) {
  return "(" + invites +
         ".created_by IS NULL OR EXISTS (SELECT 1 FROM members c WHERE c.id = " + invites +
         ".created_by AND NOT c.revoked))";
}

// Deletes the revoked members that the query `gone` selects, with whatever still refers to
// them (view tokens, paths, unspent invites); its rows are the members deleted.
std::string drop_revoked(const std::string& gone) {
  return "WITH gone AS (" + gone +
         "), "
         "v AS (DELETE FROM view_tokens WHERE member_id IN (SELECT id FROM gone)), "
         "r AS (DELETE FROM report_paths WHERE member_id IN (SELECT id FROM gone)), "
         "i AS (DELETE FROM invites WHERE created_by IN (SELECT id FROM gone) "
         "AND used_at IS NULL) "
         "DELETE FROM members WHERE id IN (SELECT id FROM gone) AND revoked";
}

// Named statements, prepared on every connection.
const std::pair<const char*, std::string> kStatements[] = {
    {"insert_project", "INSERT INTO projects(repo, created_at) VALUES($1, $2) RETURNING id"},
    {"insert_member",
     "INSERT INTO members(project_id, name, public_id, token_digest, is_owner, joined_at) "
     "VALUES($1, $2, $3, $4, $5, $6) RETURNING id"},
    {"insert_invite",
     "INSERT INTO invites(code_digest, project_id, created_by, invitee, expires_at) "
     "VALUES($1, $2, $3, $4, $5)"},
    // Spending and joining are one statement: of several joins with one code, the first to
    // update the row wins; the others find used_at set once they get the row, and insert
    // nobody. A failed insert leaves the invite unspent.
    {"join",
     "WITH spent AS (UPDATE invites SET used_at = $1 WHERE code_digest = $2 "
     "AND used_at IS NULL AND expires_at > $1 AND " +
         issuer_live("invites") +
         " RETURNING project_id) "
         "INSERT INTO members(project_id, name, public_id, token_digest, is_owner, joined_at) "
         "SELECT project_id, $3, $4, $5, false, $1 FROM spent "
         "RETURNING id, project_id, (SELECT repo FROM projects p WHERE p.id = members.project_id)"},
    // Taken before counting, so that two servers adding at once count one after the other.
    {"lock_member", "SELECT id FROM members WHERE id = $1 AND NOT revoked FOR UPDATE"},
    // A project's row is locked while its members or its stored paths are counted and
    // changed, so that joins and reports on several servers count one after the other. (NO
    // KEY: inserting a member, which refers to the row, is not held up by it.)
    {"lock_invite_project",
     "SELECT p.id FROM invites i JOIN projects p ON p.id = i.project_id "
     "WHERE i.code_digest = $1 AND i.used_at IS NULL AND i.expires_at > $2 AND " +
         issuer_live("i") + " FOR NO KEY UPDATE OF p"},
    {"lock_project", "SELECT id FROM projects WHERE id = $1 FOR NO KEY UPDATE"},
    {"count_members", "SELECT count(*) FROM members WHERE project_id = $1 AND NOT revoked"},
    {"other_paths",
     "SELECT coalesce(sum(file_count), 0) FROM members "
     "WHERE project_id = $1 AND NOT revoked AND id <> $2"},
    {"live_invites",
     "SELECT count(*) FROM invites WHERE created_by = $1 AND expires_at > $2 "
     "AND used_at IS NULL"},
    {"purge_invites",
     "DELETE FROM invites WHERE code_digest IN "
     "(SELECT code_digest FROM invites WHERE expires_at <= $1 LIMIT $2)"},
    // A revoked member's token is found too, and refused (see member_by_token).
    {"member_by_token",
     "SELECT " + std::string(kMemberColumns) + ", revoked FROM members WHERE token_digest = $1"},
    {"member_by_view_token",
     "SELECT m.id, m.project_id, m.name, m.public_id, m.is_owner FROM view_tokens v "
     "JOIN members m ON m.id = v.member_id "
     "WHERE v.token_digest = $1 AND v.expires_at > $2 AND NOT m.revoked"},
    {"member_by_public_id", "SELECT " + std::string(kMemberColumns) +
                                " FROM members WHERE project_id = $1 AND public_id = $2 "
                                "AND NOT revoked"},
    {"insert_view_token",
     "INSERT INTO view_tokens(token_digest, member_id, expires_at) VALUES($1, $2, $3)"},
    {"live_view_tokens",
     "SELECT count(*) FROM view_tokens WHERE member_id = $1 AND expires_at > $2"},
    {"purge_view_tokens",
     "DELETE FROM view_tokens WHERE token_digest IN "
     "(SELECT token_digest FROM view_tokens WHERE expires_at <= $1 LIMIT $2)"},
    {"drop_view_tokens", "DELETE FROM view_tokens WHERE member_id = $1"},
    {"replace_token",
     "UPDATE members SET token_digest = $1 WHERE id = $2 AND token_digest = $3 AND NOT revoked"},
    // The token stays, refused, until forget_revoked.
    {"revoke", "UPDATE members SET revoked = true, revoked_at = $2 WHERE id = $1"},
    {"forget_revoked", drop_revoked("SELECT id FROM members WHERE revoked AND revoked_at <= $1 "
                                    "LIMIT $2 FOR UPDATE SKIP LOCKED")},
    // A project's revoked members beyond the newest $2.
    {"drop_revoked_beyond", drop_revoked("SELECT id FROM members WHERE project_id = $1 AND revoked "
                                         "ORDER BY revoked_at DESC, id DESC OFFSET $2 FOR UPDATE")},
    {"drop_invites", "DELETE FROM invites WHERE created_by = $1 AND used_at IS NULL"},
    {"project_repo", "SELECT repo FROM projects WHERE id = $1"},
    {"save_report",
     "UPDATE members SET repo = $1, branch = $2, file_count = $3, reported_at = $4, "
     "folder_count = $5, head = $6 WHERE id = $7"},
    {"clear_report",
     "UPDATE members SET file_count = 0, folder_count = 0, head = '' WHERE id = $1"},
    {"project_exists",
     "SELECT EXISTS (SELECT 1 FROM projects p JOIN members m ON m.project_id = p.id "
     "AND NOT m.revoked WHERE p.repo = $1)"},
    {"project_members", "SELECT " + std::string(kMemberColumns) +
                            ", branch, reported_at, file_count, seen_at, folder_count, head "
                            "FROM members "
                            "WHERE project_id = $1 AND NOT revoked ORDER BY id"},
    // A row another query is marking right now is skipped rather than waited for: that
    // query marks it as well.
    {"mark_seen",
     "UPDATE members SET seen_at = $1 WHERE id = (SELECT id FROM members WHERE id = $2 "
     "AND seen_at < $1 FOR UPDATE SKIP LOCKED)"},
    // One request from a token bucket: refilled for the time since it was last taken from
    // (never for a clock that went back), and taken only when a whole one is left. The
    // upsert locks the row, so requests on several servers take from it one after another.
    {"take_rate",
     "INSERT INTO rate_buckets(key, tokens, at) VALUES($1, $3::float8 - 1, $4::bigint) "
     "ON CONFLICT (key) DO UPDATE SET tokens = least($3::float8, rate_buckets.tokens + "
     "greatest(0, $4::bigint - rate_buckets.at) * $2::float8 / 60) - 1, "
     "at = greatest(rate_buckets.at, $4::bigint) "
     "WHERE least($3::float8, rate_buckets.tokens + "
     "greatest(0, $4::bigint - rate_buckets.at) * $2::float8 / 60) >= 1 "
     "RETURNING 1"},
    {"purge_rates",
     "DELETE FROM rate_buckets WHERE key IN "
     "(SELECT key FROM rate_buckets WHERE at <= $1 LIMIT $2)"},
    {"drop_paths", "DELETE FROM report_paths WHERE member_id = $1"},
    // Within a transaction that changes what a project's radar shows: delivered to every
    // server's change feed when it commits, and not at all when it is rolled back.
    {"notify_change", "SELECT pg_notify('" + std::string(kChangeChannel) + "', $1)"},
    {"insert_paths",
     "INSERT INTO report_paths(member_id, seq, project_id, path, committed, folder, lines) "
     "SELECT $1, t.ord - 1, $2, t.path, t.committed, right(t.path, 1) = '/', "
     "nullif(t.lines, '') "
     "FROM unnest($3::text[], $4::boolean[], $5::text[]) "
     "WITH ORDINALITY AS t(path, committed, lines, ord)"},
    // Other members' paths of the project that overlap the member's, as keys (member, seq):
    // equal ones through the path index; those below a folder of the member's as a range of
    // it (a folder "F/" holds the paths from "F/" up to "F0", as "0" follows "/"); and the
    // others' folders (through the folder index) that hold a path of the member's. A key may
    // come twice. Only keys are read here, however many; the paths listed are read by
    // paths_at.
    {"shared_keys",
     "SELECT o.member_id, o.seq FROM report_paths o "
     "WHERE o.project_id = $1 AND o.member_id <> $2 "
     "AND o.path IN (SELECT path FROM report_paths WHERE member_id = $2) "
     "UNION ALL "
     "SELECT o.member_id, o.seq FROM report_paths f "
     "JOIN report_paths o ON o.project_id = $1 AND o.path >= f.path "
     "AND o.path < left(f.path, -1) || '0' "
     "WHERE f.project_id = $1 AND f.member_id = $2 AND f.folder AND o.member_id <> $2 "
     "UNION ALL "
     "SELECT o.member_id, o.seq FROM report_paths o "
     "WHERE o.project_id = $1 AND o.folder AND o.member_id <> $2 AND EXISTS "
     "(SELECT 1 FROM report_paths m WHERE m.project_id = $1 AND m.path >= o.path "
     "AND m.path < left(o.path, -1) || '0' AND m.member_id = $2)"},
    {"paths_at",
     "SELECT p.member_id, p.path, p.committed, p.lines "
     "FROM unnest($1::bigint[], $2::bigint[]) AS k(member_id, seq) "
     "JOIN report_paths p ON p.member_id = k.member_id AND p.seq = k.seq "
     "ORDER BY p.member_id, p.seq"},
    // A report's paths are numbered from 0, so a member's first N are one range of the
    // primary key.
    {"project_paths",
     "SELECT r.member_id, r.path, r.committed, r.lines FROM members m "
     "JOIN report_paths r ON r.member_id = m.id AND r.seq < $2 "
     "WHERE m.project_id = $1 AND NOT m.revoked AND greatest(m.reported_at, m.seen_at) >= $3 "
     "ORDER BY m.id, r.seq"},
    // Members away since before $1 lose their reports, a batch at a time. A member whose
    // report is being saved right now is skipped; the others are locked, so that a report
    // arriving meanwhile waits and then finds the member as they were left.
    {"forget_reports",
     "WITH gone AS (UPDATE members SET file_count = 0, folder_count = 0, head = '' WHERE id IN "
     "(SELECT id FROM members WHERE file_count > 0 AND reported_at < $1 AND seen_at < $1 "
     "LIMIT $2 FOR UPDATE SKIP LOCKED) RETURNING id), "
     "dropped AS (DELETE FROM report_paths WHERE member_id IN (SELECT id FROM gone) "
     "RETURNING 1) "
     "SELECT (SELECT count(*) FROM gone), (SELECT count(*) FROM dropped)"},
};

Member read_member(const pg::Rows& r, int row) {
  return Member{r.integer(row, 0), r.integer(row, 1), r.text(row, 2), r.text(row, 3),
                r.boolean(row, 4)};
}

// A random id of a store, told apart from the others sharing the database by its changes.
std::string new_store_id() {
  std::random_device random;
  char id[17];
  std::snprintf(id, sizeof id, "%08x%08x", random(), random());
  return id;
}

class PostgresStorage final : public Storage {
 public:
  explicit PostgresStorage(std::string conninfo) : conninfo_(std::move(conninfo)) {}

  std::unique_ptr<ChangeFeed> watch(ChangeHandlers handlers) override {
    return start_pg_feed(conninfo_, store_id_, std::move(handlers));
  }

  // Connects once to bring the schema up to date, then makes the rest of the pool, so that
  // the first requests do not wait for connections; one that cannot be made now is made
  // when it is first needed.
  Result<void> open(std::size_t connections) {
    auto first = std::make_unique<pg::Connection>();
    if (const auto connected = first->connect(conninfo_); !connected) {
      return Fail("cannot connect to the database: " + connected.error());
    }
    if (!migrate(*first)) return Fail("cannot set up the database schema: " + first->error());
    if (!prepare_all(*first)) return Fail("cannot prepare statements: " + first->error());
    pool_.add(std::move(first));
    for (std::size_t i = 1; i < connections; ++i) {
      auto conn = std::make_unique<pg::Connection>();
      (void)ready(*conn);
      pool_.add(std::move(conn));
    }
    return Ok();
  }

  Result<Member, StoreError> create_project(const std::string& repo, const NewMember& owner,
                                            const NewInvite& invite, std::int64_t now) override {
    Lease conn(*this);
    if (!conn) return Fail(StoreError::unavailable);
    Transaction tx(*conn);
    if (!tx.begun) return Fail(fault(*conn));
    const auto project = conn->run("insert_project", pg::Params().add(repo).add(now));
    if (!project.ok() || project.size() != 1) return Fail(fault(*conn));
    const std::int64_t project_id = project.integer(0, 0);
    const auto inserted = conn->run("insert_member", pg::Params()
                                                         .add(project_id)
                                                         .add(owner.name)
                                                         .add(owner.public_id)
                                                         .add(owner.token_digest)
                                                         .add(true)
                                                         .add(now));
    if (!inserted.ok() || inserted.size() != 1) return Fail(fault(*conn));
    Member member{inserted.integer(0, 0), project_id, owner.name, owner.public_id, true};
    if (!insert_invite(*conn, member, invite) || !tx.commit()) return Fail(fault(*conn));
    return member;
  }

  Result<Joined, StoreError> join(const std::string& code_digest, const NewMember& nm,
                                  std::int64_t now, std::int64_t max_members) override {
    Lease conn(*this);
    if (!conn) return Fail(StoreError::unavailable);
    Transaction tx(*conn);
    if (!tx.begun) return Fail(fault(*conn));
    // The project's row, locked: joins of one project count its members one at a time.
    const auto project = conn->run("lock_invite_project", pg::Params().add(code_digest).add(now));
    if (!project.ok()) return Fail(fault(*conn));
    if (project.size() != 1) return Fail(StoreError::not_found);
    const auto members = conn->run("count_members", pg::Params().add(project.integer(0, 0)));
    if (!members.ok() || members.size() != 1) return Fail(fault(*conn));
    if (members.integer(0, 0) >= max_members) return Fail(StoreError::full);
    const auto r = conn->run(
        "join",
        pg::Params().add(now).add(code_digest).add(nm.name).add(nm.public_id).add(nm.token_digest));
    if (!r.ok()) return Fail(fault(*conn));
    if (r.size() != 1) return Fail(StoreError::not_found);
    Joined joined{Member{r.integer(0, 0), r.integer(0, 1), nm.name, nm.public_id, false},
                  r.text(0, 2)};
    if (!notify(*conn, joined.member.project_id) || !tx.commit()) return Fail(fault(*conn));
    return joined;
  }

  Result<void, StoreError> add_invite(const Member& by, const NewInvite& invite,
                                      std::int64_t max_live, std::int64_t now) override {
    Lease conn(*this);
    if (!conn) return Fail(StoreError::unavailable);
    Transaction tx(*conn);
    if (!tx.begun) return Fail(fault(*conn));
    if (auto limited = within_limit(*conn, "live_invites", by.id, max_live, now); !limited) {
      return Fail(limited.error());
    }
    if (!insert_invite(*conn, by, invite) || !tx.commit()) return Fail(fault(*conn));
    return {};
  }

  Result<Member, StoreError> member_by_token(const std::string& token_digest) override {
    Lease conn(*this);
    if (!conn) return Fail(StoreError::unavailable);
    const auto r = conn->run("member_by_token", pg::Params().add(token_digest));
    if (!r.ok()) return Fail(fault(*conn));
    if (r.size() != 1) return Fail(StoreError::not_found);
    if (r.boolean(0, 5)) return Fail(StoreError::revoked);
    return read_member(r, 0);
  }

  Result<Member, StoreError> member_by_view_token(const std::string& token_digest,
                                                  std::int64_t now) override {
    Lease conn(*this);
    if (!conn) return Fail(StoreError::unavailable);
    return one_member(*conn,
                      conn->run("member_by_view_token", pg::Params().add(token_digest).add(now)));
  }

  Result<void, StoreError> add_view_token(const Member& member, const std::string& token_digest,
                                          std::int64_t expires_at, std::int64_t max_live,
                                          std::int64_t now) override {
    Lease conn(*this);
    if (!conn) return Fail(StoreError::unavailable);
    Transaction tx(*conn);
    if (!tx.begun) return Fail(fault(*conn));
    if (auto limited = within_limit(*conn, "live_view_tokens", member.id, max_live, now);
        !limited) {
      return Fail(limited.error());
    }
    if (!conn->run("insert_view_token",
                   pg::Params().add(token_digest).add(member.id).add(expires_at))
             .ok() ||
        !tx.commit()) {
      return Fail(fault(*conn));
    }
    return {};
  }

  Result<void, StoreError> replace_token(std::int64_t member_id, const std::string& old_digest,
                                         const std::string& new_digest) override {
    Lease conn(*this);
    if (!conn) return Fail(StoreError::unavailable);
    const auto r =
        conn->run("replace_token", pg::Params().add(new_digest).add(member_id).add(old_digest));
    if (!r.ok()) return Fail(fault(*conn));
    if (r.affected() != 1) return Fail(StoreError::not_found);
    return {};
  }

  Result<void, StoreError> revoke(std::int64_t project_id, const std::string& public_id,
                                  std::int64_t now, std::int64_t keep_revoked) override {
    Lease conn(*this);
    if (!conn) return Fail(StoreError::unavailable);
    auto found = one_member(
        *conn, conn->run("member_by_public_id", pg::Params().add(project_id).add(public_id)));
    if (!found) return Fail(found.error());
    if (found->owner) return Fail(StoreError::forbidden);
    const auto id = pg::Params().add(found->id);
    Transaction tx(*conn);
    if (!tx.begun || !conn->run("revoke", pg::Params().add(found->id).add(now)).ok() ||
        !conn->run("drop_view_tokens", id).ok() || !conn->run("drop_invites", id).ok() ||
        !conn->run("drop_paths", id).ok() ||
        !conn->run("drop_revoked_beyond", pg::Params().add(project_id).add(keep_revoked)).ok() ||
        !notify(*conn, project_id) || !tx.commit()) {
      return Fail(fault(*conn));
    }
    return {};
  }

  Result<std::string, StoreError> project_repo(std::int64_t project_id) override {
    Lease conn(*this);
    if (!conn) return Fail(StoreError::unavailable);
    const auto r = conn->run("project_repo", pg::Params().add(project_id));
    if (!r.ok()) return Fail(fault(*conn));
    if (r.size() != 1) return Fail(StoreError::not_found);
    return r.text(0, 0);
  }

  Result<void, StoreError> save_report(const Member& member, const std::string& repo,
                                       const std::string& branch, const std::string& head,
                                       const std::vector<ReportedPath>& files, std::int64_t now,
                                       std::int64_t max_project_paths) override {
    Lease conn(*this);
    if (!conn) return Fail(StoreError::unavailable);
    Transaction tx(*conn);
    if (!tx.begun) return Fail(fault(*conn));
    // Reports of one project take turns while its stored paths are counted and replaced.
    if (!conn->run("lock_project", pg::Params().add(member.project_id)).ok()) {
      return Fail(fault(*conn));
    }
    const auto others =
        conn->run("other_paths", pg::Params().add(member.project_id).add(member.id));
    if (!others.ok() || others.size() != 1) return Fail(fault(*conn));
    if (others.integer(0, 0) + static_cast<std::int64_t>(files.size()) > max_project_paths) {
      return Fail(StoreError::full);
    }
    // Reports of one member on several connections take turns: without the lock, a second
    // report's delete would miss the rows the first one is inserting, and its insert would
    // collide with them.
    const auto locked = conn->run("lock_member", pg::Params().add(member.id));
    if (!locked.ok()) return Fail(fault(*conn));
    if (locked.size() != 1) return Fail(StoreError::not_found);
    if (!conn->run("drop_paths", pg::Params().add(member.id)).ok()) return Fail(fault(*conn));
    if (!files.empty()) {
      std::vector<std::string_view> paths;
      std::vector<bool> committed;
      std::vector<std::string_view> lines;
      paths.reserve(files.size());
      committed.reserve(files.size());
      lines.reserve(files.size());
      for (const auto& file : files) {
        paths.push_back(file.path);
        committed.push_back(file.committed);
        lines.push_back(file.lines);
      }
      if (!conn->run("insert_paths", pg::Params()
                                         .add(member.id)
                                         .add(member.project_id)
                                         .add_array(paths)
                                         .add_array(committed)
                                         .add_array(lines))
               .ok()) {
        return Fail(fault(*conn));
      }
    }
    if (!conn->run("save_report", pg::Params()
                                      .add(repo)
                                      .add(branch)
                                      .add(static_cast<std::int64_t>(files.size()))
                                      .add(now)
                                      .add(folders(files))
                                      .add(head)
                                      .add(member.id))
             .ok() ||
        !notify(*conn, member.project_id) || !tx.commit()) {
      return Fail(fault(*conn));
    }
    return {};
  }

  Result<void, StoreError> clear_report(std::int64_t project_id,
                                        const std::string& public_id) override {
    Lease conn(*this);
    if (!conn) return Fail(StoreError::unavailable);
    auto found = one_member(
        *conn, conn->run("member_by_public_id", pg::Params().add(project_id).add(public_id)));
    if (!found) return Fail(found.error());
    const auto id = pg::Params().add(found->id);
    Transaction tx(*conn);
    if (!tx.begun) return Fail(fault(*conn));
    // Taken in turn with the member's reports (see save_report), so that none of a report
    // being saved meanwhile is left behind.
    const auto locked = conn->run("lock_member", id);
    if (!locked.ok()) return Fail(fault(*conn));
    if (locked.size() != 1) return Fail(StoreError::not_found);
    if (!conn->run("clear_report", id).ok() || !conn->run("drop_paths", id).ok() ||
        !notify(*conn, project_id) || !tx.commit()) {
      return Fail(fault(*conn));
    }
    return {};
  }

  Result<bool, StoreError> project_exists(const std::string& repo) override {
    Lease conn(*this);
    if (!conn) return Fail(StoreError::unavailable);
    const auto r = conn->run("project_exists", pg::Params().add(repo));
    if (!r.ok() || r.size() != 1) return Fail(fault(*conn));
    return r.boolean(0, 0);
  }

  Result<std::vector<MemberStatus>, StoreError> project_members(std::int64_t project_id) override {
    Lease conn(*this);
    if (!conn) return Fail(StoreError::unavailable);
    const auto r = conn->run("project_members", pg::Params().add(project_id));
    if (!r.ok()) return Fail(fault(*conn));
    std::vector<MemberStatus> members;
    members.reserve(static_cast<std::size_t>(r.size()));
    for (int i = 0; i < r.size(); ++i) {
      members.push_back(MemberStatus{read_member(r, i), r.text(i, 5), r.integer(i, 6),
                                     r.integer(i, 7), r.integer(i, 8), r.integer(i, 9),
                                     r.text(i, 10)});
    }
    return members;
  }

  Result<SharedPaths, StoreError> shared_paths(const Member& member, std::int64_t limit) override {
    Lease conn(*this);
    if (!conn) return Fail(StoreError::unavailable);
    // Keys only, at most one per stored path of the project (a path can overlap both
    // equally and through a folder); then the paths of those listed.
    std::vector<std::pair<std::int64_t, std::int64_t>> keys;
    {
      const auto r = conn->run("shared_keys", pg::Params().add(member.project_id).add(member.id));
      if (!r.ok()) return Fail(fault(*conn));
      keys.reserve(static_cast<std::size_t>(r.size()));
      for (int i = 0; i < r.size(); ++i) keys.emplace_back(r.integer(i, 0), r.integer(i, 1));
    }
    SharedPaths shared;
    std::vector<std::int64_t> members, seqs;
    for (const auto& [id, seq] : keys_to_list(std::move(keys), limit, shared)) {
      members.push_back(id);
      seqs.push_back(seq);
    }
    if (members.empty()) return shared;
    const auto r = conn->run("paths_at", pg::Params().add_array(members).add_array(seqs));
    if (!r.ok()) return Fail(fault(*conn));
    shared.paths.reserve(static_cast<std::size_t>(r.size()));
    for (int i = 0; i < r.size(); ++i) {
      shared.paths.push_back(
          MemberPath{r.integer(i, 0), r.text(i, 1), r.boolean(i, 2), r.text(i, 3)});
    }
    return shared;
  }

  Result<std::vector<MemberPath>, StoreError> project_paths(std::int64_t project_id,
                                                            std::int64_t per_member,
                                                            std::int64_t since) override {
    Lease conn(*this);
    if (!conn) return Fail(StoreError::unavailable);
    return paths(
        *conn, conn->run("project_paths", pg::Params().add(project_id).add(per_member).add(since)));
  }

  Result<void, StoreError> mark_seen(std::int64_t member_id, std::int64_t now) override {
    Lease conn(*this);
    if (!conn) return Fail(StoreError::unavailable);
    if (!conn->run("mark_seen", pg::Params().add(now).add(member_id)).ok()) {
      return Fail(fault(*conn));
    }
    return {};
  }

  Result<bool, StoreError> take_rate(const std::string& key, double per_minute, double burst,
                                     std::int64_t now) override {
    Lease conn(*this);
    if (!conn) return Fail(StoreError::unavailable);
    const auto r =
        conn->run("take_rate", pg::Params().add(key).add(per_minute).add(burst).add(now));
    if (!r.ok()) return Fail(fault(*conn));
    return r.size() == 1;
  }

  Result<std::int64_t, StoreError> purge_expired(std::int64_t now) override {
    return purge({"purge_invites", "purge_view_tokens"}, now);
  }

  Result<std::int64_t, StoreError> purge_rates(std::int64_t before) override {
    return purge({"purge_rates"}, before);
  }

  Result<std::int64_t, StoreError> forget_revoked(std::int64_t before) override {
    return purge({"forget_revoked"}, before);
  }

  Result<std::int64_t, StoreError> forget_reports(std::int64_t before) override {
    std::int64_t deleted = 0;
    while (true) {
      Lease conn(*this);
      if (!conn) return Fail(StoreError::unavailable);
      const auto r = conn->run("forget_reports", pg::Params().add(before).add(kForgetBatch));
      if (!r.ok() || r.size() != 1) return Fail(fault(*conn));
      deleted += r.integer(0, 1);
      if (r.integer(0, 0) < kForgetBatch) return deleted;
    }
  }

 private:
  // Runs DELETE statements taking (time, batch size) a batch at a time, each batch in a
  // transaction of its own; the number of rows deleted.
  Result<std::int64_t, StoreError> purge(std::initializer_list<const char*> purges,
                                         std::int64_t time) {
    std::int64_t total = 0;
    for (const char* purge : purges) {
      while (true) {
        Lease conn(*this);
        if (!conn) return Fail(StoreError::unavailable);
        const auto r = conn->run(purge, pg::Params().add(time).add(kPurgeBatch));
        if (!r.ok()) return Fail(fault(*conn));
        total += r.affected();
        if (r.affected() < kPurgeBatch) break;
      }
    }
    return total;
  }

  // BEGIN ... COMMIT on the connection, rolled back unless committed.
  struct Transaction {
    explicit Transaction(pg::Connection& c) : conn(c) { begun = conn.exec("BEGIN").ok(); }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
      if (begun && !committed) conn.exec("ROLLBACK");
    }
    bool commit() {
      committed = conn.exec("COMMIT").ok();
      return committed;
    }
    pg::Connection& conn;
    bool begun = false;
    bool committed = false;
  };

  // A connection of the pool for one operation, given back at the end; empty when none
  // became free in time or the database cannot be reached. A connection lost with the
  // database is made again (and its statements prepared again) when next taken.
  class Lease {
   public:
    explicit Lease(PostgresStorage& s) : storage_(s), conn_(s.acquire()) {
      if (conn_ && !s.ready(*conn_)) {
        s.release(std::move(conn_));
      }
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (conn_) storage_.release(std::move(conn_));
    }
    explicit operator bool() const { return conn_ != nullptr; }
    pg::Connection* operator->() const { return conn_.get(); }
    pg::Connection& operator*() const { return *conn_; }

   private:
    PostgresStorage& storage_;
    std::unique_ptr<pg::Connection> conn_;
  };

  std::unique_ptr<pg::Connection> acquire() { return pool_.take(); }
  void release(std::unique_ptr<pg::Connection> conn) { pool_.give_back(std::move(conn)); }

  bool ready(pg::Connection& conn) {
    if (conn.alive()) return true;
    if (!conn.connect(conninfo_) || !prepare_all(conn)) {
      conn.close();
      return false;
    }
    return true;
  }

  static bool migrate(pg::Connection& conn) {
    if (!conn.exec(kSchemaLock).ok()) return false;
    bool ok =
        conn.exec("CREATE TABLE IF NOT EXISTS kelvane_schema (version INTEGER NOT NULL)").ok();
    std::size_t current = 0;
    if (ok) {
      const auto v = conn.exec("SELECT coalesce(max(version), 0) FROM kelvane_schema");
      ok = v.ok() && v.size() == 1;
      if (ok) current = static_cast<std::size_t>(v.integer(0, 0));
    }
    for (std::size_t i = current; ok && i < std::size(kMigrations); ++i) {
      const std::string script = "BEGIN;" + std::string(kMigrations[i]) +
                                 "DELETE FROM kelvane_schema; INSERT INTO kelvane_schema "
                                 "VALUES(" +
                                 std::to_string(i + 1) + ");COMMIT;";
      ok = conn.exec(script.c_str()).ok();
      if (!ok) conn.exec("ROLLBACK");
    }
    conn.exec(kSchemaUnlock);
    return ok;
  }

  static bool prepare_all(pg::Connection& conn) {
    for (const auto& [name, sql] : kStatements) {
      if (!conn.prepare(name, sql)) return false;
    }
    return true;
  }

  // Tells every server's change feed, once the transaction commits, that the project's
  // radar may have changed.
  bool notify(pg::Connection& conn, std::int64_t project_id) const {
    return conn.run("notify_change", pg::Params().add(change_payload(project_id, store_id_))).ok();
  }

  static bool insert_invite(pg::Connection& conn, const Member& by, const NewInvite& invite) {
    return conn
        .run("insert_invite", pg::Params()
                                  .add(invite.code_digest)
                                  .add(by.project_id)
                                  .add(by.id)
                                  .add(invite.invitee)
                                  .add(invite.expires_at))
        .ok();
  }

  // Inside a transaction: locks the member's row, then counts their live records.
  static Result<void, StoreError> within_limit(pg::Connection& conn, const char* count_statement,
                                               std::int64_t member_id, std::int64_t max_live,
                                               std::int64_t now) {
    const auto locked = conn.run("lock_member", pg::Params().add(member_id));
    if (!locked.ok()) return Fail(fault(conn));
    if (locked.size() != 1) return Fail(StoreError::not_found);
    const auto live = conn.run(count_statement, pg::Params().add(member_id).add(now));
    if (!live.ok() || live.size() != 1) return Fail(fault(conn));
    if (live.integer(0, 0) >= max_live) return Fail(StoreError::forbidden);
    return {};
  }

  // What a failed statement means: the database went away, or it refused.
  static StoreError fault(const pg::Connection& conn) {
    return conn.healthy() ? StoreError::failed : StoreError::unavailable;
  }

  static Result<Member, StoreError> one_member(const pg::Connection& conn, const pg::Rows& r) {
    if (!r.ok()) return Fail(fault(conn));
    if (r.size() != 1) return Fail(StoreError::not_found);
    return read_member(r, 0);
  }

  static Result<std::vector<MemberPath>, StoreError> paths(const pg::Connection& conn,
                                                           const pg::Rows& r) {
    if (!r.ok()) return Fail(fault(conn));
    std::vector<MemberPath> out;
    out.reserve(static_cast<std::size_t>(r.size()));
    for (int i = 0; i < r.size(); ++i) {
      out.push_back(MemberPath{r.integer(i, 0), r.text(i, 1), r.boolean(i, 2), r.text(i, 3)});
    }
    return out;
  }

  std::string conninfo_;
  const std::string store_id_ = new_store_id();
  Pool<pg::Connection> pool_{kPoolWait};
};

}  // namespace

Result<std::unique_ptr<Storage>> open_postgres_storage(const std::string& conninfo,
                                                       std::size_t connections) {
  auto storage = std::make_unique<PostgresStorage>(conninfo);
  if (auto opened = storage->open(std::max<std::size_t>(connections, 1)); !opened) {
    return Fail(opened.error());
  }
  return std::unique_ptr<Storage>(std::move(storage));
}

}  // namespace kelvane::board
