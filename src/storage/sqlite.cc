/*
 * Wraps the SQLite C API in owning types and has SQLite wipe heap blocks before they are freed.
 * Connection owns the handle and a cache of idle statements; it hands out Statements, which are
 * bound, stepped and read, then go back to the cache or are finalized. Transaction rolls back on
 * destruction unless it was committed. The allocator is process-wide and must be set before SQLite
 * initializes, so opening a connection configures it first. Statements and Transactions hold raw
 * pointers, so they must be gone before their Connection closes.
 */
#include "storage/sqlite.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/secret.h"
#include "core/unicode.h"

namespace corvane::storage {

namespace {

// SQLite's own allocator, which the zeroing one wraps.
sqlite3_mem_methods g_system_allocator{};
// Becomes true only after both configuration calls succeeded; otherwise SQLite keeps its own
// allocator.
std::atomic<bool> g_zeroing_installed{false};

void* zeroing_malloc(int bytes) { return g_system_allocator.xMalloc(bytes); }

int zeroing_size(void* block) { return g_system_allocator.xSize(block); }

void zeroing_free(void* block) {
  if (block == nullptr) return;
  // Wipes the size the allocator reports, which can exceed the size requested, so the slack at the
  // end is covered too.
  wipe_memory(block, static_cast<std::size_t>(g_system_allocator.xSize(block)));
  g_system_allocator.xFree(block);
}

// Never in place: a block that grew elsewhere would leave its old bytes behind in the
// system allocator's free memory.
void* zeroing_realloc(void* block, int bytes) {
  if (block == nullptr) return g_system_allocator.xMalloc(bytes);
  void* grown = g_system_allocator.xMalloc(bytes);
  if (grown == nullptr) return nullptr;  // the old block stays valid, as SQLite expects
  const int old_bytes = g_system_allocator.xSize(block);
  // The smaller size bounds the copy: a 64-byte block resized to 256 copies 64 bytes, resized to
  // 16 it copies 16.
  std::memcpy(grown, block, static_cast<std::size_t>(std::min(old_bytes, bytes)));
  // Must follow the copy, since it wipes the old block before releasing it.
  zeroing_free(block);
  return grown;
}

int zeroing_roundup(int bytes) { return g_system_allocator.xRoundup(bytes); }

// The argument is the null pAppData of the zeroing table; the wrapped allocator needs its own
// saved pointer instead.
int zeroing_init(void*) { return g_system_allocator.xInit(g_system_allocator.pAppData); }

void zeroing_shutdown(void*) { g_system_allocator.xShutdown(g_system_allocator.pAppData); }

}  // namespace

// Makes one attempt per process: a failure only logs a warning, is not retried and does not stop
// connections from opening.
void ensure_sqlite_configured() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The current table must be fetched before the new one is set. Fetched afterwards, it would
    // hold the zeroing functions themselves, and each would call itself without end.
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_system_allocator) != SQLITE_OK ||
        g_system_allocator.xMalloc == nullptr) {
      spdlog::warn("SQLite: the allocator cannot be read; freed SQLite memory is not cleared");
      return;
    }
    // The initializers are positional and must keep the member order of sqlite3_mem_methods.
    // SQLite copies the table, so a local is enough.
    sqlite3_mem_methods zeroing{zeroing_malloc, zeroing_free,    zeroing_realloc,
                                zeroing_size,   zeroing_roundup, zeroing_init,
                                zeroing_shutdown, nullptr};
    if (int rc = sqlite3_config(SQLITE_CONFIG_MALLOC, &zeroing); rc != SQLITE_OK) {
      spdlog::warn("SQLite was initialized before its allocator could be set (code {}); freed "
                   "SQLite memory is not cleared",
                   rc);
      return;
    }
    g_zeroing_installed.store(true);
  });
}

bool sqlite_zeroing_allocator_installed() { return g_zeroing_installed.load(); }

// Idle compiled statements by their text. Bounded, so that texts built from varying values
// cannot make it grow without end: beyond the bound a returned statement is finalized.
class StatementCache {
 public:
  // Counts idle statements over all texts together, not per text.
  static constexpr std::size_t kMaxIdle = 256;

  ~StatementCache() { clear(); }

