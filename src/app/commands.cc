#include "app/commands.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "app/commands/accounts.h"
#include "app/commands/chat.h"
#include "app/commands/crypto.h"
#include "app/commands/args.h"
#include "app/commands/diagnostics.h"
#include "app/commands/encryption.h"
#include "app/commands/groupware.h"
#include "app/commands/mail.h"
#include "app/commands/mail_files.h"
#include "app/commands/outbox.h"
#include "app/commands/pst.h"
#include "app/commands/server.h"
#include "app/commands/settings.h"
#include "app/commands/sync.h"
#include "app/commands/updates.h"
#include "app/commands/wallpaper.h"
#include "app/commands/windows.h"
#include "app/server_account.h"
#include "core/json.h"
#include "core/log.h"
#include "mail/folders.h"
#include "net/http/session_pool.h"
#include "runtime/executor.h"
#include "storage/ui_language.h"

namespace corvane::app {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using G = GuardMark;
using L = CommandLane;

const json& empty_object() {
  static const json kEmpty = json::object();
  return kEmpty;
}

// The name of a JSON value's kind in the invalid-args reason; never the value itself.
std::string_view kind_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "floating point";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Error invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return Error::message(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason),
                        ErrorKind::kMalformed);
}

Error invalid_type(std::string_view key, std::string_view command, const json& v,
                   std::string_view expected) {
  return invalid_args(key, command, fmt::format("invalid type: {}, expected {}", kind_name(v),
                                                expected));
}

Status check_one_arg(const ArgSpec& arg, std::string_view command, const json& args,
                     ReadArgs& read) {
  auto it = args.find(arg.key);
  bool missing = it == args.end();
  switch (arg.type) {
    case ArgType::kAny:
      break;
    case ArgType::kText:
      if (missing) break;
      if (!it->is_string()) return invalid_type(arg.key, command, *it, "a string");
      break;
    case ArgType::kOptText:
      if (!missing && !it->is_null() && !it->is_string()) {
        return invalid_type(arg.key, command, *it, "a string");
      }
      break;
    case ArgType::kInt64:
    case ArgType::kOptInt64:
      if (missing || (arg.type == ArgType::kOptInt64 && it->is_null())) break;
      if (it->is_number_unsigned() &&
          it->get<std::uint64_t>() >
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return invalid_args(arg.key, command, "invalid value: integer, expected i64");
      }
      if (!it->is_number_integer()) return invalid_type(arg.key, command, *it, "i64");
      break;
    case ArgType::kBool:
      if (missing) break;
      if (!it->is_boolean()) return invalid_type(arg.key, command, *it, "a boolean");
      break;
    case ArgType::kOptBool:
      if (!missing && !it->is_null() && !it->is_boolean()) {
        return invalid_type(arg.key, command, *it, "a boolean");
      }
      break;
    case ArgType::kObject:
      if (missing) break;
      if (!it->is_object()) return invalid_type(arg.key, command, *it, "a map");
      break;
    case ArgType::kTextList:
      if (missing) break;
      if (!it->is_array()) return invalid_type(arg.key, command, *it, "a sequence");
      for (const json& item : *it) {
        if (!item.is_string()) return invalid_type(arg.key, command, item, "a string");
      }
      break;
    case ArgType::kIntList:
      if (missing) break;
      if (!it->is_array()) return invalid_type(arg.key, command, *it, "a sequence");
      for (const json& item : *it) {
        if (!item.is_number_integer()) return invalid_type(arg.key, command, item, "an integer");
      }
      break;
  }
  bool required = arg.type == ArgType::kText || arg.type == ArgType::kInt64 ||
                  arg.type == ArgType::kBool || arg.type == ArgType::kObject ||
                  arg.type == ArgType::kTextList || arg.type == ArgType::kIntList;
  if (missing && required) {
    return Error::message(fmt::format("command {} missing required key {}", command, arg.key),
                          ErrorKind::kMalformed);
  }
  if (!missing && arg.check != nullptr && !it->is_null()) {
    Status checked = arg.check(*it);
    if (!checked.ok()) return invalid_args(arg.key, command, checked.error().text(false));
  }
  if (!missing && arg.read != nullptr && !it->is_null()) {
    Result<std::any> value = arg.read(*it);
    if (!value.ok()) return invalid_args(arg.key, command, value.error().text(false));
    read.insert_or_assign(arg.key, *std::move(value));
  }
  return ok_status();
}

