/*
 * Stores contacts in SQLite, searches them, and converts them between the Contact struct, the
 * frontend's JSON and a table row. Incoming JSON becomes a Contact, which an upsert writes under
 * its own id or under that of the row already holding its remote href; reads go from row to
 * Contact and, for list_contacts, on to JSON. The column list, the names table, the bind numbers
 * and the reader's positions all describe one column order and have to change together. Each
 * database function takes the connection through DbState::with_connection, and list_contacts moves
 * that work to the blocking pool.
 */
#include "groupware/contacts.h"

#include <memory>

#include "core/json.h"
#include "core/unicode.h"
#include "groupware/record_fields.h"
#include "runtime/executor.h"

namespace corvane::groupware {
namespace {

using detail::bind_optional_text;
using detail::ColumnReader;
using detail::optional_json;
using storage::Connection;
using storage::Statement;

// Order matters: entry n belongs to result column n as contact_from_row reads it, meaning the 18
// columns of kColumns followed by the photo at position 18.
constexpr const char* kColumnNames[] = {
    "id",          "account_id",     "remote_href", "display_name",   "email",
    "phone",       "organization",   "role",        "notes",          "department",
    "birthday",    "anniversary",    "website",     "emails_json",    "phones_json",
    "addresses_json", "urls_json",   "categories_json", "photo_data_url"};

// Leaves out the photo so that each SELECT can append either photo_data_url or NULL as the 19th
// column. contact_from_row needs that column in both cases.
constexpr const char* kColumns =
    "id, account_id, remote_href, display_name, email, phone, organization, role, notes, "
    "department, birthday, anniversary, website, emails_json, phones_json, addresses_json, "
    "urls_json, categories_json";

// account_id is missing from the update list, so an update never moves a contact to another
// account. The remote href survives a NULL, but the photo does not: a Contact without one clears
// the stored photo. A Contact read with with_photos false must therefore get its photo back before
// it is written.
constexpr const char* kUpsert =
    "INSERT INTO contacts (id, account_id, remote_href, display_name, email, phone, "
    "organization, role, notes, department, birthday, anniversary, website, emails_json, "
    "phones_json, addresses_json, urls_json, categories_json, photo_data_url) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19) "
    "ON CONFLICT(id) DO UPDATE SET "
    "remote_href = COALESCE(excluded.remote_href, contacts.remote_href), "
    "display_name = excluded.display_name, email = excluded.email, phone = excluded.phone, "
    "organization = excluded.organization, role = excluded.role, notes = excluded.notes, "
    "department = excluded.department, birthday = excluded.birthday, "
    "anniversary = excluded.anniversary, website = excluded.website, "
    "emails_json = excluded.emails_json, phones_json = excluded.phones_json, "
    "addresses_json = excluded.addresses_json, urls_json = excluded.urls_json, "
    "categories_json = excluded.categories_json, photo_data_url = excluded.photo_data_url";

// Continues a SELECT list, hence the leading space. An empty ?1 lets all rows through; otherwise
// ?2 is matched against each listed column. The columns go through unicode_lower because SQLite's
// own LIKE ignores case for ASCII letters only, and that function has to be registered on the
// connection. NOCASE folds just ASCII too, so a name starting with "Ä" sorts after "Z".
constexpr const char* kSearch =
    " FROM contacts WHERE (?1 = '' OR unicode_lower(display_name) LIKE ?2 "
    "OR unicode_lower(email) LIKE ?2 OR unicode_lower(organization) LIKE ?2 "
    "OR unicode_lower(department) LIKE ?2 OR unicode_lower(phone) LIKE ?2 "
    "OR unicode_lower(COALESCE(emails_json, '')) LIKE ?2 "
    "OR unicode_lower(COALESCE(categories_json, '')) LIKE ?2) "
    "ORDER BY display_name COLLATE NOCASE ASC";

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// output. The members ending in Json go out as strings that contain JSON, not as nested arrays.
nlohmann::ordered_json contact_to_json(const Contact& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = c.id;
  out["accountId"] = c.account_id;
  out["remoteHref"] = optional_json(c.remote_href);
  out["displayName"] = c.display_name;
  out["email"] = c.email;
  out["phone"] = c.phone;
  out["organization"] = c.organization;
  out["role"] = c.role;
  out["notes"] = c.notes;
  out["department"] = c.department;
  out["birthday"] = optional_json(c.birthday);
  out["anniversary"] = optional_json(c.anniversary);
  out["website"] = c.website;
  out["emailsJson"] = optional_json(c.emails_json);
  out["phonesJson"] = optional_json(c.phones_json);
  out["addressesJson"] = optional_json(c.addresses_json);
  out["urlsJson"] = optional_json(c.urls_json);
  out["categoriesJson"] = optional_json(c.categories_json);
  out["photoDataUrl"] = optional_json(c.photo_data_url);
  return out;
}

// Stops at the first field that fails, so one error is reported even if several fields are bad.
// The members ending in Json are taken as plain strings without being parsed, which is why their
// readers, such as list_contact_photo_map, must cope with damaged text.
Result<Contact> contact_from_json(const nlohmann::json& o) {
  if (!o.is_object()) return json::not_an_object_error();
  using detail::text_field_or_empty;
  Contact c;
  CV_ASSIGN_OR_RETURN(c.id, json::required_string(o, "id"));
  CV_ASSIGN_OR_RETURN(c.account_id, json::required_string(o, "accountId"));
  CV_ASSIGN_OR_RETURN(c.remote_href, json::optional_string(o, "remoteHref"));
  CV_ASSIGN_OR_RETURN(c.display_name, json::required_string(o, "displayName"));
  CV_ASSIGN_OR_RETURN(c.email, text_field_or_empty(o, "email"));
  CV_ASSIGN_OR_RETURN(c.phone, text_field_or_empty(o, "phone"));
  CV_ASSIGN_OR_RETURN(c.organization, text_field_or_empty(o, "organization"));
  CV_ASSIGN_OR_RETURN(c.role, text_field_or_empty(o, "role"));
  CV_ASSIGN_OR_RETURN(c.notes, text_field_or_empty(o, "notes"));
  CV_ASSIGN_OR_RETURN(c.department, text_field_or_empty(o, "department"));
  CV_ASSIGN_OR_RETURN(c.birthday, json::optional_string(o, "birthday"));
  CV_ASSIGN_OR_RETURN(c.anniversary, json::optional_string(o, "anniversary"));
  CV_ASSIGN_OR_RETURN(c.website, text_field_or_empty(o, "website"));
  CV_ASSIGN_OR_RETURN(c.emails_json, json::optional_string(o, "emailsJson"));
  CV_ASSIGN_OR_RETURN(c.phones_json, json::optional_string(o, "phonesJson"));
  CV_ASSIGN_OR_RETURN(c.addresses_json, json::optional_string(o, "addressesJson"));
  CV_ASSIGN_OR_RETURN(c.urls_json, json::optional_string(o, "urlsJson"));
  CV_ASSIGN_OR_RETURN(c.categories_json, json::optional_string(o, "categoriesJson"));
  CV_ASSIGN_OR_RETURN(c.photo_data_url, json::optional_string(o, "photoDataUrl"));
  return c;
}

// Reads by position, so the statement must select kColumns plus one more column and must stand on
// a row. A column inserted in the middle shifts all the numbers after it.
Result<Contact> contact_from_row(const Statement& row) {
  const ColumnReader r(row, kColumnNames);
  Contact c;
  CV_ASSIGN_OR_RETURN(c.id, r.text(0));
  CV_ASSIGN_OR_RETURN(c.account_id, r.text(1));
  CV_ASSIGN_OR_RETURN(c.remote_href, r.optional_text(2));
  CV_ASSIGN_OR_RETURN(c.display_name, r.text(3));
  CV_ASSIGN_OR_RETURN(c.email, r.text(4));
  CV_ASSIGN_OR_RETURN(c.phone, r.text(5));
  CV_ASSIGN_OR_RETURN(c.organization, r.text(6));
  CV_ASSIGN_OR_RETURN(c.role, r.text(7));
  CV_ASSIGN_OR_RETURN(c.notes, r.text(8));
  // Added by a migration: rows from before it may hold anything there.
  c.department = r.text_or_empty(9);
  CV_ASSIGN_OR_RETURN(c.birthday, r.optional_text(10));
  CV_ASSIGN_OR_RETURN(c.anniversary, r.optional_text(11));
  // Read as leniently as department: an odd value here does not fail the contact, unlike in the
  // columns read through CV_ASSIGN_OR_RETURN.
  c.website = r.text_or_empty(12);
  CV_ASSIGN_OR_RETURN(c.emails_json, r.optional_text(13));
  CV_ASSIGN_OR_RETURN(c.phones_json, r.optional_text(14));
  CV_ASSIGN_OR_RETURN(c.addresses_json, r.optional_text(15));
  CV_ASSIGN_OR_RETURN(c.urls_json, r.optional_text(16));
  CV_ASSIGN_OR_RETURN(c.categories_json, r.optional_text(17));
  // For a query made without photos this column is a literal NULL, so the field is absent even
  // though the table may hold a photo.
  CV_ASSIGN_OR_RETURN(c.photo_data_url, r.optional_text(18));
  return c;
}

namespace {

// Takes a connection instead of the DbState so that it can run inside the transaction of
// upsert_contacts, which already holds the database slot.
Status upsert_contact_on(Connection& conn, const Contact& c) {
  {
    std::string row_id = c.id;
    // The remote href takes precedence over the id. If row "a" holds this href and the contact
    // arrives with id "b", row_id becomes "a", the insert conflicts on it and updates that row,
    // and "b" is never stored. An empty href identifies nothing, so such contacts go by their id.
    if (c.remote_href && !c.remote_href->empty()) {
      CV_ASSIGN_OR_RETURN(Statement find,
                          conn.prepare_cached("SELECT id FROM contacts WHERE account_id = ?1 AND "
                                              "remote_href = ?2 LIMIT 1"));
      find.bind_text(1, c.account_id).bind_text(2, *c.remote_href);
      CV_ASSIGN_OR_RETURN(bool found, find.step());
      // Copied because the column text belongs to `find`, which ends with this block.
      if (found) row_id = std::string(find.column_text(0));
    }
    std::optional<std::string> photo;
    // A blank photo counts as none, so the contact also drops out of the photo map. The trimming
    // serves the test alone; a real photo is stored as it came.
    if (c.photo_data_url && !unicode::trim_whitespace(*c.photo_data_url).empty()) {
      photo = c.photo_data_url;
    }
    CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare_cached(kUpsert));
    // Parameters count from 1 while contact_from_row counts columns from 0: department is bound at
    // 10 and read at 9.
    stmt.bind_text(1, row_id).bind_text(2, c.account_id);
    bind_optional_text(stmt, 3, c.remote_href);
    stmt.bind_text(4, c.display_name).bind_text(5, c.email).bind_text(6, c.phone);
    stmt.bind_text(7, c.organization).bind_text(8, c.role).bind_text(9, c.notes);
    stmt.bind_text(10, c.department);
    bind_optional_text(stmt, 11, c.birthday);
    bind_optional_text(stmt, 12, c.anniversary);
    stmt.bind_text(13, c.website);
    bind_optional_text(stmt, 14, c.emails_json);
    bind_optional_text(stmt, 15, c.phones_json);
    bind_optional_text(stmt, 16, c.addresses_json);
    bind_optional_text(stmt, 17, c.urls_json);
    bind_optional_text(stmt, 18, c.categories_json);
    bind_optional_text(stmt, 19, photo);
    return stmt.run();
  }
}

}  // namespace

// The lookup by href and the write happen in one with_connection call, so no other user of this
// DbState can slip in between them.
Status upsert_contact(storage::DbState& db, const Contact& c) {
  return db.with_connection([&](Connection& conn) { return upsert_contact_on(conn, c); });
}

Status upsert_contacts(storage::DbState& db, const std::vector<Contact>& contacts) {
  return db.with_connection([&](Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(conn));
    // Later contacts see the rows written earlier in the same batch: two with the same account and
    // href end as one row with the first one's id and the last one's fields. A failure returns
    // before the commit, which undoes the whole batch.
    for (const Contact& c : contacts) CV_RETURN_IF_ERROR(upsert_contact_on(conn, c));
    return tx.commit();
  });
}

