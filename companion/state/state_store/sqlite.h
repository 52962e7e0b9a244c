// A thin RAII layer over the SQLite C API: one connection, its prepared statements with bound
// parameters, and transactions. Every query of the state store goes through it, so values only
// ever reach SQLite as bound parameters and never as SQL text.
//
// The header names SQLite's handles without including the C API, so code that only uses the
// store does not see SQLite at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "companion/base/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velbrook::state_store {

// A failure SQLite itself reports; the text is SQLite's own ("database is locked", "file is not
// a database"), code() the extended result code, error_code() its family (busy or locked:
// unavailable and retryable; damaged or not a database: corrupt; a refused value: invalid
// argument; the disk: I/O).
ErrorCode database_error_code(int sqlite_code);

class DatabaseError : public ::velbrook::Error {
 public:
  DatabaseError(int code, const std::string& message)
      : Error(database_error_code(code), message,
              database_error_code(code) == ErrorCode::unavailable),
        code_(code) {}
  const char* kind() const noexcept override { return "DatabaseError"; }
  int code() const noexcept { return code_; }
  int primary_code() const noexcept { return code_ & 0xff; }

 private:
  int code_;
};

// A SQL NULL as a bound parameter.
struct Null {};

class Connection;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept { *this = std::move(other); }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  Statement& bind(int index, Null);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) {
    return bind(index, static_cast<std::int64_t>(value ? 1 : 0));
  }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  // Absent text binds as NULL.
  Statement& bind(int index, const std::optional<std::string>& text);

  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Advances to the next row: true while there is one, false when the statement is done.
  bool step();
  // Runs the statement to its end, discarding rows.
  void run();
  void reset();

  // Columns of the current row, by position or by name. A NULL reads as 0 or empty text.
  int column_index(std::string_view name) const;
  int type(int column) const;  // SQLite's fundamental type code: SQLITE_INTEGER, SQLITE_NULL...
  bool is_null(int column) const;
  bool is_null(std::string_view name) const { return is_null(column_index(name)); }
  std::int64_t integer(int column) const;
  std::int64_t integer(std::string_view name) const { return integer(column_index(name)); }
  double real(int column) const;
  std::string text(int column) const;
  std::string text(std::string_view name) const { return text(column_index(name)); }
  std::optional<std::string> optional_text(int column) const;
  std::optional<std::string> optional_text(std::string_view name) const {
    return optional_text(column_index(name));
  }
  std::optional<std::int64_t> optional_integer(int column) const;
  std::optional<std::int64_t> optional_integer(std::string_view name) const {
    return optional_integer(column_index(name));
  }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void check_bind(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // Opens (creating when absent) the database file, read-write, with a busy wait in place from
  // the first statement on. Raises DatabaseError.
  static Connection open(const std::string& path, int busy_timeout_ms);

  Connection() = default;
  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  void close() noexcept;
  bool is_open() const noexcept { return db_ != nullptr; }

  // Prepares exactly one statement; trailing text other than blanks and comments is refused.
  Statement prepare(std::string_view sql);
  template <class... Args>
  Statement query(std::string_view sql, const Args&... args) {
    Statement statement = prepare(sql);
    statement.bind_all(args...);
    return statement;
  }
  // Runs one statement with its parameters to the end.
  template <class... Args>
  void run(std::string_view sql, const Args&... args) {
    query(sql, args...).run();
  }
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  bool in_transaction() const;
  void set_busy_timeout(int milliseconds);

  // The main database's file name as SQLite reports it, empty for an in-memory database.
  std::string filename() const;
  sqlite3* handle() const noexcept { return db_; }

  [[noreturn]] void raise(int rc) const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// Copies the whole main database of source over destination's with SQLite's online backup, in
// one pass under one read transaction of the source, so the copy is a single consistent state
// even while other connections write. Raises DatabaseError.
void online_backup(Connection& source, Connection& destination);

// A transaction that rolls back unless committed. Immediate transactions take the write lock at
// once (waiting up to the busy timeout), so the reads that precede a write in one operation
// cannot be invalidated by another writer.
class Transaction {
 public:
  enum class Mode { deferred, immediate };
  Transaction(Connection& connection, Mode mode);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();
  void rollback() noexcept;

 private:
  Connection& connection_;
  bool open_ = false;
};

}  // namespace velbrook::state_store
