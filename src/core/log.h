// The one process-wide logger. Records go to standard output through one sink; which
// records pass is fixed by kLogFilter and no environment variable changes it.
//
// Our own code logs through the default spdlog logger (spdlog::info(...)), which is the
// application logger. Libraries with log callbacks get a component logger of their own
// name, which the filter holds at warnings and above.
//
// Never log a secret or a command's arguments.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace corvane::log {

inline constexpr std::string_view kLogFilter = "corvane_desktop_lib=info,warn";
inline constexpr std::string_view kAppLoggerName = "corvane_desktop_lib";

// The level the filter gives a logger of this name (directive prefixes match on "::"
// boundaries; the bare directive is the default).
spdlog::level::level_enum filter_level(std::string_view filter, std::string_view logger_name);

// Whether colour is used: on unless NO_COLOR is set to a non-empty value.
bool colour_enabled();

// Where the one sink writes. Standard error is used when standard output carries a
// machine-read protocol.
enum class Output { kStdout, kStderr };

// Sets up the sink and the application logger. Safe to call more than once; later calls
// do nothing (the first call's output wins). Thread-safe.
void init(Output output = Output::kStdout);

// A logger for a library or another component outside our code, sharing the one sink.
std::shared_ptr<spdlog::logger> component(const std::string& name);

}  // namespace corvane::log
