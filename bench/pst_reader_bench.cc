// PST reader throughput against outside readers on the same files, in one run, like with
// like:
//   read:  our walk of every item (all properties read, strings decoded, the bodies)
//          against the same walk through python3-pypff (libpff);
//   EML:   our conversion of every mail item to an EML file against `readpst -e`, which
//          does the same, and `pffexport -m items` (libpff's export of every item; like
//          us, without the recovery of deleted items that "-m all" adds).
// Each line gives items/s, peak RSS and the load average before and after the run (the
// machine may be shared). A baseline that fails, or hands back no item where we found
// some, is reported as FAILED with what it did, not left out.
//
// Files: the largest PST of the shared test data (../shared/testdata/pst beside the
// repository) and a synthetic archive of at least 1 GB written to /tmp at run time
// (CORVANE_PST_BENCH_MB sets its size, default 1100). Each measurement runs in a child
// process so that its peak RSS is its own. Output goes to /tmp and is removed.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "pst/body.h"
#include "pst/extract.h"
#include "pst/item.h"
#include "synthetic_pst.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::pst;
using namespace corvane::bench::synthetic_pst;
using corvane::bench::synthetic_pst::Bytes;

Bytes literal_lzfu(const std::string& rtf) {
  Bytes data;
  for (std::size_t i = 0; i < rtf.size(); i += 8) {
    data.push_back(0);
    for (std::size_t j = i; j < std::min(rtf.size(), i + 8); ++j) data.push_back(rtf[j]);
  }
  Bytes v(16, 0);
  put32(v, 0, static_cast<std::uint32_t>(data.size() + 12));
  put32(v, 4, static_cast<std::uint32_t>(rtf.size()));
  std::memcpy(v.data() + 8, "LZFu", 4);
  v.insert(v.end(), data.begin(), data.end());
  return v;
}

// Messages with a 64 KiB plain body in a subnode (an XBLOCK over eight blocks) and a
// small compressed RTF, until the file holds `megabytes`; 400 to a folder, each folder
// with its contents table and the folders in the hierarchy tables, as Outlook writes
// them (libpff finds folders and items only through those).
constexpr std::uint64_t kPerFolder = 400;
std::uint32_t synthetic_folder(std::uint64_t f) { return static_cast<std::uint32_t>(((0x600 + f) << 5) | 2); }
std::uint32_t table_of(std::uint32_t folder, std::uint32_t type) { return (folder & ~std::uint32_t{0x1F}) | type; }
Bytes row_ids(const std::vector<std::uint32_t>& nids) {
  std::vector<std::pair<std::uint32_t, std::vector<std::string>>> rows;
  for (std::uint32_t n : nids) rows.push_back({n, {}});
  return table_with_rows({}, rows);
}

