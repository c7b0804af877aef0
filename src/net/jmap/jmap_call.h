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

struct JmapCallResult {
  JmapSession session;  // the session the successful request went out with
  nlohmann::json method_responses;  // array, in server order
};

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
