/*
 * Wraps SQLite handles in objects that release them and turns SQLite's result codes into
 * exceptions. A Connection prepares a Statement, which is bound, stepped row by row and read by
 * column while that row is current. SQLite's own failures become DatabaseError, while misuse such
 * as an unknown column name or two statements in one text becomes std::logic_error. A Transaction
 * borrows its Connection, which must therefore outlive it.
 */
#include "companion/state/state_store/sqlite.h"

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>

namespace velbrook::state_store {

namespace {

// Skips one comment and checks the rest by calling itself. For "; -- note", a newline and "SELECT
// 1", it passes the semicolon, blank and comment, then stops at the S and returns false. An
// unclosed comment runs to the end of the text and counts as harmless.
bool only_blanks_or_comments(const char* tail) {
  // sqlite3_complete("") is false, while a lone comment leaves nothing to run either; treat
  // anything that is not a further statement as harmless trailing text.
  while (*tail == ' ' || *tail == '\t' || *tail == '\n' || *tail == '\r' || *tail == ';') ++tail;
  if (*tail == '\0') return true;
  if (tail[0] == '-' && tail[1] == '-') {
    const char* end = std::strchr(tail, '\n');
    return end == nullptr || only_blanks_or_comments(end + 1);
  }
  if (tail[0] == '/' && tail[1] == '*') {
    const char* end = std::strstr(tail + 2, "*/");
    return end == nullptr || only_blanks_or_comments(end + 2);
  }
  return false;
}

}  // namespace

ErrorCode database_error_code(int sqlite_code) {
  // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff gives 5, SQLITE_BUSY. Without the mask, extended codes would fall through to corrupt.
  switch (sqlite_code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_INTERRUPT:
      return ErrorCode::unavailable;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
    case SQLITE_TOOBIG:
      return ErrorCode::invalid_argument;
    case SQLITE_NOTFOUND:
      return ErrorCode::not_found;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
      return ErrorCode::io;
    default:  // damaged, not a database, or SQL the schema no longer fits
      return ErrorCode::corrupt;
  }
}

// ---- Statement ----

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far must be finalized before its pointer is overwritten, or it would
    // leak. The exchanges leave the source empty, so its destructor finalizes nothing.
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

void Statement::check_bind(int rc) {
  // An index outside the statement's parameters arrives here as SQLITE_RANGE, so passing too many
  // arguments throws. Passing too few does not: unbound parameters read as NULL.
  if (rc != SQLITE_OK) throw DatabaseError(rc, sqlite3_errmsg(db_));
}

Statement& Statement::bind(int index, Null) {
  check_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check_bind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call. Connection::query returns the
  // statement after its arguments may be gone, so a borrowed pointer could dangle by the first
  // step.
  check_bind(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind(index, Null{});
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Code and message are taken before the reset because later calls on the connection can replace
  // them. The reset ends the failed execution, so the statement holds no locks while the exception
  // travels.
  int code = sqlite3_extended_errcode(db_);
  std::string message = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  throw DatabaseError(code ? code : rc, message);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bound values; clearing them makes any parameter not bound again NULL
  // instead of a leftover from the previous run.
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_index(std::string_view name) const {
  int count = sqlite3_column_count(stmt_);
  for (int i = 0; i < count; ++i) {
    const char* column = sqlite3_column_name(stmt_, i);
    if (column && name == column) return i;
  }
  throw std::logic_error("no result column named " + std::string(name));
}

int Statement::type(int column) const { return sqlite3_column_type(stmt_, column); }

bool Statement::is_null(int column) const { return type(column) == SQLITE_NULL; }

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const {
  // The text call comes first because it may convert the value, and the byte count must describe
  // the converted form. Using that count keeps embedded NUL characters.
  const unsigned char* data = sqlite3_column_text(stmt_, column);
  if (!data) return {};
  return std::string(reinterpret_cast<const char*>(data),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

std::optional<std::int64_t> Statement::optional_integer(int column) const {
  if (is_null(column)) return std::nullopt;
  return integer(column);
}

// ---- Connection ----

Connection Connection::open(const std::string& path, int busy_timeout_ms) {
  sqlite3* db = nullptr;
  // No URI interpretation: the path is a file name and nothing in it can pick a VFS or mode.
  int rc = sqlite3_open_v2(
      path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
      nullptr);
  // SQLite usually returns a handle even when opening fails. Wrapping it before the check means
  // the throw below closes it, after the message has been copied.
  Connection connection(db);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw DatabaseError(rc, message);
  }
  sqlite3_extended_result_codes(db, 1);
  connection.set_busy_timeout(busy_timeout_ms);
  return connection;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void Connection::close() noexcept {
  if (db_) {
    // Every Statement is finalized by its own destructor before the connection goes, so the
    // plain close always succeeds; the v2 form covers a statement that outlives it anyway.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void Connection::raise(int rc) const {
  int code = db_ ? sqlite3_extended_errcode(db_) : rc;
  throw DatabaseError(code ? code : rc, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) raise(rc);
  Statement statement(db_, stmt);
  if (!stmt) throw std::logic_error("empty SQL statement");
  // The view need not end in a NUL, so the tail is copied into a string before the C string
  // functions scan it.
  std::string rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!only_blanks_or_comments(rest.c_str())) throw std::logic_error("more than one SQL statement");
  return statement;
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

void Connection::set_busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) raise(rc);
}

std::string Connection::filename() const {
  const char* name = sqlite3_db_filename(db_, "main");
  return name ? std::string(name) : std::string();
}

// ---- online backup ----

void online_backup(Connection& source, Connection& destination) {
  sqlite3_backup* backup =
      sqlite3_backup_init(destination.handle(), "main", source.handle(), "main");
  if (!backup) destination.raise(sqlite3_errcode(destination.handle()));
  // A lock held elsewhere (a checkpoint, a writer on the destination) answers BUSY or LOCKED;
  // wait for it about as long as a statement would wait on the busy timeout.
  constexpr int RETRY_MS = 10;
  constexpr int MAX_WAIT_MS = 5000;
  int waited = 0;
  int rc = SQLITE_OK;
  for (;;) {
    // A step of -1 copies all remaining pages in one call.
    rc = sqlite3_backup_step(backup, -1);
    if (rc == SQLITE_DONE) break;
    bool retry = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED || rc == SQLITE_OK;
    // Only the sleeps count towards the limit, so at 10 ms each there are at most 500 retries
    // before the last code is reported.
    if (!retry || waited >= MAX_WAIT_MS) break;
    sqlite3_sleep(RETRY_MS);
    waited += RETRY_MS;
  }
  // Finishing releases the backup object, so it must run before either throw.
  int finish = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) throw DatabaseError(rc, sqlite3_errstr(rc));
  if (finish != SQLITE_OK) destination.raise(finish);
}

// ---- Transaction ----

Transaction::Transaction(Connection& connection, Mode mode) : connection_(connection) {
  connection_.run(mode == Mode::immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  open_ = true;
}

Transaction::~Transaction() { rollback(); }

void Transaction::commit() {
  // If COMMIT throws, open_ stays true and the destructor still rolls back.
  connection_.run("COMMIT");
  open_ = false;
}

void Transaction::rollback() noexcept {
  if (!open_) return;
  // Cleared first, so a later call, including the destructor's, does nothing.
  open_ = false;
  if (!connection_.in_transaction())
    return;  // SQLite already rolled back (for example on a full disk)
  try {
    connection_.run("ROLLBACK");
  } catch (...) {
    // Closing the connection discards whatever is left of the transaction.
  }
}

}  // namespace velbrook::state_store
