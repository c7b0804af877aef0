// Contacts: the record Contact (its JSON form and its row of contacts), the store
// operations every writer and reader of contacts goes through, and the lists behind
// list_contacts and list_contacts_light.
//
// Store operations take the shared DbState and hold its slot mutex for their statements
// only (upsert_contact for both its lookup and its insert); they block and belong on the
// blocking pool. Failures: the locked-store text while no connection is open, else the
// database's own text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "storage/db_state.h"
#include "storage/sqlite.h"

namespace corvane::groupware {

struct Contact {
  std::string id;
  std::string account_id;
  std::optional<std::string> remote_href;
  std::string display_name;
  std::string email;
  std::string phone;
  std::string organization;
  std::string role;
  std::string notes;
  std::string department;
  std::optional<std::string> birthday;
  std::optional<std::string> anniversary;
  std::string website;
  std::optional<std::string> emails_json;      // [{"type":..., "value": address}, ...]
  std::optional<std::string> phones_json;
  std::optional<std::string> addresses_json;
  std::optional<std::string> urls_json;
  std::optional<std::string> categories_json;  // ["name", ...]
  std::optional<std::string> photo_data_url;   // "data:<type>;base64,..."

  friend bool operator==(const Contact&, const Contact&) = default;
};

// All 19 keys in field order (id, accountId, remoteHref, displayName, email, phone,
// organization, role, notes, department, birthday, anniversary, website, emailsJson,
// phonesJson, addressesJson, urlsJson, categoriesJson, photoDataUrl); absent as null.
nlohmann::ordered_json contact_to_json(const Contact& contact);

// Reads an incoming object: id, accountId and displayName required; a missing text field
// is ""; a missing or null optional field is absent; null for a text field or a wrong
// JSON type fails, naming the key. Unknown keys are ignored.
[[nodiscard]] Result<Contact> contact_from_json(const nlohmann::json& object);

// The 19 columns in field order. department and website read as "" when they hold NULL
// or no text; NULL or no text in another text column fails.
[[nodiscard]] Result<Contact> contact_from_row(const storage::Statement& row);

// Inserts the contact, or updates the row with its id; with a non-empty remote href the
// row of the same (account, href) pair is updated instead, keeping that row's id. A photo
// of only white space is stored as NULL. An update never changes account_id, a null
// remote href keeps the stored one, every other null field clears its column.
[[nodiscard]] Status upsert_contact(storage::DbState& db, const Contact& contact);
// upsert_contact of each, in one transaction: all of them or, on a failure, none.
[[nodiscard]] Status upsert_contacts(storage::DbState& db, const std::vector<Contact>& contacts);

[[nodiscard]] Result<std::optional<Contact>> load_contact(storage::DbState& db,
                                                          std::string_view id);

// The stored photo of the contact with this account and remote href (compared exactly);
// nothing when there is no such row or its photo is NULL or empty.
[[nodiscard]] Result<std::optional<std::string>> load_contact_photo_by_href(
    storage::DbState& db, std::string_view account_id, std::string_view remote_href);

// Contacts of every account ordered by display name (ASCII case folded). A query, trimmed
// and with its ASCII letters lower-cased, filters by LIKE '%query%' over the lower-cased
// display name, email, organization, department, phone and the raw emails and categories
// JSON texts; "%" and "_" keep their LIKE meaning. Without photos every photoDataUrl is
// null and the photo column is never read.
[[nodiscard]] Result<std::vector<Contact>> query_contacts(storage::DbState& db,
                                                          std::optional<std::string_view> query,
                                                          bool with_photos);

// list_contacts / list_contacts_light: query_contacts on the blocking pool as a JSON
// array. `with_photos` is the caller's choice (compose windows and the light list: none).
[[nodiscard]] Result<nlohmann::ordered_json> list_contacts(std::shared_ptr<storage::DbState> db,
                                                           std::optional<std::string> query,
                                                           bool with_photos);

}  // namespace corvane::groupware
