// Email/set and Mailbox/set requests of the write-backs, and the readers of their answers.
// Texts are German only. Every request obtains the account's session first and sends one
// method call with the core and mail capabilities. Thread-safe; they block on the network.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "net/account_ref.h"
#include "net/http/session_pool.h"

namespace corvane::net::jmap {

// "urn:ietf:params:jmap:core" and "urn:ietf:params:jmap:mail".
const std::vector<std::string>& mail_capabilities();

// The refusal in an Email/set answer: "JMAP Email/set Fehler: {args}" for an "error"
// response with this call id; "JMAP Email/set {member} Fehler: {object}" for the first of
// notUpdated, notDestroyed, notCreated that is a non-empty object; "JMAP Email/set
// Antwort fehlt" when no response carries the call id. Another method's answer is no
// refusal.
Status check_email_set_response(const nlohmann::json& responses, std::string_view call_id);

// (oldState, newState) of the Email/set answer with this call id, when both are texts.
std::optional<std::pair<std::string, std::string>> email_set_states(
    const nlohmann::json& responses, std::string_view call_id);

// One Email/set call with `arguments` (accountId is filled in from the session); returns
// the method responses. Session and request failures carry jmap_call's texts.
Result<nlohmann::json> send_email_set(net::http::HttpSessionPool& pool,
                                      const net::AccountRef& account, std::string_view password,
                                      nlohmann::json arguments, std::string_view call_id);

// Destroys one e-mail (call id "del0"); a refusal is check_email_set_response's text.
// Returns the responses for the state bookkeeping.
Result<nlohmann::json> destroy_email(net::http::HttpSessionPool& pool,
                                     const net::AccountRef& account, std::string_view password,
                                     const std::string& email_id);
// Sets the e-mail's mailboxIds to exactly `mailbox_id` (call id "mv0").
Result<nlohmann::json> move_email(net::http::HttpSessionPool& pool,
                                  const net::AccountRef& account, std::string_view password,
                                  const std::string& email_id, const std::string& mailbox_id);

// Creates a mailbox (call id "mbc0", creation id "mb_new") named `name` trimmed, below
// `parent_id` when it is given and not blank. Returns the server's id. Failures: "JMAP
// Mailbox/set Antwort fehlt"; "JMAP Mailbox/set fehlgeschlagen: {}" with the refusal's
// description, else its type, else "Ordner konnte nicht erstellt werden".
Result<std::string> create_jmap_mailbox(net::http::HttpSessionPool& pool,
                                        const net::AccountRef& account,
                                        std::string_view password, std::string_view name,
                                        const std::optional<std::string>& parent_id);

// One Mailbox/set update of `mailbox_id` with `patch` (call id as given). Done only when
// the answer for the call id exists, is not "error" and does not list the mailbox under
// notUpdated; otherwise `refusal_prefix` followed by the refusal entry or the error's
// arguments as compact JSON, or by "keine Antwort" when the answer is missing.
Status update_jmap_mailbox(net::http::HttpSessionPool& pool, const net::AccountRef& account,
                           std::string_view password, const std::string& mailbox_id,
                           const nlohmann::json& patch, std::string_view call_id,
                           std::string_view refusal_prefix);

// Mailbox/set destroy of `mailbox_id` with onDestroyRemoveEmails (call id "mbd0"). Counts
// as done only when the answer for the call id exists, is not "error" and does not list
// the mailbox under notDestroyed; otherwise "JMAP Mailbox/set Löschen fehlgeschlagen: "
// followed by what update_jmap_mailbox would put there.
Status destroy_jmap_mailbox(net::http::HttpSessionPool& pool, const net::AccountRef& account,
                            std::string_view password, const std::string& mailbox_id);

}  // namespace corvane::net::jmap
