#include <csignal>

#include "app/run.h"

int main(int argc, char** argv) {
  // Writing to a closed socket or pipe must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return corvane::app::run(argc, argv);
}
