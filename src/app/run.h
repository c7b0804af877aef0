// The program's entry routine.
#pragma once

namespace corvane::app {

// Runs the program with its command-line arguments; returns the process exit status.
// Called once by main on the main thread, after SIGPIPE is ignored.
int run(int argc, char** argv);

}  // namespace corvane::app