Result<std::optional<Contact>> load_contact(storage::DbState& db, std::string_view id) {
  return db.with_connection([&](Connection& conn) -> Result<std::optional<Contact>> {
    CV_ASSIGN_OR_RETURN(Statement stmt,
                        conn.prepare_cached(std::string("SELECT ") + kColumns +
                                            ", photo_data_url FROM contacts WHERE id = ?1"));
    stmt.bind_text(1, id);
    CV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    // An unknown id is a success with an empty optional, not an error, so callers have to check
    // both.
    if (!has_row) return std::optional<Contact>();
    CV_ASSIGN_OR_RETURN(Contact contact, contact_from_row(stmt));
    return std::optional<Contact>(std::move(contact));
  });
}

// Finds the row by the same account and href pair as upsert_contact_on. As an upsert replaces the
// photo, a caller that wants to keep the stored one can fetch it here and put it into the Contact
// first.
Result<std::optional<std::string>> load_contact_photo_by_href(storage::DbState& db,
                                                              std::string_view account_id,
                                                              std::string_view remote_href) {
  return db.with_connection([&](Connection& conn) -> Result<std::optional<std::string>> {
    CV_ASSIGN_OR_RETURN(Statement stmt,
                        conn.prepare_cached("SELECT photo_data_url FROM contacts WHERE "
                                            "account_id = ?1 AND remote_href = ?2 LIMIT 1"));
    stmt.bind_text(1, account_id).bind_text(2, remote_href);
    CV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    // No such contact, a NULL photo and an empty one all give the same empty result; the caller
    // cannot tell them apart.
    if (!has_row || stmt.column_is_null(0)) return std::optional<std::string>();
    std::string photo(stmt.column_text(0));
    if (photo.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(photo));
  });
}

