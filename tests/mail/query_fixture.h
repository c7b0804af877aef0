// A migrated store with helpers that write accounts, folders and message rows directly in
// SQL, so the read side can be tested against exactly the rows it must cope with (older
// body columns, missing rows, damaged values) independently of the write path.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mail_fixture.h"

namespace corvane::mail::testing {

// The defaults fill every column except id, so a test sets only the values it is about. They refer
// to account "acc" and folder "inbox", which message() does not create.
struct MessageRow {
  std::string id;
  std::string account = "acc";
  std::string folder = "inbox";
  std::string subject = "Betreff";
  std::string from_name = "Anna";
  std::string from_addr = "anna@example.org";
  std::string to_addrs = "me@example.org";
  std::string cc_addrs = "";
  std::string received = "2026-05-04T08:00:00+00:00";
  int is_read = 1;
  int is_flagged = 0;
  int has_attachments = 0;
  int has_zugferd = 0;
  long long size = 1000;
  std::string labels_json = "[]";
  // Older body columns of messages.
  std::string text_body = "";
  std::string html_body = "";
  std::string raw_headers = "";
  std::string auth_badges_json = "{}";
  // An empty optional is stored as NULL, which differs from an empty text; the reader may meet
  // both.
  std::optional<std::string> zugferd_json;
  std::optional<std::string> crypto_json;
};

// The same six values as the older body columns of MessageRow, but stored in message_bodies. A
// test can fill either place, both with different values, or neither.
struct BodyRow {
  std::string text_body = "";
  std::string html_body = "";
  std::string raw_headers = "";
  std::string auth_badges_json = "{}";
  std::optional<std::string> zugferd_json;
  std::optional<std::string> crypto_json;
};

class QueryFixture : public MailStoreFixture {
 protected:
  // Makes an SQL text literal by doubling single quotes: it's becomes 'it''s'. Other characters
  // pass unchanged, so damaged JSON reaches the table exactly as written.
  static std::string q(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
      if (c == '\'') out += '\'';
      out += c;
    }
    return out + "'";
  }
  // Without a value this gives the bare word NULL, not a quoted text.
  static std::string q(const std::optional<std::string>& text) {
    return text ? q(*text) : "NULL";
  }

  void account(const std::string& id, const std::string& email,
               const std::string& color = "#2563EB") {
    exec("INSERT INTO accounts (id, kind, display_name, email, color) VALUES (" + q(id) +
         ", 'imap_smtp', 'n', " + q(email) + ", " + q(color) + ")");
  }
  // The remote id is the local id with "r-" in front. The parent is stored as a remote id, so a
  // folder below "inbox" must pass "r-inbox".
  void folder(const std::string& id, const std::string& account, const std::string& name,
              const std::string& special_use,
              const std::optional<std::string>& parent = std::nullopt) {
    exec("INSERT INTO folders (id, account_id, remote_id, name, special_use, parent_remote_id) "
         "VALUES (" + q(id) + ", " + q(account) + ", " + q("r-" + id) + ", " + q(name) + ", " +
         q(special_use) + ", " + q(parent) + ")");
  }
  // Writes the messages row alone, with a remote uid derived from the id. Bodies and labels in
  // their own tables need body() and label(). The values are joined by position, so a new column
  // must be added at the same place in both lists.
  void message(const MessageRow& m) {
    exec("INSERT INTO messages (id, account_id, folder_id, remote_uid, subject, from_name, "
         "from_addr, to_addrs, cc_addrs, received_at_utc, is_read, is_flagged, has_attachments, "
         "has_zugferd, size_bytes, labels_json, text_body, html_body, raw_headers, "
         "auth_badges_json, zugferd_json, crypto_info_json) VALUES (" +
         q(m.id) + ", " + q(m.account) + ", " + q(m.folder) + ", " + q("uid-" + m.id) + ", " +
         q(m.subject) + ", " + q(m.from_name) + ", " + q(m.from_addr) + ", " + q(m.to_addrs) +
         ", " + q(m.cc_addrs) + ", " + q(m.received) + ", " + std::to_string(m.is_read) + ", " +
         std::to_string(m.is_flagged) + ", " + std::to_string(m.has_attachments) + ", " +
         std::to_string(m.has_zugferd) + ", " + std::to_string(m.size) + ", " +
         q(m.labels_json) + ", " + q(m.text_body) + ", " + q(m.html_body) + ", " +
         q(m.raw_headers) + ", " + q(m.auth_badges_json) + ", " + q(m.zugferd_json) + ", " +
         q(m.crypto_json) + ")");
  }
  // Does not touch the messages row, so leaving this call out gives a message that has only its
  // older columns.
  void body(const std::string& message_id, const BodyRow& b) {
    exec("INSERT INTO message_bodies (message_id, text_body, html_body, raw_headers, "
         "auth_badges_json, zugferd_json, crypto_info_json) VALUES (" +
         q(message_id) + ", " + q(b.text_body) + ", " + q(b.html_body) + ", " +
         q(b.raw_headers) + ", " + q(b.auth_badges_json) + ", " + q(b.zugferd_json) + ", " +
         q(b.crypto_json) + ")");
  }
  // Does not update labels_json in messages; a test that needs both to agree must set both.
  void label(const std::string& message_id, const std::string& label) {
    exec("INSERT INTO message_labels (message_id, label) VALUES (" + q(message_id) + ", " +
         q(label) + ")");
  }
  // On a key conflict the new value replaces the stored one, where the plain inserts of the other
  // helpers would fail.
  void setting(const std::string& key, const std::string& value) {
    exec("INSERT OR REPLACE INTO kv_settings (key, value) VALUES (" + q(key) + ", " + q(value) +
         ")");
  }
};

}  // namespace corvane::mail::testing
