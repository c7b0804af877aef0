/*
 * Changes e-mails and mailboxes on the server and decides from the answer whether the change took
 * place. The public functions build the method arguments, and send_one adds the account id, wraps
 * them into a single call and returns the raw method responses. A successful request says nothing
 * yet about the change itself, so the responses then go through check_email_set_response,
 * mailbox_refusal or the reader inside create_jmap_mailbox. The call id ties the two halves
 * together: the reader must look for the same id that was sent.
 */
#include "net/jmap/jmap_email_set.h"

#include "core/unicode.h"
#include "net/jmap/jmap_call.h"
#include "net/jmap/jmap_session.h"

namespace corvane::net::jmap {
namespace {

using nlohmann::json;

// Sends one method call with the session's mail account id filled in.
Result<json> send_one(net::http::HttpSessionPool& pool, const net::AccountRef& account,
                      std::string_view password, std::string_view method, json arguments,
                      std::string_view call_id) {
  // Needed here only for the account id, because jmap_call takes no session and works from the
  // account and password.
  CV_ASSIGN_OR_RETURN(JmapSession session, get_jmap_session(pool, account, password));
  // Replaces an accountId the caller may have set. The arguments must be an object or null, since
  // operator[] with a key throws on other JSON types.
  arguments["accountId"] = session.mail_account_id;
  // One call is the triple of name, arguments and call id, inside the outer list of calls:
  // [["Email/set", {...}, "del0"]].
  json calls = json::array({json::array({std::string(method), std::move(arguments),
                                         std::string(call_id)})});
  CV_ASSIGN_OR_RETURN(JmapCallResult result,
                      jmap_call(pool, account, password, mail_capabilities(), calls));
  return std::move(result.method_responses);
}

// The refusal of a Mailbox/set call for one mailbox under `member` (notUpdated or
// notDestroyed), or nothing when the answer accepted it.
std::optional<std::string> mailbox_refusal(const json& responses, std::string_view call_id,
                                           const std::string& mailbox_id,
                                           std::string_view member) {
  auto found = find_method_response(responses, call_id);
  // A missing answer counts as a refusal, because nothing then shows that the change was made.
  if (!found) return std::string("keine Antwort");
  const json& args = found->second;
  // An "error" answer concerns the whole call and has no entry per mailbox, so its full arguments
  // become the reason.
  if (found->first == "error") return args.dump();
  if (args.is_object()) {
    auto refused = args.find(std::string(member));
    if (refused != args.end() && refused->is_object()) {
      // Only an entry for this mailbox is a refusal. A missing or null member, or one that lists
      // other ids, counts as accepted.
      auto entry = refused->find(mailbox_id);
      if (entry != refused->end()) return entry->dump();
    }
  }
  return std::nullopt;
}

}  // namespace

const std::vector<std::string>& mail_capabilities() {
  // Built once on the first call, also when threads race for it, and the returned reference stays
  // valid afterwards.
  static const std::vector<std::string> kCaps = {"urn:ietf:params:jmap:core",
                                                 "urn:ietf:params:jmap:mail"};
  return kCaps;
}

Status check_email_set_response(const json& responses, std::string_view call_id) {
  auto found = find_method_response(responses, call_id);
  // Without an answer nothing shows that the server made the change.
  if (!found) return Error::message("JMAP Email/set Antwort fehlt", ErrorKind::kMalformed);
  const json& args = found->second;
  if (found->first == "error") {
    return Error::message("JMAP Email/set Fehler: " + args.dump(), ErrorKind::kRefused);
  }
  // Arguments that are no object cannot list refusals, so they pass as well.
  if (found->first != "Email/set" || !args.is_object()) return ok_status();
  // The order decides which refusal is reported: with entries in both notUpdated and notCreated,
  // the text names notUpdated only. A member that is null or {} refuses nothing.
  for (const char* member : {"notUpdated", "notDestroyed", "notCreated"}) {
    auto it = args.find(member);
    if (it != args.end() && it->is_object() && !it->empty()) {
      return Error::message(std::string("JMAP Email/set ") + member + " Fehler: " + it->dump(),
                            ErrorKind::kRefused);
    }
  }
  return ok_status();
}

std::optional<std::pair<std::string, std::string>> email_set_states(const json& responses,
                                                                    std::string_view call_id) {
  auto found = find_method_response(responses, call_id);
  if (!found || found->first != "Email/set" || !found->second.is_object()) return std::nullopt;
  const json& args = found->second;
  auto old_state = args.find("oldState");
  auto new_state = args.find("newState");
  // Both states or nothing: an oldState of null, which JMAP permits, gives no pair even when
  // newState is a text.
  if (old_state == args.end() || !old_state->is_string() || new_state == args.end() ||
      !new_state->is_string()) {
    return std::nullopt;
  }
  return std::make_pair(old_state->get<std::string>(), new_state->get<std::string>());
}

Result<json> send_email_set(net::http::HttpSessionPool& pool, const net::AccountRef& account,
                            std::string_view password, json arguments, std::string_view call_id) {
  return send_one(pool, account, password, "Email/set", std::move(arguments), call_id);
}

Result<json> destroy_email(net::http::HttpSessionPool& pool, const net::AccountRef& account,
                           std::string_view password, const std::string& email_id) {
  CV_ASSIGN_OR_RETURN(json responses,
                      send_email_set(pool, account, password,
                                     json{{"destroy", json::array({email_id})}}, "del0"));
  // The request can succeed while the e-mail is listed under notDestroyed, so the responses are
  // returned only after this check. A caller that reads them with email_set_states has to pass
  // "del0" too.
  CV_RETURN_IF_ERROR(check_email_set_response(responses, "del0"));
  return responses;
}

Result<json> move_email(net::http::HttpSessionPool& pool, const net::AccountRef& account,
                        std::string_view password, const std::string& email_id,
                        const std::string& mailbox_id) {
  // Sets the whole property instead of patching one key, so the e-mail leaves every other mailbox
  // it was in. For mailbox "m1" the patch is {"mailboxIds": {"m1": true}}.
  json patch = {{"mailboxIds", json{{mailbox_id, true}}}};
  CV_ASSIGN_OR_RETURN(json responses,
                      send_email_set(pool, account, password,
                                     json{{"update", json{{email_id, std::move(patch)}}}}, "mv0"));
  CV_RETURN_IF_ERROR(check_email_set_response(responses, "mv0"));
  return responses;
}

Result<std::string> create_jmap_mailbox(net::http::HttpSessionPool& pool,
                                        const net::AccountRef& account,
                                        std::string_view password, std::string_view name,
                                        const std::optional<std::string>& parent_id) {
  json entry = {{"name", std::string(unicode::trim_whitespace(name))}};
  // Without parentId the server creates the mailbox at the top level.
  if (parent_id && !unicode::trim_whitespace(*parent_id).empty()) entry["parentId"] = *parent_id;
  CV_ASSIGN_OR_RETURN(json responses,
                      send_one(pool, account, password, "Mailbox/set",
                               json{{"create", json{{"mb_new", std::move(entry)}}}}, "mbc0"));
  auto found = find_method_response(responses, "mbc0");
  if (!found) return Error::message("JMAP Mailbox/set Antwort fehlt", ErrorKind::kMalformed);
  const json& args = found->second;
  if (args.is_object()) {
    // Each key is tested before it is read, because operator[] on a const object has undefined
    // behaviour for a missing key.
    const json* created = args.contains("created") ? &args["created"] : nullptr;
    if (created && created->is_object() && created->contains("mb_new")) {
      const json& mb = (*created)["mb_new"];
      // Only an id in text form proves the creation. Anything else falls through to the refusal
      // below.
      if (mb.is_object() && mb.contains("id") && mb["id"].is_string()) {
        return mb["id"].get<std::string>();
      }
    }
  }
  // Stays the reason when the answer has no usable notCreated entry, as with an "error" answer.
  std::string reason = "Ordner konnte nicht erstellt werden";
  if (args.is_object() && args.contains("notCreated") && args["notCreated"].is_object() &&
      args["notCreated"].contains("mb_new") && args["notCreated"]["mb_new"].is_object()) {
    const json& refused = args["notCreated"]["mb_new"];
    if (refused.contains("description")) {
      if (refused["description"].is_string()) reason = refused["description"].get<std::string>();
    } else if (refused.contains("type") && refused["type"].is_string()) {
      reason = refused["type"].get<std::string>();
    }
  }
  return Error::message("JMAP Mailbox/set fehlgeschlagen: " + reason, ErrorKind::kRefused);
}

Status update_jmap_mailbox(net::http::HttpSessionPool& pool, const net::AccountRef& account,
                           std::string_view password, const std::string& mailbox_id,
                           const json& patch, std::string_view call_id,
                           std::string_view refusal_prefix) {
  CV_ASSIGN_OR_RETURN(json responses,
                      send_one(pool, account, password, "Mailbox/set",
                               json{{"update", json{{mailbox_id, patch}}}}, call_id));
  // The server lists refused updates by mailbox id, so the lookup uses the same id as the key
  // under "update".
  if (auto refused = mailbox_refusal(responses, call_id, mailbox_id, "notUpdated")) {
    return Error::message(std::string(refusal_prefix) + *refused, ErrorKind::kRefused);
  }
  return ok_status();
}

Status destroy_jmap_mailbox(net::http::HttpSessionPool& pool, const net::AccountRef& account,
                            std::string_view password, const std::string& mailbox_id) {
  // Without onDestroyRemoveEmails the server refuses to destroy a mailbox that still holds
  // e-mails. With it, e-mails that are in no other mailbox are destroyed along with it.
  json args = {{"destroy", json::array({mailbox_id})}, {"onDestroyRemoveEmails", true}};
  CV_ASSIGN_OR_RETURN(json responses,
                      send_one(pool, account, password, "Mailbox/set", std::move(args), "mbd0"));
  if (auto refused = mailbox_refusal(responses, "mbd0", mailbox_id, "notDestroyed")) {
    return Error::message("JMAP Mailbox/set Löschen fehlgeschlagen: " + *refused,
                          ErrorKind::kRefused);
  }
  return ok_status();
}

}  // namespace corvane::net::jmap
