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

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::pst;

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v));
  put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}
void put64(Bytes& b, std::size_t at, std::uint64_t v) {
  put32(b, at, static_cast<std::uint32_t>(v));
  put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
// The CRC of the file format: the reflected CRC-32 table, started at 0, no final xor.
std::uint32_t pst_crc(const std::uint8_t* p, std::size_t n) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

std::uint16_t pst_sig(std::uint64_t ib, std::uint64_t bid) {
  const std::uint64_t v = ib ^ bid;
  return static_cast<std::uint16_t>((v >> 16) ^ v);
}

Bytes utf16(const std::string& s) {
  Bytes out;
  for (char c : s) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

// A streaming writer of a Unicode PST (no encoding): blocks go to the file as they
// come; the B-trees are written at the end, leaves first, then index levels.
class SyntheticPst {
 public:
  explicit SyntheticPst(const fs::path& path) : out_(path, std::ios::binary | std::ios::trunc) {
    Bytes header(4096, 0);
    out_.write(reinterpret_cast<const char*>(header.data()), 4096);
    pos_ = 4096;
  }
  std::uint64_t block(const Bytes& data, bool internal = false) {
    const std::uint64_t bid = next_bid_ | (internal ? 2 : 0);
    next_bid_ += 4;
    align(64);
    bbt_.push_back({bid, pos_, static_cast<std::uint16_t>(data.size())});
    // Data, padding to a multiple of 64 with the 16-byte trailer, as Outlook writes it.
    Bytes stored = data;
    stored.resize((data.size() + 16 + 63) / 64 * 64 - 16, 0);
    const std::size_t t = stored.size();
    put16(stored, t, static_cast<std::uint16_t>(data.size()));
    put16(stored, t + 2, pst_sig(pos_, bid));
    put32(stored, t + 4, pst_crc(data.data(), data.size()));
    put64(stored, t + 8, bid);
    write(stored);
    return bid;
  }
  void node(std::uint32_t nid, std::uint64_t data, std::uint64_t sub, std::uint32_t parent) {
    nbt_.push_back({nid, data, sub, parent});
  }
  void finish() {
    std::sort(nbt_.begin(), nbt_.end(), [](const N& a, const N& b) { return a.nid < b.nid; });
    std::vector<std::pair<std::uint64_t, std::uint64_t>> level;  // (first key, page offset)
    for (std::size_t i = 0; i < nbt_.size(); i += 15) {
      Bytes page = new_page(0x81);
      const std::size_t n = std::min<std::size_t>(15, nbt_.size() - i);
      for (std::size_t j = 0; j < n; ++j) {
        const N& e = nbt_[i + j];
        put64(page, j * 32, e.nid);
        put64(page, j * 32 + 8, e.data);
        put64(page, j * 32 + 16, e.sub);
        put32(page, j * 32 + 24, e.parent);
      }
      trailer(page, n, 15, 32, 0);
      level.push_back({nbt_[i].nid, write_page(page)});
    }
    const std::uint64_t nbt_root = index_levels(level, 0x81);
    std::sort(bbt_.begin(), bbt_.end(), [](const B& a, const B& b) { return a.bid < b.bid; });
    level.clear();
    for (std::size_t i = 0; i < bbt_.size(); i += 20) {
      Bytes page = new_page(0x80);
      const std::size_t n = std::min<std::size_t>(20, bbt_.size() - i);
      for (std::size_t j = 0; j < n; ++j) {
        put64(page, j * 24, bbt_[i + j].bid);
        put64(page, j * 24 + 8, bbt_[i + j].ib);
        put16(page, j * 24 + 16, bbt_[i + j].cb);
        put16(page, j * 24 + 18, 2);
      }
      trailer(page, n, 20, 24, 0);
      level.push_back({bbt_[i].bid, write_page(page)});
    }
    const std::uint64_t bbt_root = index_levels(level, 0x80);
    Bytes header(564, 0);
    header[0] = 0x21; header[1] = 0x42; header[2] = 0x44; header[3] = 0x4E;
    header[8] = 'S';
    header[9] = 'M';
    put16(header, 10, 23);
    put16(header, 12, 19);
    put64(header, 184, pos_);  // ibFileEof
    put64(header, 224, nbt_root);
    put64(header, 240, bbt_root);
    header[248] = 2;     // fAMapValid
    header[512] = 0x80;  // bSentinel
    header[513] = 0;
    header[4 + 0] = 0;
    put32(header, 4, pst_crc(header.data() + 8, 471));
    put32(header, 524, pst_crc(header.data() + 8, 516));
    out_.seekp(0);
    out_.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    out_.close();
  }

 private:
  struct N {
    std::uint32_t nid;
    std::uint64_t data, sub;
    std::uint32_t parent;
  };
  struct B {
    std::uint64_t bid, ib;
    std::uint16_t cb;
  };
  void align(std::uint64_t a) {
    const std::uint64_t to = (pos_ + a - 1) / a * a;
    if (to != pos_) write(Bytes(to - pos_, 0));
  }
  void write(const Bytes& b) {
    out_.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    pos_ += b.size();
  }
  Bytes new_page(std::uint8_t ptype) {
    Bytes p(512, 0);
    p[496] = p[497] = ptype;
    return p;
  }
  void trailer(Bytes& p, std::size_t n, std::size_t max, std::size_t cb, std::uint8_t level) {
    p[488] = static_cast<std::uint8_t>(n);
    p[489] = static_cast<std::uint8_t>(max);
    p[490] = static_cast<std::uint8_t>(cb);
    p[491] = level;
  }
  std::uint64_t write_page(Bytes p) {
    align(512);
    const std::uint64_t at = pos_;
    const std::uint64_t bid = next_page_bid_++;
    put16(p, 498, pst_sig(at, bid));
    put32(p, 500, pst_crc(p.data(), 496));
    put64(p, 504, bid);
    write(p);
    return at;
  }
  std::uint64_t index_levels(std::vector<std::pair<std::uint64_t, std::uint64_t>> level,
                             std::uint8_t ptype) {
    std::uint8_t depth = 1;
    while (level.size() > 1) {
      std::vector<std::pair<std::uint64_t, std::uint64_t>> up;
      for (std::size_t i = 0; i < level.size(); i += 20) {
        Bytes page = new_page(ptype);
        const std::size_t n = std::min<std::size_t>(20, level.size() - i);
        for (std::size_t j = 0; j < n; ++j) {
          put64(page, j * 24, level[i + j].first);
          put64(page, j * 24 + 16, level[i + j].second);
        }
        trailer(page, n, 20, 24, depth);
        up.push_back({level[i].first, write_page(page)});
      }
      level = std::move(up);
      ++depth;
    }
    return level.front().second;
  }

  std::ofstream out_;
  std::uint64_t pos_ = 0;
  std::uint64_t next_bid_ = 4;
  std::uint64_t next_page_bid_ = 1u << 30;
  std::vector<N> nbt_;
  std::vector<B> bbt_;
};

struct Prop {
  std::uint16_t id, type;
  Bytes value;  // inline for types of 1 to 4 bytes
  std::uint32_t hnid = 0;  // a subnode instead of an allocation
};

Bytes heap_with_props(const std::vector<Prop>& props_in) {
  auto props = props_in;
  std::sort(props.begin(), props.end(), [](const Prop& a, const Prop& b) { return a.id < b.id; });
  std::vector<Bytes> allocs(2);
  allocs[0] = {0xB5, 2, 6, 0};
  put32(allocs[0], 4, 0x40);
  for (const Prop& p : props) {
    const std::size_t at = allocs[1].size();
    put16(allocs[1], at, p.id);
    put16(allocs[1], at + 2, p.type);
    if (p.hnid != 0) {
      put32(allocs[1], at + 4, p.hnid);
    } else if (p.type == 0x03 || p.type == 0x0B) {
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < p.value.size(); ++i) v |= std::uint32_t{p.value[i]} << (8 * i);
      put32(allocs[1], at + 4, v);
    } else {
      allocs.push_back(p.value);
      put32(allocs[1], at + 4, static_cast<std::uint32_t>(allocs.size() << 5));
    }
  }
  Bytes b(12, 0);
  b[2] = 0xEC;
  b[3] = 0xBC;
  put32(b, 4, 0x20);
  std::vector<std::uint16_t> starts;
  for (const Bytes& a : allocs) {
    starts.push_back(static_cast<std::uint16_t>(b.size()));
    b.insert(b.end(), a.begin(), a.end());
  }
  starts.push_back(static_cast<std::uint16_t>(b.size()));
  if (b.size() % 2) b.push_back(0);
  const std::size_t map = b.size();
  put16(b, 0, static_cast<std::uint16_t>(map));
  put16(b, map, static_cast<std::uint16_t>(allocs.size()));
  put16(b, map + 2, 0);
  for (std::size_t i = 0; i < starts.size(); ++i) put16(b, map + 4 + 2 * i, starts[i]);
  return b;
}

Bytes entry_id(std::uint32_t nid) {
  Bytes b(24, 0);
  put32(b, 20, nid);
  return b;
}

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
