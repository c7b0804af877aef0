// GMime keeps process-wide tables (charset aliases, the default parser and formatting
// options) that exist only after g_mime_init; every entry point that calls GMime goes
// through ensure_gmime first. Thread-safe; the first call initialises.
#pragma once

namespace corvane {

void ensure_gmime();

}  // namespace corvane
