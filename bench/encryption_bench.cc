// Local encryption against the plain store, and against SQLCipher, in one run.
//
//  1. The mail workload of the program itself over a generated store (bench/mail_corpus.h,
//     CORVANE_ENC_BENCH_MESSAGES messages, default 100,000): list pages, full-text search
//     and message detail through the command functions, and store_messages batches of 500
//     new messages (one in five with a 100 KB attachment, written as blob files). The
//     plain store is generated first; a copy of it is then encrypted with
//     enable_encryption_job, which gives the enable time for that size.
//  2. Unlocking the encrypted store, and the Argon2id derivation alone (65536 KiB, t=3,
//     p=4), which dominates it.
//  3. One SQL workload (bench/sql_workload.h, CORVANE_ENC_BENCH_SQL_MESSAGES messages,
//     default 20,000) on the plain store, on the encrypted store and on SQLCipher; the
//     latter through build/bench/sqlcipher_workload, a program of its own linked with
//     Debian's libsqlcipher (both libraries define the same SQLite symbols).
//
// All three stores run with the same page size, cache size, journal mode and synchronous
// setting (those of our container, sql_workload::kComparedSettings), printed with the
// figures: the plain store gives up its write-ahead log for the comparison, SQLCipher its
// 1 KiB pages and 2 MB cache. The ratios then measure the encryption alone.
//
// Every figure is a median in milliseconds; each line gives the ratio to plain. The data
// lives under $CORVANE_ENC_BENCH_DIR (default: a new folder in the temporary directory),
// removed at the end.
//
//   build/bench/encryption_bench
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/random.h"
#include "mail/message_detail.h"
#include "mail/message_query.h"
#include "mail/message_search.h"
#include "mail/store.h"
#include "mail_corpus.h"
#include "platform/keychain.h"
#include "sql_workload.h"
#include "storage/database.h"
#include "storage/encryption_status.h"
#include "storage/local_encryption.h"
#include "storage/page_vfs.h"
#include "storage/vault.h"

namespace {

namespace fs = std::filesystem;
namespace mail = corvane::mail;
namespace storage = corvane::storage;
namespace wl = corvane::bench::sql_workload;
using wl::median;
using wl::now_ms;

// Shared by enable_encryption_job, every unlock_job and the bare derive_kek, so the unlocks open
// what was encrypted and the derivation is timed on the same input.
constexpr const char* kPassword = "Correct-Horse-Battery-7";
constexpr const char* kService = "org.corvane.bench";

// std::exit does not destroy the locals of main, and the cleanup at its end is not reached, so
// after a failure the stores stay on disk.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "encryption bench: %s\n", what.c_str());
  std::exit(1);
}

// atoi yields 0 for text without a leading number, so an unset or empty variable, "abc", "0" and
// "-5" all give the fallback, while "200k" counts as 200.
int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// The database and the vault of one folder, opened together because enabling and unlocking need
// both. Assigning an empty Store drops both handles, which main does before it deletes the folder.
struct Store {
  std::shared_ptr<storage::DbState> db;
  std::shared_ptr<storage::CredentialVault> vault;
};

// The locked flag of the opened database decides how the vault is opened: a locked store gets a
// vault that still has to go through unlock_job, any other one a vault opened at once. Errors end
// the run, so callers may dereference both pointers.
Store open_store(const fs::path& dir) {
  auto db = storage::open_database_state(dir);
  if (!db.ok()) die("open " + dir.string() + ": " + db.error().text());
  storage::VaultConfig config{dir, corvane::platform::make_no_keychain(), kService};
  Store s;
  s.db = *db;
  if ((*db)->locked.load()) {
    s.vault = storage::CredentialVault::open_locked(config);
  } else {
    auto vault = storage::CredentialVault::open_local(config);
    if (!vault.ok()) die("vault: " + vault.error().text());
    s.vault = *vault;
  }
  return s;
}

// Only the first column of the first row is read. A query without rows gives an empty string,
// while a failing prepare or step ends the run.
std::string first_value(storage::DbState& db, const std::string& sql) {
  auto r = db.with_connection([&](storage::Connection& c) -> corvane::Result<std::string> {
    CV_ASSIGN_OR_RETURN(storage::Statement st, c.prepare(sql));
    CV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return std::string();
    // Copied before the statement goes out of scope with the lambda, since SQLite's column text
    // does not outlive it.
    return std::string(st.column_text(0));
  });
  if (!r.ok()) die(r.error().text());
  return *r;
}

