#include "core/gmime_init.h"

#include <gmime/gmime.h>

namespace corvane {

void ensure_gmime() {
  // Once for the life of the process: shutting GMime down while another thread parses
  // would pull its tables away.
  static const bool ready = [] {
    g_mime_init();
    return true;
  }();
  (void)ready;
}

}  // namespace corvane
