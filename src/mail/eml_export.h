// Saving a stored message as an .eml file that other mail programs open. The store keeps
// a message's parts, not its raw bytes, so the file is rebuilt by the outgoing MIME
// builder from the stored addresses, subject, bodies and attachments, keeping the stored
// Message-ID, date, Reply-To, In-Reply-To and the whole References of the stored header
// block. When the builder refuses the message (an address it cannot read,
// as in stores of earlier versions that kept "Last, First <addr>" unquoted), the export
// fails with a text before any file is chosen: it never writes less than the message.
//
// Every attachment must be readable: one that cannot be loaded fails the export with a
// text naming it. The file is written beside the target under a temporary name, synced and
// renamed over it, so a failure never leaves a partial file at the target. Nothing in the
// store changes except the attachment cache; no event is emitted.
//
// Thread-safe; blocks (store, attachment downloads, dialog, file).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "mail/message_detail.h"
#include "mail/outgoing/compose_attachment.h"
#include "mail/write_back.h"
#include "runtime/clock.h"

namespace corvane::mail {

// The recipient and sender written when the stored ones are unusable.
inline constexpr const char* kExportPlaceholderRecipient = "undisclosed-recipients@corvane.local";
inline constexpr const char* kExportPlaceholderSender = "unknown-sender@corvane.local";

// The message text in the builder's RFC 5322 form. Fails with "Die Nachricht lässt sich
// nicht als .eml schreiben: {reason}" / "The message cannot be written as .eml: {reason}"
// (the builder's own text as reason) when the builder refuses it. A stored date that does
// not read is replaced by `clock`'s wall time.
Result<std::string> rebuild_message_bytes(const MessageDetail& detail,
                                          const std::vector<ComposeAttachment>& attachments,
                                          const runtime::Clock& clock);

// The body of pick_and_export_eml after its guards: the name of the written file, or null
// when the save dialog ("E-Mail als .eml exportieren" / "Export Email as .eml") is
// cancelled. Failures: "Nachricht nicht gefunden" / "Message not found"; "Ausgewählter
// Speicherpfad ist ungültig." / "Selected save path is invalid."; the text of
// rebuild_message_bytes; "Anhang \"{name}\" konnte
// nicht geladen werden: {reason}" / "Attachment "{name}" could not be loaded: {reason}";
// the store's and the system's texts.
Result<nlohmann::ordered_json> pick_and_export_eml_command(
    const MailServices& services, const std::string& message_id,
    const std::optional<std::string>& suggested_name, bool german);

}  // namespace corvane::mail
