// The process-wide crash hook: every unrecoverable failure leaves one redacted crash report
// in the crash folder before the failure goes on to the handler that was there before.
//
// Reached from three places: std::terminate (an exception nobody caught, or a direct
// call), fatal_error() (our own "this must never happen" stop), and, best effort on an
// alternate signal stack, SIGSEGV/SIGBUS/SIGILL/SIGFPE/SIGABRT, which are re-raised with
// the previous disposition afterwards. Failures that the task runner or the command layer
// contain (an exception escaping a task or a command body) write a report too, through
// report_contained_failure, and the process goes on.
//
// Inside the hook nothing is logged or retried; a folder or file that cannot be written is
// passed over and the previous handler still runs. One thread writes at most one report
// per crash (an abort after std::terminate does not write a second one).
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

#include "diagnostics/crash_reports.h"
#include "runtime/clock.h"

namespace corvane::diagnostics {

// The message of a failure whose payload is not text.
inline constexpr std::string_view kNonTextPayloadMessage =
    "Absturz mit einer Nutzlast, die kein Text ist.";

// Installs the hook for the life of the process (signal handlers, terminate handler, the
// task runner's observer). A later call only points the hook at another folder and clock.
// Reports are stamped with `clock`'s wall time; it must live as long as the process.
void install_crash_hook(const std::filesystem::path& crash_folder, const runtime::Clock& clock);
// When the hook stamps reports with `clock`, it takes the system clock's time from now on:
// for an owner whose clock ends before the process does.
void release_crash_hook_clock(const runtime::Clock& clock);

// Writes a crash report for the message and source position, prints the message to
// standard error and aborts.
[[noreturn]] void fatal_error(std::string_view message,
                              std::source_location where = std::source_location::current());

// Writes a crash report for an exception that was caught and contained (the process goes
// on). Does nothing before install_crash_hook.
void report_contained_failure(std::exception_ptr failure);

// The text of a failure's payload: what() of a std::exception, a thrown string, or the
// fixed text for anything else.
std::string failure_message(std::exception_ptr failure);

// The name of the calling thread for a report: its own name, "main" for the unnamed main
// thread, "unnamed" for any other thread without a name.
std::string crash_thread_name();

// A report for these facts read at `now`: id and timestamp from the one reading, fixed
// version and platform, the location's file part, message and backtrace cleaned and cut.
CrashReportEntry make_crash_entry(std::string_view message, const std::source_location* where,
                                  std::string thread, std::string_view backtrace,
                                  std::chrono::system_clock::time_point now);

// The calling thread's stack as text: first one line per loaded object the frames lie in
// ("module <file name> base 0x<load bias> build-id <hex or none>"), then one numbered
// frame per line ("#3 <file name>+0x<offset from the load bias>", followed by
// "<symbol>+0x<offset>" where the dynamic symbol table names it), so that support can map
// each frame with the debug file of exactly that build.
std::string capture_backtrace();

}  // namespace corvane::diagnostics