Result<std::vector<Contact>> query_contacts(storage::DbState& db,
                                            std::optional<std::string_view> query,
                                            bool with_photos) {
  // No query and an empty query both fold to "", which switches the filter off in kSearch. The
  // folding has to agree with unicode_lower in the SQL, or text that differs just in case would
  // stop matching.
  const std::string folded = detail::fold_search_text(query.value_or(std::string_view()));
  const std::string pattern = detail::like_pattern(folded);
  return db.with_connection([&](Connection& conn) -> Result<std::vector<Contact>> {
    // Without photos the column is not even read: photos can be megabytes each.
    const std::string sql = std::string("SELECT ") + kColumns +
                            (with_photos ? ", photo_data_url" : ", NULL") + kSearch;
    // The search text is bound and not built into the SQL, so there are just two statement texts
    // to cache, with and without photos.
    CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare_cached(sql));
    stmt.bind_text(1, folded).bind_text(2, pattern);
    std::vector<Contact> out;
    while (true) {
      CV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
      if (!has_row) break;
      // One row that cannot be read fails the whole query; the contacts gathered so far are
      // discarded.
      CV_ASSIGN_OR_RETURN(Contact contact, contact_from_row(stmt));
      out.push_back(std::move(contact));
    }
    return out;
  });
}

Result<nlohmann::ordered_json> list_contacts(std::shared_ptr<storage::DbState> db,
                                             std::optional<std::string> query, bool with_photos) {
  // The lambda owns a share of the database and its own copy of the search text, so both stay
  // alive while the work runs on another thread. The view `q` points into that copy and must not
  // outlive the call.
  CV_ASSIGN_OR_RETURN(std::vector<Contact> contacts,
                      runtime::run_blocking([db, query = std::move(query), with_photos] {
                        std::optional<std::string_view> q;
                        if (query) q = *query;
                        return query_contacts(*db, q, with_photos);
                      }));
  // The JSON is built once query_contacts has returned, so the database slot is already free
  // during the conversion.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Contact& c : contacts) out.push_back(contact_to_json(c));
  return out;
}

}  // namespace corvane::groupware
