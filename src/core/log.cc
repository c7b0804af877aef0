/*
 * Builds one shared sink on first use and hangs every logger made here on it, each with the level
 * that the filter string yields for its name. init creates the sink and the default logger exactly
 * once; component calls init itself, so it can rely on the sink being there.
 */
#include "core/log.h"

#include <cstdlib>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace corvane::log {
namespace {

spdlog::level::level_enum parse_level(std::string_view s) {
  if (s == "trace") return spdlog::level::trace;
  if (s == "debug") return spdlog::level::debug;
  if (s == "info") return spdlog::level::info;
  if (s == "warn") return spdlog::level::warn;
  if (s == "error") return spdlog::level::err;
  if (s == "off") return spdlog::level::off;
  return spdlog::level::warn;
}

std::once_flag g_init;
spdlog::sink_ptr g_sink;

}  // namespace

// Walks the comma-separated directives once, keeping the best target match apart from the last
// bare directive, which counts only when no target matched. With "corvane_desktop_lib=info,warn"
// the application logger gets info and a logger named "gmime" gets warn.
spdlog::level::level_enum filter_level(std::string_view filter, std::string_view logger_name) {
  auto level = spdlog::level::err;  // nothing said at all: errors only
  auto fallback = level;
  bool have_fallback = false;
  size_t best_len = 0;
  bool matched = false;
  while (!filter.empty()) {
    size_t comma = filter.find(',');
    std::string_view directive = filter.substr(0, comma);
    filter = comma == std::string_view::npos ? std::string_view() : filter.substr(comma + 1);
    size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      fallback = parse_level(directive);
      have_fallback = true;
      continue;
    }
    std::string_view target = directive.substr(0, eq);
    // The comparison of the prefix comes first: it proves the name is at least as long as the
    // target, so the second substr cannot start past its end.
    bool prefix_match =
        logger_name.substr(0, target.size()) == target &&
        (logger_name.size() == target.size() || logger_name.substr(target.size(), 2) == "::");
    // The most specific (longest) matching target wins.
    if (prefix_match && (!matched || target.size() >= best_len)) {
      // An equal length also gets here, so the later of two directives for the same target wins.
      best_len = target.size();
      matched = true;
      level = parse_level(directive.substr(eq + 1));
    }
  }
  if (matched) return level;
  return have_fallback ? fallback : level;
}

bool colour_enabled() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

void init(Output output) {
  std::call_once(g_init, [output] {
    auto mode = colour_enabled() ? spdlog::color_mode::automatic : spdlog::color_mode::never;
    spdlog::sink_ptr sink;
    if (output == Output::kStderr) {
      sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    } else {
      sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
    }
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc));
    g_sink = sink;
    auto app = std::make_shared<spdlog::logger>(std::string(kAppLoggerName), g_sink);
    app->set_level(filter_level(kLogFilter, kAppLoggerName));
    app->flush_on(spdlog::level::warn);
    spdlog::set_default_logger(app);
  });
}

// Its call to init uses the default output. A program that wants standard error must therefore
// call init with that choice before the first component logger is requested.
std::shared_ptr<spdlog::logger> component(const std::string& name) {
  init();
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, g_sink);
  logger->set_level(filter_level(kLogFilter, name));
  logger->flush_on(spdlog::level::warn);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace corvane::log
