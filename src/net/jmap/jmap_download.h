// The download of a whole e-mail as raw RFC 5322 bytes through the session's download URL.
// Blocking; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "net/account_ref.h"
#include "net/jmap/jmap_types.h"
#include "net/http/session_pool.h"

namespace corvane::net::jmap {

// Raw messages above this size are not downloaded.
inline constexpr std::size_t kMaxRawEmailBytes = 26'214'400;

// GETs the blob as "message.eml" of type message/rfc822 with the session's credentials;
// after a 401 the account's cached sessions are dropped and the GET is repeated once with
// a fresh session. Nothing when the blob id or the session's download URL is empty, on a
// transport failure, any status outside 2xx, an announced or actual size above
// `max_bytes`, or when no fresh session can be had.
std::optional<std::string> fetch_raw_email(net::http::HttpSessionPool& pool,
                                           const JmapSession& session,
                                           const net::AccountRef& account,
                                           std::string_view password, std::string_view blob_id,
                                           std::size_t max_bytes = kMaxRawEmailBytes);

}  // namespace corvane::net::jmap
