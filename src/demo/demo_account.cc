/*
 * Writes one account, its folders, its messages and then events, contacts and tasks into the
 * store, all built from literal tables whose times are offsets in seconds from a single `now`.
 * seed_demo_data drives the run: the account goes first, the folder ids handed back by the store
 * are kept in table order, and every message picks its folder by index into them. The groupware
 * rows follow last and are tied to the account by its fixed id alone. One invoice text feeds
 * demo_invoice_xml, the attachment of the first message and that message's parsed invoice data, so
 * the three cannot drift apart.
 */
#include "demo/demo_account.h"

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "accounts/account_store.h"
#include "core/time.h"
#include "groupware/calendar_events.h"
#include "groupware/contacts.h"
#include "groupware/tasks.h"
#include "mail/folders.h"
#include "mail/message_security.h"
#include "mail/side_records.h"
#include "mail/store.h"

namespace corvane::demo {

using accounts::Account;
using accounts::AccountKind;
using accounts::kDemoAccountId;

namespace {

using Clock = std::chrono::system_clock;

// The fictional company and its people.
constexpr const char* kUserName = "Jana Berger";
// Account address and login name in one. The domain is spelled out again here and in the other
// company addresses, so a change to kCompanyDomain has to be repeated in each of them.
constexpr const char* kUserAddr = "jana.berger@wimmer-logistik.example";
// Claimed as the DKIM domain of mails sent from company addresses; it must equal what follows
// their "@", or the badge would vouch for a foreign domain.
constexpr const char* kCompanyDomain = "wimmer-logistik.example";
// Used as IMAP and SMTP host, inside both DAV URLs, and as the server name that opens the
// Authentication-Results headers.
constexpr const char* kMailHost = "mail.wimmer-logistik.example";
constexpr const char* kColleagueName = "Markus Lehmann";
constexpr const char* kColleagueAddr = "markus.lehmann@wimmer-logistik.example";
constexpr const char* kAccountingAddr = "buchhaltung@wimmer-logistik.example";
constexpr const char* kItOpsAddr = "it-betrieb@wimmer-logistik.example";
// Has to match the sender address of demo-1, which is written as a literal in demo_messages.
constexpr const char* kBillingDomain = "rz-sued.example";
// Has to match the literal sender address of demo-3 in the same way.
constexpr const char* kNewsletterDomain = "logistik-aktuell.example";
// The company's domain with "rn" in place of "m", under a top-level domain that never resolves.
constexpr const char* kLookalikeAddr = "security@wirnmer-logistik.invalid";
constexpr const char* kPartnerName = "Tobias Kraus";
// Shared by the sent mail and a contact row, so that both carry the identical address.
constexpr const char* kPartnerAddr = "disposition@kraus-fernverkehr.example";
constexpr const char* kAuditorName = "Dr. Elena Voss";
constexpr const char* kAuditorAddr = "e.voss@secaudit-partner.example";
// Repeats the domain of kAuditorAddr for the DKIM badge and header of the archived mail; change
// both together.
constexpr const char* kAuditorDomain = "secaudit-partner.example";
constexpr const char* kServerUrl = "https://cloud.corvane.de";

// The amounts have to keep adding up: 1190.00 + 290.00 = 1480.00 net, plus 281.20 tax (19 %) =
// 1761.20. Number, total and due date are repeated by hand in the mail, event and task texts, and
// these dates are fixed, not relative to `now`. The literal opens directly with the XML
// declaration because XML permits that only at the very start of a document.
constexpr std::string_view kInvoiceXml = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<rsm:CrossIndustryInvoice xmlns:rsm="urn:un:unece:uncefact:data:standard:CrossIndustryInvoice:100" xmlns:ram="urn:un:unece:uncefact:data:standard:ReusableAggregateBusinessInformationEntity:100" xmlns:udt="urn:un:unece:uncefact:data:standard:UnqualifiedDataType:100">
 <rsm:ExchangedDocument>
  <ram:ID>RE-2026-4819</ram:ID>
  <ram:IssueDateTime>
   <udt:DateTimeString format="102">20261205</udt:DateTimeString>
  </ram:IssueDateTime>
 </rsm:ExchangedDocument>
 <rsm:SupplyChainTradeTransaction>
  <ram:IncludedSupplyChainTradeLineItem>
   <ram:SpecifiedTradeProduct>
    <ram:Name>Colocation Rack 42HE 12/26</ram:Name>
   </ram:SpecifiedTradeProduct>
   <ram:SpecifiedLineTradeDelivery>
    <ram:BilledQuantity unitCode="C62">1</ram:BilledQuantity>
   </ram:SpecifiedLineTradeDelivery>
   <ram:SpecifiedLineTradeSettlement>
    <ram:SpecifiedTradeSettlementLineMonetarySummation>
     <ram:LineTotalAmount>1190.00</ram:LineTotalAmount>
    </ram:SpecifiedTradeSettlementLineMonetarySummation>
   </ram:SpecifiedLineTradeSettlement>
  </ram:IncludedSupplyChainTradeLineItem>
  <ram:IncludedSupplyChainTradeLineItem>
   <ram:SpecifiedTradeProduct>
    <ram:Name>Managed Backup 2 TB</ram:Name>
   </ram:SpecifiedTradeProduct>
   <ram:SpecifiedLineTradeDelivery>
    <ram:BilledQuantity unitCode="C62">1</ram:BilledQuantity>
   </ram:SpecifiedLineTradeDelivery>
   <ram:SpecifiedLineTradeSettlement>
    <ram:SpecifiedTradeSettlementLineMonetarySummation>
     <ram:LineTotalAmount>290.00</ram:LineTotalAmount>
    </ram:SpecifiedTradeSettlementLineMonetarySummation>
   </ram:SpecifiedLineTradeSettlement>
  </ram:IncludedSupplyChainTradeLineItem>
  <ram:ApplicableHeaderTradeAgreement>
   <ram:SellerTradeParty>
    <ram:Name>Rechenzentrum Sued GmbH</ram:Name>
   </ram:SellerTradeParty>
   <ram:BuyerTradeParty>
    <ram:Name>Wimmer Logistik GmbH</ram:Name>
   </ram:BuyerTradeParty>
  </ram:ApplicableHeaderTradeAgreement>
  <ram:ApplicableHeaderTradeSettlement>
   <ram:InvoiceCurrencyCode>EUR</ram:InvoiceCurrencyCode>
   <ram:SpecifiedTradeSettlementPaymentMeans>
    <ram:PayeePartyCreditorFinancialAccount>
     <ram:IBANID>DE02120300000000202051</ram:IBANID>
    </ram:PayeePartyCreditorFinancialAccount>
   </ram:SpecifiedTradeSettlementPaymentMeans>
   <ram:SpecifiedTradePaymentTerms>
    <ram:DueDateDateTime>
     <udt:DateTimeString format="102">20261219</udt:DateTimeString>
    </ram:DueDateDateTime>
   </ram:SpecifiedTradePaymentTerms>
   <ram:SpecifiedTradeSettlementHeaderMonetarySummation>
    <ram:TaxBasisTotalAmount>1480.00</ram:TaxBasisTotalAmount>
    <ram:TaxTotalAmount currencyID="EUR">281.20</ram:TaxTotalAmount>
    <ram:GrandTotalAmount>1761.20</ram:GrandTotalAmount>
   </ram:SpecifiedTradeSettlementHeaderMonetarySummation>
  </ram:ApplicableHeaderTradeSettlement>
 </rsm:SupplyChainTradeTransaction>
</rsm:CrossIndustryInvoice>
)xml";

// Shifts `now` by a signed number of seconds and formats the result in UTC: -1080 is 18 minutes
// ago, 86400 + 3600 is 25 hours ahead. The cast to nanoseconds keeps the argument type independent
// of the clock's own tick.
std::string at(Clock::time_point now, std::int64_t offset_seconds) {
  return format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(
      now + std::chrono::seconds(offset_seconds)));
}

