#include "app/run.h"

#include <cstdio>
#include <string_view>

#include "core/log.h"

namespace corvane::app {

int run(int argc, char** argv) {
  log::init();
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") {
      spdlog::info("corvane Desktop {}", CORVANE_VERSION);
      std::printf("corvane-desktop %s\n", CORVANE_VERSION);
      return 0;
    }
  }
  spdlog::info("corvane Desktop {} starting", CORVANE_VERSION);
  return 0;
}

}  // namespace corvane::app