Status run_message_mark(const CommandSpec& spec, AppState& state, std::string_view label,
                        const json& args) {
  if (spec.message_key.empty() || is_main_label(label)) return ok_status();
  std::string message_id;
  if (spec.message_key == "attachmentId") {
    CV_ASSIGN_OR_RETURN(std::optional<std::string> owner,
                        find_attachment_message_id(*state.db, arg_text(args, "attachmentId")));
    // An unknown attachment belongs to no window's message.
    if (!owner) {
      return Error::message(message_access_error().text(storage::is_german_ui(*state.db)));
    }
    message_id = std::move(*owner);
  } else {
    message_id = arg_text(args, spec.message_key);
  }
  return check_window_message_access(label, *state.db, *state.window_contexts, message_id);
}

// The account a server command works on: its accountId argument, or for a command on a
// stored attachment the account of the attachment's message.
Result<std::string> server_account_id(const CommandSpec& spec, AppState& state,
                                      const json& args) {
  if (spec.message_key != "attachmentId") return arg_text(args, "accountId");
  // The store is read below; a locked one must answer with the lock text, not the db's.
  CV_RETURN_IF_ERROR(require_unlocked(*state.db, *state.last_user_activity, state.sessions->clock()));
  bool german = storage::is_german_ui(*state.db);
  CV_ASSIGN_OR_RETURN(std::optional<std::string> message_id,
                      find_attachment_message_id(*state.db, arg_text(args, "attachmentId")));
  if (!message_id) {
    return Error::message(
        Error::localized("Anhang nicht gefunden.", "Attachment not found.").text(german));
  }
  using Found = std::optional<std::pair<std::string, std::string>>;
  CV_ASSIGN_OR_RETURN(Found found, mail::find_message_account_and_uid(*state.db, *message_id));
  if (!found) {
    return Error::message(Error::localized("Nachricht für Anhang nicht gefunden.",
                                           "Message for attachment not found.")
                              .text(german));
  }
  return std::move(found->first);
}

Status run_mark(G mark, const CommandSpec& spec, AppState& state, std::string_view label,
                const json& args, GuardFindings& findings) {
  switch (mark) {
    case G::kM:
      return require_main_window(label);
    case G::kMC:
      return require_main_or_compose_window(label);
    case G::kA:
      return require_app_window(label);
    case G::kU:
      return require_unlocked(*state.db, *state.last_user_activity, state.sessions->clock());
    case G::kMR:
      return require_main_or_reader_access(label, *state.db, *state.window_contexts,
                                           arg_text(args, "messageId"));
    case G::kW:
      return run_message_mark(spec, state, label, args);
    case G::kRA:
      if (!is_reader_label(label)) return ok_status();
      [[fallthrough]];
    case G::kMRA: {
      if (is_main_label(label)) return ok_status();
      if (!is_reader_label(label)) return require_main_window(label);
      CV_ASSIGN_OR_RETURN(ReaderWindowAccount account,
                          reader_window_account(label, *state.db, *state.window_contexts));
      findings.reader_account = std::move(account);
      return ok_status();
    }
    case G::kMRM: {
      if (is_main_label(label)) return ok_status();
      if (!is_reader_label(label)) return require_main_window(label);
      CV_ASSIGN_OR_RETURN(std::optional<std::string> id,
                          reader_window_message_id(label, *state.db, *state.window_contexts));
      findings.reader_message_id = std::move(id);
      return ok_status();
    }
    case G::kS: {
      CV_ASSIGN_OR_RETURN(std::string account_id, server_account_id(spec, state, args));
      CV_ASSIGN_OR_RETURN(net::server_api::ServerAccountAccess access,
                          require_server_account(state, account_id));
      findings.server_account = std::move(access);
      return ok_status();
    }
  }
  return ok_status();
}

std::vector<CommandSpec> build_table() {
  return {
#include "app/command_table.inc"
  };
}

}  // namespace

