#include "pg.h"

#include <poll.h>

#include <charconv>

namespace kelvane::board::pg {

std::int64_t Rows::affected() const {
  if (!result_) return 0;
  const std::string_view s = PQcmdTuples(result_.get());
  std::int64_t n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

std::int64_t Rows::integer(int row, int col) const {
  const char* p = PQgetvalue(result_.get(), row, col);
  const auto len = static_cast<std::size_t>(PQgetlength(result_.get(), row, col));
  std::int64_t n = 0;
  std::from_chars(p, p + len, n);
  return n;
}

Params& Params::add(double v) {
  // The shortest text that reads back as the same double.
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  values_.emplace_back(buffer, ec == std::errc() ? end : buffer);
  return *this;
}

Params& Params::add_array(const std::vector<std::string_view>& items) {
  std::size_t size = 2;
  for (const auto item : items) size += item.size() + 3;
  std::string out;
  out.reserve(size);
  out += '{';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ',';
    out += '"';
    for (const char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  values_.push_back(std::move(out));
  return *this;
}

Params& Params::add_array(const std::vector<std::int64_t>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ',';
    out += std::to_string(items[i]);
  }
  out += '}';
  values_.push_back(std::move(out));
  return *this;
}

Params& Params::add_array(const std::vector<bool>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ',';
    out += items[i] ? 't' : 'f';
  }
  out += '}';
  values_.push_back(std::move(out));
  return *this;
}

Result<void> Connection::connect(const std::string& conninfo) {
  // A connect timeout unless the connection string sets its own (later values win), so
  // that a database host gone silent does not hold requests for long; TCP keepalives, so
  // that a connection to a host gone silent is found dead within about a minute.
  const char* keywords[] = {"connect_timeout",  "keepalives_idle", "keepalives_interval",
                            "keepalives_count", "dbname",          nullptr};
  const char* values[] = {"5", "30", "10", "3", conninfo.c_str(), nullptr};
  conn_.reset(PQconnectdbParams(keywords, values, 1));
  lost_ = false;
  if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) {
    std::string error = conn_ ? PQerrorMessage(conn_.get()) : "out of memory";
    while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
    conn_.reset();
    return Fail(std::move(error));
  }
  // Server notices (such as "already exists, skipping") are not for the server's output.
  PQsetNoticeProcessor(
      conn_.get(), [](void*, const char*) {}, nullptr);
  return Ok();
}

bool Connection::alive() {
  if (!healthy()) return false;
  // An idle connection receives nothing unless the server ends it: its last words, then
  // the end of the stream. A few looks take in both.
  for (int look = 0; look < 4 && !lost_; ++look) {
    pollfd p{PQsocket(conn_.get()), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 || PQconsumeInput(conn_.get()) == 0 ||
        PQstatus(conn_.get()) != CONNECTION_OK) {
      lost_ = true;
      break;
    }
    (void)PQisBusy(conn_.get());  // parses what arrived, so that the next look sees past it
  }
  return !lost_;
}

bool Connection::take_notifications(std::vector<std::string>& payloads) {
  if (!healthy() || PQconsumeInput(conn_.get()) == 0 || PQstatus(conn_.get()) != CONNECTION_OK) {
    lost_ = true;
    return false;
  }
  while (PGnotify* n = PQnotifies(conn_.get())) {
    payloads.emplace_back(n->extra);
    PQfreemem(n);
  }
  return true;
}

bool Connection::prepare(const std::string& name, std::string_view sql) {
  const std::string text(sql);
  return Rows(PQprepare(conn_.get(), name.c_str(), text.c_str(), 0, nullptr)).ok();
}

Rows Connection::run(const std::string& name, const Params& params) {
  if (!conn_) return {};
  std::vector<const char*> values;
  values.reserve(params.values().size());
  for (const auto& v : params.values()) values.push_back(v.c_str());
  return note(Rows(PQexecPrepared(conn_.get(), name.c_str(), static_cast<int>(values.size()),
                                  values.data(), nullptr, nullptr, 0)));
}

Rows Connection::exec(const char* sql) {
  if (!conn_) return {};
  return note(Rows(PQexec(conn_.get(), sql)));
}

// A statement that failed without a server's error code (the link broke), with a
// connection exception (class 08), or because the server is shutting down or starting
// (57P01-57P03) leaves a connection to be made again.
Rows Connection::note(Rows rows) {
  if (!rows.ok()) {
    const std::string state = rows.sqlstate();
    if (state.empty() || state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" ||
        state == "57P03") {
      lost_ = true;
    }
  }
  return rows;
}

}  // namespace kelvane::board::pg
