// The window policy: which window may call what, decided from the calling window's label
// and, for message-level checks, from the window's WindowContext.
//
// Labels: "main"; "compose-" / "reader-" followed by 32 lower-case hex digits; "meeting-"
// followed by an id. Every comparison is byte for byte and case-sensitive, and a prefix
// test looks at the prefix only.
//
// Every guard returns success or one message text already chosen in the UI language
// (Error::message), so the caller hands it on unchanged. The label guards take their
// language from the UI-language cache (environment while unset) and never touch the
// database; the others use is_german_ui.
//
// Thread-safety: all functions are safe to call concurrently. REQUIRES: the caller holds
// neither the database slot mutex nor the window-context map's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/mutex.h"
#include "core/result.h"
#include "runtime/clock.h"
#include "storage/db_state.h"

namespace corvane::app {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kComposePrefix = "compose-";
inline constexpr std::string_view kReaderPrefix = "reader-";
inline constexpr std::string_view kMeetingPrefix = "meeting-";

// What a compose or reader window may touch.
struct ReaderContext {
  std::string message_id;
  friend bool operator==(const ReaderContext&, const ReaderContext&) = default;
};
struct ComposeContext {
  std::optional<std::string> reply_to;  // the message answered, forwarded or edited
  friend bool operator==(const ComposeContext&, const ComposeContext&) = default;
};
using WindowContext = std::variant<ReaderContext, ComposeContext>;

// The map from window label to WindowContext. The main window never has an entry.
// Each call takes the mutex for one map operation only.
class WindowContexts {
 public:
  void insert(const std::string& label, WindowContext context);
  void remove(const std::string& label);
  void clear();
  std::optional<WindowContext> find(const std::string& label) const;
  std::size_t size() const;

 private:
  mutable Mutex mu_;
  std::map<std::string, WindowContext> map_ GUARDED_BY(mu_);
};

bool is_main_label(std::string_view label);
bool is_compose_label(std::string_view label);
bool is_reader_label(std::string_view label);
bool is_meeting_label(std::string_view label);

// The label guards.
Status require_main_window(std::string_view label);
Status require_main_or_compose_window(std::string_view label);
Status require_app_window(std::string_view label);

// Refuses while the store is locked; otherwise stamps `last_user_activity` with the
// clock's wall time (whole Unix seconds) and passes.
Status require_unlocked(storage::DbState& db, std::atomic<std::uint64_t>& last_user_activity,
                        const runtime::Clock& clock);

// "main" passes at once; any other window passes exactly when its entry names the message
// (a Reader entry for it, or a Compose entry replying to it).
Status check_window_message_access(std::string_view label, storage::DbState& db,
                                   const WindowContexts& contexts,
                                   std::string_view message_id);

// "main" passes; a "reader-" label gets check_window_message_access; every other label
// (compose windows included) gets the require_main_window refusal.
Status require_main_or_reader_access(std::string_view label, storage::DbState& db,
                                     const WindowContexts& contexts,
                                     std::string_view message_id);

// No "reader-" label: nothing. A reader label: the message id of its Reader entry, or a
// refusal when there is none.
Result<std::optional<std::string>> reader_window_message_id(std::string_view label,
                                                            storage::DbState& db,
                                                            const WindowContexts& contexts);

struct ReaderWindowAccount {
  std::string message_id;
  std::string account_id;
  std::string remote_uid;
};
// The message a reader window shows with that message's account and remote uid. The map
// is released before the database is asked.
Result<ReaderWindowAccount> reader_window_account(std::string_view label,
                                                  storage::DbState& db,
                                                  const WindowContexts& contexts);

// The id of the message that holds an attachment; nothing when there is no such attachment.
Result<std::optional<std::string>> find_attachment_message_id(storage::DbState& db,
                                                              std::string_view attachment_id);

// The texts of the guards, as German/English pairs (for callers and tests).
Error restricted_window_error();
Error external_window_error();
Error vault_locked_error();
Error message_access_error();

}  // namespace corvane::app
