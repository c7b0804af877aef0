/*
 * Pulls one account's mail, calendar, contacts, tasks, notes and chat channels from its server
 * into the local store. `sync_server_account` tries JMAP and falls back to REST for mail, then
 * runs groupware when its turn is due, and chat last. Server JSON goes through lenient readers, so
 * a missing or mistyped member becomes a default or skips that record instead of failing the pass.
 * The lock flag of the store is read again between steps, and a pass that finds it set ends early
 * and keeps what it has written. Mail errors can reach the caller; groupware and chat failures do
 * not.
 */
#include "sync/server_sync.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/ascii.h"
#include "core/encoding.h"
#include "core/mutex.h"
#include "core/json.h"
#include "core/time.h"
#include "core/unicode.h"
#include "groupware/calendar_events.h"
#include "groupware/chat_cache.h"
#include "groupware/contacts.h"
#include "groupware/notes.h"
#include "groupware/server_writes.h"
#include "groupware/tasks.h"
#include "mail/folders.h"
#include "mail/message_security.h"
#include "mail/store.h"
#include "net/http/url.h"
#include "sync/jmap_mail_sync.h"
#include "net/server_api/server_request.h"
#include "net/server_api/transfers.h"

namespace corvane::sync {
namespace {

using nlohmann::json;

// Stands in when the server sends no time text. Being fixed, it gives a record the same value on
// every refresh, which the current time would not.
constexpr const char* kDefaultItemTime = "2026-01-01T00:00:00Z";

// --- lenient readers of the server's JSON ---------------------------------------------

// The answer itself when it is an array, else the first of the named members that is one.
const json& list_in(const json& answer, std::initializer_list<const char*> members) {
  // The function returns a reference, so the empty case needs an array that outlives the call. The
  // other results point into `answer`, which the caller must keep alive while it loops.
  static const json kEmpty = json::array();
  if (answer.is_array()) return answer;
  if (!answer.is_object()) return kEmpty;
  // A member of another type does not end the search: for {"items": null, "folders": [...]} with
  // the names items and folders, the second list is returned.
  for (const char* m : members) {
    auto it = answer.find(m);
    if (it != answer.end() && it->is_array()) return *it;
  }
  return kEmpty;
}

using corvane::json::member;

// `first` when the key is present, else `second`.
const json* member_or(const json& o, const char* first, const char* second) {
  // Presence decides, not type: if `first` holds a number, a text reader applied to the result
  // gives nothing and `second` is not tried.
  if (const json* v = member(o, first)) return v;
  return member(o, second);
}

std::optional<std::string> as_text(const json* v) {
  // The type is checked before `get`, which throws on a value that is not a string.
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}
std::string text_or(const json* v, std::string fallback) {
  // The fallback covers a missing or mistyped member only. An empty string from the server is
  // kept, so a subject of "" stays empty; use `non_empty_text` where empty must count as absent.
  return as_text(v).value_or(std::move(fallback));
}
std::optional<std::string> non_empty_text(const json* v) {
  std::optional<std::string> t = as_text(v);
  if (t && t->empty()) return std::nullopt;
  return t;
}
// Only a JSON true counts; 1 and "true" read as false.
bool bool_or_false(const json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

std::optional<std::int64_t> as_int64(const json* v) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) {
    const std::uint64_t u = v->get<std::uint64_t>();
    // JSON integers may be unsigned and exceed the signed range. 9223372036854775807 passes,
    // 9223372036854775808 yields nothing instead of turning negative. Fractions such as 3.0 were
    // already refused above.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return v->get<std::int64_t>();
}

// A non-empty array as compact JSON text.
std::optional<std::string> array_text(const json* v) {
  // An empty array counts as absent, so [] and a missing member are stored alike.
  if (v == nullptr || !v->is_array() || v->empty()) return std::nullopt;
  return v->dump();
}

Result<json> get(net::http::HttpSessionPool& pool, const net::AccountRef& ref, std::string_view password,
                 const std::string& path) {
  // The stop token has no parameter of its own: it travels in `ref.stop`, so callers must set it
  // before their first request.
  return net::server_api::server_api_request(pool, ref, password, "GET", path);
}

// --- the REST mail path ------------------------------------------------------------------

struct SpecialUse {
  const char* use;
  int order;
};

// Maps the server's role text to the local role and its sort position. The text is lowered first,
// so "INBOX" gives inbox at 1, and both "junk" and "spam" give junk at 5. Unknown or empty roles
// become custom at 50, behind the six known ones. The names are string literals, so the returned
// pointer stays valid.
SpecialUse map_special_use(std::string_view raw) {
  const std::string s = ascii::lower(raw);
  if (s == "inbox") return {"inbox", 1};
  if (s == "drafts") return {"drafts", 2};
  if (s == "sent") return {"sent", 3};
  if (s == "archive") return {"archive", 4};
  if (s == "junk" || s == "spam") return {"junk", 5};
  if (s == "trash") return {"trash", 6};
  return {"custom", 50};
}

// Returns the attachments in server order and fills `invoice` on the way. Once one attachment has
// yielded an invoice, the later ones are no longer searched for one.
std::vector<mail::ParsedAttachment> read_attachments(const json& message,
                                                     std::optional<mail::ZugferdInvoice>& invoice) {
  std::vector<mail::ParsedAttachment> out;
  const json* list = member(message, "attachments");
  if (list == nullptr || !list->is_array()) return out;
  for (const json& a : *list) {
    mail::ParsedAttachment att;
    // A server's name may carry bidi controls that make "...fdp.exe" read as a PDF.
    att.file_name = net::server_api::drop_bidi_controls(text_or(member(a, "fileName"), "attachment.bin"));
    att.content_type = text_or(member(a, "contentType"), "application/octet-stream");
    if (std::optional<std::string> b64 = as_text(member(a, "contentBase64"))) {
      Result<std::vector<std::uint8_t>> bytes = base64_decode(*b64);
      // Content that is missing or not valid base64 leaves the attachment in the list with its
      // name and type but no bytes, and the invoice search below passes over it.
      if (bytes.ok()) att.content.assign(bytes->begin(), bytes->end());
    }
    if (!invoice && !att.content.empty()) {
      const std::string name = ascii::lower(att.file_name);
      auto ends = [&](std::string_view suffix) {
        return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
      };
      // Either the name or the type is enough, because servers often send a generic type:
      // "RECHNUNG.PDF" as application/octet-stream is still searched as a PDF. XML is tested
      // first, so a file matching both goes to the XML parser.
      if (ends(".xml") || att.content_type.find("xml") != std::string::npos) {
        invoice = mail::security::parse_invoice_xml(att.content);
      } else if (ends(".pdf") || att.content_type.find("pdf") != std::string::npos) {
        invoice = mail::security::find_invoice_in_pdf(att.content);
      }
    }
    out.push_back(std::move(att));
  }
  return out;
}

Result<mail::StoreResult> store_server_message(storage::DbState& db, const std::string& account_id,
                                               const std::string& folder_id,
                                               const std::string& server_id, const json& m) {
  const std::string text_body = text_or(member(m, "textBody"), "");
  mail::AuthBadges badges;
  // Results are lowered so that "Pass" and "pass" are stored alike; a missing one leaves the badge
  // at its default.
  if (auto v = as_text(member(m, "spfResult"))) badges.spf = ascii::lower(*v);
  if (auto v = as_text(member(m, "dkimResult"))) badges.dkim = ascii::lower(*v);
  if (auto v = as_text(member(m, "dmarcResult"))) badges.dmarc = ascii::lower(*v);
  badges.dkim_domain = as_text(member(m, "dkimDomain"));
  std::optional<mail::ZugferdInvoice> invoice;
  // Has to run before the message is filled in, since it also sets `invoice`, which is copied into
  // `message.zugferd` below.
  std::vector<mail::ParsedAttachment> attachments = read_attachments(m, invoice);
  // Without a usable `sizeBytes` the size is the byte length of the plain text alone; HTML and
  // attachments are not counted.
  const std::int64_t size =
      as_int64(member(m, "sizeBytes")).value_or(static_cast<std::int64_t>(text_body.size()));
  mail::StoredMessage message;
  message.account_id = account_id;
  message.folder_id = folder_id;
  message.remote_uid = server_id;
  // A message without a Message-ID header text is given the server's id in its place, so the field
  // is filled unless the server sends an empty text.
  message.message_id_header = text_or(member(m, "messageId"), server_id);
  message.subject = text_or(member(m, "subject"), "(Kein Betreff)");
  message.from_name = text_or(member(m, "fromName"), "");
  message.from_addr = text_or(member_or(m, "from", "fromAddress"), "");
  message.to_addrs = text_or(member(m, "to"), "");
  message.cc_addrs = text_or(member(m, "cc"), "");
  message.snippet = text_or(member_or(m, "snippet", "preview"), "");
  message.text_body = text_body;
  message.html_body = text_or(member(m, "htmlBody"), "");
  message.auth_badges = badges;
  message.zugferd = invoice;
  message.received_at_utc = text_or(member(m, "receivedAtUtc"), kDefaultItemTime);
  message.is_read = bool_or_false(member(m, "seen"));
  message.is_flagged = bool_or_false(member(m, "flagged"));
  message.size_bytes = size;
  message.attachments = mail::stored_attachments(attachments);
  return mail::build_and_store_message(db, message);
}

// Overwrites the local read and flagged state with the server's. The folder is part of the key, so
// a message stored under another folder matches no row, and an UPDATE that matches none still
// succeeds.
void update_flags(storage::DbState& db, const std::string& account_id, const std::string& folder_id,
                  const std::string& remote_uid, bool seen, bool flagged) {
  // Flags the store misses now are read from the server again on the next run.
  (void)db.with_connection([&](storage::Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(storage::Statement stmt,
                        conn.prepare_cached("UPDATE messages SET is_read = ?1, is_flagged = ?2 WHERE "
                                            "account_id = ?3 AND folder_id = ?4 AND remote_uid = ?5"));
    stmt.bind_int64(1, seen ? 1 : 0);
    stmt.bind_int64(2, flagged ? 1 : 0);
    stmt.bind_text(3, account_id);
    stmt.bind_text(4, folder_id);
    stmt.bind_text(5, remote_uid);
    return stmt.run();
  });
}

// --- groupware ---------------------------------------------------------------------------

// The server id: the first present of the members that is a string, else the href text.
std::optional<std::string> server_id_of(const json& item, bool with_id_member,
                                        const std::optional<std::string>& href) {
  // A `uid` that is present but not a string does not lead on to `id`; the href is used. {"uid":
  // 7, "hrefName": "a.ics"} gives "a.ics".
  const json* chosen = member(item, "uid");
  if (chosen == nullptr && with_id_member) chosen = member(item, "id");
  std::optional<std::string> id;
  if (chosen != nullptr && chosen->is_string()) {
    id = chosen->get<std::string>();
  } else {
    id = href;
  }
  // An empty `uid` text ends here without trying the href. Callers skip a record without an id,
  // since it could not be matched on the next refresh.
  if (!id || id->empty()) return std::nullopt;
  return id;
}

std::string local_id(std::string_view account_id, std::string_view server_id) {
  // Built from the two ids alone, so a record gets the same local id on every refresh and the
  // upsert meets its earlier row. Account "a1" and server id "42" give "cv-a1-42"; the account
  // part keeps equal server ids of two accounts apart.
  return "cv-" + std::string(account_id) + "-" + std::string(server_id);
}

void sync_events(net::http::HttpSessionPool& pool, storage::DbState& db, const accounts::Account& account,
                 const net::AccountRef& ref, std::string_view password) {
  Result<json> answer = get(pool, ref, password, "/api/mail/calendar/events");
  // A failed request ends this step and leaves the stored events as they are.
  if (!answer.ok()) return;
  std::set<std::string> seen_hrefs;
  for (const json& e : list_in(*answer, {"events"})) {
    if (!e.is_object()) continue;
    const std::optional<std::string> href = as_text(member_or(e, "hrefName", "href"));
    // The first entry with a given href wins and later ones are dropped, so several listed
    // occurrences of one calendar object do not overwrite each other. Entries without an href are
    // not compared.
    if (href && !href->empty() && !seen_hrefs.insert(*href).second) continue;
    const std::optional<std::string> sid = server_id_of(e, true, href);
    if (!sid) continue;
    groupware::CalendarEvent ev;
    ev.id = local_id(account.id, *sid);
    ev.account_id = account.id;
    ev.remote_href = href;
    ev.title = text_or(member_or(e, "title", "summary"), "Termin");
    ev.description = text_or(member(e, "description"), "");
    ev.location = text_or(member(e, "location"), "");
    // A recurrence rule counts from the start of its series, so that date goes before the listed
    // occurrence: a series begun on 5 January but listed with its 19 January occurrence is stored
    // as starting on the 5th.
    if (auto series = non_empty_text(member(e, "seriesStartUtc"))) {
      ev.start_utc = *series;
    } else {
      ev.start_utc = text_or(member_or(e, "startUtc", "start"), "");
    }
    ev.end_utc = text_or(member_or(e, "endUtc", "end"), "");
    ev.all_day = bool_or_false(member(e, "allDay"));
    ev.color = non_empty_text(member(e, "color")).value_or(account.color);
    ev.calendar_slug = as_text(member_or(e, "calendarId", "calendarSlug"));
    if (const json* r = member(e, "recurrence")) ev.rrule = groupware::recurrence_to_rrule(*r);
    ev.attendees_json = array_text(member(e, "attendees"));
    ev.categories_json = array_text(member(e, "categories"));
    if (auto minutes = as_int64(member(e, "reminderMinutes"))) {
      ev.reminder_minutes = static_cast<std::int32_t>(static_cast<std::uint32_t>(*minutes));
    }
    ev.show_as = as_text(member(e, "showAs"));
    if (const json* org = member(e, "organizer"); org != nullptr && org->is_object()) {
      ev.organizer = as_text(member_or(*org, "email", "name"));
    }
    ev.url = non_empty_text(member(e, "url"));
    ev.is_private = bool_or_false(member(e, "isPrivate"));
    // One record that cannot be stored keeps none of the others out; the next refresh
    // reads it again. The same holds for contacts, tasks and notes below.
    if (Status kept = groupware::upsert_calendar_event(db, ev); !kept.ok()) {
      spdlog::warn("a calendar event of account {{}} could not be stored, the next refresh reads it again: {{}}",
                   account.id, kept.error().text());
    }
  }
}

std::optional<std::string> contact_photo(net::http::HttpSessionPool& pool, storage::DbState& db,
                                         const net::AccountRef& ref, std::string_view password,
                                         const std::string& href, int& downloads) {
  Result<std::optional<std::string>> stored = groupware::load_contact_photo_by_href(db, ref.id, href);
  // A photo already stored for this href is reused, so it costs no request and does not count
  // towards the limit. Later passes can thus get to contacts that earlier ones left without a
  // photo.
  if (stored.ok() && stored->has_value()) return **stored;
  if (downloads >= kMaxPhotoDownloadsPerPass) return std::nullopt;
  // Counted before the request, so failed downloads use up the limit too and a server that keeps
  // failing cannot stretch the pass.
  ++downloads;
  Result<net::server_api::DownloadedBytes> photo = net::server_api::download_server_bytes(
      pool, ref, password, "/api/mail/contacts/" + net::http::percent_encode_component(href) + "/photo");
  if (!photo.ok() || photo->body.empty() || photo->body.size() > kMaxServerPhotoBytes) {
    return std::nullopt;
  }
  std::optional<std::string> type = server_photo_type(photo->body, photo->content_type);
  // Bytes of an unaccepted type give no photo, so the data URL below carries only types that
  // `server_photo_type` lets through.
  if (!type) return std::nullopt;
  return "data:" + *type + ";base64," + base64_encode(std::string_view(photo->body));
}

void sync_contacts(net::http::HttpSessionPool& pool, storage::DbState& db, const accounts::Account& account,
                   const net::AccountRef& ref, std::string_view password) {
  Result<json> answer = get(pool, ref, password, "/api/mail/contacts");
  if (!answer.ok()) return;
  // Shared by all contacts of this call through the reference parameter; it starts at zero for
  // each pass.
  int downloads = 0;
  for (const json& c : list_in(*answer, {"contacts"})) {
    // Checked for each contact, because photo downloads can make this loop long and the store may
    // be locked meanwhile. Contacts already written stay.
    if (db.locked.load()) return;
    if (!c.is_object()) continue;
    const std::optional<std::string> href = as_text(member(c, "hrefName"));
    const std::optional<std::string> sid = server_id_of(c, true, href);
    if (!sid) continue;
    groupware::Contact ct;
    ct.id = local_id(account.id, *sid);
    ct.account_id = account.id;
    ct.remote_href = href;
    // The photo's path is built from the href, so a contact without one gets no photo even if the
    // server reports one.
    if (bool_or_false(member(c, "hasPhoto")) && href) {
      ct.photo_data_url = contact_photo(pool, db, ref, password, *href, downloads);
    }
    ct.display_name = text_or(member_or(c, "fullName", "displayName"), "");
    ct.email = text_or(member(c, "email"), "");
    ct.phone = text_or(member(c, "phone"), "");
    ct.notes = text_or(member(c, "notes"), "");
    ct.department = text_or(member(c, "department"), "");
    ct.organization = text_or(member_or(c, "organization", "company"), "");
    ct.role = text_or(member(c, "title"), "");
    ct.birthday = non_empty_text(member(c, "birthday"));
    ct.anniversary = non_empty_text(member(c, "anniversary"));
    // Only the first entry becomes the website, given either as plain text or as an object with a
    // value member. The whole list is kept in `urls_json`.
    if (const json* urls = member(c, "urls"); urls != nullptr && urls->is_array() && !urls->empty()) {
      const json& first = urls->front();
      if (first.is_string()) {
        ct.website = first.get<std::string>();
      } else if (first.is_object()) {
        ct.website = text_or(member_or(first, "value", "Value"), "");
      }
    }
    ct.emails_json = array_text(member(c, "emails"));
    ct.phones_json = array_text(member(c, "phones"));
    ct.addresses_json = array_text(member(c, "addresses"));
    ct.urls_json = array_text(member(c, "urls"));
    ct.categories_json = array_text(member(c, "categories"));
    if (Status kept = groupware::upsert_contact(db, ct); !kept.ok()) {
      spdlog::warn("a contact of account {{}} could not be stored, the next refresh reads it again: {{}}",
                   account.id, kept.error().text());
    }
  }
}

void sync_tasks(net::http::HttpSessionPool& pool, storage::DbState& db, const accounts::Account& account,
                const net::AccountRef& ref, std::string_view password) {
  Result<json> answer = get(pool, ref, password, "/api/mail/tasks");
  if (!answer.ok()) return;
  for (const json& t : list_in(*answer, {"tasks"})) {
    if (!t.is_object()) continue;
    const std::optional<std::string> href = as_text(member(t, "hrefName"));
    // Tasks and notes pass false, so an `id` member is ignored: {"id": "9"} without `uid` and
    // `hrefName` is skipped.
    const std::optional<std::string> sid = server_id_of(t, false, href);
    if (!sid) continue;
    groupware::TaskItem task;
    task.id = local_id(account.id, *sid);
    task.account_id = account.id;
    task.remote_href = href;
    task.title = text_or(member(t, "title"), "Aufgabe");
    task.notes = text_or(member(t, "description"), "");
    // Keeps the date part: "2026-03-09T14:00:00Z" becomes "2026-03-09". A shorter text is kept
    // whole.
    if (auto due = as_text(member(t, "dueUtc"))) task.due_date = due->substr(0, 10);
    task.priority = "normal";
    // A low number means urgent, as in iCalendar: 1 to 4 become high, 6 and above low. 5, 0,
    // negative and missing values stay normal.
    if (auto p = as_int64(member(t, "priority"))) {
      if (*p >= 1 && *p <= 4) task.priority = "high";
      if (*p >= 6) task.priority = "low";
    }
    task.completed = bool_or_false(member(t, "completed"));
    task.created_at_utc = text_or(member(t, "updatedAtUtc"), kDefaultItemTime);
    if (Status kept = groupware::upsert_task(db, task); !kept.ok()) {
      spdlog::warn("a task of account {{}} could not be stored, the next refresh reads it again: {{}}",
                   account.id, kept.error().text());
    }
  }
}

void sync_notes(net::http::HttpSessionPool& pool, storage::DbState& db, const accounts::Account& account,
                const net::AccountRef& ref, std::string_view password) {
  Result<json> answer = get(pool, ref, password, "/api/mail/notes");
  if (!answer.ok()) return;
  for (const json& n : list_in(*answer, {"notes"})) {
    if (!n.is_object()) continue;
    const std::optional<std::string> href = as_text(member(n, "hrefName"));
    const std::optional<std::string> sid = server_id_of(n, false, href);
    if (!sid) continue;
    groupware::NoteItem note;
    note.id = local_id(account.id, *sid);
    note.account_id = account.id;
    note.remote_href = href;
    note.title = text_or(member(n, "title"), "Notiz");
    note.body = text_or(member(n, "body"), "");
    note.category = text_or(member(n, "category"), "");
    note.updated_at_utc = text_or(member(n, "updatedAtUtc"), kDefaultItemTime);
    if (Status kept = groupware::upsert_note(db, note); !kept.ok()) {
      spdlog::warn("a note of account {{}} could not be stored, the next refresh reads it again: {{}}",
                   account.id, kept.error().text());
    }
  }
}

// When each account's last groupware pass started (monotonic), kept with the store.
struct PassTimes {
  // Accounts are synchronised in parallel and share this one map, so each access needs the mutex.
  Mutex mu;
  std::map<std::string, runtime::Clock::TimePoint, std::less<>> started GUARDED_BY(mu);
};

// Tells whether the account's groupware pass is due and, if so, books it at once. Check and
// booking happen under one lock, so two callers cannot both get the same turn. The start is
// booked, not the success: a pass that fails also waits out `kGroupwarePassInterval`.
bool take_groupware_turn(storage::DbState& db, runtime::Clock& clock, const std::string& account_id) {
  const std::shared_ptr<PassTimes> kept = db.companion<PassTimes>();
  PassTimes& times = *kept;
  MutexLock lock(times.mu);
  const runtime::Clock::TimePoint now = clock.now();
  auto it = times.started.find(account_id);
  // An account without an entry is due at once. A reading earlier than the stored start also
  // refuses the turn, before the subtraction could go negative.
  if (it != times.started.end() && (now < it->second || now - it->second < kGroupwarePassInterval)) {
    return false;
  }
  times.started[account_id] = now;
  return true;
}

std::string now_text(runtime::Clock& clock) {
  // Uses the wall clock because the text is a calendar time; `clock.now()` is for measuring
  // intervals only.
  return format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now()));
}

}  // namespace

