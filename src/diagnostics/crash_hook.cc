/*
 * Turns a fatal signal, an unhandled exception, a call of fatal_error or a failure contained by
 * the runtime into a crash report on disk. install_crash_hook publishes clock and folder and, once
 * per process, hooks the handlers; every path then meets in write_report, which collects thread
 * name and backtrace, lets make_crash_entry redact and shorten the texts and hands over the entry.
 * A per-thread flag keeps a chain such as fatal_error, abort, SIGABRT to one report. Afterwards
 * the signal and terminate handlers pass control to whatever was installed before them.
 */
#include "diagnostics/crash_hook.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config/app_context.h"
#include "config/platform_names.h"
#include "core/time.h"
#include "diagnostics/redact.h"
#include "runtime/clock.h"
#include "runtime/executor.h"

namespace corvane::diagnostics {
namespace {

// SIGABRT is included because a failed assert or a direct abort() passes neither on_terminate nor
// fatal_error.
constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Deeper stacks lose their outermost callers; the frames nearest the failure are kept.
constexpr std::size_t kMaxFrames = 64;
constexpr std::size_t kAltStackBytes = 64 * 1024;

// Leaked on purpose: the hook may run while static destructors do.
std::atomic<const std::filesystem::path*> g_folder{nullptr};
// What a report's time is read from; set before the handlers are.
std::atomic<const runtime::Clock*> g_clock{nullptr};
std::once_flag g_install_once;
std::terminate_handler g_previous_terminate = nullptr;
// Indexed by signal number, hence sized NSIG although only the entries of kFatalSignals are
// filled.
struct sigaction g_previous_actions[NSIG];
// The name every thread starts with when nobody names it (the program's own).
char g_default_name[16] = {};

// Set before a report is written, not after, so that a second failure on this thread while
// reporting does not start another report.
thread_local bool t_reported = false;

std::string signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return std::to_string(sig);
  }
}

// Does nothing until a folder is installed. Without a clock, as after release_crash_hook_clock, it
// falls back to the system clock. A failed write is ignored, since there is nowhere left to report
// it.
void write_report(std::string_view message, const std::source_location* where) {
  const std::filesystem::path* folder = g_folder.load();
  if (folder == nullptr) return;
  const runtime::Clock* clock = g_clock.load();
  CrashReportEntry entry = make_crash_entry(
      message, where, crash_thread_name(), capture_backtrace(),
      (clock != nullptr ? *clock : runtime::system_clock()).wall_now());
  (void)write_crash_report(*folder, entry);
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
  int saved_errno = errno;
  if (!t_reported) {
    t_reported = true;
    write_report("Signal " + signal_name(sig), nullptr);
  }
  // The previous disposition handles the signal when it is delivered again.
  // The signal stays blocked until this handler returns, so the raised one arrives then.
  ::sigaction(sig, &g_previous_actions[sig], nullptr);
  ::raise(sig);
  errno = saved_errno;
}

// An uncaught exception is still current here and supplies the message; a direct call such as
// destroying a joinable std::thread leaves none. When the process then aborts, SIGABRT finds
// t_reported set and only restores and re-raises.
void on_terminate() {
  if (!t_reported) {
    t_reported = true;
    std::exception_ptr failure = std::current_exception();
    write_report(failure ? failure_message(failure)
                         : std::string("std::terminate ohne offene Ausnahme aufgerufen"),
                 nullptr);
  }
  // A terminate handler must not return; the abort below covers a missing previous handler and one
  // that returns.
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

void install_signal_handlers() {
  // An alternate stack for the installing thread, so that a stack overflow there can still
  // be reported; other threads report what their own stack allows.
  stack_t alt{};
  // Never freed once registered, because a signal may need it up to the end of the process. If the
  // allocation fails, the handlers run on the normal stack.
  alt.ss_sp = std::malloc(kAltStackBytes);
  alt.ss_size = kAltStackBytes;
  alt.ss_flags = 0;
  if (alt.ss_sp != nullptr) (void)::sigaltstack(&alt, nullptr);
  for (int sig : kFatalSignals) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    // SA_SIGINFO selects the three-argument handler; SA_ONSTACK makes it use the alternate stack
    // where the thread has one.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(sig, &action, &g_previous_actions[sig]);
  }
}