// Counts attachment blobs in subfolders as well as the database itself, so the rates in the report
// refer to the whole store.
std::uint64_t dir_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

// The call must return something with ok() and error(). The result is checked after the clock has
// stopped, and a failure ends the run, so the median covers successful calls only. There is no
// warm-up: a slow first call is one sample among the others and hardly moves a median of 50.
template <class F>
double median_of(int repetitions, F call) {
  std::vector<double> times;
  for (int r = 0; r < repetitions; ++r) {
    const double t0 = now_ms();
    auto result = call();
    times.push_back(now_ms() - t0);
    if (!result.ok()) die(result.error().text());
  }
  return median(times);
}

// The mail workload's figures of one store, by name in report order.
using Figures = std::vector<std::pair<std::string, double>>;

// The seed depends on the round alone (round 3 uses 1003), so both stores receive identical text
// for the same round. Round and index also go into the UID and the message id, which keeps them
// distinct within a store: "bench-3-17" occurs once.
std::vector<mail::StoredMessage> new_batch(int round) {
  wl::Rng rng(1000 + static_cast<std::uint64_t>(round));
  std::vector<mail::StoredMessage> batch;
  for (int i = 0; i < wl::kBatch; ++i) {
    mail::StoredMessage m;
    m.account_id = "a1";
    m.folder_id = "f-a1-inbox";
    m.remote_uid = "bench-" + std::to_string(round) + "-" + std::to_string(i);
    m.message_id_header = "<bench-" + std::to_string(round) + "-" + std::to_string(i) + "@example.org>";
    m.subject = wl::words(rng, 40);
    m.from_name = "Bench Sender";
    m.from_addr = "sender" + std::to_string(rng.below(500)) + "@example.org";
    m.to_addrs = "Lena Schmidt <lena@example.org>";
    m.text_body = wl::words(rng, 5000);
    m.html_body = "<p>" + wl::words(rng, 25000) + "</p>";
    m.snippet = m.text_body.substr(0, 150);
    m.received_at_utc = "2026-12-16T10:00:00+00:00";
    m.size_bytes = 32000;
    // Indexes 0, 5, 10 and so on get an attachment: 100 of 500 messages, or 10,240,000 bytes of
    // blob content per batch.
    if (i % 5 == 0) {
      mail::StoredAttachment a;
      a.file_name = "anhang.pdf";
      a.content_type = "application/pdf";
      // The fill letter follows the index: 'a' for 0, 'f' for 5, and 'a' again for 130, because
      // 130 % 26 is 0. Contents therefore repeat within a batch.
      a.content.assign(100 * 1024, static_cast<char>('a' + i % 26));
      m.attachments.push_back(std::move(a));
    }
    batch.push_back(std::move(m));
  }
  return batch;
}

// The reads come first and the ten batches last, so searches and lists see the generated store
// without the added messages. The order of the entries must be the same for every store, because
// main pairs the figures of two stores by index.
Figures mail_workload(storage::DbState& db, int messages, int round_base) {
  Figures out;
  const std::string big = "f-a1-archive";
  // Both message ids are looked up before anything is timed, so the detail figures cover the
  // command alone.
  const std::string first_contact =
      first_value(db, "SELECT id FROM messages WHERE from_addr = 'erstkontakt.neu@unbekannt.example'");
  // Any inbox message will do whose sender has at least one other message in the store. Without an
  // ORDER BY, the query plan decides which one it is.
  const std::string known = first_value(
      db, "SELECT m.id FROM messages m WHERE m.folder_id = 'f-a1-inbox' AND EXISTS (SELECT 1 "
          "FROM messages o WHERE o.from_addr = m.from_addr AND o.id != m.id) LIMIT 1");
  mail::ListMessagesArgs first;
  first.folder_id = big;
  out.emplace_back("list folder, first page", median_of(50, [&] { return mail::list_messages_command(db, corvane::runtime::system_clock(), first); }));
  mail::ListMessagesArgs middle = first;
  // Half of six tenths of the messages: 100,000 gives 60,000 and then an offset of 30,000.
  // Multiplying first keeps the integer division from losing more than the remainder.
  middle.offset = messages * 6 / 10 / 2;
  out.emplace_back("list folder, middle page", median_of(20, [&] { return mail::list_messages_command(db, corvane::runtime::system_clock(), middle); }));
  mail::ListMessagesArgs unified;
  unified.unified_inbox = true;
  out.emplace_back("list unified inbox", median_of(50, [&] { return mail::list_messages_command(db, corvane::runtime::system_clock(), unified); }));
  out.emplace_back("search rare word", median_of(50, [&] {
                     return mail::search_messages_command(db, "Zyklotronwartung", std::nullopt);
                   }));
  out.emplace_back("search two words", median_of(20, [&] {
                     return mail::search_messages_command(db, "Angebot Termin", std::nullopt);
                   }));
  out.emplace_back("detail, first contact",
                   median_of(50, [&] { return mail::get_message_detail_command(db, first_contact); }));
  out.emplace_back("detail, known sender", median_of(50, [&] { return mail::get_message_detail_command(db, known); }));
  std::vector<double> batches;
  for (int round = 0; round < 10; ++round) {
    // Built before the clock starts, since generating 500 long bodies would otherwise count as
    // storing time.
    std::vector<mail::StoredMessage> batch = new_batch(round_base + round);
    const double t0 = now_ms();
    auto stored = mail::store_messages(db, batch);
    batches.push_back(now_ms() - t0);
    if (!stored.ok()) die("store_messages: " + stored.error().text());
  }
  out.emplace_back("store_messages, 500 per batch", median(batches));
  return out;
}

