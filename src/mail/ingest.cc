/*
 * Parses the raw bytes, has their cryptography analysed, lets an opened inner message replace the
 * outer content, and then moves the result into the caller's record. The source paths share that
 * preparation and differ in how the prepared message is written: one overwrites the record's
 * fields, the other works around what is already there. The outer parse comes first because its
 * failure must end the run before the record is touched.
 */
#include "mail/ingest.h"

#include <utility>

#include "mail/crypto_analysis.h"
#include "mail/message_security.h"
#include "mail/parse.h"

namespace corvane::mail {
namespace {

// One verdict other than "none" makes this false, say spf "pass" beside two "none"; the record's
// badges are then kept whole, not mixed with parsed ones.
bool badges_all_none(const AuthBadges& b) {
  return b.spf == "none" && b.dkim == "none" && b.dmarc == "none";
}

// The record of a message fetched or imported whole.
void fill_whole(StoredMessage& m, ParsedMessage p, std::string_view raw, IngestSource source,
                const IngestServices& services) {
  m.message_id_header = std::move(p.message_id_header);
  m.subject = std::move(p.subject);
  m.from_name = std::move(p.from_name);
  m.from_addr = std::move(p.from_addr);
  m.to_addrs = std::move(p.to_addrs);
  m.cc_addrs = std::move(p.cc_addrs);
  m.reply_to = std::move(p.reply_to);
  m.in_reply_to = std::move(p.in_reply_to);
  m.snippet = std::move(p.snippet);
  m.text_body = std::move(p.text_body);
  m.html_body = std::move(p.html_body);
  m.raw_headers = std::move(p.raw_headers);
  // Reads m.raw_headers, filled just above; p.raw_headers has been moved from by now.
  m.auth_badges = source == IngestSource::kImport
                      ? std::move(p.auth_badges)
                      : security::parse_received_authentication_results(m.raw_headers,
                                                                        services.authserv_domain);
  m.received_at_utc = std::move(p.received_at_utc);
  // Must run before the next line, which moves the attachments out of p.
  m.has_attachments = !p.attachments.empty();
  m.attachments = stored_attachments(std::move(p.attachments));
  m.zugferd = std::move(p.zugferd);
  // The size of the whole outer message, even when inner content replaced the bodies.
  m.size_bytes = static_cast<std::int64_t>(raw.size());
}

// The raw message's part of a record built from JMAP properties.
void merge_into_jmap(StoredMessage& m, ParsedMessage p, bool from_inner,
                     const IngestServices& services) {
  if (from_inner) {
    // Opened content wins even where it is empty, so no outer body stays beside it.
    m.text_body = std::move(p.text_body);
    m.html_body = std::move(p.html_body);
    if (!p.snippet.empty()) m.snippet = std::move(p.snippet);
  } else {
    // Without opened content the record's own bodies take precedence and the raw message just
    // closes gaps.
    if (m.text_body.empty()) m.text_body = std::move(p.text_body);
    if (m.html_body.empty()) m.html_body = std::move(p.html_body);
  }
  m.attachments = stored_attachments(std::move(p.attachments));
  m.zugferd = std::move(p.zugferd);
  m.raw_headers = std::move(p.raw_headers);
  if (badges_all_none(m.auth_badges)) {
    m.auth_badges =
        security::parse_received_authentication_results(m.raw_headers, services.authserv_domain);
  }
}

}  // namespace

std::vector<StoredAttachment> stored_attachments(std::vector<ParsedAttachment> parsed) {
  std::vector<StoredAttachment> out;
  out.reserve(parsed.size());
  for (ParsedAttachment& a : parsed) {
    StoredAttachment s;
    // Taken before the move below, after which a.content no longer has a dependable size.
    s.size_bytes = static_cast<std::int64_t>(a.content.size());
    s.file_name = std::move(a.file_name);
    s.content_type = std::move(a.content_type);
    s.content = std::move(a.content);
    s.content_id = std::move(a.content_id);
    s.is_inline = a.is_inline;
    out.push_back(std::move(s));
  }
  return out;
}

Status ingest_raw_message(std::string_view raw, IngestSource source,
                          const IngestServices& services, StoredMessage& record) {
  const runtime::Clock& clock = services.clock ? *services.clock : runtime::system_clock();
  CV_ASSIGN_OR_RETURN(ParsedMessage p, parse_raw_message(raw, clock));
  std::optional<CryptoAnalysis> crypto = analyze_message_crypto(raw, services.db, services.vault, clock);
  bool from_inner = false;
  if (crypto && crypto->inner_mime) {
    // Inner content that does not parse is ignored: the outer message's fields stay.
    Result<ParsedMessage> inner = parse_raw_message(*crypto->inner_mime, clock);
    if (inner.ok()) {
      from_inner = true;
      // The headers in p are not touched, while the attachments are replaced even by an empty
      // list.
      p.text_body = std::move(inner->text_body);
      p.html_body = std::move(inner->html_body);
      p.snippet = std::move(inner->snippet);
      p.zugferd = std::move(inner->zugferd);
      p.attachments = std::move(inner->attachments);
    }
  }
  if (source == IngestSource::kJmap) {
    merge_into_jmap(record, std::move(p), from_inner, services);
  } else {
    fill_whole(record, std::move(p), raw, source, services);
  }
  // Without an analysis result the record keeps whatever crypto_info it came with.
  if (crypto) record.crypto_info = std::move(crypto->info);
  return ok_status();
}

}  // namespace corvane::mail