  // Removes the statement from the cache, so two Statements in use with the same text never share
  // one compiled statement. Null tells the caller to compile one.
  sqlite3_stmt* take(std::string_view sql) {
    auto it = idle_.find(std::string(sql));
    if (it == idle_.end() || it->second.empty()) return nullptr;
    sqlite3_stmt* stmt = it->second.back();
    it->second.pop_back();
    --count_;
    return stmt;
  }

  // The reset ends a read that was still in progress, and clearing the bindings drops the bound
  // values instead of keeping them while idle. The result of sqlite3_reset is ignored because it
  // repeats the error of the last step.
  void give_back(sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    const char* sql = sqlite3_sql(stmt);
    if (count_ >= kMaxIdle || sql == nullptr) {
      sqlite3_finalize(stmt);
      return;
    }
    idle_[sql].push_back(stmt);
    ++count_;
  }

  void clear() {
    for (auto& [sql, stmts] : idle_) {
      for (sqlite3_stmt* stmt : stmts) sqlite3_finalize(stmt);
    }
    idle_.clear();
    count_ = 0;
  }

  std::size_t size() const { return count_; }

 private:
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle_;
  std::size_t count_ = 0;
};

// With a handle, the text and code come from the latest call on it and `rc` is unused, so call
// this before anything else touches the connection. Without one, `rc` supplies both.
Error sqlite_error(sqlite3* db, int rc) {
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  return Error::message(std::move(text)).with_detail(fmt::format("sqlite code {}", code));
}

// ---- Statement

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      home_(std::exchange(other.home_, nullptr)),
      bind_rc_(other.bind_rc_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far must be released before its pointers are overwritten, or it would
    // leak.
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    home_ = std::exchange(other.home_, nullptr);
    bind_rc_ = other.bind_rc_;
  }
  return *this;
}

Statement::~Statement() { release(); }

