// PST reader throughput against two outside readers on the same files, in one run:
// walk every item of an archive and read all its properties and bodies; report items/s
// and peak RSS of our reader, of `pffexport -m all` and of `readpst -e`.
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
#include <vector>

#include "pst/body.h"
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
// small compressed RTF, all in one folder, until the file holds `megabytes`.
void write_synthetic(const fs::path& path, std::uint64_t megabytes) {
  SyntheticPst pst(path);
  pst.node(0x21, pst.block(heap_with_props({{0x3001, 0x1F, utf16("Synthetic")},
                                            {0x35E0, 0x102, entry_id(0x8022)}})), 0, 0);
  pst.node(0x122, pst.block(heap_with_props({{0x3001, 0x1F, utf16("")}})), 0, 0x122);
  pst.node(0x8022, pst.block(heap_with_props({{0x3001, 0x1F, utf16("Top of Personal Folders")}})),
           0, 0x122);
  const std::uint64_t per_message = 8 * 8192 + 2048;
  const std::uint64_t count = megabytes * 1024 * 1024 / per_message + 1;
  pst.node(0x8042, pst.block(heap_with_props({{0x3001, 0x1F, utf16("Inbox")},
                                              {0x3602, 0x03, {static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count >> 16), 0}}})),
           0, 0x8022);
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
    pst.node(static_cast<std::uint32_t>(((0x10000 + i) << 5) | 4), pc, sub, 0x8042);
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

int exec_quiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A baseline that has not finished after the limit is stopped (SIGALRM survives exec).
  const char* limit = std::getenv("CORVANE_PST_BENCH_BASELINE_LIMIT");
  alarm(limit ? static_cast<unsigned>(std::strtoul(limit, nullptr, 10)) : 600);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  dup2(null_fd, 2);
  execvp(args[0], args.data());
  return 127;
}

void report(const char* name, const Run& r, std::uint64_t items) {
  if (r.exit_code == -1) {
    std::printf("  %-22s stopped unfinished after %.0f s  peak RSS %7.1f MiB\n", name, r.seconds,
                r.peak_rss_kb / 1024.0);
    return;
  }
  std::printf("  %-22s %8.2f s  %10.0f items/s  peak RSS %7.1f MiB  (exit %d)\n", name, r.seconds,
              r.seconds > 0 ? items / r.seconds : 0.0, r.peak_rss_kb / 1024.0, r.exit_code);
}

void bench_file(const fs::path& file) {
  std::printf("%s (%.1f MiB)\n", file.filename().c_str(), fs::file_size(file) / 1048576.0);
  const Run ours = measure([&] {
    const std::uint64_t items = walk_archive(file);
    if (write(100, &items, sizeof items) != sizeof items) return 1;
    return 0;
  });
  const fs::path out = fs::temp_directory_path() / ("pst-bench-out-" + std::to_string(getpid()));
  fs::remove_all(out);
  fs::create_directories(out);
  const Run pff = measure([&] {
    return exec_quiet({"pffexport", "-q", "-m", "all", "-t", (out / "pff").string(), file.string()});
  });
  fs::create_directories(out / "readpst");
  const Run rp = measure([&] {
    return exec_quiet({"readpst", "-e", "-q", "-o", (out / "readpst").string(), file.string()});
  });
  fs::remove_all(out);
  std::printf("  %llu items\n", static_cast<unsigned long long>(ours.items));
  report("corvane reader", ours, ours.items);
  report("pffexport -m all", pff, ours.items);
  report("readpst -e", rp, ours.items);
  const double best = std::min(pff.exit_code == 0 ? pff.seconds : 1e18, rp.exit_code == 0 ? rp.seconds : 1e18);
  if (best < 1e18) std::printf("  speed-up over the faster baseline: %.2fx\n", best / ours.seconds);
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
