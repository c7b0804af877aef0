// build/sqlite3: runs SQL text against a database file and prints each result row with
// columns separated by '|', like the sqlite3 shell's default list mode. For tests and
// reviewers; the amalgamation package carries no shell of its own.
//
//   sqlite3 DB "SQL"    (SQL from the argument)
//   sqlite3 DB          (SQL from standard input)
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include <sqlite3.h>

namespace {

int print_row(void*, int n, char** values, char**) {
  for (int i = 0; i < n; ++i) {
    if (i) std::fputc('|', stdout);
    if (values[i]) std::fputs(values[i], stdout);
  }
  std::fputc('\n', stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s DATABASE [SQL]\n", argv[0]);
    return 2;
  }
  std::string sql;
  if (argc == 3) {
    sql = argv[2];
  } else {
    sql.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                      nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "Error: %s\n", db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return 1;
  }
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), print_row, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::fprintf(stderr, "Error: %s\n", err ? err : sqlite3_errmsg(db));
    sqlite3_free(err);
  }
  sqlite3_close(db);
  return rc == SQLITE_OK ? 0 : 1;
}