// Clearing stmt_ makes a second call, or the destructor of a moved-from Statement, do nothing. A
// non-null home_ must still point to a living cache.
void Statement::release() {
  if (stmt_ == nullptr) return;
  if (home_ != nullptr) {
    home_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  home_ = nullptr;
}

// Keeps the first failure, so binds can be chained unchecked: if the second of three fails, the
// third succeeding does not hide it and step() reports it.
void Statement::note_bind(int rc) {
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

Statement& Statement::bind_text(int index, std::string_view value) {
  // The explicit length means the text needs no terminator, and SQLITE_TRANSIENT makes SQLite copy
  // it, so the caller's buffer may go away at once.
  note_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_int64(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_double(int index, double value) {
  note_bind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A null pointer would bind NULL; an empty blob must stay an empty blob.
  static const std::uint8_t kEmpty = 0;
  const void* data = value.empty() ? &kEmpty : value.data();
  note_bind(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind_null(int index) {
  note_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

// True means a row is ready to read, false that the statement has finished. After a failed bind it
// does not execute at all.
Result<bool> Statement::step() {
  // Later calls have overwritten the connection's message by now: use the code's text.
  if (bind_rc_ != SQLITE_OK) return sqlite_error(nullptr, bind_rc_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(db_, rc);
}

// Steps to the end and discards rows, so a statement that returns some still completes its work.
Status Statement::run() {
  while (true) {
    CV_ASSIGN_OR_RETURN(bool row, step());
    if (!row) return ok_status();
  }
}

// Needed before binding new values to a statement that has been stepped. Earlier bindings stay in
// place, but a recorded bind error is forgotten, so that parameter must be bound again.
void Statement::reset() {
  sqlite3_reset(stmt_);
  bind_rc_ = SQLITE_OK;
}

// Ask this before reading the column as another type, because SQLite leaves the type undefined
// after a conversion.
bool Statement::column_is_null(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

// The view points into SQLite's memory and ends with the next step, reset or release of the
// statement. The text is fetched before its length because fetching may convert the value, and the
// length must be that of the converted form. NULL reads as an empty view.
std::string_view Statement::column_text(int col) const {
  const unsigned char* text = sqlite3_column_text(stmt_, col);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text),
          static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

// NULL and a zero-length blob both give an empty span; column_is_null tells them apart.
std::span<const std::uint8_t> Statement::column_blob(int col) const {
  const void* data = sqlite3_column_blob(stmt_, col);
  if (data == nullptr) return {};
  return {static_cast<const std::uint8_t*>(data),
          static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}

// ---- Connection

namespace {

// unicode_lower(text): the text lower-cased by the full Unicode rules, for searches that
// must find "Müller" from "MÜLLER" (the built-in lower() folds ASCII only). NULL stays
// NULL; other values are read as text.
void unicode_lower_function(sqlite3_context* ctx, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const unsigned char* text = sqlite3_value_text(args[0]);
  // Read after the text call, which converts other types first: the integer 42 becomes "42" with
  // size 2.
  const int size = sqlite3_value_bytes(args[0]);
  const std::string lower = unicode::to_lower(
      std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)));
  sqlite3_result_text64(ctx, lower.data(), lower.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& path, int flags,
                                    const char* vfs) {
  ensure_sqlite_configured();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs);
  if (rc != SQLITE_OK) {
    // A failed open usually still returns a handle that carries the message, so the error is built
    // before the handle is closed.
    Error error = sqlite_error(db, rc);
    sqlite3_close_v2(db);
    return error;
  }
  // Makes the returned codes extended ones, which exec puts into its error detail directly.
  sqlite3_extended_result_codes(db, 1);
  rc = sqlite3_create_function_v2(db, "unicode_lower", 1,
                                  SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                  unicode_lower_function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    Error error = sqlite_error(db, rc);
    sqlite3_close_v2(db);
    return error;
  }
  return Connection(db);
}

// The cache lives on the heap so that its address, held in home_ by cached Statements, survives a
// move of the Connection.
Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // Cached statements are finalized first, so that the close is not deferred for them.
  if (cache_) cache_->clear();
  cache_.reset();
  // Closing a null handle does nothing, so this also works after a move or an earlier close.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Runs several statements separated by semicolons and stops at the first error; those already run
// stay in effect unless a surrounding transaction is rolled back.
Status Connection::exec(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return ok_status();
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return Error::message(std::move(text)).with_detail(fmt::format("sqlite code {}", rc));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return sqlite_error(db_, rc);
  // Takes ownership before the tail is checked, so the early return below finalizes the statement.
  Statement statement(db_, stmt);
  // `tail` points just past the first statement: "SELECT 1; " passes, "SELECT 1; SELECT 2" is
  // refused.
  for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
      return Error::message("more than one SQL statement in a prepared text");
    }
  }
  // SQLite reports success with a null statement for blank or comment-only text.
  if (stmt == nullptr) return Error::message("empty SQL statement");
  return statement;
}

// Requires an open connection, since cache_ is null after close() or a move. A statement from the
// cache comes back reset and unbound.
Result<Statement> Connection::prepare_cached(std::string_view sql) {
  if (sqlite3_stmt* stmt = cache_->take(sql)) return Statement(db_, stmt, cache_.get());
  CV_ASSIGN_OR_RETURN(Statement statement, prepare(sql));
  // Only a statement whose own text is the key can be found again.
  if (const char* own = sqlite3_sql(statement.stmt_); own != nullptr && own == sql) {
    // For "SELECT 1; " SQLite keeps only "SELECT 1;", so home_ stays null and the statement is
    // finalized on release.
    statement.home_ = cache_.get();
  }
  return statement;
}

std::size_t Connection::cached_statement_count() const { return cache_ ? cache_->size() : 0; }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Autocommit is off exactly while a transaction is open; SQLite turns it back on when an error
// rolls the transaction back.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction

Result<Transaction> Transaction::begin(Connection& conn, const std::string& begin_sql) {
  // If this fails, no Transaction exists and nothing is rolled back. On success it keeps the
  // address of `conn`, which must not move or die before it.
  CV_RETURN_IF_ERROR(conn.exec(begin_sql));
  return Transaction(&conn);
}

// The source becomes inactive, so only the new object can roll back.
Transaction::Transaction(Transaction&& other) noexcept
    : conn_(other.conn_), active_(std::exchange(other.active_, false)) {}

Transaction::~Transaction() {
  // A failed statement may already have ended the transaction; rolling back then is a
  // harmless error that is ignored on purpose.
  if (active_ && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

Status Transaction::commit() {
  // When COMMIT fails, active_ stays true: the caller may try again, and otherwise the destructor
  // rolls back.
  CV_RETURN_IF_ERROR(conn_->exec("COMMIT"));
  active_ = false;
  return ok_status();
}

}  // namespace corvane::storage