void write_synthetic(const fs::path& path, std::uint64_t megabytes) {
  SyntheticPst pst(path);
  pst.node(0x21, pst.block(heap_with_props({{0x3001, 0x1F, utf16("Synthetic")},
                                            {0x35E0, 0x102, entry_id(0x8022)}})), 0, 0);
  pst.node(0x122, pst.block(heap_with_props({{0x3001, 0x1F, utf16("")}})), 0, 0x122);
  pst.node(0x8022, pst.block(heap_with_props({{0x3001, 0x1F, utf16("Top of Personal Folders")}})),
           0, 0x122);
  const std::uint64_t per_message = 8 * 8192 + 2048;
  const std::uint64_t count = megabytes * 1024 * 1024 / per_message + 1;
  const std::uint64_t folders = (count + kPerFolder - 1) / kPerFolder;
  pst.node(table_of(0x122, 0x0D), pst.block(row_ids({0x8022})), 0, 0);
  std::vector<std::uint32_t> folder_nids;
  for (std::uint64_t f = 0; f < folders; ++f) {
    const std::uint32_t nid = synthetic_folder(f);
    folder_nids.push_back(nid);
    const std::uint64_t n = std::min(kPerFolder, count - f * kPerFolder);
    pst.node(nid, pst.block(heap_with_props({{0x3001, 0x1F, utf16("Inbox " + std::to_string(f))},
                                             {0x3602, 0x03, {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), 0, 0}},
                                             {0x360A, 0x0B, {0}}})),
             0, 0x8022);
    std::vector<std::uint32_t> items;
    for (std::uint64_t i = f * kPerFolder; i < f * kPerFolder + n; ++i) {
      items.push_back(static_cast<std::uint32_t>(((0x10000 + i) << 5) | 4));
    }
    pst.node(table_of(nid, 0x0E), pst.block(row_ids(items)), 0, 0);
  }
  pst.node(table_of(0x8022, 0x0D), pst.block(row_ids(folder_nids)), 0, 0);
  std::string text;
  while (text.size() < 4096) text += "The quick brown fox jumps over the lazy dog. ";
  text.resize(4096);
  const Bytes chunk = utf16(text);  // 8192 bytes
  const Bytes rtf = literal_lzfu("{\\rtf1\\ansi\\ansicpg1252\\fromtext Hello \\'fcber\\par}");
  for (std::uint64_t i = 0; i < count; ++i) {
    std::vector<std::uint64_t> blocks;
    for (int k = 0; k < 8; ++k) blocks.push_back(pst.block(chunk));
    Bytes x(8, 0);
    x[0] = 1;
    x[1] = 1;
    put16(x, 2, 8);
    put32(x, 4, 8 * 8192);
    for (int k = 0; k < 8; ++k) put64(x, 8 + 8 * k, blocks[k]);
    const std::uint64_t body = pst.block(x, true);
    Bytes sl(8, 0);
    sl[0] = 2;
    put16(sl, 2, 1);
    put64(sl, 8, 0x3F);
    put64(sl, 16, body);
    put64(sl, 24, 0);
    const std::uint64_t sub = pst.block(sl, true);
    Bytes time(8, 0);
    put64(time, 0, 133000000000000000ull + i * 10000000ull);
    const std::uint64_t pc = pst.block(heap_with_props({
        {0x001A, 0x1F, utf16("IPM.Note")},
        {0x0037, 0x1F, utf16("Message " + std::to_string(i))},
        {0x0E06, 0x40, time},
        {0x0E07, 0x03, {1, 0, 0, 0}},
        {0x1000, 0x1F, {}, 0x3F},
        {0x1009, 0x102, rtf},
        {0x3FDE, 0x03, {0xE4, 0x04, 0, 0}},
    }));
    pst.node(static_cast<std::uint32_t>(((0x10000 + i) << 5) | 4), pc, sub,
             synthetic_folder(i / kPerFolder));
  }
  pst.finish();
}

struct Run {
  double seconds = 0;
  long peak_rss_kb = 0;
  int exit_code = -1;
  std::uint64_t items = 0;
};

// Walks every item of every folder, reading each property and the bodies.
std::uint64_t walk_archive(const fs::path& path) {
  auto archive = open_pst_archive_file(path);
  if (!archive.ok()) {
    std::fprintf(stderr, "open failed: %s\n", archive.error().text().c_str());
    return 0;
  }
  std::uint64_t items = 0, bytes = 0;
  std::vector<std::uint32_t> folders = {(*archive)->ipm_subtree_nid};
  for (const auto& f : (*archive)->folders) folders.push_back(f.nid);
  for (std::uint32_t folder : folders) {
    for (std::uint32_t nid : list_pst_folder_messages(**archive, folder)) {
      auto item = open_pst_item(**archive, nid);
      if (!item.ok()) continue;
      for (const auto& [id, entry] : item->properties.props) {
        auto raw = pst_item_raw_property(item->properties, id);
        if (!raw) continue;
        bytes += raw->bytes.size();
        if (auto s = decode_pst_string(*raw, item->code_page)) bytes += s->size();
      }
      const PstBody body = read_pst_body(*item);
      bytes += body.text.size() + body.html.size();
      ++items;
    }
  }
  std::fprintf(stderr, "  read %llu value bytes\n", static_cast<unsigned long long>(bytes));
  return items;
}

