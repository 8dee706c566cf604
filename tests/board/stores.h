// The storage backends the board's tests run against: the embedded SQLite store in a temp
// folder, and PostgreSQL in a fresh database of a private server that the test process
// starts once (see postgres_server.h).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include "postgres_server.h"
#include "storage.h"
#include "temp_dir.h"

namespace kelvane::testing {

enum class StoreKind { sqlite, postgres };

inline void PrintTo(StoreKind kind, std::ostream* os) {
  *os << (kind == StoreKind::sqlite ? "SQLite" : "PostgreSQL");
}

inline std::string store_name(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == StoreKind::sqlite ? "SQLite" : "PostgreSQL";
}

// Why a kind of store cannot be tested on this machine; "" when it can.
inline std::string store_unavailable(StoreKind kind) {
  return kind == StoreKind::postgres ? PostgresServer::missing() : std::string();
}

inline PostgresServer& shared_postgres() {
  static PostgresServer server;
  return server;
}

// Where a test's store lives, so that it can be opened again (as after a restart).
struct StoreLocation {
  StoreKind kind = StoreKind::sqlite;
  std::filesystem::path dir;
  std::string uri;

  std::unique_ptr<board::Storage> open() const {
    auto storage = kind == StoreKind::sqlite ? board::open_sqlite_storage(dir)
                                             : board::open_postgres_storage(uri, 4);
    if (!storage) throw std::runtime_error(storage.error());
    return std::move(*storage);
  }
};

// A new empty store of a kind. Where that kind is unavailable, an SQLite one stands in so
// that a fixture can be built before its SetUp skips the test.
inline StoreLocation fresh_store(StoreKind kind, const TempDir& dir) {
  if (kind == StoreKind::sqlite || !store_unavailable(kind).empty()) {
    return {StoreKind::sqlite, dir / "data", {}};
  }
  auto& server = shared_postgres();
  if (!server.ok()) throw std::runtime_error("cannot start PostgreSQL: " + server.error());
  std::string uri = server.create_database();
  if (uri.empty()) throw std::runtime_error("cannot create a PostgreSQL database");
  return {StoreKind::postgres, {}, std::move(uri)};
}

}  // namespace kelvane::testing
