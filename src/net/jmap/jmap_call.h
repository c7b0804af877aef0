// JMAP method calls: one request object to the session's API URL, with one renewal of
// the session after a 401. Texts are German only. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "net/jmap/jmap_session.h"

namespace corvane::net::jmap {

// The most values (scalars, objects and arrays) one answer may hold: its DOM costs far
// more than its text, so a body within the HTTP cap could still take gigabytes. Real
// answers (80 whole e-mails, a page of update properties) hold a few ten thousand.
inline constexpr std::size_t kMaxJmapResponseValues = 1'000'000;

struct JmapCallResult {
  JmapSession session;  // the session the successful request went out with
  nlohmann::json method_responses;  // array, in server order
};

// Errors: the session's, "JMAP RPC Anfrage fehlgeschlagen (<url>)", "JMAP RPC Fehler HTTP
// <n>: <text>", "JMAP RPC Antwort ist kein gültiges JSON", "JMAP RPC Antwort ist zu groß"
// (more than kMaxJmapResponseValues values), "JMAP Antwort enthält keine methodResponses".
Result<JmapCallResult> jmap_call(net::http::HttpSessionPool& pool, const net::AccountRef& account,
                                 std::string_view password, const std::vector<std::string>& using_caps,
                                 const nlohmann::json& method_calls);

// The method name and arguments of the entry with this call id; the walk ends at the
// first entry that is not an array.
std::optional<std::pair<std::string, nlohmann::json>> find_method_response(
    const nlohmann::json& responses, std::string_view call_id);

nlohmann::json json_string_array(const std::vector<std::string>& items);

// Fills "{accountId}", "{blobId}", "{name}" and "{type}" with percent-encoded values.
std::string expand_download_url(std::string_view tmpl, std::string_view account_id,
                                std::string_view blob_id, std::string_view name,
                                std::string_view type);

// Lower ranks first: inbox, drafts, sent, archive, custom, junk, trash, anything else.
int folder_priority(std::string_view special_use);

}  // namespace corvane::net::jmap