std::string hex(std::uintptr_t value) { return fmt::format("0x{:x}", value); }

// Names that are not mangled C++, such as "main", fail to demangle and are returned as they are.
// The demangler allocates with malloc, so the result is released with free.
std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

// The GNU build id of the loaded object whose load bias is `bias`, as lower-case hex;
// empty when it has none.
struct BuildIdSearch {
  std::uintptr_t bias;
  std::string id;
};

// Callback of dl_iterate_phdr: returning 0 moves on to the next object, anything else ends the
// walk.
int find_build_id(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<BuildIdSearch*>(data);
  if (info->dlpi_addr != search->bias) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
    const unsigned char* end = at + ph.p_memsz;
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
      const unsigned char* name = at + sizeof(ElfW(Nhdr));
      // Name and descriptor are each padded to a multiple of four: a size of 5 takes (5 + 3) & ~3
      // = 8 bytes, a size of 4 stays 4.
      const unsigned char* desc = name + ((note->n_namesz + 3) & ~3u);
      // A descriptor reaching past the segment ends the walk through it before anything is read.
      if (desc + note->n_descsz > end) break;
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
          std::memcmp(name, "GNU", 4) == 0) {
        for (ElfW(Word) k = 0; k < note->n_descsz; ++k) search->id += fmt::format("{:02x}", desc[k]);
        return 1;
      }
      at = desc + ((note->n_descsz + 3) & ~3u);
    }
  }
  // The object was found but has no build id; looking at further objects would be pointless.
  return 1;
}

struct Module {
  std::string name;  // the file name without its folders
  std::uintptr_t bias = 0;
  std::string build_id;
};

struct Frame {
  std::size_t module = 0;  // index into the module list; none when unknown
  bool known = false;
  std::uintptr_t offset = 0;
  std::string symbol;  // "name+0x1f" where the dynamic symbol table names it
};

// One frame: the object it lies in, its offset from the object's load bias (what
// addr2line and a debugger take with the object's debug file) and, where the dynamic
// symbol table has one, the symbol it lies in.
Frame describe_frame(void* address, std::vector<Module>& modules) {
  Frame frame;
  Dl_info info{};
  link_map* map = nullptr;
  // An address outside every loaded object returns with `known` false, and capture_backtrace
  // prints it raw.
  if (::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) {
    return frame;
  }
  const std::uintptr_t bias = map->l_addr;
  // Modules are told apart by load bias, so several frames in one object share an entry and the
  // build id is looked up once.
  std::size_t index = 0;
  while (index < modules.size() && modules[index].bias != bias) ++index;
  if (index == modules.size()) {
    Module module;
    std::string_view path = info.dli_fname != nullptr ? info.dli_fname : "";
    if (path.empty() && map->l_name != nullptr) path = map->l_name;
    std::size_t slash = path.rfind('/');
    module.name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    // The main program has an empty name in the link map, so the program's own name stands in.
    if (module.name.empty()) module.name = program_invocation_short_name;
    module.bias = bias;
    BuildIdSearch search{bias, {}};
    ::dl_iterate_phdr(find_build_id, &search);
    module.build_id = std::move(search.id);
    modules.push_back(std::move(module));
  }
  frame.module = index;
  frame.known = true;
  // Independent of where the object was loaded: address 0x7f0000001a30 with bias 0x7f0000000000
  // gives 0x1a30.
  frame.offset = reinterpret_cast<std::uintptr_t>(address) - bias;
  if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
    frame.symbol = demangled(info.dli_sname) + "+" +
                   hex(reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(info.dli_saddr));
  }
  return frame;
}

}  // namespace

// Has to be called before the clock is destroyed. The exchange clears the pointer only if it still
// refers to this clock, so one installed later stays in place.
void release_crash_hook_clock(const runtime::Clock& clock) {
  const runtime::Clock* expected = &clock;
  g_clock.compare_exchange_strong(expected, nullptr);
}

