// One SQL workload, written against the bare SQLite C API so that the very same code runs
// on our bundled SQLite (plain, or over the "cvenc" page VFS) and on SQLCipher (linked
// into a program of its own, bench/sqlcipher_workload.cc, because both libraries export
// the same symbols).
//
// On an open connection it creates two tables of its own, inserts `messages` generated
// messages (about 5 KB text and 25 KB HTML each) in transactions of 500, then times the
// reads a mail client makes: the newest page of a folder, a page at half the folder's
// depth, a subject search that scans the table, the detail of single messages (one
// row and its bodies, which span overflow pages), and a statement that reads one small row
// whose pages are cached, which shows what each statement (each read transaction) costs
// by itself. Each figure is the median of its
// repetitions in milliseconds. The generator uses its own integer mixing, so every
// library gets the same rows.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace corvane::bench::sql_workload {

struct Figures {
  double insert_batch_ms = 0;   // one transaction of 500 messages
  double list_first_ms = 0;     // the newest 200 rows of the big folder
  double list_middle_ms = 0;    // 200 rows at half its depth
  double search_subject_ms = 0; // LIKE over every subject
  double detail_ms = 0;         // one message with its bodies
  double point_select_ms = 0;   // one statement reading one small row, on its own
};

inline constexpr int kBatch = 500;

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  std::uint64_t state_;
};

inline const char* const kWords[] = {
    "Rechnung", "Grüße",   "Straße",  "Übersicht", "Angebot", "Termin",   "invoice", "meeting",
    "summary",  "report",  "project", "delivery",  "der",     "die",      "und",     "the",
    "and",      "with",    "Projekt", "Lieferung", "Zahlung", "Vertrag",  "review",  "budget",
    "please",   "thanks",  "Bericht", "Woche",     "Monat",   "quarter",  "urgent",  "update"};

inline std::string words(Rng& rng, std::size_t min_bytes) {
  std::string out;
  while (out.size() < min_bytes) {
    if (!out.empty()) out += ' ';
    out += kWords[rng.below(sizeof kWords / sizeof kWords[0])];
  }
  return out;
}

inline double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs `sql` (no rows expected); false with the message on stderr when it fails.
inline bool exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
  std::fprintf(stderr, "sql workload: %s: %s\n", sql, err != nullptr ? err : "?");
  sqlite3_free(err);
  return false;
}

// Steps a prepared statement through every row, touching each column; the row count.
inline int drain(sqlite3_stmt* st) {
  int rows = 0;
  std::size_t bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    for (int i = 0; i < sqlite3_column_count(st); ++i) bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, i));
  }
  sqlite3_reset(st);
  // Kept so that the reads cannot be optimised away.
  static volatile std::size_t sink = 0;
  sink = sink + bytes;
  return rows;
}

inline std::string message_id(int i) { return "wl-" + std::to_string(i); }