// Keeps the "YYYY-MM-DD" part of the timestamp. The day is therefore the UTC one: at 23:30 UTC on
// 5 December offset 0 gives the 5th, although clocks in Germany already show the 6th.
std::string day(Clock::time_point now, std::int64_t offset_seconds) {
  return at(now, offset_seconds).substr(0, 10);
}

// States the verdict directly; no header is evaluated for it. Callers pair it with pass_header for
// the same domain so that badge and raw header tell the same story.
mail::AuthBadges passing(const char* domain) {
  mail::AuthBadges badges;
  badges.spf = badges.dkim = badges.dmarc = "pass";
  badges.dkim_domain = domain;
  return badges;
}

// The textual twin of passing, a single header line without a trailing line break.
std::string pass_header(const char* domain) {
  return fmt::format("Authentication-Results: {}; dkim=pass header.d={}; spf=pass; dmarc=pass",
                     kMailHost, domain);
}

// Filled by position, so reordering members means reordering every row. Plain pointers refer to
// string literals or the constants above; members that may hold composed text are std::string,
// since a pointer into a temporary fmt::format result would dangle.
struct DemoMessage {
  // Becomes the remote uid and the left half of the Message-ID. The value "demo-1" also selects
  // the invoice handling in seed_demo_data.
  const char* uid;
  int folder;  // index into the folder table
  const char* from_name;
  const char* from_addr;
  std::string to;
  std::string cc;
  const char* subject;
  // Seconds relative to `now`, negative for the past: -4500 is 75 minutes ago.
  std::int64_t received_offset;
  bool read;
  bool flagged;
  std::vector<std::string> labels;
  // A chosen figure in bytes; it is not measured from the bodies or the attachment.
  std::int64_t size;
  mail::AuthBadges auth;
  // Empty for the sent mail and the draft, which no receiving server has stamped.
  std::string raw_headers;
  // Written by hand, not cut from the body, so an edit of the text does not carry over.
  const char* snippet;
  // Carries the same content as `html`; the two are maintained separately and have to be edited
  // together.
  const char* text;
  const char* html;
};