// A repeated call switches clock and folder but leaves the handlers alone; hooking twice would
// record our own handlers as the previous ones and make them call themselves.
void install_crash_hook(const std::filesystem::path& crash_folder, const runtime::Clock& clock) {
  g_clock.store(&clock);
  g_folder.store(new std::filesystem::path(crash_folder));
  std::call_once(g_install_once, [] {
    // Copies at most 15 characters, the kernel's limit for thread names, so a longer program name
    // is cut alike on both sides of the comparison in crash_thread_name.
    std::strncpy(g_default_name, program_invocation_short_name, sizeof g_default_name - 1);
    g_previous_terminate = std::set_terminate(on_terminate);
    install_signal_handlers();
    runtime::set_abnormal_end_observer(report_contained_failure);
  });
}

// The message goes to stderr even when no folder is installed or this thread has already reported.
void fatal_error(std::string_view message, std::source_location where) {
  if (!t_reported) {
    t_reported = true;
    write_report(message, &where);
  }
  std::fprintf(stderr, "fatal error at %s:%u: %.*s\n", where.file_name(),
               static_cast<unsigned>(where.line()), static_cast<int>(message.size()),
               message.data());
  std::fflush(stderr);
  std::abort();
}

// Leaves t_reported untouched: the thread lives on, and a later real crash on it must still be
// reported.
void report_contained_failure(std::exception_ptr failure) {
  if (!failure) return;
  write_report(failure_message(failure), nullptr);
}

// Rethrows to find the type, so `failure` must not be null; both callers check that first.
std::string failure_message(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? std::string(s) : std::string(kNonTextPayloadMessage);
  } catch (...) {
    return std::string(kNonTextPayloadMessage);
  }
}

std::string crash_thread_name() {
  char name[16] = {};
  bool named = ::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 && name[0] != '\0' &&
               std::strcmp(name, g_default_name) != 0;
  if (named) return name;
  // On Linux the main thread's id equals the process id.
  bool main_thread = ::syscall(SYS_gettid) == ::getpid();
  return main_thread ? "main" : "unnamed";
}

CrashReportEntry make_crash_entry(std::string_view message, const std::source_location* where,
                                  std::string thread, std::string_view backtrace,
                                  std::chrono::system_clock::time_point now) {
  CrashReportEntry entry;
  auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  // The result, for example "crash-20261205-143007", has 21 characters plus the terminator and
  // fits.
  char id[32];
  std::strftime(id, sizeof id, "crash-%Y%m%d-%H%M%S", &utc);
  entry.id = id;
  entry.timestamp_utc =
      format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
  entry.app_version = config::kVersion;
  entry.os = config::kPlatformOs;
  entry.arch = config::kPlatformArch;
  entry.thread = std::move(thread);
  if (where != nullptr) {
    entry.location = redact_sensitive_text(where->file_name()) + ":" +
                     std::to_string(where->line()) + ":" + std::to_string(where->column());
  } else {
    entry.location = "unknown";
  }
  // Redacted before it is cut; the other way round, a cut through a sensitive value could leave a
  // piece the redaction no longer recognises.
  entry.message = truncate_chars(redact_sensitive_text(message), kCrashMessageChars);
  entry.backtrace = truncate_chars(redact_sensitive_text(backtrace), kCrashBacktraceChars);
  return entry;
}

// Resolves all frames first, since the module list that heads the text is complete only then.
// Frames run from the innermost outwards, numbered from 0.
std::string capture_backtrace() {
  void* addresses[kMaxFrames];
  int count = ::backtrace(addresses, static_cast<int>(kMaxFrames));
  if (count <= 0) return {};
  std::vector<Module> modules;
  std::vector<Frame> frames;
  for (int i = 0; i < count; ++i) frames.push_back(describe_frame(addresses[i], modules));
  // The objects first, so that the cut of a long trace keeps what maps its frames.
  std::string out;
  for (const Module& module : modules) {
    out += "module " + module.name + " base " + hex(module.bias) + " build-id " +
           (module.build_id.empty() ? "none" : module.build_id) + "\n";
  }
  for (int i = 0; i < count; ++i) {
    const Frame& frame = frames[static_cast<std::size_t>(i)];
    out += "#" + std::to_string(i) + " ";
    if (!frame.known) {
      out += hex(reinterpret_cast<std::uintptr_t>(addresses[i]));
    } else {
      out += modules[frame.module].name + "+" + hex(frame.offset);
      if (!frame.symbol.empty()) out += " " + frame.symbol;
    }
    out += "\n";
  }
  return out;
}

}  // namespace corvane::diagnostics