Run measure(const std::function<int()>& child, int result_fd_out = -1) {
  (void)result_fd_out;
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 100);
    _exit(child());
  }
  close(fds[1]);
  Run run;
  std::uint64_t items = 0;
  if (read(fds[0], &items, sizeof items) == sizeof items) run.items = items;
  close(fds[0]);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak_rss_kb = usage.ru_maxrss;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

int exec_quiet(const std::vector<std::string>& argv, const fs::path& stdout_file = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A baseline that has not finished after the limit is stopped (SIGALRM survives exec).
  const char* limit = std::getenv("CORVANE_PST_BENCH_BASELINE_LIMIT");
  alarm(limit ? static_cast<unsigned>(std::strtoul(limit, nullptr, 10)) : 600);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  const int out_fd = stdout_file.empty() ? null_fd
                                         : ::open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(out_fd, 1);
  dup2(null_fd, 2);
  execvp(args[0], args.data());
  return 127;
}

// Every mail item as an EML file in `out`; the number written.
std::uint64_t convert_archive(const fs::path& path, const fs::path& out) {
  auto archive = open_pst_archive_file(path);
  if (!archive.ok()) {
    std::fprintf(stderr, "open failed: %s\n", archive.error().text().c_str());
    return 0;
  }
  std::uint64_t written = 0;
  std::vector<std::pair<std::uint32_t, std::string>> folders = {{(*archive)->ipm_subtree_nid, "mail"}};
  for (const auto& f : (*archive)->folders) folders.push_back({f.nid, f.item_kind});
  for (const auto& [folder, kind] : folders) {
    for (std::uint32_t nid : list_pst_folder_messages(**archive, folder)) {
      auto item = extract_pst_item(**archive, nid, kind, "bench", "", runtime::system_clock());
      if (!item.ok()) continue;
      const auto* message = std::get_if<PstMessage>(&*item);
      if (!message) continue;
      std::ofstream(out / (std::to_string(nid) + ".eml"), std::ios::binary) << message->eml;
      ++written;
    }
  }
  return written;
}

// Regular files below `dir`, or directories whose name begins with `prefix`.
std::uint64_t count_below(const fs::path& dir, const std::string& dir_prefix = "") {
  std::uint64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (dir_prefix.empty() ? it->is_regular_file()
                           : it->is_directory() && it->path().filename().string().rfind(dir_prefix, 0) == 0) {
      ++n;
    }
  }
  return n;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Measured {
  Run run;
  std::string load_before, load_after;
};

Measured measure_loaded(const std::function<int()>& child) {
  Measured m;
  m.load_before = load_average();
  m.run = measure(child);
  m.load_after = load_average();
  return m;
}

// `items`: what the run handed back (items walked, files written); `expected`: what our
// reader found. A run that failed, was stopped or handed back nothing of something is
// FAILED, with its figures all the same.
void report(const char* name, const Measured& m, std::uint64_t items, std::uint64_t expected,
            const char* unit) {
  const Run& r = m.run;
  const bool failed = r.exit_code != 0 || (expected > 0 && items == 0);
  std::printf("  %-24s %8.2f s  %10.0f items/s  peak RSS %7.1f MiB  %llu %s", name, r.seconds,
              r.seconds > 0 ? items / r.seconds : 0.0, r.peak_rss_kb / 1024.0,
              static_cast<unsigned long long>(items), unit);
  if (r.exit_code == -1) {
    std::printf("  FAILED (stopped unfinished)");
  } else if (failed) {
    std::printf("  FAILED (exit %d, %llu of %llu items)", r.exit_code,
                static_cast<unsigned long long>(items), static_cast<unsigned long long>(expected));
  } else if (items != expected) {
    std::printf("  (%llu of %llu items)", static_cast<unsigned long long>(items),
                static_cast<unsigned long long>(expected));
  }
  std::printf("  load %s -> %s\n", m.load_before.c_str(), m.load_after.c_str());
}

bool usable(const Measured& m, std::uint64_t items) { return m.run.exit_code == 0 && items > 0; }

void speed_up(const char* what, const Measured& ours, const Measured& baseline, bool baseline_ok) {
  if (!baseline_ok) {
    std::printf("  %s: no speed-up figure, the baseline failed\n", what);
    return;
  }
  std::printf("  %s: %.2fx\n", what, baseline.run.seconds / ours.run.seconds);
}

