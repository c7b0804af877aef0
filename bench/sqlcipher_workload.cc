// The SQL workload of sql_workload.h on SQLCipher (Debian's libsqlcipher: PBKDF2 key
// derivation, AES-256-CBC pages with an HMAC each), with the page size, cache size,
// journal mode and synchronous setting of our container (sql_workload::kComparedSettings;
// SQLCipher's own page size is its cipher_page_size), so that only the encryption
// differs. A program of its own because SQLCipher and our bundled SQLite export the same
// symbols; encryption_bench runs it on the same data in the same run and reads its
// "name value" lines ("settings" carries the settings it ran with, blanks as ';').
//
//   sqlcipher_workload <new database file> <messages>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sql_workload.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: sqlcipher_workload <new database file> <messages>\n");
    return 2;
  }
  namespace wl = corvane::bench::sql_workload;
  sqlite3* db = nullptr;
  if (sqlite3_open(argv[1], &db) != SQLITE_OK) {
    std::fprintf(stderr, "sqlcipher: open %s failed\n", argv[1]);
    return 1;
  }
  const double t0 = wl::now_ms();
  // The first statement after the key derives it.
  // The page size is fixed with the key, before the first page is written.
  if (!wl::exec(db, "PRAGMA key = 'correct horse battery staple 7';") ||
      !wl::exec(db, "PRAGMA cipher_page_size = 4096;") ||
      !wl::exec(db, "CREATE TABLE wl_probe (x); DROP TABLE wl_probe;")) {
    return 1;
  }
  const double key_ms = wl::now_ms() - t0;
  if (!wl::apply_compared_settings(db)) return 1;
  std::string settings = wl::settings_of(db) +
                         " cipher_page_size=" + wl::pragma_text(db, "PRAGMA cipher_page_size");
  std::replace(settings.begin(), settings.end(), ' ', ';');
  wl::Figures figures;
  if (!wl::run(db, std::atoi(argv[2]), figures)) return 1;
  sqlite3_stmt* st = nullptr;
  std::string version = "?";
  if (sqlite3_prepare_v2(db, "PRAGMA cipher_version", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    version = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  std::printf("cipher_version %s\nsettings %s\nkey_ms %.4f\n", version.c_str(), settings.c_str(), key_ms);
  wl::print(figures);
  return 0;
}
