#include "pg.h"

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

Params& Params::add_array(const std::vector<std::string>& items) {
  std::string out = "{";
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

bool Connection::connect(const std::string& conninfo, std::string& error) {
  conn_.reset(PQconnectdb(conninfo.c_str()));
  if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) {
    error = conn_ ? PQerrorMessage(conn_.get()) : "out of memory";
    while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
    conn_.reset();
    return false;
  }
  // Server notices (such as "already exists, skipping") are not for the server's output.
  PQsetNoticeProcessor(
      conn_.get(), [](void*, const char*) {}, nullptr);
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
  return Rows(PQexecPrepared(conn_.get(), name.c_str(), static_cast<int>(values.size()),
                             values.data(), nullptr, nullptr, 0));
}

Rows Connection::exec(const char* sql) {
  if (!conn_) return {};
  return Rows(PQexec(conn_.get(), sql));
}

}  // namespace kelvane::board::pg
