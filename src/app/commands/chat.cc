/*
 * Reads and writes the local copy of the team chat for the frontend. A body copies the ids it
 * needs out of the arguments, captures them with a share of the database in a job for the blocking
 * pool, waits for that job and wraps its result as JSON. The two writing bodies fetch their array
 * through array_arg first, so a missing one fails before the store is touched.
 */
#include "app/commands/chat.h"

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "app/commands/args.h"
#include "core/time.h"
#include "net/http/session_pool.h"
#include "groupware/chat_cache.h"
#include "mail/unread_badge.h"
#include "runtime/executor.h"

namespace corvane::app {

using ojson = nlohmann::ordered_json;
using nlohmann::json;

namespace {

// Returns a copy, since the arguments are const here and the caller moves the array into its job.
// A missing or null value gives, for example, "command cv_chat_cache_channels missing required key
// channels". A value of another type passes; check_json_array_arg is the one that refuses it.
Result<json> array_arg(const CommandContext& ctx, const char* command, const char* key) {
  auto it = ctx.args.find(key);
  if (it == ctx.args.end() || it->is_null()) {
    return Error::message(fmt::format("command {} missing required key {}", command, key),
                          ErrorKind::kMalformed);
  }
  return *it;
}

// Now on the app's clock (the sessions' one, which tests set).
std::string now_text(const CommandContext& ctx) {
  // The cast gives the formatter nanoseconds whatever tick the clock itself uses.
  return format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(
      ctx.state.sessions->clock().wall_now()));
}

}  // namespace

// Null is no array either and fails here. The text names the expected type and not the value, as a
// check's error must.
Status check_json_array_arg(const json& value) {
  if (value.is_array()) return ok_status();
  return Error::message("invalid type: expected a sequence", ErrorKind::kMalformed);
}

Result<ojson> cv_chat_total_unread_body(CommandContext& ctx) {
  std::shared_ptr<storage::DbState> db = ctx.state.db;
  // Tested before a job is posted, so no count starts on a store already locked; a lock that falls
  // after this test is left to count_unread_chat.
  if (db->locked.load()) return ojson(0);
  CV_ASSIGN_OR_RETURN(std::int64_t total,
                      runtime::run_blocking([db] { return mail::count_unread_chat(*db); }));
  return ojson(total);
}

Result<ojson> cv_chat_list_cached_channels_body(CommandContext& ctx) {
  std::shared_ptr<storage::DbState> db = ctx.state.db;
  std::string account = arg_text(ctx.args, "accountId");
  CV_ASSIGN_OR_RETURN(json list, runtime::run_blocking([db, account] {
                        return groupware::list_cached_chat_channels(*db, account);
                      }));
  // The conversion keeps the order it finds: plain json holds its keys sorted, so the answer's
  // keys come out sorted too.
  return ojson(std::move(list));
}

Result<ojson> cv_chat_list_cached_messages_body(CommandContext& ctx) {
  std::shared_ptr<storage::DbState> db = ctx.state.db;
  std::string account = arg_text(ctx.args, "accountId");
  std::string channel = arg_text(ctx.args, "channelId");
  CV_ASSIGN_OR_RETURN(json list, runtime::run_blocking([db, account, channel] {
                        return groupware::list_cached_chat_messages(*db, account, channel);
                      }));
  return ojson(std::move(list));
}

Result<ojson> cv_chat_cache_channels_body(CommandContext& ctx) {
  CV_ASSIGN_OR_RETURN(json channels, array_arg(ctx, "cv_chat_cache_channels", "channels"));
  std::shared_ptr<storage::DbState> db = ctx.state.db;
  std::string account = arg_text(ctx.args, "accountId");
  // The time is taken in the capture list, on this task, so the stamp does not depend on how long
  // the job waits for a thread.
  CV_RETURN_IF_ERROR(runtime::run_blocking([db, account, channels = std::move(channels),
                                            now = now_text(ctx)] {
    return groupware::replace_chat_channels(*db, account, channels, now);
  }));
  // The recount is a second job, posted once the first has ended, so it sees the new channels'
  // unread counts.
  runtime::DesktopServices& desktop = ctx.app;
  // Only an escaped exception fails it; the badge is a hint, the channels are stored.
  (void)runtime::run_blocking([&desktop, db] { mail::show_unread_badge(desktop, *db); });
  return ojson(nullptr);
}

Result<ojson> cv_chat_cache_messages_body(CommandContext& ctx) {
  CV_ASSIGN_OR_RETURN(json messages, array_arg(ctx, "cv_chat_cache_messages", "messages"));
  std::shared_ptr<storage::DbState> db = ctx.state.db;
  std::string account = arg_text(ctx.args, "accountId");
  std::string channel = arg_text(ctx.args, "channelId");
  // No badge recount follows: the unread total is summed from the channels' unread_count, not from
  // messages.
  CV_RETURN_IF_ERROR(runtime::run_blocking([db, account, channel, messages = std::move(messages)] {
    return groupware::cache_chat_messages(*db, account, channel, messages);
  }));
  return ojson(nullptr);
}

}  // namespace corvane::app