// Consists of literals and integers only, which is what lets the folder table be constexpr.
struct DemoFolder {
  const char* remote_id;
  const char* name;
  const char* special_use;
  int sort_order;
};

// DemoMessage::folder counts rows from 0 and ignores sort_order: folder 3 is "Archive", whose
// sort_order is 4. Inserting or moving a row shifts the target of the messages. The outer pair of
// braces belongs to the array inside std::array.
constexpr std::array<DemoFolder, 6> kFolders = {{
    {"INBOX", "Posteingang", "inbox", 1},
    {"Drafts", "Entwürfe", "drafts", 2},
    {"Sent", "Gesendet", "sent", 3},
    {"Archive", "Archiv", "archive", 4},
    {"Junk", "Spam", "junk", 5},
    {"Trash", "Papierkorb", "trash", 6},
}};

// Built on each call instead of as a constant table, because several fields are composed at run
// time. The rows are stored in the order given here.
std::vector<DemoMessage> demo_messages() {
  // Display name plus address in angle brackets, the recipient of the five received mails.
  const std::string user = fmt::format("{} <{}>", kUserName, kUserAddr);
  // dkim_domain keeps its default here, as a failed signature vouches for no domain.
  mail::AuthBadges failed;
  failed.spf = failed.dkim = failed.dmarc = "fail";
  // Reading the first row: folder 0 is the inbox, -1080 means 18 minutes ago, `false, true` means
  // unread and flagged. The tracking pixel in demo-3 points below ".invalid", a reserved domain
  // that never resolves, so nothing loads even when external images are released. The draft takes
  // the default badges because it was never delivered.
  return {
      {"demo-1", 0, "Rechenzentrum Süd – Rechnungsstelle", "rechnung@rz-sued.example", user,
       kAccountingAddr, "Elektronische Rechnung RE-2026-4819 (ZUGFeRD 2.2 / EN 16931)", -1080,
       false, true, {"Rechnung", "ZUGFeRD"}, 48120, passing(kBillingDomain),
       pass_header(kBillingDomain),
       "Anbei erhalten Sie die Rechnung RE-2026-4819 über 1.761,20 EUR als ZUGFeRD-Datei.",
       "Sehr geehrte Damen und Herren,\n\nanbei erhalten Sie die Rechnung RE-2026-4819 für "
       "Colocation und Managed Backup im Dezember 2026 über 1.761,20 EUR.\nDie strukturierten "
       "Rechnungsdaten (ZUGFeRD 2.2 / EN 16931) liegen als factur-x.xml bei.\n\nZahlbar bis "
       "19.12.2026.\n\nMit freundlichen Grüßen\nRechenzentrum Süd GmbH – Rechnungsstelle\n",
       "<p>Sehr geehrte Damen und Herren,</p><p>anbei erhalten Sie die Rechnung "
       "<b>RE-2026-4819</b> für Colocation und Managed Backup im Dezember 2026 über "
       "<b>1.761,20 EUR</b>.</p><p>Die strukturierten Rechnungsdaten (ZUGFeRD 2.2 / EN 16931) "
       "liegen als factur-x.xml bei. Zahlbar bis 19.12.2026.</p><p>Mit freundlichen Grüßen<br>"
       "Rechenzentrum Süd GmbH – Rechnungsstelle</p>"},
      {"demo-2", 0, kColleagueName, kColleagueAddr, user, "",
       "Freigabe GoBD-Prueferzugang & PostgreSQL 18 Cluster-Upgrade", -4500, false, true,
       {"Projekt", "Wichtig"}, 14300, passing(kCompanyDomain), pass_header(kCompanyDomain),
       "Bitte gib bis Freitag den Prüferzugang frei und bestätige das Wartungsfenster.",
       "Hallo Jana,\n\nzwei Punkte für diese Woche:\n1. Der Steuerprüfer braucht bis Freitag "
       "einen GoBD-konformen Lesezugang.\n2. Das Upgrade des PostgreSQL-Clusters auf Version 18 "
       "ist für Samstag, 22:00 Uhr, geplant.\n\nKannst du beides freigeben?\n\nViele Grüße\n"
       "Markus\n",
       "<p>Hallo Jana,</p><p>zwei Punkte für diese Woche:</p><ol><li>Der Steuerprüfer braucht "
       "bis Freitag einen GoBD-konformen Lesezugang.</li><li>Das Upgrade des "
       "PostgreSQL-Clusters auf Version 18 ist für Samstag, 22:00 Uhr, geplant.</li></ol>"
       "<p>Kannst du beides freigeben?</p><p>Viele Grüße<br>Markus</p>"},
      {"demo-3", 0, "Redaktion Logistik Aktuell", "redaktion@logistik-aktuell.example", user, "",
       "Wochenrueckblick Spedition: E-Rechnungspflicht & NIS-2 Leitfaden", -14400, true, false,
       {"Newsletter"}, 28400, passing(kNewsletterDomain), pass_header(kNewsletterDomain),
       "Externe Bilder und Tracking-Pixel werden in corvane Desktop standardmaessig blockiert, "
       "bis Sie diese explizit freigeben.",
       "Wochenrückblick Spedition\n\n- E-Rechnungspflicht: was Speditionen bis 2027 umstellen "
       "müssen\n- NIS-2: ein Leitfaden für mittelständische Logistiker\n- Termine: "
       "Logistik-Fachmesse im Frühjahr\n",
       "<h2>Wochenrückblick Spedition</h2><ul><li>E-Rechnungspflicht: was Speditionen bis 2027 "
       "umstellen müssen</li><li>NIS-2: ein Leitfaden für mittelständische Logistiker</li>"
       "<li>Termine: Logistik-Fachmesse im Frühjahr</li></ul>"
       "<img src=\"https://track.newsletter-tracking.invalid/pixel.gif\" width=\"1\" height=\"1\" "
       "alt=\"\"><p style=\"color:#888;font-size:12px\">Externe Bilder sind blockiert.</p>"},
      {"demo-4", 0, "Account Security Notice", kLookalikeAddr, user, "",
       "[Demo-Schutztest] Dringende Passwort-Bestaetigung erforderlich", -32400, true, false,
       {"Sicherheit"}, 9850, failed,
       fmt::format("Authentication-Results: {}; dkim=fail; spf=fail; dmarc=fail", kMailHost),
       "Demo-Nachricht mit fehlgeschlagener SPF/DKIM/DMARC-Pruefung zur Demonstration des "
       "Sicherheits-Pruefsiegels.",
       "Diese Nachricht ist harmlos: Sie gehört zur Offline-Demo.\n\nIhr Absender ahmt die "
       "Domain der Firma nach (\"rn\" statt \"m\"), und SPF, DKIM und DMARC sind fehlgeschlagen. "
       "corvane Desktop zeigt dafür das rote Prüfsiegel.\n",
       "<p>Diese Nachricht ist harmlos: Sie gehört zur Offline-Demo.</p><p>Ihr Absender ahmt die "
       "Domain der Firma nach (&quot;rn&quot; statt &quot;m&quot;), und SPF, DKIM und DMARC sind "
       "fehlgeschlagen. corvane Desktop zeigt dafür das rote Prüfsiegel.</p>"},
      {"demo-sent-1", 2, kUserName, kUserAddr, fmt::format("{} <{}>", kPartnerName, kPartnerAddr),
       fmt::format("{} <{}>", kColleagueName, kColleagueAddr),
       "Re: Rahmenvertrag Fernverkehr Q4 (freigegeben)", -50400, true, false, {}, 6100,
       passing(kCompanyDomain), "",
       "Der Rahmenvertrag für den Fernverkehr im vierten Quartal ist freigegeben.",
       "Hallo Herr Kraus,\n\nder Rahmenvertrag Fernverkehr für Q4 ist von unserer Seite "
       "freigegeben. Die unterschriebene Fassung folgt per Post.\n\nViele Grüße\nJana Berger\n",
       "<p>Hallo Herr Kraus,</p><p>der Rahmenvertrag Fernverkehr für Q4 ist von unserer Seite "
       "freigegeben. Die unterschriebene Fassung folgt per Post.</p><p>Viele Grüße<br>"
       "Jana Berger</p>"},
      {"demo-draft-1", 1, kUserName, kUserAddr, kItOpsAddr, "",
       "Rollout-Plan: corvane Desktop auf Windows ARM & Raspberry Pi 5", -7200, true, false, {},
       4200, mail::default_auth_badges(), "",
       "Entwurf: Reihenfolge des Rollouts auf die Lager-Terminals.",
       "Hallo IT-Betrieb,\n\nEntwurf für den Rollout:\n1. Pilot auf zwei Windows-ARM-Notebooks\n"
       "2. 14 Raspberry Pi 5 an den Lager-Terminals (Paket .deb, linux-arm64)\n3. "
       "Auto-Discovery für alle Postfächer aktivieren\n",
       "<p>Hallo IT-Betrieb,</p><p>Entwurf für den Rollout:</p><ol><li>Pilot auf zwei "
       "Windows-ARM-Notebooks</li><li>14 Raspberry Pi 5 an den Lager-Terminals (Paket .deb, "
       "linux-arm64)</li><li>Auto-Discovery für alle Postfächer aktivieren</li></ol>"},
      {"demo-arch-1", 3, kAuditorName, kAuditorAddr, user, "",
       "ISO 27001 Auditbericht 2026 - Ohne Abweichungen bestanden", -259200, true, false,
       {"Audit"}, 18900, passing(kAuditorDomain), pass_header(kAuditorDomain),
       "Das Überwachungsaudit nach ISO 27001 wurde ohne Abweichungen abgeschlossen.",
       "Sehr geehrte Frau Berger,\n\ndas Überwachungsaudit nach ISO 27001 ist ohne Abweichungen "
       "abgeschlossen. Den vollständigen Bericht erhalten Sie in den nächsten Tagen.\n\nMit "
       "freundlichen Grüßen\nDr. Elena Voss\n",
       "<p>Sehr geehrte Frau Berger,</p><p>das Überwachungsaudit nach ISO 27001 ist ohne "
       "Abweichungen abgeschlossen. Den vollständigen Bericht erhalten Sie in den nächsten "
       "Tagen.</p><p>Mit freundlichen Grüßen<br>Dr. Elena Voss</p>"},
  };
}

