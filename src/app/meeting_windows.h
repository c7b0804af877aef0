// Meeting windows: outside meeting pages in a window of their own ("meeting-<uuid>"),
// which never gets command access (the bridge refuses every call from such a label) and
// may show only https pages on the hosts of the stored accounts' server URLs or on
// public DNS names, when it opens and on every later navigation.
//
// Thread-safety: the functions are safe to call from any thread; the navigation handler
// only reads its own copy of the host list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "core/result.h"
#include "storage/db_state.h"

namespace corvane::app {

// The lower-cased hosts of every stored account's server URL, parsed as stored (an URL
// without scheme or host gives none). An unreadable account list gives an empty list.
std::vector<std::string> meeting_allowed_hosts(storage::DbState& db);

// https, and a host of the list or a public DNS name. Port, path and the rest play no part.
bool is_allowed_meeting_url(std::string_view url, const std::vector<std::string>& hosts);

// "<title> - corvane Meeting" for a title with non-blank content (untrimmed), else the
// default title in the interface language.
std::string meeting_window_title(const std::optional<std::string>& title, bool german);

// Checks the URL (trimmed) and opens the window; returns its label. Refusals:
// "Ungültige Meeting-URL." / "Invalid meeting URL.", "Nur verschlüsselte HTTPS
// Meeting-URLs auf zulässigen Hosts sind erlaubt." / "Only encrypted HTTPS meeting URLs on
// permitted hosts are allowed.", or the shell's own text.
Result<std::string> open_meeting_window(App& app, storage::DbState& db, std::string_view url,
                                        const std::optional<std::string>& title, bool german);

}  // namespace corvane::app
