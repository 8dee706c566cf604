// A thin owner of libpq connections and results, for the PostgreSQL storage backend.
// Parameters always travel apart from the SQL text, as text values.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kelvane::board::pg {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};

// One statement's outcome: rows (when any) or the error.
class Rows {
 public:
  Rows() = default;
  explicit Rows(PGresult* r) : result_(r) {}

  // The statement ran (with or without rows).
  bool ok() const {
    const auto status = result_ ? PQresultStatus(result_.get()) : PGRES_FATAL_ERROR;
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  }
  // The SQLSTATE of a failed statement ("" when none, e.g. the connection is gone).
  std::string sqlstate() const {
    const char* s = result_ ? PQresultErrorField(result_.get(), PG_DIAG_SQLSTATE) : nullptr;
    return s == nullptr ? std::string() : std::string(s);
  }
  int size() const { return result_ ? PQntuples(result_.get()) : 0; }
  std::int64_t affected() const;
  std::string text(int row, int col) const {
    return std::string(PQgetvalue(result_.get(), row, col),
                       static_cast<std::size_t>(PQgetlength(result_.get(), row, col)));
  }
  std::int64_t integer(int row, int col) const;
  bool boolean(int row, int col) const { return PQgetvalue(result_.get(), row, col)[0] == 't'; }

 private:
  std::unique_ptr<PGresult, ResultDeleter> result_;
};

// A statement's parameters, in order, as text.
class Params {
 public:
  Params& add(std::int64_t v) {
    values_.push_back(std::to_string(v));
    return *this;
  }
  Params& add(double v);
  Params& add(bool v) {
    values_.emplace_back(v ? "true" : "false");
    return *this;
  }
  Params& add(std::string v) {
    values_.push_back(std::move(v));
    return *this;
  }
  // A text[] value in the array input syntax, each element quoted and escaped.
  Params& add_array(const std::vector<std::string_view>& items);
  // A bigint[] value.
  Params& add_array(const std::vector<std::int64_t>& items);
  // A boolean[] value.
  Params& add_array(const std::vector<bool>& items);

  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> values_;
};

class Connection {
 public:
  // Connects with a libpq connection string or URI; a failure holds libpq's reason (which
  // never repeats the password).
  Result<void> connect(const std::string& conninfo);
  // Connected, and no statement has failed for want of the server.
  bool healthy() const { return conn_ && !lost_ && PQstatus(conn_.get()) == CONNECTION_OK; }
  // Healthy, and not closed by the server while it sat unused (as a restarting server
  // does): looks at what arrived without waiting, so that a statement is never sent down a
  // connection known to be dead.
  bool alive();
  void close() { conn_.reset(); }

  bool prepare(const std::string& name, std::string_view sql);
  Rows run(const std::string& name, const Params& params);
  // A statement without parameters (transaction control, schema scripts).
  Rows exec(const char* sql);
  std::string error() const { return conn_ ? PQerrorMessage(conn_.get()) : "not connected"; }

  // The connection's socket, to wait on for notifications; -1 when not connected.
  int socket() const { return conn_ ? PQsocket(conn_.get()) : -1; }
  // Reads what arrived without waiting and appends the payloads of the notifications among
  // it, in order; false when the connection is lost.
  bool take_notifications(std::vector<std::string>& payloads);

 private:
  Rows note(Rows rows);

  std::unique_ptr<PGconn, ConnDeleter> conn_;
  bool lost_ = false;
};

}  // namespace kelvane::board::pg