// Puts a store on the compared settings (a no-op for the encrypted one, which has them)
// and returns the settings it then runs with.
std::string compare_on_same_settings(storage::DbState& db) {
  auto settings = db.with_connection([](storage::Connection& c) -> corvane::Result<std::string> {
    if (!wl::apply_compared_settings(c.raw())) return corvane::Error::message("settings failed");
    // Read back from the connection the settings were just applied to, so the report shows what is
    // in force and not what was asked for.
    return wl::settings_of(c.raw());
  });
  if (!settings.ok()) die(settings.error().text());
  return *settings;
}

// The whole workload runs inside one with_connection call and thus on a single connection, the one
// compare_on_same_settings has prepared. The figures come back through the reference that wl::run
// fills.
wl::Figures sql_on(storage::DbState& db, int messages) {
  wl::Figures f;
  corvane::Status done = db.with_connection([&](storage::Connection& c) -> corvane::Status {
    if (!wl::run(c.raw(), messages, f)) return corvane::Error::message("sql workload failed");
    return corvane::ok_status();
  });
  if (!done.ok()) die(done.error().text());
  return f;
}

// The child process prints pairs of a name and a value. "cipher_version" and "settings" are
// handled apart, and every other value is taken as a number under its name. If no settings line
// arrives, the caller's text stays as it was.
std::map<std::string, double> sqlcipher_figures(const fs::path& file, int messages,
                                                std::string& settings) {
  // The single quotes keep a path with spaces one argument for the shell that popen starts.
  const std::string command = std::string(CORVANE_SQLCIPHER_WORKLOAD) + " '" + file.string() + "' " +
                              std::to_string(messages);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) die("cannot start " + command);
  std::map<std::string, double> out;
  char name[64];
  char value[256];
  // The widths leave room for the terminating zero: 63 characters in 64 bytes, 255 in 256. The
  // loop ends at the end of the output or at an incomplete pair.
  while (std::fscanf(pipe, "%63s %255s", name, value) == 2) {
    if (std::string(name) == "cipher_version") {
      std::fprintf(stderr, "SQLCipher %s\n", value);
      continue;
    }
    if (std::string(name) == "settings") {
      settings = value;
      // %s stops at white space, so the settings must arrive as one word joined by semicolons;
      // "a=1;b=2" becomes "a=1 b=2" here.
      std::replace(settings.begin(), settings.end(), ';', ' ');
      continue;
    }
    out[name] = std::atof(value);
  }
  // pclose waits for the child and returns its exit status, so figures from a run that failed
  // halfway are not reported.
  if (::pclose(pipe) != 0) die("sqlcipher_workload failed");
  return out;
}

// A null cipher leaves the SQLCipher column out, as the mail workload needs. The ratios are to
// plain, so 2 ms against 3 ms prints 1.50x; a plain time of 0 prints 0.00x instead of dividing by
// it.
void print_row(const std::string& name, double plain, double encrypted, const double* cipher = nullptr) {
  std::printf("%-32s plain %10.4f ms   encrypted %10.4f ms  (%.2fx)", name.c_str(), plain, encrypted,
              plain > 0 ? encrypted / plain : 0.0);
  if (cipher != nullptr) {
    std::printf("   SQLCipher %10.4f ms  (%.2fx)", *cipher, plain > 0 ? *cipher / plain : 0.0);
  }
  std::printf("\n");
}

}  // namespace

