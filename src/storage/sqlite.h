// A thin RAII layer over the SQLite C interface: one connection, prepared statements with
// numbered parameters, a transaction guard, and SQLite failures turned into Error texts.
//
// Thread-safety: a Connection is opened with SQLITE_OPEN_NOMUTEX and must be used by one
// thread at a time; the process shares its one connection through DbState's slot mutex.
// A Statement belongs to its Connection and must not outlive it.
//
// Statement cache: prepare_cached() compiles a text once per connection and hands the
// compiled statement out again on later calls. When such a Statement is destroyed it is
// reset, its bindings are cleared and it goes back to the connection's cache, so a cached
// statement never holds a read transaction open between uses.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane::storage {

// The error for a failed SQLite call: the connection's message (or the code's generic
// text when there is no connection), kind kLocal, the extended result code as detail.
Error sqlite_error(sqlite3* db, int rc);

// Puts SQLite on an allocator that overwrites every block it frees (and the old block of
// every reallocation) with zeros before handing it back, so that pages of an encrypted
// store that SQLite cached (and every row it copied) leave no plaintext in freed memory
// once the connection closes or shrinks. Runs once per process, before SQLite
// initializes; opening a connection or registering the page VFS call it. When SQLite was
// initialized before (by a direct call elsewhere) it cannot change and says so in the
// log. Thread-safe.
void ensure_sqlite_configured();

// Tests only: whether ensure_sqlite_configured installed the allocator.
bool sqlite_zeroing_allocator_installed();

class StatementCache;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds parameter ?index (1-based). A failed bind is kept and reported by the next
  // step()/run(), so a chain of binds needs no checks of its own.
  Statement& bind_text(int index, std::string_view value);
  Statement& bind_int64(int index, std::int64_t value);
  Statement& bind_double(int index, double value);
  Statement& bind_blob(int index, std::span<const std::uint8_t> value);
  Statement& bind_null(int index);

  // Advances one row: true when a row is ready, false when the statement is done.
  [[nodiscard]] Result<bool> step();
  // Steps until done, discarding any rows.
  [[nodiscard]] Status run();
  // Makes the statement runnable again; bindings stay, a kept bind failure is dropped.
  void reset();

  bool column_is_null(int col) const;
  // The text of a column; valid until the next step/reset. NULL reads as "".
  std::string_view column_text(int col) const;
  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::span<const std::uint8_t> column_blob(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* home = nullptr)
      : db_(db), stmt_(stmt), home_(home) {}
  void note_bind(int rc);
  // Finalizes the statement, or gives it back to its cache.
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* home_ = nullptr;
  int bind_rc_ = SQLITE_OK;
};

class Connection {
 public:
  // Opens `path` with the given SQLITE_OPEN_* flags on the named VFS (nullptr: default).
  // On failure nothing stays open.
  [[nodiscard]] static Result<Connection> open(const std::filesystem::path& path, int flags,
                                               const char* vfs = nullptr);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes the connection (deferred by SQLite until statements still alive are finalized).
  ~Connection();

  // Runs a batch of statements as one sqlite3_exec text.
  [[nodiscard]] Status exec(const std::string& sql);
  // Prepares one statement; text after the first statement is an error.
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  // prepare() through the connection's statement cache (see the file comment). A text that
  // is in use already gets a statement of its own, which is cached as well. Use it for the
  // fixed texts of frequent calls; texts built from varying values belong to prepare().
  [[nodiscard]] Result<Statement> prepare_cached(std::string_view sql);
  // Number of compiled statements waiting in the cache (for tests).
  std::size_t cached_statement_count() const;

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db);
  void close();
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
};

// Runs BEGIN on construction and ROLLBACK at scope exit unless commit() succeeded.
// REQUIRES: the connection outlives the guard.
class Transaction {
 public:
  [[nodiscard]] static Result<Transaction> begin(Connection& conn,
                                                 const std::string& begin_sql = "BEGIN DEFERRED");
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // COMMIT. On failure the guard still rolls back at scope exit.
  [[nodiscard]] Status commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
  bool active_ = true;
};

}  // namespace corvane::storage
