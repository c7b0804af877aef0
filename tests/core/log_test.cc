#include "core/log.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace corvane::log {
namespace {

TEST(LogFilter, FixedFilterKeepsInfoForUsAndWarnForOthers) {
  struct Row {
    const char* logger;
    spdlog::level::level_enum want;
  } rows[] = {
      {"corvane_desktop_lib", spdlog::level::info},
      {"corvane_desktop_lib::storage", spdlog::level::info},
      {"corvane_desktop_libx", spdlog::level::warn},  // a prefix is not a module path
      {"curl", spdlog::level::warn},
      {"", spdlog::level::warn},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.logger);
    EXPECT_EQ(filter_level(kLogFilter, r.logger), r.want);
  }
}

TEST(LogFilter, LongestTargetWins) {
  EXPECT_EQ(filter_level("a=warn,a::b=debug,error", "a::b::c"), spdlog::level::debug);
  EXPECT_EQ(filter_level("a=warn,a::b=debug,error", "a::x"), spdlog::level::warn);
  EXPECT_EQ(filter_level("a=warn,a::b=debug,error", "z"), spdlog::level::err);
}

TEST(LogColour, NoColorMustBeNonEmpty) {
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(colour_enabled());
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(colour_enabled());
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(colour_enabled());
}

TEST(LogComponent, LibraryLoggerDropsInfoKeepsWarn) {
  auto lib = component("somelib");
  EXPECT_FALSE(lib->should_log(spdlog::level::info));
  EXPECT_TRUE(lib->should_log(spdlog::level::warn));
  EXPECT_TRUE(spdlog::default_logger()->should_log(spdlog::level::info));
  EXPECT_FALSE(spdlog::default_logger()->should_log(spdlog::level::debug));
}

}  // namespace
}  // namespace corvane::log