// The whole workload; false (with a message on stderr) when a statement fails.
inline bool run(sqlite3* db, int messages, Figures& out) {
  if (!exec(db, "CREATE TABLE wl_messages (id TEXT PRIMARY KEY, folder_id TEXT NOT NULL, "
                "received_at_utc TEXT NOT NULL, subject TEXT NOT NULL, from_addr TEXT NOT NULL, "
                "is_read INTEGER NOT NULL, snippet TEXT NOT NULL);"
                "CREATE INDEX wl_messages_folder_date ON wl_messages (folder_id, received_at_utc DESC);"
                "CREATE TABLE wl_bodies (message_id TEXT PRIMARY KEY, text_body TEXT, html_body TEXT);")) {
    return false;
  }
  sqlite3_stmt* insert_message = nullptr;
  sqlite3_stmt* insert_body = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO wl_messages VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)", -1,
                         &insert_message, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "INSERT INTO wl_bodies VALUES (?1, ?2, ?3)", -1, &insert_body, nullptr) !=
          SQLITE_OK) {
    std::fprintf(stderr, "sql workload: prepare: %s\n", sqlite3_errmsg(db));
    return false;
  }
  Rng rng(20261216);
  std::vector<double> batches;
  for (int start = 0; start < messages; start += kBatch) {
    const double t0 = now_ms();
    if (!exec(db, "BEGIN IMMEDIATE")) return false;
    for (int i = start; i < std::min(messages, start + kBatch); ++i) {
      const std::string id = message_id(i);
      const std::string folder = rng.below(10) < 6 ? "archive" : "inbox";
      char date[32];
      std::snprintf(date, sizeof date, "2024-%02d-%02dT%02d:%02d:00Z", 1 + static_cast<int>(rng.below(12)),
                    1 + static_cast<int>(rng.below(28)), static_cast<int>(rng.below(24)),
                    static_cast<int>(rng.below(60)));
      std::string subject = words(rng, 30 + rng.below(30));
      if (i % 10000 == 5000) subject += " Zyklotronwartung";
      const std::string from = "sender" + std::to_string(rng.below(2000)) + "@example.org";
      const std::string text = words(rng, 4500 + rng.below(1000));
      const std::string html = "<html><body><p>" + words(rng, 23000 + rng.below(4000)) + "</p></body></html>";
      sqlite3_bind_text(insert_message, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert_message, 2, folder.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert_message, 3, date, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert_message, 4, subject.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert_message, 5, from.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(insert_message, 6, rng.below(10) < 7 ? 1 : 0);
      sqlite3_bind_text(insert_message, 7, text.substr(0, 150).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert_body, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert_body, 2, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert_body, 3, html.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(insert_message) != SQLITE_DONE || sqlite3_step(insert_body) != SQLITE_DONE) {
        std::fprintf(stderr, "sql workload: insert: %s\n", sqlite3_errmsg(db));
        return false;
      }
      sqlite3_reset(insert_message);
      sqlite3_reset(insert_body);
    }
    if (!exec(db, "COMMIT")) return false;
    batches.push_back(now_ms() - t0);
  }
  sqlite3_finalize(insert_message);
  sqlite3_finalize(insert_body);
  out.insert_batch_ms = median(batches);

  auto timed = [&](const std::string& sql, int repetitions, double& figure) -> bool {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "sql workload: %s: %s\n", sql.c_str(), sqlite3_errmsg(db));
      return false;
    }
    std::vector<double> times;
    for (int r = 0; r < repetitions; ++r) {
      const double t0 = now_ms();
      drain(st);
      times.push_back(now_ms() - t0);
    }
    sqlite3_finalize(st);
    figure = median(times);
    return true;
  };
  const std::string list =
      "SELECT id, subject, from_addr, received_at_utc, is_read, snippet FROM wl_messages "
      "WHERE folder_id = 'archive' ORDER BY received_at_utc DESC LIMIT 200 OFFSET ";
  if (!timed(list + "0", 50, out.list_first_ms)) return false;
  if (!timed(list + std::to_string(messages * 6 / 10 / 2), 20, out.list_middle_ms)) return false;
  if (!timed("SELECT id FROM wl_messages WHERE subject LIKE '%Zyklotronwartung%'", 10, out.search_subject_ms)) {
    return false;
  }
  // Details of messages spread over the table, each read once per repetition.
  std::vector<double> details;
  sqlite3_stmt* detail = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT m.*, b.text_body, b.html_body FROM wl_messages m "
                         "JOIN wl_bodies b ON b.message_id = m.id WHERE m.id = ?1",
                         -1, &detail, nullptr) != SQLITE_OK) {
    return false;
  }
  Rng pick(7);
  for (int r = 0; r < 200; ++r) {
    const std::string id = message_id(static_cast<int>(pick.below(static_cast<std::uint64_t>(messages))));
    sqlite3_bind_text(detail, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    const double t0 = now_ms();
    drain(detail);
    details.push_back(now_ms() - t0);
  }
  sqlite3_finalize(detail);
  out.detail_ms = median(details);

  // Rounds of 1000 executions; the figure is one execution.
  sqlite3_stmt* point = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT is_read FROM wl_messages WHERE id = 'wl-1'", -1, &point, nullptr) !=
      SQLITE_OK) {
    return false;
  }
  std::vector<double> rounds;
  for (int r = 0; r < 21; ++r) {
    const double t0 = now_ms();
    for (int i = 0; i < 1000; ++i) drain(point);
    rounds.push_back((now_ms() - t0) / 1000);
  }
  sqlite3_finalize(point);
  out.point_select_ms = median(rounds);
  return true;
}

// The storage settings every store of a comparison runs with: those of our encrypted
// container (4 KiB pages, a page cache of about 32 MB, a rollback journal synced in full),
// so that the figures differ by the encryption alone and not by the page size, the cache
// or the journal. Set before the first table is created (the page size of a database
// that holds pages already stays as it is).
inline constexpr const char* kComparedSettings =
    "PRAGMA page_size = 4096; PRAGMA cache_size = -32000; PRAGMA journal_mode = DELETE; "
    "PRAGMA synchronous = FULL;";

inline bool apply_compared_settings(sqlite3* db) { return exec(db, kComparedSettings); }

// The first column of a one-row statement as text ("?" when it fails).
inline std::string pragma_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  std::string out = "?";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(st, 0);
    out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  }
  sqlite3_finalize(st);
  return out;
}

// The settings a connection actually runs with, as one line of "name=value" pairs.
inline std::string settings_of(sqlite3* db) {
  const std::string sync = pragma_text(db, "PRAGMA synchronous");
  const char* sync_names[] = {"OFF", "NORMAL", "FULL", "EXTRA"};
  const int level = std::atoi(sync.c_str());
  return "page_size=" + pragma_text(db, "PRAGMA page_size") +
         " cache_size=" + pragma_text(db, "PRAGMA cache_size") +
         " journal_mode=" + pragma_text(db, "PRAGMA journal_mode") + " synchronous=" + sync +
         (level >= 0 && level <= 3 && !sync.empty() && sync != "?" ? std::string("(") + sync_names[level] + ")"
                                                                   : std::string());
}

// "name value" lines, as the SQLCipher program prints them and the main program reads.
inline void print(const Figures& f) {
  std::printf("insert_batch_ms %.4f\nlist_first_ms %.4f\nlist_middle_ms %.4f\nsearch_subject_ms %.4f\n"
              "detail_ms %.4f\npoint_select_ms %.6f\n",
              f.insert_batch_ms, f.list_first_ms, f.list_middle_ms, f.search_subject_ms, f.detail_ms,
              f.point_select_ms);
}

}  // namespace corvane::bench::sql_workload