void bench_file(const fs::path& file) {
  std::printf("%s (%.1f MiB)\n", file.filename().c_str(), fs::file_size(file) / 1048576.0);
  const fs::path out = fs::temp_directory_path() / ("pst-bench-out-" + std::to_string(getpid()));
  fs::remove_all(out);
  fs::create_directories(out);

  std::printf(" read every item (properties, strings, bodies):\n");
  const Measured ours = measure_loaded([&] {
    const std::uint64_t items = walk_archive(file);
    if (write(100, &items, sizeof items) != sizeof items) return 1;
    return 0;
  });
  const Measured pypff = measure_loaded([&] {
    return exec_quiet({"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR_FOR_BENCH) + "/bench/pst_pypff_walk.py",
                       file.string()},
                      out / "pypff-count");
  });
  std::uint64_t pypff_items = 0;
  std::ifstream(out / "pypff-count") >> pypff_items;
  report("corvane reader", ours, ours.run.items, ours.run.items, "items");
  report("pypff walk", pypff, pypff_items, ours.run.items, "items");
  speed_up("speed-up over pypff", ours, pypff, usable(pypff, pypff_items));

  std::printf(" every mail item as EML:\n");
  fs::create_directories(out / "ours");
  const Measured ours_eml = measure_loaded([&] {
    const std::uint64_t written = convert_archive(file, out / "ours");
    if (write(100, &written, sizeof written) != sizeof written) return 1;
    return 0;
  });
  fs::remove_all(out / "ours");
  fs::create_directories(out / "readpst");
  const Measured rp = measure_loaded([&] {
    return exec_quiet({"readpst", "-e", "-q", "-o", (out / "readpst").string(), file.string()});
  });
  const std::uint64_t rp_files = count_below(out / "readpst");
  fs::remove_all(out / "readpst");
  const Measured pff = measure_loaded([&] {
    return exec_quiet({"pffexport", "-q", "-m", "items", "-t", (out / "pff").string(), file.string()});
  });
  const std::uint64_t pff_messages = count_below(out / "pff.export", "Message");
  fs::remove_all(out);
  const std::uint64_t mails = ours_eml.run.items;
  report("corvane EML", ours_eml, mails, mails, "files");
  report("readpst -e", rp, rp_files, mails, "files");
  report("pffexport -m items", pff, pff_messages, mails, "messages");
  speed_up("speed-up over readpst -e", ours_eml, rp, usable(rp, rp_files));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {  // our reader alone on one file (for profiling)
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t items = walk_archive(argv[1]);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%llu items in %.2f s\n", static_cast<unsigned long long>(items), s);
    return 0;
  }
  const fs::path data = fs::path(CORVANE_SOURCE_DIR_FOR_BENCH) / ".." / "shared" / "testdata" / "pst";
  if (fs::is_directory(data)) {
    fs::path largest;
    for (const auto& e : fs::directory_iterator(data)) {
      if (e.path().extension() != ".pst") continue;
      if (largest.empty() || fs::file_size(e.path()) > fs::file_size(largest) ||
          (fs::file_size(e.path()) == fs::file_size(largest) && e.path() < largest)) {
        largest = e.path();
      }
    }
    if (!largest.empty()) bench_file(largest);
  } else {
    std::printf("no PST test data at %s\n", data.c_str());
  }
  const char* mb = std::getenv("CORVANE_PST_BENCH_MB");
  const std::uint64_t megabytes = mb ? std::strtoull(mb, nullptr, 10) : 1100;
  const fs::path synthetic = fs::temp_directory_path() / ("pst-bench-" + std::to_string(getpid()) + ".pst");
  const auto t0 = std::chrono::steady_clock::now();
  write_synthetic(synthetic, megabytes);
  std::printf("synthetic archive written in %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  if (std::getenv("CORVANE_PST_BENCH_KEEP")) {
    std::printf("kept %s\n", synthetic.c_str());
    return 0;
  }
  bench_file(synthetic);
  fs::remove(synthetic);
  return 0;
}
