#include "diagnostics/crash_hook.h"

#include <cxxabi.h>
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

#include "config/app_context.h"
#include "config/platform_names.h"
#include "core/time.h"
#include "diagnostics/redact.h"
#include "runtime/executor.h"

namespace corvane::diagnostics {
namespace {

constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kMaxFrames = 64;
constexpr std::size_t kAltStackBytes = 64 * 1024;

// Leaked on purpose: the hook may run while static destructors do.
std::atomic<const std::filesystem::path*> g_folder{nullptr};
std::once_flag g_install_once;
std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous_actions[NSIG];
// The name every thread starts with when nobody names it (the program's own).
char g_default_name[16] = {};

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

void write_report(std::string_view message, const std::source_location* where) {
  const std::filesystem::path* folder = g_folder.load();
  if (folder == nullptr) return;
  CrashReportEntry entry = make_crash_entry(message, where, crash_thread_name(),
                                            capture_backtrace(), std::chrono::system_clock::now());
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

void on_terminate() {
  if (!t_reported) {
    t_reported = true;
    std::exception_ptr failure = std::current_exception();
    write_report(failure ? failure_message(failure)
                         : std::string("std::terminate ohne offene Ausnahme aufgerufen"),
                 nullptr);
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

void install_signal_handlers() {
  // An alternate stack for the installing thread, so that a stack overflow there can still
  // be reported; other threads report what their own stack allows.
  stack_t alt{};
  alt.ss_sp = std::malloc(kAltStackBytes);
  alt.ss_size = kAltStackBytes;
  alt.ss_flags = 0;
  if (alt.ss_sp != nullptr) (void)::sigaltstack(&alt, nullptr);
  for (int sig : kFatalSignals) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(sig, &action, &g_previous_actions[sig]);
  }
}

std::string demangle_frame(const char* symbol) {
  // glibc writes "binary(mangled+0x1f) [0x4011]"; the mangled part may be empty.
  std::string line(symbol);
  std::size_t open = line.find('(');
  std::size_t plus = line.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return line;
  std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> plain(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !plain) return line;
  return std::string(plain.get()) + " at " + line.substr(0, open) + line.substr(plus);
}

}  // namespace

void install_crash_hook(const std::filesystem::path& crash_folder) {
  g_folder.store(new std::filesystem::path(crash_folder));
  std::call_once(g_install_once, [] {
    std::strncpy(g_default_name, program_invocation_short_name, sizeof g_default_name - 1);
    g_previous_terminate = std::set_terminate(on_terminate);
    install_signal_handlers();
    runtime::set_abnormal_end_observer(report_contained_failure);
  });
}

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

void report_contained_failure(std::exception_ptr failure) {
  if (!failure) return;
  write_report(failure_message(failure), nullptr);
}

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
  entry.message = truncate_chars(redact_sensitive_text(message), kCrashMessageChars);
  entry.backtrace = truncate_chars(redact_sensitive_text(backtrace), kCrashBacktraceChars);
  return entry;
}

std::string capture_backtrace() {
  void* frames[kMaxFrames];
  int count = ::backtrace(frames, static_cast<int>(kMaxFrames));
  if (count <= 0) return {};
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, count), std::free);
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += "#" + std::to_string(i) + " ";
    out += symbols ? demangle_frame(symbols.get()[i]) : std::string("?");
    out += "\n";
  }
  return out;
}

}  // namespace corvane::diagnostics
