// A reproducible mail store for benchmarks and tests: N messages from a seed over three
// accounts, with the shape of a real mailbox (one archive folder of 60% of the mail, an
// inbox of 20%, the rest spread over sent, drafts, junk, trash and other folders; 30%
// unread, 5% flagged, 20% with attachments; German and English bodies with diacritics of
// about 5 KB text and 25 KB HTML). Written through store_messages, so the full-text index,
// labels and bodies are what the program itself writes.
//
// Same seed and count, same store: the generator uses its own integer mixing, never a
// standard-library distribution whose output may differ between library versions.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "mail/side_records.h"
#include "mail/store.h"
#include "mail/stored_message.h"
#include "storage/db_state.h"

namespace corvane::bench {

// The seed and count decide the content. The batch size only groups finished messages into
// store_messages calls and takes no random draw. With one seed, a shorter run yields the same
// messages as the start of a longer one, apart from the first-contact message, whose place depends
// on the count.
struct CorpusSpec {
  uint64_t seed = 20260504;
  int messages = 100000;
  int batch = 500;
};

// Where the interesting rows are, for the benchmarks.
struct CorpusInfo {
  std::string big_folder_id;    // the archive folder with about 60% of the mail
  std::string inbox_folder_id;  // the inbox with about 20%
  std::string first_contact_sender;  // one message from a sender with no trace elsewhere
  std::string rare_word;                 // in about one message of 10,000
};

namespace corpus_detail {

// splitmix64: small, fast and fully specified.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  // Each call moves the state on by one fixed step and returns a mixed copy of it. The unsigned
  // arithmetic wraps by definition, so the sequence is the same on every platform.
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // 0 <= result < n
  uint64_t below(uint64_t n) { return next() % n; }
  // Takes one draw whatever p is. below(100) gives 0 to 99, so 0 is never true and 100 always is.
  bool percent(int p) { return below(100) < static_cast<uint64_t>(p); }
  // Returns a reference into the table, so the table must outlive the result. An empty table would
  // divide by zero in below().
  template <class T, std::size_t N>
  const T& pick(const std::array<T, N>& items) {
    return items[below(N)];
  }

 private:
  // The whole state of the generator. One draw more or fewer anywhere changes every value drawn
  // after it.
  uint64_t state_;
};

// The table size is the divisor in pick(), so adding or removing a word changes the text of the
// whole corpus, and through words() also the number of draws. The same holds for the tables below.
inline constexpr std::array<std::string_view, 64> kGermanWords = {
    "Rechnung", "Grüße", "Straße", "Übersicht", "Änderung", "schön", "Bestätigung", "Müller",
    "für", "über", "können", "möchten", "Angebot", "Termin", "Besprechung", "Zusammenfassung",
    "der", "die", "das", "und", "mit", "bei", "nach", "wegen", "Projekt", "Lieferung",
    "Bestellung", "Kündigung", "Verlängerung", "Prüfung", "Unterlagen", "Anhang", "Frühjahr",
    "Mängel", "Zahlung", "Überweisung", "Konto", "Büro", "Geschäftsführung", "Mitarbeiter",
    "Schlüssel", "Gebühr", "Führerschein", "Bescheinigung", "Öffnungszeiten", "Ärger",
    "Vorschlag", "Entwurf", "dringend", "bitte", "danke", "heute", "morgen", "nächste", "Woche",
    "Monat", "Jahr", "Quartal", "Bericht", "Abstimmung", "Freigabe", "Rückfrage", "Auftrag",
    "Vertrag"};
inline constexpr std::array<std::string_view, 56> kEnglishWords = {
    "invoice", "meeting", "summary", "report", "project", "delivery", "order", "please",
    "thanks", "today", "tomorrow", "next", "week", "month", "quarter", "review", "approval",
    "question", "contract", "proposal", "draft", "urgent", "update", "schedule", "budget",
    "the", "and", "with", "for", "from", "about", "regarding", "details", "attached", "team",
    "release", "customer", "support", "ticket", "account", "payment", "reminder", "feedback",
    "deadline", "agenda", "minutes", "café", "naïve", "résumé", "façade", "coördinate",
    "décor", "jalapeño", "fiancée", "Zoë", "Brontë"};
inline constexpr std::array<std::string_view, 24> kFirstNames = {
    "Jörg", "Jürgen", "Märta", "Sören", "Anna", "Lena", "Björn", "Özlem", "Käthe", "Günther",
    "Renée", "José", "Chloé", "John", "Mary", "Peter", "Sarah", "Michael", "Émile", "Zoë",
    "Ingrid", "Åsa", "Hannah", "Lukas"};
inline constexpr std::array<std::string_view, 24> kLastNames = {
    "Müller", "Schröder", "Weiß", "Groß", "Köhler", "Fuchs", "Bäcker", "Özdemir", "Hoffmann",
    "Schäfer", "Krüger", "Smith", "Jones", "Brown", "García", "Dubois", "Nørgaard", "Lefèvre",
    "Schulz", "Wagner", "Becker", "Wolf", "Neumann", "Braun"};
inline constexpr std::array<std::string_view, 8> kDomains = {
    "example.de", "example.com", "firma.example", "verein.example", "shop.example",
    "behoerde.example", "uni.example", "mail.example"};

// Makes the ASCII local part of an address from a UTF-8 name: "Jörg" becomes "jxrg". Bytes from
// 0x80 to 0xBF continue a character and are dropped, since its lead byte has already given the
// 'x'. Different names can fold to the same text.
inline std::string ascii_fold(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (c >= 0xC0) {
      out += 'x';  // one letter for the whole multi-byte character
    }
  }
  return out;
}

