/*
 * Brings a finished message to a JMAP server in two stages: its bytes go up as a blob, then one
 * request imports that blob as an Email and submits it. The blob id and the mailbox and identity
 * ids from the lookups meet in a SubmitRequest, which becomes JSON and whose answer is sorted into
 * refused, unconfirmed or sent. The upload may replace the caller's session after a 401, so the
 * later steps need that same object: they take the mail account id from it. A malformed lookup
 * answer counts as nothing found, a malformed upload answer as an error.
 */
#include "net/jmap/jmap_submit.h"

#include "core/ascii.h"
#include "core/json.h"
#include "core/unicode.h"
#include "net/http/url.h"
#include "net/jmap/jmap_call.h"
#include "net/jmap/jmap_session.h"

namespace corvane::net::jmap {
namespace {

using nlohmann::json;

// Email/import needs the mail capability and EmailSubmission/set the submission one, so the
// request that holds both calls names both. The lookups list only what their single call uses.
const std::vector<std::string> kSubmitCaps = {"urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail",
                                              "urn:ietf:params:jmap:submission"};

net::http::HttpRequest upload_request(const JmapSession& session, std::string bytes,
                                      std::stop_token stop) {
  net::http::HttpRequest request("POST", upload_url_for_account(session.upload_url, session.mail_account_id));
  request.stop = std::move(stop);
  // Assigned before apply_jmap_auth adds its header; in the other order this would wipe the
  // Authorization header.
  request.headers = {{"Content-Type", "message/rfc822"}};
  apply_jmap_auth(request, session.auth);
  request.body = std::move(bytes);
  request.stall_timeout = kUploadStallTimeout;
  return request;
}

// Tells a real refusal from a formality: a missing, null or empty "notCreated" gives false,
// {"send0": {...}} gives true.
bool non_empty_object(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_object() && !it->empty();
}

// The key is tested with contains() first because operator[] on a const json must not be used with
// a missing key. A null under the creation id does not count as created.
bool created(const json& args, const char* creation_id) {
  auto it = args.find("created");
  return it != args.end() && it->is_object() && it->contains(creation_id) &&
         (*it)[creation_id].is_object();
}

// For answers in which the server itself said no; a failure that leaves the outcome open is built
// with false instead, so a caller can tell whether the message may already be out.
SubmitOutcome refused(std::string text) {
  return {Error::message(std::move(text), ErrorKind::kRefused), true};
}

}  // namespace

std::string upload_url_for_account(std::string_view upload_url, std::string_view account_id) {
  std::string out(upload_url);
  const std::string encoded = net::http::percent_encode_component(account_id);
  // The search resumes behind the inserted id, so an id that itself contained the placeholder
  // could not loop forever. With "/up/{accountId}/x" and "u1" the match is at 4, 11 characters
  // become 2, and the search goes on at 6.
  for (std::size_t at = out.find("{accountId}"); at != std::string::npos;
       at = out.find("{accountId}", at + encoded.size())) {
    out.replace(at, 11, encoded);
  }
  return out;
}

Result<std::string> upload_jmap_blob(net::http::HttpSessionPool& pool, const net::AccountRef& account,
                                     std::string_view password, JmapSession& session,
                                     std::string_view bytes) {
  return upload_jmap_blob_owned(pool, account, password, session, std::string(bytes));
}

Result<std::string> upload_jmap_blob_owned(net::http::HttpSessionPool& pool,
                                           const net::AccountRef& account, std::string_view password,
                                           JmapSession& session, std::string bytes) {
  // The one request holds the bytes for both tries: the second differs only in its
  // credentials.
  net::http::HttpRequest request = upload_request(session, std::move(bytes), account.stop);
  auto response = pool.transfer_client().send(request);
  if (!response.ok()) {
    return Error::message("JMAP Blob-Upload fehlgeschlagen", response.error().kind())
        .with_detail(response.error().text());
  }
  if (response->status == 401) {
    // Must come before get_jmap_session, which would otherwise return the cached session whose
    // credentials were just rejected.
    pool.invalidate_account_sessions(account.id);
    CV_ASSIGN_OR_RETURN(session, get_jmap_session(pool, account, password));
    // The renewed session may name another upload URL or account id, so the target is rebuilt
    // along with the credentials.
    request.url = upload_url_for_account(session.upload_url, session.mail_account_id);
    // Starts the header list afresh, since apply_jmap_auth adds to it and the rejected
    // Authorization header would stay beside the new one.
    request.headers = {{"Content-Type", "message/rfc822"}};
    apply_jmap_auth(request, session.auth);
    response = pool.transfer_client().send(request);
    if (!response.ok()) {
      return Error::message("JMAP Blob-Upload Wiederholung fehlgeschlagen", response.error().kind())
          .with_detail(response.error().text());
    }
  }
  // Also catches a second 401: there is one renewal, and its answer is judged like any other.
  if (response->status < 200 || response->status > 299) {
    // Passing the body's byte length as the limit keeps the whole text, as it can't have more
    // characters than bytes. session.auth is by now the credential of the last try.
    return Error::message("JMAP Blob-Upload Fehler HTTP " + std::to_string(response->status) + ": " +
                              jmap_server_text(response->body, session.auth, response->body.size(), password),
                          ErrorKind::kRefused);
  }
  Result<json> parsed = corvane::json::parse_strict(response->body);
  if (!parsed.ok()) return Error::message("JMAP Upload Antwort ungültig", ErrorKind::kMalformed);
  if (!parsed->is_object() || !parsed->contains("blobId") || !(*parsed)["blobId"].is_string()) {
    return Error::message("JMAP Upload lieferte keine blobId", ErrorKind::kMalformed);
  }
  return (*parsed)["blobId"].get<std::string>();
}

Result<SubmitMailboxes> lookup_submit_mailboxes(net::http::HttpSessionPool& pool,
                                                const net::AccountRef& account,
                                                std::string_view password, const JmapSession& session) {
  // Without an "ids" argument Mailbox/get returns all mailboxes of the account.
  const json calls = json::array({json::array({"Mailbox/get", {{"accountId", session.mail_account_id}}, "mb0"})});
  CV_ASSIGN_OR_RETURN(JmapCallResult result,
                      jmap_call(pool, account, password,
                                {"urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"}, calls));
  SubmitMailboxes out;
  auto response = find_method_response(result.method_responses, "mb0");
  // An answer that is missing, a method error or without a list gives empty ids and no error; only
  // a failed jmap_call is reported as one.
  if (!response || response->first != "Mailbox/get") return out;
  auto list = response->second.find("list");
  if (list == response->second.end() || !list->is_array()) return out;
  auto id_of = [](const json& entry) -> std::optional<std::string> {
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
  };
  for (const json& entry : *list) {
    if (!entry.is_object()) continue;
    auto role = entry.find("role");
    if (role == entry.end() || !role->is_string()) continue;
    // The first mailbox with the role and a string id wins. One without a usable id leaves the
    // field empty, so a later entry can still fill it.
    if (!out.sent && *role == "sent") out.sent = id_of(entry);
    if (!out.drafts && *role == "drafts") out.drafts = id_of(entry);
  }
  // Without a role, the names the folder list itself treats as Sent; never any mailbox.
  if (!out.sent) {
    for (const json& entry : *list) {
      if (!entry.is_object()) continue;
      auto name = entry.find("name");
      if (name == entry.end() || !name->is_string()) continue;
      // Compared in lower case and without outer blanks: " Gesendete Objekte " becomes "gesendete
      // objekte", which holds "gesendet".
      const std::string key = unicode::to_lower(unicode::trim_whitespace(name->get<std::string>()));
      if (key == "inbox") continue;
      if (key.find("sent") != std::string::npos || key.find("gesendet") != std::string::npos) {
        out.sent = id_of(entry);
        if (out.sent) break;
      }
    }
  }
  return out;
}

Result<std::optional<std::string>> lookup_submit_identity(net::http::HttpSessionPool& pool,
                                                          const net::AccountRef& account,
                                                          std::string_view password,
                                                          const JmapSession& session,
                                                          std::string_view email) {
  const json calls = json::array({json::array({"Identity/get", {{"accountId", session.mail_account_id}}, "id0"})});
  CV_ASSIGN_OR_RETURN(JmapCallResult result,
                      jmap_call(pool, account, password,
                                {"urn:ietf:params:jmap:core", "urn:ietf:params:jmap:submission"}, calls));
  auto response = find_method_response(result.method_responses, "id0");
  if (!response || response->first != "Identity/get") return std::optional<std::string>();
  auto list = response->second.find("list");
  if (list == response->second.end() || !list->is_array() || list->empty()) {
    return std::optional<std::string>();
  }
  // Points into the list inside `response`, so it is good only while `response` lives.
  const json* chosen = nullptr;
  for (const json& entry : *list) {
    if (!entry.is_object()) continue;
    auto e = entry.find("email");
    if (e != entry.end() && e->is_string() && ascii::iequals(e->get<std::string>(), email)) {
      chosen = &entry;
      break;
    }
  }
  // No address matched, so the first entry stands in, provided it is an object; later entries are
  // not tried.
  if (chosen == nullptr && (*list)[0].is_object()) chosen = &(*list)[0];
  if (chosen == nullptr) return std::optional<std::string>();
  // The choice is final: if the chosen identity has no string id the result is none, even when
  // another one has.
  auto id = chosen->find("id");
  if (id == chosen->end() || !id->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(id->get<std::string>());
}

json import_and_submit_calls(const SubmitRequest& r, std::string_view mail_account_id) {
  json keywords = json::object();
  json mailbox_ids = json::object();
  // "#send0" refers to the Email that the import in the same request creates under "send0", whose
  // real id is not yet known here.
  json create = {{"emailId", "#send0"}};
  json rcpt = json::array();
  for (const std::string& to : r.rcpt_to) rcpt.push_back({{"email", to}, {"parameters", nullptr}});
  // With an explicit envelope the server delivers to exactly these recipients instead of deriving
  // them from the message headers.
  create["envelope"] = {{"mailFrom", {{"email", r.mail_from}, {"parameters", nullptr}}}, {"rcptTo", rcpt}};
  if (r.identity_id) create["identityId"] = *r.identity_id;
  json submission = {{"accountId", mail_account_id}, {"create", {{"sub0", create}}}};
  // Files the message as a draft first and lets the server move it once the submission succeeded,
  // so a refused one stays in Drafts and doesn't look sent.
  if (r.keep_copy && r.drafts_id) {
    mailbox_ids[*r.drafts_id] = true;
    keywords = {{"$draft", true}, {"$seen", true}};
    // A patch on the Email behind "sub0": "mailboxIds" is replaced as a whole, which takes it out
    // of Drafts, null removes $draft, and $seen stays set.
    submission["onSuccessUpdateEmail"] = {
        {"#sub0", {{"mailboxIds", {{r.sent_id, true}}}, {"keywords/$draft", nullptr}, {"keywords/$seen", true}}}};
  } else if (r.keep_copy) {
    // With no Drafts mailbox the copy goes straight to Sent, without $draft, and needs no later
    // update.
    mailbox_ids[r.sent_id] = true;
    keywords = {{"$seen", true}};
  } else {
    // An import needs some mailbox even for a message that isn't kept, so Drafts, or else Sent,
    // holds it until the successful submission destroys it.
    mailbox_ids[r.drafts_id ? *r.drafts_id : r.sent_id] = true;
    keywords = {{"$draft", true}, {"$seen", true}};
    submission["onSuccessDestroyEmail"] = json::array({"#sub0"});
  }
  json import = {{"accountId", mail_account_id},
                 {"emails",
                  {{"send0",
                    {{"blobId", r.blob_id},
                     {"keywords", keywords},
                     {"mailboxIds", mailbox_ids},
                     {"receivedAt", r.received_at}}}}}};
  // The order matters: the server works through the calls in turn, and "#send0" can be resolved
  // only after the import has run.
  return json::array({json::array({"Email/import", import, "imp0"}),
                      json::array({"EmailSubmission/set", submission, "sub0"})});
}

SubmitOutcome import_and_submit_email(net::http::HttpSessionPool& pool, const net::AccountRef& account,
                                      std::string_view password, const JmapSession& session,
                                      const SubmitRequest& request) {
  Result<JmapCallResult> result =
      jmap_call(pool, account, password, kSubmitCaps, import_and_submit_calls(request, session.mail_account_id));
  // False because the request may have reached the server before the failure.
  if (!result.ok()) return {result.error(), false};
  const json& responses = result->method_responses;
  auto imp = find_method_response(responses, "imp0");
  auto sub = find_method_response(responses, "sub0");
  // The import is examined before the submission: when it fails, "#send0" leads nowhere and the
  // submission's error would only be a consequence hiding the cause.
  if (imp && imp->first == "error") {
    return refused("JMAP Email/import Fehler: " + corvane::json::write_compact(imp->second));
  }
  if (imp && imp->first == "Email/import" && non_empty_object(imp->second, "notCreated")) {
    return refused("JMAP Email/import abgelehnt: " + corvane::json::write_compact(imp->second["notCreated"]));
  }
  if (sub && sub->first == "error") {
    return refused("JMAP EmailSubmission/set Fehler: " + corvane::json::write_compact(sub->second));
  }
  if (sub && sub->first == "EmailSubmission/set" && non_empty_object(sub->second, "notCreated")) {
    return refused("JMAP Versand abgelehnt: " + corvane::json::write_compact(sub->second["notCreated"]));
  }
  // Only an answer showing both creations proves the message went out.
  if (!imp || imp->first != "Email/import" || !created(imp->second, "send0")) {
    // Neither a refusal nor a proof, for instance when "imp0" is absent. It is reported as a
    // transport error with the flag false, since the message may have gone out.
    return {Error::message("JMAP Versand nicht bestätigt: Email/import ohne send0", ErrorKind::kTransport), false};
  }
  if (!sub || sub->first != "EmailSubmission/set" || !created(sub->second, "sub0")) {
    return {Error::message("JMAP Versand nicht bestätigt: EmailSubmission/set ohne sub0", ErrorKind::kTransport), false};
  }
  return {};
}

}  // namespace corvane::net::jmap
