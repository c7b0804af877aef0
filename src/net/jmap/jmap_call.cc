/*
 * Sends a batch of JMAP method calls in one HTTP request and helps callers use the answer.
 * jmap_call obtains a session, posts to its API URL and returns that session with the
 * methodResponses array, from which find_method_response picks an entry by call id. HTTP and
 * format failures become errors here, while failures of single methods stay inside the array for
 * the caller to examine.
 */
#include "net/jmap/jmap_call.h"

#include "core/json.h"
#include "core/unicode.h"
#include "net/http/url.h"

namespace corvane::net::jmap {
namespace {

using nlohmann::json;

net::http::HttpRequest rpc_request(const JmapSession& session, const std::string& body,
                                   std::stop_token stop) {
  net::http::HttpRequest request("POST", session.api_url);
  request.stop = std::move(stop);
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  apply_jmap_auth(request, session.auth);
  request.body = body;
  return request;
}

void replace_all(std::string& text, std::string_view what, const std::string& with) {
  // The search resumes behind the inserted text, so a value that contains the placeholder is not
  // expanded again and the loop ends. The placeholder must not be empty.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

Result<JmapCallResult> jmap_call(net::http::HttpSessionPool& pool, const net::AccountRef& account,
                                 std::string_view password, const std::vector<std::string>& using_caps,
                                 const json& method_calls) {
  CV_ASSIGN_OR_RETURN(JmapSession session, get_jmap_session(pool, account, password));
  const std::string body = json{{"methodCalls", method_calls}, {"using", json_string_array(using_caps)}}.dump();
  auto response = pool.api_client().send(rpc_request(session, body, account.stop));
  if (!response.ok()) {
    return Error::message("JMAP RPC Anfrage fehlgeschlagen (" + session.api_url + ")", response.error().kind())
        .with_detail(response.error().text());
  }
  if (response->status == 401) {
    // The cached session has to go before the next lookup, or the same one could come back. The
    // request is rebuilt because the API URL and credentials may differ, while the body is reused.
    // There is one retry: a second 401 falls through to the status check and ends as kRefused.
    pool.invalidate_account_sessions(account.id);
    CV_ASSIGN_OR_RETURN(session, get_jmap_session(pool, account, password));
    response = pool.api_client().send(rpc_request(session, body, account.stop));
    if (!response.ok()) {
      return Error::message("JMAP RPC Wiederholung fehlgeschlagen", response.error().kind())
          .with_detail(response.error().text());
    }
  }
  if (response->status < 200 || response->status > 299) {
    return Error::message("JMAP RPC Fehler HTTP " + std::to_string(response->status) + ": " +
                              jmap_server_text(response->body, session.auth, 240, password),
                          ErrorKind::kRefused);
  }
  Result<json> parsed = corvane::json::parse_strict(response->body, kMaxJmapResponseValues);
  // The text itself is no longer needed; only the DOM is.
  std::string().swap(response->body);
  if (!parsed.ok()) {
    if (parsed.error().code() == ErrorCode::kTooManyJsonValues) {
      return Error::message("JMAP RPC Antwort ist zu groß", ErrorKind::kMalformed);
    }
    return Error::message("JMAP RPC Antwort ist kein gültiges JSON", ErrorKind::kMalformed);
  }
  json& doc = *parsed;
  if (!doc.is_object() || !doc.contains("methodResponses") || !doc["methodResponses"].is_array()) {
    return Error::message("JMAP Antwort enthält keine methodResponses", ErrorKind::kMalformed);
  }
  return JmapCallResult{std::move(session), std::move(doc["methodResponses"])};
}

std::optional<std::pair<std::string, json>> find_method_response(const json& responses,
                                                                 std::string_view call_id) {
  if (!responses.is_array()) return std::nullopt;
  for (const json& entry : responses) {
    if (!entry.is_array()) return std::nullopt;
    // The size test guards the indexing, and the first entry with the id wins. A failed method is
    // answered under the name "error" with the same id, so callers have to compare the returned
    // name.
    if (entry.size() >= 3 && entry[2].is_string() && entry[2].get_ref<const std::string&>() == call_id) {
      std::string name = entry[0].is_string() ? entry[0].get<std::string>() : std::string();
      return std::make_pair(std::move(name), entry[1]);
    }
  }
  return std::nullopt;
}

json json_string_array(const std::vector<std::string>& items) {
  json out = json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

std::string expand_download_url(std::string_view tmpl, std::string_view account_id,
                                std::string_view blob_id, std::string_view name,
                                std::string_view type) {
  std::string out(tmpl);
  // The passes run one after another over the same string, so a later one also scans values
  // inserted earlier. Encoding each value first keeps its reserved characters from altering the
  // URL's structure.
  replace_all(out, "{accountId}", net::http::percent_encode_component(account_id));
  replace_all(out, "{blobId}", net::http::percent_encode_component(blob_id));
  replace_all(out, "{name}", net::http::percent_encode_component(name));
  replace_all(out, "{type}", net::http::percent_encode_component(type));
  return out;
}

int folder_priority(std::string_view special_use) {
  static constexpr std::string_view kOrder[] = {"inbox", "drafts", "sent", "archive", "custom", "junk", "trash"};
  // The position is the rank, lower first: "sent" gives 2 and "trash" 6. The match is exact, and
  // an unknown or empty value gets 7, behind all the listed ones.
  for (int i = 0; i < 7; ++i) {
    if (special_use == kOrder[i]) return i;
  }
  return 7;
}

}  // namespace corvane::net::jmap