// Joins the uid with the sender's domain, so the same row gets the same Message-ID on every
// seeding. Without an "@" find returns npos, npos + 1 wraps to 0 and the whole address is used.
std::string message_id(const char* uid, const char* from_addr) {
  std::string_view addr(from_addr);
  return fmt::format("<{}@{}>", uid, addr.substr(addr.find('@') + 1));
}

// Works in three equal passes: a local table of plain rows, then a loop that copies each row into
// a store record and upserts it. An error in one pass returns at once, so the later passes do not
// run.
Status seed_groupware(storage::DbState& db, Clock::time_point now) {
  struct EventRow {
    const char* id;
    const char* title;
    // Seconds from `now`, not clock times: seeded at 09:17, an event with start 7200 begins at
    // 11:17.
    std::int64_t start, end;
    // Recurrence rule in iCalendar syntax; nullopt makes a single event.
    std::optional<std::string> rrule;
    const char* color;
    int reminder;
    const char* description;
    const char* location;
  };
  // The first event lasts an hour (7200 to 10800) and repeats Monday to Friday, the second runs
  // from 25 to 26 hours ahead, the third from 72 to 74 hours ahead.
  const std::vector<EventRow> events = {
      {"demo-ev-1", "IT-Operations Daily & Queue-Check", 7200, 10800,
       "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR", "#2563EB", 15,
       "Tägliche Abstimmung des IT-Betriebs: Störungen, Warteschlangen und Deployments.",
       "Videokonferenz"},
      {"demo-ev-2", "ZUGFeRD 2.2 Rechnungsfreigabe (Buchhaltung)", 86400 + 3600, 86400 + 7200,
       std::nullopt, "#059669", 15,
       "Freigabe der E-Rechnung RE-2026-4819 mit der Buchhaltung.", "Besprechungsraum 2.14"},
      {"demo-ev-3", "Vorbereitung Logistik-Fachmesse", 259200, 259200 + 7200, std::nullopt,
       "#7C3AED", 30, "Standplanung, Demo-Geräte und Terminliste für die Fachmesse.",
       "Konferenzraum Messe Süd"},
  };
  // A new record is made in each pass, so no value of one row can leak into the next.
  for (const EventRow& row : events) {
    groupware::CalendarEvent event;
    event.id = row.id;
    event.account_id = kDemoAccountId;
    event.title = row.title;
    event.description = row.description;
    event.location = row.location;
    // Start and end are derived from the same `now`, which keeps the duration exactly as the table
    // gives it.
    event.start_utc = at(now, row.start);
    event.end_utc = at(now, row.end);
    event.color = row.color;
    event.rrule = row.rrule;
    event.reminder_minutes = row.reminder;
    // The same for all events, hence no column in the table.
    event.show_as = "busy";
    CV_RETURN_IF_ERROR(groupware::upsert_calendar_event(db, event));
  }

  // Every column is text and is handed on unchanged.
  struct ContactRow {
    const char* id;
    const char* name;
    const char* email;
    const char* phone;
    const char* organization;
    const char* role;
    const char* notes;
    // An empty string stands for "none", as for the three contacts from outside the company.
    const char* department;
    // A complete JSON array as text. It is passed on without being parsed here, so it has to be
    // valid JSON already; the raw literals save escaping its quotes.
    const char* categories;
  };
  // Addresses that also occur in the mails come from the shared constants, so a sender or
  // recipient can be matched to a contact by address.
  const std::vector<ContactRow> contacts = {
      {"demo-c-1", kColleagueName, kColleagueAddr, "+49 89 5550 1001", "Wimmer Logistik GmbH",
       "Geschäftsführer", "Entscheidet über Freigaben und Budgets.", "Geschäftsführung",
       R"(["VIP","Intern"])"},
      {"demo-c-2", "Sabine Roth", kAccountingAddr, "+49 89 5550 1020", "Wimmer Logistik GmbH",
       "Leiterin Buchhaltung", "Zuständig für E-Rechnungen und Zahlungsfreigaben.", "Finanzen",
       R"(["Intern"])"},
      {"demo-c-3", "Thomas Brandt", "t.brandt@brandt-partner.example", "+49 89 5550 2200",
       "Brandt & Partner Steuerberatung", "Steuerprüfer", "Braucht Lesezugang für die Prüfung.",
       "", R"(["Steuerberatung"])"},
      {"demo-c-4", kPartnerName, kPartnerAddr, "+49 40 5550 3300", "Kraus Fernverkehr GmbH",
       "Disponent", "Ansprechpartner für den Rahmenvertrag Fernverkehr.", "", R"(["Partner"])"},
      {"demo-c-5", kAuditorName, kAuditorAddr, "+49 30 5550 4400", "SecAudit Partner",
       "Auditorin ISO 27001", "Hat das Überwachungsaudit 2026 geleitet.", "", R"(["Audit"])"},
  };
  for (const ContactRow& row : contacts) {
    groupware::Contact contact;
    contact.id = row.id;
    contact.account_id = kDemoAccountId;
    contact.display_name = row.name;
    contact.email = row.email;
    contact.phone = row.phone;
    contact.organization = row.organization;
    contact.role = row.role;
    contact.notes = row.notes;
    contact.department = row.department;
    contact.categories_json = row.categories;
    CV_RETURN_IF_ERROR(groupware::upsert_contact(db, contact));
  }

  // Two of the columns are time offsets, but they end up in different precision: `due` as a date,
  // `created` as a full timestamp.
  struct TaskRow {
    const char* id;
    const char* title;
    // Only the day survives the conversion: 172800 is the day after tomorrow, 0 is today, whatever
    // the hour.
    std::int64_t due;
    const char* priority;
    bool completed;
    // 0 for the open tasks; -86400 dates the completed one to yesterday, before its due day.
    std::int64_t created;
    const char* notes;
  };
  // The first task repeats number, amount and IBAN from kInvoiceXml by hand; a change there has to
  // be carried over.
  const std::vector<TaskRow> tasks = {
      {"demo-t-1", "Rechnung RE-2026-4819 (1.761,20 EUR) zur Zahlung freigeben", 172800, "high",
       false, 0, "IBAN DE02 1203 0000 0000 2020 51 vor der Freigabe prüfen"},
      {"demo-t-2", "corvane Desktop auf 14 Raspberry Pi 5 Lager-Terminals ausrollen", 345600,
       "normal", false, 0, "Paket .deb (linux-arm64) + Auto-Discovery aktiv"},
      {"demo-t-3", "Lesezugang für den Steuerprüfer einrichten", 0, "normal", true, -86400,
       "Bereits abgeschlossen und bestaetigt"},
  };
  for (const TaskRow& row : tasks) {
    groupware::TaskItem task;
    task.id = row.id;
    task.account_id = kDemoAccountId;
    task.title = row.title;
    task.notes = row.notes;
    task.due_date = day(now, row.due);
    task.priority = row.priority;
    task.completed = row.completed;
    task.created_at_utc = at(now, row.created);
    CV_RETURN_IF_ERROR(groupware::upsert_task(db, task));
  }
  // Reached only when all eleven upserts have succeeded.
  return ok_status();
}

}  // namespace