// Leaves `stop` unset; the callers here add their token before the first request. A missing user
// name becomes an empty text.
net::AccountRef server_account_ref(const accounts::Account& account) {
  net::AccountRef ref;
  ref.id = account.id;
  ref.kind = std::string(accounts::account_kind_text(account.kind));
  ref.email = account.email;
  ref.server_url = account.server_url;
  ref.username = account.username.value_or(std::string());
  return ref;
}

std::optional<std::string> server_photo_type(std::string_view b, std::string_view content_type) {
  auto starts = [&](std::string_view sig, std::size_t at = 0) {
    // The length test comes first: it keeps short bodies from matching and `substr` from throwing
    // when `at` lies past the end.
    return b.size() >= at + sig.size() && b.substr(at, sig.size()) == sig;
  };
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  // In a WebP file bytes 4 to 7 hold the size, so the two marks are tested at 0 and 8. "RIFF"
  // alone would also match WAV and AVI.
  if (b.size() >= 12 && starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // Reached only when no signature matched, so the bytes outrank the header. Parameters, case and
  // blanks are removed first: "Image/JPG; q=1" becomes "image/jpg" and is then returned as
  // "image/jpeg".
  std::string type = ascii::lower(content_type.substr(0, content_type.find(';')));
  const std::size_t first = type.find_first_not_of(" \t");
  const std::size_t last = type.find_last_not_of(" \t");
  type = first == std::string::npos ? std::string() : type.substr(first, last - first + 1);
  if (type == "image/jpg") return "image/jpeg";
  // A closed list: other types, such as image/svg+xml or text/html, are refused even when the
  // header names them.
  if (type == "image/png" || type == "image/jpeg" || type == "image/webp" || type == "image/gif") {
    return type;
  }
  return std::nullopt;
}

Result<std::uint64_t> sync_server_rest_mail(net::http::HttpSessionPool& pool, storage::DbState& db,
                                            const accounts::Account& account,
                                            std::string_view password, std::stop_token stop) {
  net::AccountRef ref = server_account_ref(account);
  ref.stop = std::move(stop);
  // Without the folder list there is nothing to walk, so this failure ends the mail sync with its
  // error.
  CV_ASSIGN_OR_RETURN(json folders, get(pool, ref, password, "/api/mail/folders"));
  std::uint64_t fresh = 0;
  for (const json& f : list_in(folders, {"items", "folders"})) {
    if (db.locked.load()) return fresh;
    const std::optional<std::string> id = non_empty_text(member(f, "id"));
    if (!f.is_object() || !id) continue;
    const std::string name = text_or(member(f, "name"), "Ordner");
    const SpecialUse use = map_special_use(text_or(member(f, "specialUse"), ""));
    std::optional<std::string> parent;
    if (auto p = as_text(member(f, "parentId"))) {
      std::string trimmed(unicode::trim_whitespace(*p));
      // A blank parent, or one equal to the folder's own id, is dropped, so the folder counts as
      // top level and cannot become its own parent.
      if (!trimmed.empty() && !ascii::iequals(trimmed, *id)) parent = std::move(trimmed);
    }
    CV_ASSIGN_OR_RETURN(std::string folder_id,
                        mail::upsert_folder(db, account.id, *id, name, use.use, use.order, parent));
    Result<json> listing = get(pool, ref, password,
                               "/api/mail/folders/" + net::http::percent_encode_component(*id) +
                                   "/messages?limit=50");
    if (!listing.ok()) {
      // Cancellation ends the whole run, as further requests would be stopped as well. Any other
      // failure costs only this folder, and the next pass asks again.
      if (listing.error().kind() == ErrorKind::kCancelled) return std::move(listing).error();
      continue;
    }
    for (const json& entry : list_in(*listing, {"items", "messages"})) {
      // Locked meanwhile: what is stored stays, the rest waits for the next pass.
      if (db.locked.load()) return fresh;
      if (!entry.is_object()) continue;
      const std::optional<std::string> sid = non_empty_text(member_or(entry, "id", "messageId"));
      if (!sid) continue;
      const bool seen = bool_or_false(member(entry, "seen"));
      Result<bool> known = mail::find_message_id_by_remote_uid(db, account.id, *sid);
      // A known message needs only its flags updated, not its body fetched. With three folders and
      // nothing new, a pass makes four requests: one for the folders and one listing each. If the
      // lookup itself fails, the message is treated as new and fetched.
      if (known.ok() && *known) {
        update_flags(db, account.id, folder_id, *sid, seen, bool_or_false(member(entry, "flagged")));
        continue;
      }
      Result<json> detail = get(pool, ref, password,
                                "/api/mail/messages/" + net::http::percent_encode_component(*sid) +
                                    "?includeAttachmentData=true");
      // Stored from its listing entry alone, the message would stay without body for
      // ever (later passes find it by its id); skipped, the next pass asks again.
      if (!detail.ok()) {
        if (detail.error().kind() == ErrorKind::kCancelled) return std::move(detail).error();
        continue;
      }
      CV_ASSIGN_OR_RETURN(mail::StoreResult stored,
                          store_server_message(db, account.id, folder_id, *sid, *detail));
      // Counts only what deserves a notice: newly stored, in the inbox and unread in the listing.
      // Five new inbox messages of which two are already seen add 3. The `string_view` makes this
      // compare text, not pointers.
      if (stored.is_new && std::string_view(use.use) == "inbox" && !seen) ++fresh;
    }
  }
  return fresh;
}

void sync_server_groupware(net::http::HttpSessionPool& pool, storage::DbState& db,
                           const accounts::Account& account, std::string_view password,
                           std::stop_token stop) {
  net::AccountRef ref = server_account_ref(account);
  ref.stop = std::move(stop);
  // Each of the four steps waits on the network, so the lock is checked before each. A failed
  // request inside a step does not keep the next step from running.
  if (db.locked.load()) return;
  sync_events(pool, db, account, ref, password);
  if (db.locked.load()) return;
  sync_contacts(pool, db, account, ref, password);
  if (db.locked.load()) return;
  sync_tasks(pool, db, account, ref, password);
  if (db.locked.load()) return;
  sync_notes(pool, db, account, ref, password);
}

void sync_server_chat_channels(net::http::HttpSessionPool& pool, storage::DbState& db,
                               const accounts::Account& account, std::string_view password,
                               std::stop_token stop) {
  net::AccountRef ref = server_account_ref(account);
  ref.stop = std::move(stop);
  Result<json> answer = get(pool, ref, password, "/api/mail/chat/channels");
  // The stored list is replaced only by a proper `channels` array; an error or an answer of
  // another shape leaves it alone. An empty array is a valid answer and is passed on.
  if (!answer.ok() || !answer->is_object()) return;
  auto it = answer->find("channels");
  if (it == answer->end() || !it->is_array()) return;
  // The channel list is read whole on every refresh: a missed write keeps the old one.
  (void)groupware::replace_chat_channels(db, account.id, *it, now_text(pool.clock()));
}

Result<std::uint64_t> sync_server_account(net::http::HttpSessionPool& pool, storage::DbState& db,
                                          storage::CredentialVault& vault,
                                          const accounts::Account& account,
                                          std::string_view password, std::stop_token stop) {
  std::uint64_t count = 0;
  Result<std::uint64_t> jmap = sync_jmap_mail(pool, db, vault, account, password, nullptr, stop);
  if (jmap.ok()) {
    count = *jmap;
  } else {
    // Stopped: the other road would only be stopped as well.
    if (jmap.error().kind() == ErrorKind::kCancelled) return std::move(jmap).error();
    spdlog::warn("JMAP sync unavailable for {}, falling back to REST mail sync: {}", account.email,
                 jmap.error().text());
    // If this road fails too, its error is returned and groupware and chat are left out of this
    // pass.
    CV_ASSIGN_OR_RETURN(count, sync_server_rest_mail(pool, db, account, password, stop));
  }
  // Checked before the turn is taken, so a locked or stopped pass does not use up the account's
  // groupware interval.
  if (db.locked.load() || stop.stop_requested()) return count;
  if (take_groupware_turn(db, pool.clock(), account.id)) {
    sync_server_groupware(pool, db, account, password, stop);
  }
  if (db.locked.load() || stop.stop_requested()) return count;
  // Has no interval of its own and so runs on every pass that gets this far. Its outcome does not
  // change the returned count, which covers mail only.
  sync_server_chat_channels(pool, db, account, password, stop);
  return count;
}

}  // namespace corvane::sync