std::span<const CommandSpec> command_table() {
  static const std::vector<CommandSpec> kTable = build_table();
  return kTable;
}

const CommandSpec* find_command(std::string_view name) {
  static const auto kIndex = [] {
    std::unordered_map<std::string_view, const CommandSpec*> index;
    for (const CommandSpec& spec : command_table()) index.emplace(spec.name, &spec);
    return index;
  }();
  auto it = kIndex.find(name);
  return it == kIndex.end() ? nullptr : it->second;
}

std::string echoed_command_name(std::string_view name) {
  if (name.size() <= kEchoedNameBytes) return std::string(name);
  std::size_t cut = kEchoedNameBytes;
  // Never split a UTF-8 sequence: back up over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut)) + "...";
}

std::string command_not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", echoed_command_name(command));
}

Result<ReadArgs> check_command_args(const CommandSpec& spec, const json& args) {
  const json& object = args.is_object() ? args : empty_object();
  ReadArgs read;
  for (const ArgSpec& arg : spec.args) CV_RETURN_IF_ERROR(check_one_arg(arg, spec.name, object, read));
  return read;
}

Result<GuardFindings> run_command_guards(const CommandSpec& spec, App&, AppState& state,
                                         std::string_view label, const json& args) {
  GuardFindings findings;
  const json& object = args.is_object() ? args : empty_object();
  for (G mark : spec.guards) CV_RETURN_IF_ERROR(run_mark(mark, spec, state, label, object, findings));
  return findings;
}

CommandAnswer run_command(const CommandSpec& spec, App& app, const std::string& label,
                          json& args) {
  std::shared_ptr<AppState> state = app.try_state();
  if (!state) return CommandAnswer::failure("state not managed");
  const json& object = args.is_object() ? args : empty_object();
  Result<ReadArgs> checked = check_command_args(spec, object);
  if (!checked.ok()) return CommandAnswer::failure(checked.error().text());
  Result<GuardFindings> findings = run_command_guards(spec, app, *state, label, object);
  if (!findings.ok()) return CommandAnswer::failure(findings.error().text());
  if (!spec.body) return CommandAnswer::failure(fmt::format("not implemented: {}", spec.name));
  CommandContext ctx{app, *state, label, object, std::move(*findings),
                     args.is_object() ? &args : nullptr, *std::move(checked), app.stop_token()};
  Result<ojson> result = spec.body(ctx);
  if (result.ok()) return CommandAnswer::success(std::move(*result));
  const Error& error = result.error();
  return CommandAnswer::failure(error.is_pair() ? error.text(storage::is_german_ui(*state->db))
                                                : error.text());
}

namespace {

// Runs the call and answers it exactly once, whatever its body does: an exception that
// escapes is answered with a fixed text (its own may quote user data, so it is not logged).
void answer_call(const CommandSpec& spec, App& app, CommandCall& call) {
  CommandAnswer answer;
  try {
    answer = run_command(spec, app, call.label, call.args);
  } catch (...) {
    spdlog::error("command {} ended abnormally", spec.name);
    runtime::notify_abnormal_end(std::current_exception());
    answer = CommandAnswer::failure(kCommandFailedText);
  }
  corvane::json::wipe_strings(call.args);
  try {
    call.respond(std::move(answer));
  } catch (...) {
    // The answer channel itself failed; there is nobody left to tell.
    spdlog::error("the answer to command {} could not be delivered", spec.name);
  }
}

}  // namespace

void dispatch_to(App& app, const CommandSpec& spec, CommandCall call) {
  if (spec.is_inline) {
    answer_call(spec, app, call);
    return;
  }
  std::string name(spec.name);
  app.spawn_command(spec.lane, std::move(name), [&spec, &app, call = std::move(call)]() mutable {
    answer_call(spec, app, call);
  });
}

// Arguments can carry passwords: every path that drops a call wipes them first.
bool dispatch_command(App& app, CommandCall call) {
  const CommandSpec* spec = find_command(call.command);
  if (spec == nullptr) {
    corvane::json::wipe_strings(call.args);
    return false;
  }
  dispatch_to(app, *spec, std::move(call));
  return true;
}

}  // namespace corvane::app
