#include "sync/outbox/jmap_send.h"

namespace corvane::sync {

JmapSendOutcome send_via_jmap(server_api::HttpSessionPool&, storage::DbState&,
                              const accounts::Account&, std::string_view, const mail::OutboxItem&) {
  JmapSendOutcome outcome;
  outcome.status = Error::message("JMAP-Versand ist noch nicht verfügbar", ErrorKind::kLocal);
  return outcome;
}

}  // namespace corvane::sync