// Computes the calendar date with integers alone, without time zone or locale. The input must not
// be negative, because / and % round toward zero. The fields have a fixed width, so these strings
// sort by time and their first ten characters are the date.
inline std::string utc_text(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  // civil_from_days (days since 1970-01-01)
  days += 719468;
  // Years are counted from 1 March here, which puts the leap day at the end of a year. An era is
  // 400 years, or 146097 days. For 1577836800 the shifted day count is 737730, giving era 5 and
  // day 7245 within it.
  int64_t era = days / 146097;
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month number with March as 0. In the example yoe is 19 and doy is 306, so mp is 10, d is 1 and
  // m is 1.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February still belong to the year that began the March before: 2019 becomes 2020
  // in the example, giving 2020-01-01.
  if (m <= 2) ++y;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld+00:00",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60));
  return buf;
}

// The name may be empty, for senders known by address alone; the address is always set.
struct Person {
  std::string name;
  std::string addr;
};

// The index at the end of the local part keeps addresses distinct even when names repeat: Jörg
// Müller at index 7 becomes jxrg.mxller7. Both names are drawn even if the display name stays
// empty, because the address needs them.
inline std::vector<Person> make_people(Rng& rng, int count) {
  std::vector<Person> people;
  for (int i = 0; i < count; ++i) {
    std::string first(rng.pick(kFirstNames));
    std::string last(rng.pick(kLastNames));
    Person p;
    p.name = rng.percent(15) ? "" : first + " " + last;
    p.addr = ascii_fold(first) + "." + ascii_fold(last) + std::to_string(i) + "@" +
             std::string(rng.pick(kDomains));
    people.push_back(std::move(p));
  }
  return people;
}

// min_bytes counts UTF-8 bytes, not characters. The loop stops after the word that reaches it, so
// the result may run over by part of a word and its punctuation. Zero gives an empty string.
inline std::string words(Rng& rng, bool german, std::size_t min_bytes) {
  std::string out;
  int in_sentence = 0;
  while (out.size() < min_bytes) {
    std::string_view w = german ? rng.pick(kGermanWords) : rng.pick(kEnglishWords);
    if (!out.empty()) out += ' ';
    out += w;
    // The seventh word is the first that can end a sentence. The chance is drawn only from there
    // on, so the number of draws depends on the text so far.
    if (++in_sentence > 6 && rng.percent(20)) {
      out += rng.percent(10) ? ".\n\n" : ".";
      in_sentence = 0;
    }
  }
  return out;
}