int main() {
  const int corpus_messages = env_int("CORVANE_ENC_BENCH_MESSAGES", 100000);
  const int sql_messages = env_int("CORVANE_ENC_BENCH_SQL_MESSAGES", 20000);
  fs::path root;
  if (const char* d = std::getenv("CORVANE_ENC_BENCH_DIR")) {
    root = d;
  } else {
    root = fs::temp_directory_path() / ("corvane-enc-bench-" + corvane::new_uuid_v4());
  }
  fs::create_directories(root);
  std::fflush(stdout);

  // 1. The mail workload.
  const fs::path plain_dir = root / "plain";
  const fs::path enc_dir = root / "encrypted";
  fs::create_directories(plain_dir);
  double generate_ms = 0;
  {
    // Lives only to the end of this block, so that our handles on the store are released before
    // its folder is copied file by file.
    Store plain = open_store(plain_dir);
    corvane::bench::CorpusSpec spec;
    spec.messages = corpus_messages;
    std::fprintf(stderr, "generating %d messages ...\n", corpus_messages);
    const double t0 = now_ms();
    auto info = corvane::bench::generate_mail_corpus(*plain.db, spec);
    generate_ms = now_ms() - t0;
    if (!info.ok()) die(info.error().text());
    (void)plain.db->with_connection([](storage::Connection& c) { return c.exec("PRAGMA optimize;"); });
  }
  // Without an overwrite option the copy throws if a target file already exists, so a folder given
  // through the environment must not hold an earlier run's encrypted store.
  fs::copy(plain_dir, enc_dir, fs::copy_options::recursive);
  // Measured before encryption is enabled, so the size in the report is that of the plain store.
  const std::uint64_t store_bytes = dir_bytes(enc_dir);

  Store plain = open_store(plain_dir);
  Store enc = open_store(enc_dir);
  std::fprintf(stderr, "enabling encryption on a %.1f MB store ...\n", static_cast<double>(store_bytes) / 1e6);
  double t0 = now_ms();
  auto enabled = storage::enable_encryption_job(kPassword, *enc.db, *enc.vault, {});
  const double enable_ms = now_ms() - t0;
  if (!enabled.ok()) die("enable: " + enabled.error().text());

  // 2. Unlocking, and Argon2id alone.
  std::vector<double> unlocks;
  // Closing and locking happen outside the timed part, and each unlock starts from a locked store.
  // The last pass leaves the store unlocked, which the mail workload below relies on.
  for (int i = 0; i < 3; ++i) {
    if (!storage::close_database(*enc.db).ok() || !storage::lock_credential_vault(*enc.vault).ok()) die("lock");
    t0 = now_ms();
    auto unlocked = storage::unlock_job(kPassword, *enc.db, *enc.vault);
    unlocks.push_back(now_ms() - t0);
    if (!unlocked.ok()) die("unlock: " + unlocked.error().text());
  }
  std::vector<double> kdfs;
  // One random salt serves all three derivations. The parameters are the defaults of KdfParams,
  // while the report spells them out as fixed text, so a change of the defaults has to be carried
  // over there.
  std::array<std::uint8_t, 32> salt{};
  corvane::random_bytes(salt);
  for (int i = 0; i < 3; ++i) {
    t0 = now_ms();
    auto kek = storage::derive_kek(kPassword, storage::ByteView(salt), storage::KdfParams{});
    kdfs.push_back(now_ms() - t0);
    if (!kek.ok()) die(kek.error().text());
  }

  // This has to follow the unlock loop: settings such as the cache size belong to a connection,
  // and each close_database ends the one before.
  const std::string mail_plain_settings = compare_on_same_settings(*plain.db);
  const std::string mail_enc_settings = compare_on_same_settings(*enc.db);
  std::fprintf(stderr, "mail workload ...\n");
  // Both stores can start at round 0 because they are separate. A second workload on the same
  // store would need another base, such as 10, to keep the UIDs distinct.
  const Figures plain_figures = mail_workload(*plain.db, corpus_messages, 0);
  const Figures enc_figures = mail_workload(*enc.db, corpus_messages, 0);

  // 3. The SQL workload on fresh stores of each kind.
  std::fprintf(stderr, "SQL workload (%d messages) ...\n", sql_messages);
  const fs::path sql_plain_dir = root / "sql-plain";
  const fs::path sql_enc_dir = root / "sql-encrypted";
  fs::create_directories(sql_plain_dir);
  fs::create_directories(sql_enc_dir);
  wl::Figures sql_plain;
  wl::Figures sql_enc;
  std::string sql_plain_settings;
  std::string sql_enc_settings;
  std::string sql_cipher_settings = "?";
  {
    Store s = open_store(sql_plain_dir);
    sql_plain_settings = compare_on_same_settings(*s.db);
    sql_plain = sql_on(*s.db, sql_messages);
  }
  {
    Store s = open_store(sql_enc_dir);
    // Enabled while the store is still empty, so the workload's own rows are written encrypted
    // from the start and the conversion is not part of its figures.
    if (auto e = storage::enable_encryption_job(kPassword, *s.db, *s.vault, {}); !e.ok()) die(e.error().text());
    sql_enc_settings = compare_on_same_settings(*s.db);
    sql_enc = sql_on(*s.db, sql_messages);
    (void)storage::close_database(*s.db);
  }
  std::map<std::string, double> cipher =
      sqlcipher_figures(root / "sqlcipher.db", sql_messages, sql_cipher_settings);

  std::printf("\nlocal encryption: %d-message store (%.1f MB), SQL workload of %d messages\n", corpus_messages,
              static_cast<double>(store_bytes) / 1e6, sql_messages);
  std::printf("\nmail workload (command functions):\n");
  std::printf("  plain:     %s\n  encrypted: %s\n", mail_plain_settings.c_str(), mail_enc_settings.c_str());
  for (std::size_t i = 0; i < plain_figures.size(); ++i) {
    print_row(plain_figures[i].first, plain_figures[i].second, enc_figures[i].second);
  }
  std::printf("\nSQL workload (same statements on each library):\n");
  std::printf("  plain:     %s\n  encrypted: %s\n  SQLCipher: %s\n", sql_plain_settings.c_str(),
              sql_enc_settings.c_str(), sql_cipher_settings.c_str());
  // The names double as keys into the SQLCipher figures, so they must match what the child program
  // prints.
  const std::vector<std::pair<const char*, std::pair<double, double>>> rows = {
      {"insert_batch_ms", {sql_plain.insert_batch_ms, sql_enc.insert_batch_ms}},
      {"list_first_ms", {sql_plain.list_first_ms, sql_enc.list_first_ms}},
      {"list_middle_ms", {sql_plain.list_middle_ms, sql_enc.list_middle_ms}},
      {"search_subject_ms", {sql_plain.search_subject_ms, sql_enc.search_subject_ms}},
      {"detail_ms", {sql_plain.detail_ms, sql_enc.detail_ms}},
      {"point_select_ms", {sql_plain.point_select_ms, sql_enc.point_select_ms}},
  };
  for (const auto& [name, values] : rows) {
    // count comes first because operator[] would insert a missing name. A figure the child did not
    // print appears as 0.
    const double c = cipher.count(name) != 0 ? cipher[name] : 0;
    print_row(name, values.first, values.second, &c);
  }
  const double mb = static_cast<double>(store_bytes) / 1e6;
  std::printf("\ngenerating the plain store: %.0f ms\n", generate_ms);
  // For 500 MB in 10,000 ms this prints 500 / 10 = 50 MB/s and 10 / 0.5 = 20 s per GB.
  std::printf("enable on %.1f MB: %.0f ms (%.1f MB/s; %.1f s per GB)\n", mb, enable_ms, mb / (enable_ms / 1000),
              enable_ms / 1000 / (mb / 1000));
  std::printf("unlock: %.0f ms median; Argon2id alone (65536 KiB, t=3, p=4): %.0f ms median\n", median(unlocks),
              median(kdfs));
  std::printf("SQLCipher key derivation (PBKDF2, its default): %.0f ms\n",
              cipher.count("key_ms") != 0 ? cipher["key_ms"] : 0.0);

  // The handles go first, so that neither store is open when its key is unregistered and its files
  // are deleted.
  plain = Store{};
  enc = Store{};
  storage::unregister_db_key(enc_dir);
  storage::unregister_db_key(sql_enc_dir);
  // Only a folder this run created under a random name is deleted; one named through the
  // environment stays, with the stores in it.
  if (std::getenv("CORVANE_ENC_BENCH_DIR") == nullptr) fs::remove_all(root);
  return 0;
}