// The view refers to static storage and stays valid for the whole run of the program.
std::string_view demo_invoice_xml() { return kInvoiceXml; }

// The system clock is not read here: every relative time comes from the parameter, so the same
// `now` produces the same dates.
Result<Account> seed_demo_data(storage::DbState& db, Clock::time_point now) {
  Account account;
  // seed_groupware uses this constant directly while folders and messages take account.id; both
  // have to remain the same value.
  account.id = kDemoAccountId;
  account.kind = AccountKind::kDemo;
  account.display_name = std::string(kUserName) + " (Offline-Demo)";
  account.email = kUserAddr;
  account.username = kUserAddr;
  account.server_url = kServerUrl;
  account.imap_host = kMailHost;
  account.imap_port = 993;
  // TLS from the first byte, which goes with port 993; the submission port 587 below starts in
  // plain text and upgrades with STARTTLS instead.
  account.imap_tls = "tls";
  account.smtp_host = kMailHost;
  account.smtp_port = 587;
  account.smtp_tls = "starttls";
  // The explicit std::string is needed because two character pointers cannot be joined with "+".
  account.caldav_url = std::string("https://") + kMailHost + "/dav/calendars/";
  account.carddav_url = std::string("https://") + kMailHost + "/dav/addressbooks/";
  account.color = "#2563EB";
  account.enabled = true;
  // Set to the moment of seeding, as no synchronisation will ever fill it in.
  account.last_sync_utc = at(now, 0);
  // Comes before everything else because all later records carry this account's id.
  CV_RETURN_IF_ERROR(accounts::insert_account(db, account));

  // Parallel to kFolders: entry i is the stored id of row i. The size is taken from the table, so
  // an added folder needs no change here.
  std::array<std::string, kFolders.size()> folder_ids;
  for (std::size_t i = 0; i < kFolders.size(); ++i) {
    const DemoFolder& f = kFolders[i];
    // The id is the one the store returns, not remote_id, so messages cannot be built until this
    // loop is done.
    CV_ASSIGN_OR_RETURN(folder_ids[i], mail::upsert_folder(db, account.id, f.remote_id, f.name,
                                                           f.special_use, f.sort_order,
                                                           std::nullopt));
  }

  // Parsed once, ahead of the loop. If parsing yields nothing, seeding goes on: the message is
  // still stored with its attachment, only without invoice data.
  std::optional<mail::ZugferdInvoice> invoice = mail::security::parse_invoice_xml(kInvoiceXml);
  // The returned vector lives until the loop ends, so the references into it stay valid.
  for (const DemoMessage& m : demo_messages()) {
    // Wrapped in a string_view to compare the characters; comparing the bare pointers would
    // compare addresses.
    bool is_invoice = std::string_view(m.uid) == "demo-1";
    std::vector<mail::ParsedAttachment> attachments;
    if (is_invoice) {
      // The file name is the one the mail text mentions, and the content is a full copy of the XML
      // that was parsed above.
      attachments.push_back({"factur-x.xml", "application/xml", std::string(kInvoiceXml), false,
                             std::nullopt});
    }
    mail::StoredMessage message;
    message.account_id = account.id;
    // The index is used unchecked, so a row's `folder` must lie between 0 and 5.
    message.folder_id = folder_ids[static_cast<std::size_t>(m.folder)];
    message.remote_uid = m.uid;
    message.message_id_header = message_id(m.uid, m.from_addr);
    message.subject = m.subject;
    message.from_name = m.from_name;
    message.from_addr = m.from_addr;
    message.to_addrs = m.to;
    message.cc_addrs = m.cc;
    message.snippet = m.snippet;
    message.text_body = m.text;
    message.html_body = m.html;
    message.raw_headers = m.raw_headers;
    message.auth_badges = m.auth;
    // Other messages keep the record's default, which marks them as carrying no invoice.
    if (is_invoice) message.zugferd = invoice;
    message.labels = m.labels;
    message.received_at_utc = at(now, m.received_offset);
    message.is_read = m.read;
    message.is_flagged = m.flagged;
    message.size_bytes = m.size;
    // Runs for every message; all but the invoice mail pass an empty list.
    message.attachments = mail::stored_attachments(attachments);
    CV_RETURN_IF_ERROR(mail::build_and_store_message(db, message));
  }

  // Last on purpose of order: a mail that fails to store ends the run before any event, contact or
  // task is written.
  CV_RETURN_IF_ERROR(seed_groupware(db, now));
  // Read back so that the caller gets the account as the store holds it.
  CV_ASSIGN_OR_RETURN(std::optional<Account> stored, accounts::load_account(db, account.id));
  // A load error has already returned above; an empty result means the row was not found, and then
  // the account built here is returned.
  return stored ? std::move(*stored) : account;
}

}  // namespace corvane::demo