// Wraps slices of the text in table rows until the size is reached, starting over when the text
// runs out. The closing tags come on top of min_bytes.
inline std::string html_of(Rng& rng, const std::string& text, std::size_t min_bytes) {
  std::string html =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>body{font-family:Helvetica,"
      "Arial,sans-serif;color:#222;}td{padding:4px 8px;}</style></head><body>"
      "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\">";
  std::size_t pos = 0;
  while (html.size() < min_bytes) {
    std::size_t len = 200 + rng.below(300);
    // substr throws when its start lies past the end, so pos must wrap first. With an empty text
    // the loop still ends, because the row markup alone makes html grow.
    if (pos >= text.size()) pos = 0;
    std::string chunk = text.substr(pos, len);
    pos += len;
    html += "<tr><td style=\"font-size:14px;line-height:20px;color:#333333;"
            "padding:8px 24px 8px 24px;background-color:#ffffff;\"><p style=\"margin:0 0 12px 0;"
            "font-family:Helvetica,Arial,sans-serif;\">";
    // The text goes in unescaped. The word tables contain no <, > or &; a new word with one of
    // them would need escaping here.
    html += chunk;
    html += "</p></td></tr>";
  }
  html += "</table></body></html>";
  return html;
}

}  // namespace corpus_detail

// Writes the accounts, folders, contacts and messages into a migrated, empty store.
inline Result<CorpusInfo> generate_mail_corpus(storage::DbState& db, const CorpusSpec& spec) {
  using namespace corpus_detail;
  // One generator serves people, contacts and messages in that order, so a change to an earlier
  // part also changes all later ones.
  Rng rng(spec.seed);
  // The permille values must add up to 1000, as the folder choice below draws from 0 to 999.
  struct FolderPlan {
    const char* id;
    const char* account;
    const char* name;
    const char* special_use;
    int permille;
  };
  // Weights in permille; the archive holds 60% and the first inbox 20%.
  static constexpr FolderPlan kFolders[] = {
      {"f-a1-inbox", "a1", "INBOX", "inbox", 200},
      {"f-a1-archive", "a1", "Archiv", "archive", 600},
      {"f-a1-sent", "a1", "Gesendet", "sent", 50},
      {"f-a1-drafts", "a1", "Entwürfe", "drafts", 5},
      {"f-a1-junk", "a1", "Spam", "junk", 10},
      {"f-a1-trash", "a1", "Papierkorb", "trash", 15},
      {"f-a1-projects", "a1", "Projekte", "custom", 20},
      {"f-a2-inbox", "a2", "Inbox", "inbox", 50},
      {"f-a2-sent", "a2", "Sent", "sent", 20},
      {"f-a3-inbox", "a3", "INBOX", "inbox", 30},
  };
  // The order matters: the account with id "a1" must be at index 0, "a2" at 1 and so on, because
  // the message loop works out the index from the digit.
  static constexpr const char* kAccounts[][3] = {
      {"a1", "imap_smtp", "lena.schmidt@example.de"},
      {"a2", "jmap", "l.schmidt@firma.example"},
      {"a3", "corvane", "lena@corvane.example"},
  };
  std::vector<Person> people = make_people(rng, 3000);

  // The commit is reached only if every insert succeeded. An error leaves the lambda early and is
  // passed to the caller before any message is generated.
  Status setup = db.with_connection([&](storage::Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(conn));
    for (const auto& a : kAccounts) {
      CV_ASSIGN_OR_RETURN(storage::Statement st,
                          conn.prepare("INSERT INTO accounts (id, kind, display_name, email) "
                                       "VALUES (?1, ?2, 'Lena Schmidt', ?3)"));
      CV_RETURN_IF_ERROR(st.bind_text(1, a[0]).bind_text(2, a[1]).bind_text(3, a[2]).run());
    }
    for (const FolderPlan& f : kFolders) {
      CV_ASSIGN_OR_RETURN(storage::Statement st,
                          conn.prepare("INSERT INTO folders (id, account_id, remote_id, name, "
                                       "special_use) VALUES (?1, ?2, ?3, ?4, ?5)"));
      CV_RETURN_IF_ERROR(st.bind_text(1, f.id)
                             .bind_text(2, f.account)
                             .bind_text(3, f.name)
                             .bind_text(4, f.name)
                             .bind_text(5, f.special_use)
                             .run());
    }
    // A contact list of 500 of the senders.
    for (int i = 0; i < 500; ++i) {
      // Drawn with replacement, so one person can appear under several contact ids, and a
      // contact's display name can be empty.
      const Person& p = people[rng.below(people.size())];
      CV_ASSIGN_OR_RETURN(storage::Statement st,
                          conn.prepare("INSERT INTO contacts (id, account_id, display_name, "
                                       "email) VALUES (?1, 'a1', ?2, ?3)"));
      CV_RETURN_IF_ERROR(
          st.bind_text(1, "c" + std::to_string(i)).bind_text(2, p.name).bind_text(3, p.addr).run());
    }
    return tx.commit();
  });
  CV_RETURN_IF_ERROR(setup);

  CorpusInfo info;
  info.big_folder_id = "f-a1-archive";
  info.inbox_folder_id = "f-a1-inbox";
  // Not in the word tables, so it appears only where the loop below adds it to a subject.
  info.rare_word = "Zyklotronwartung";
  // Its domain is not in kDomains, so no generated person can have this address.
  info.first_contact_sender = "erstkontakt.neu@unbekannt.example";
  const int64_t start = 1577836800;  // 2020-01-01
  // A fixed range instead of the current time keeps the dates reproducible; the latest possible
  // one is 2026-05-03T19:33:19.
  const int64_t span = 200000000;    // about six years

  std::vector<mail::StoredMessage> batch;
  for (int i = 0; i < spec.messages; ++i) {
    uint64_t roll = rng.below(1000);
    const FolderPlan* folder = &kFolders[0];
    // Walks the weights, subtracting each one passed. A roll of 830 becomes 630 after the inbox
    // and 30 after the archive, which is below 50, so the message goes to f-a1-sent.
    for (const FolderPlan& f : kFolders) {
      if (roll < static_cast<uint64_t>(f.permille)) {
        folder = &f;
        break;
      }
      roll -= static_cast<uint64_t>(f.permille);
    }
    // Turns the digit of the account id into a table index: "a2" gives 1. This works only for
    // one-digit ids.
    const char* own = kAccounts[folder->account[1] - '1'][2];
    bool outgoing = std::string_view(folder->special_use) == "sent" ||
                    std::string_view(folder->special_use) == "drafts";
    const Person& other = people[rng.below(people.size())];
    bool german = rng.percent(60);

    mail::StoredMessage m;
    m.account_id = folder->account;
    m.folder_id = folder->id;
    m.remote_uid = std::to_string(i + 1);
    m.message_id_header = "<" + std::to_string(rng.next()) + "@" + std::string(rng.pick(kDomains)) + ">";
    m.subject = words(rng, german, 20 + rng.below(40));
    // Hits i = 5000, 15000 and so on: ten messages of 100,000, and none in a corpus of 5000 or
    // fewer.
    if (i % 10000 == 5000) m.subject += " " + info.rare_word;
    m.from_name = outgoing ? "Lena Schmidt" : other.name;
    m.from_addr = outgoing ? own : other.addr;
    m.to_addrs = outgoing ? (other.name.empty() ? other.addr : other.name + " <" + other.addr + ">")
                          : std::string("Lena Schmidt <") + own + ">";
    if (rng.percent(20)) m.cc_addrs = people[rng.below(people.size())].addr;
    m.text_body = words(rng, german, 4500 + rng.below(1000));
    m.html_body = html_of(rng, m.text_body, 23000 + rng.below(4000));
    m.snippet = m.text_body.substr(0, 150);
    m.raw_headers = "Received: from mx.example by mail.example; " + utc_text(start) +
                    "\r\nFrom: " + m.from_addr + "\r\nTo: " + m.to_addrs + "\r\nSubject: " +
                    m.subject + "\r\nMessage-ID: " + m.message_id_header +
                    "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; "
                    "boundary=\"b1\"\r\n";
    // The three results are drawn independently, so mixes such as a dmarc pass beside a failed spf
    // and no dkim do occur.
    m.auth_badges.spf = rng.percent(90) ? "pass" : "softfail";
    m.auth_badges.dkim = rng.percent(85) ? "pass" : "none";
    m.auth_badges.dmarc = rng.percent(80) ? "pass" : "none";
    if (m.auth_badges.dkim == "pass") m.auth_badges.dkim_domain = std::string(rng.pick(kDomains));
    if (rng.percent(10)) m.labels.push_back("Work");
    if (rng.percent(5)) m.labels.push_back("Privat");
    // Dates are independent of i, so neither the order of storing nor remote_uid follows the time
    // received.
    m.received_at_utc = utc_text(start + static_cast<int64_t>(rng.below(span)));
    // Outgoing mail is always read and skips the draw. Incoming mail has a weight of 925 in 1000,
    // so about 28% of all messages are unread.
    m.is_read = outgoing || !rng.percent(30);
    m.is_flagged = rng.percent(5);
    m.size_bytes = 32000 + static_cast<int64_t>(rng.below(20000));
    if (rng.percent(20)) {
      int count = 1 + static_cast<int>(rng.below(3));
      for (int k = 0; k < count; ++k) {
        // Only the metadata is filled in: a blob id and a size, with no content. The size still
        // counts toward that of the message.
        mail::StoredAttachment a;
        a.file_name = (german ? "Rechnung_" : "invoice_") + std::to_string(rng.below(100000)) + ".pdf";
        a.content_type = "application/pdf";
        a.remote_blob_id = "blob-" + std::to_string(rng.next());
        a.size_bytes = 20000 + static_cast<int64_t>(rng.below(2000000));
        m.size_bytes += a.size_bytes;
        m.attachments.push_back(std::move(a));
      }
    }
    if (rng.percent(1)) {
      mail::ZugferdInvoice inv;
      inv.format = "ZUGFeRD 2.2 / Factur-X";
      inv.invoice_number = "RE-" + std::to_string(i);
      inv.issue_date = m.received_at_utc.substr(0, 10);
      inv.seller_name = other.name;
      inv.buyer_name = "Lena Schmidt";
      inv.currency = "EUR";
      inv.net_total = "100.00";
      inv.tax_total = "19.00";
      inv.gross_total = "119.00";
      m.zugferd = inv;
    }
    // Comes after all draws for this message, so replacing its folder and sender leaves every
    // other message unchanged. With 100,000 messages it is i = 50000.
    if (i == spec.messages / 2) {
      m.folder_id = "f-a1-inbox";
      m.account_id = "a1";
      m.from_name = "Neu Kontakt";
      m.from_addr = info.first_contact_sender;
    }
    batch.push_back(std::move(m));
    // The second condition sends the last, partly filled batch: 1200 messages in batches of 500 go
    // out as 500, 500 and 200. A batch size of zero or less is never matched, so everything goes
    // out in one call at the end.
    if (static_cast<int>(batch.size()) == spec.batch || i + 1 == spec.messages) {
      auto stored = mail::store_messages(db, batch);
      if (!stored.ok()) return stored.error();
      // The vector is reused; without this the next call would pass the same messages again.
      batch.clear();
    }
  }
  return info;
}

}  // namespace corvane::bench
