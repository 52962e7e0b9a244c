// The layer under every state store operation: opening a connection with its pragmas and the
// version gate, reading the two version markers, and the migration runner.
//
// The schema is pre-release: exactly one version is supported. A database of any other version is
// refused with a message that asks for a state reset, never upgraded or downgraded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "companion/base/errors.h"
#include "companion/state/state_store/sqlite.h"

namespace velbrook::state_store {

inline constexpr int CURRENT_SCHEMA_VERSION = 1;
inline constexpr int DEFAULT_BUSY_TIMEOUT_MS = 5000;

using ::velbrook::MigrationError;

// Opens the file (created empty when absent) with foreign keys enforced, write-ahead logging and
// the busy timeout, then refuses a database whose version markers are not usable: user tables
// with a user version other than 1, or no user tables with a user version other than 0 or 1.
// A negative timeout is an invalid argument. SQLite's own failures raise DatabaseError.
Connection connect_database(const std::string& database,
                            std::int64_t busy_timeout_ms = DEFAULT_BUSY_TIMEOUT_MS);

std::int64_t user_version(Connection& connection);
// The schema_version row of schema_meta; 0 without the table or the row.
std::int64_t schema_version(Connection& connection);
// Names of the tables that are not SQLite's own, by name.
std::vector<std::string> user_table_names(Connection& connection);

struct Migration {
  int version = 0;
  std::filesystem::path path;
  bool operator==(const Migration&) const = default;
};

// The migration scripts of a folder (names NNNN_<something>.sql) checked for a gap-free run from
// 0001, in version order.
std::vector<Migration> ordered_migrations(const std::filesystem::path& migrations_dir);

// Brings an empty database to the current version in one transaction, accepts a current one, and
// returns the current version. Anything else raises the reset-required MigrationError.
int run_migrations(Connection& connection, const std::filesystem::path& migrations_dir);

// Raises the reset-required MigrationError unless the database is exactly current; state_file is
// the name shown in the message (SQLite's file name otherwise).
void require_current_database(Connection& connection,
                              const std::optional<std::string>& state_file = std::nullopt);

// The shipped migration scripts below the resource root.
std::filesystem::path migrations_directory();

}  // namespace velbrook::state_store
