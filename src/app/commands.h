// The command layer: the table of every frontend command (name, argument keys, guard marks
// in order, inline flag, body, message key, lane) and the dispatcher that routes one call
// to its entry.
//
// A call is answered exactly once: with a JSON value or with one message text. Four small
// commands run at once on the calling (main) thread; every other command runs as its own
// task on one of two bounded command pools (App::spawn_command), where it may wait its
// turn: the row's lane puts the bodies that may wait on a server on a pool of their own,
// so those that only use the local store (lists, settings, details) never queue behind
// a stalled peer.
// Nothing of a call's arguments is ever logged or echoed.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/window_policy.h"
#include "core/result.h"
#include "net/server_api/server_request.h"

namespace corvane::app {

// One answer to a call.
struct CommandAnswer {
  bool ok = false;
  nlohmann::ordered_json value;  // when ok
  std::string error;             // when not ok

  static CommandAnswer success(nlohmann::ordered_json v) { return {true, std::move(v), {}}; }
  static CommandAnswer failure(std::string text) { return {false, nullptr, std::move(text)}; }
};

using Responder = std::function<void(CommandAnswer)>;

struct CommandCall {
  std::string label;    // the calling window's label, as the shell knows it
  std::string command;  // matched byte for byte
  nlohmann::json args;  // a JSON object (null counts as an empty object)
  Responder respond;
};

// The guard marks of the command table.
enum class GuardMark {
  kM,    // require_main_window
  kMC,   // require_main_or_compose_window
  kA,    // require_app_window
  kU,    // require_unlocked
  kMR,   // require_main_or_reader_access on messageId
  kW,    // check_window_message_access on the call's message
  kRA,   // a reader window is held to its own message's account
  kMRA,  // main passes; a reader window for its message's account; others refused
  kMRM,  // main passes; a reader window for its own message; others refused
  kS,    // require_server_account on accountId, else on the attachment's message's
         // account (refuses while locked)
};

enum class ArgType {
  kAny,       // any JSON value, also missing (decoded by the body)
  kText,      // required string
  kOptText,   // string, missing or null
  kInt64,     // required whole number within signed 64 bits
  kOptInt64,  // whole number within signed 64 bits, missing or null
  kBool,      // required boolean
  kOptBool,   // boolean, missing or null
  kObject,    // required JSON object
  kTextList,  // required array of strings
  kIntList,   // required array of whole numbers within signed 64 bits
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
  // A further check of a present value (a record argument); its error text is the reason
  // of the invalid-args text and must not carry the value.
  Status (*check)(const nlohmann::json& value) = nullptr;
  // Instead of a check: the reader of a present, non-null value, whose result reaches the
  // body in CommandContext::read_args, so the body never parses the value again. Its
  // error text is the reason of the invalid-args text, as a check's is.
  Result<std::any> (*read)(const nlohmann::json& value) = nullptr;
};

// The values the ArgSpec readers made, by key.
using ReadArgs = std::map<std::string_view, std::any, std::less<>>;

// What the guards found out, for the body.
struct GuardFindings {
  std::optional<ReaderWindowAccount> reader_account;  // RA / MRA on a reader window
  std::optional<std::string> reader_message_id;       // MRM on a reader window
  // S: the server account and its password; the body must not keep the password.
  std::optional<net::server_api::ServerAccountAccess> server_account;
};

struct CommandContext {
  App& app;
  AppState& state;
  const std::string& label;
  const nlohmann::json& args;  // already checked against the command's ArgSpecs
  GuardFindings findings;
  // The same arguments, writable, for a body that takes a secret out of them instead of
  // copying it (the call's arguments are wiped after the body in any case). Null when
  // the call had no argument object.
  nlohmann::json* writable_args = nullptr;
  ReadArgs read_args;  // what the table's readers made of the record arguments
  // The app's stop token: raised when the program exits, it ends the body's network
  // waits.
  std::stop_token stop;
};

// A body runs after the guards; it returns the JSON result or one error (a German/English
// pair is chosen with is_german_ui at the edge).
using CommandBody = std::function<Result<nlohmann::ordered_json>(CommandContext&)>;

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  std::vector<GuardMark> guards;
  bool is_inline = false;
  CommandBody body;  // empty: not built yet ("not implemented: {name}")
  // The key whose message the W mark checks ("messageId", "attachmentId"); the body does
  // the check itself when this is empty (open_compose_window from a reader window only).
  std::string_view message_key;
  CommandLane lane = CommandLane::kLocal;  // kNetwork: the body may wait on a server
};

// The 113 commands, in a fixed order.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// True when the name is a command: the call is then answered exactly once (now for inline
// commands, later otherwise). False: the call was released unanswered; the shell answers
// it with command_not_found_text.
bool dispatch_command(App& app, CommandCall call);

// Routes a call to the given entry (inline or as a task on the command pool) and answers
// it exactly once; a body that throws is answered with kCommandFailedText. dispatch_command
// uses it for the table's entries; `spec` must outlive the call's answer.
void dispatch_to(App& app, const CommandSpec& spec, CommandCall call);

inline constexpr const char* kCommandFailedText = "command ended abnormally";

std::string command_not_found_text(std::string_view command);

// A command name as the shell's texts echo it: at most kEchoedNameBytes bytes (cut at a
// character boundary and marked with "..."), so that a call cannot make an answer large.
inline constexpr std::size_t kEchoedNameBytes = 48;
std::string echoed_command_name(std::string_view name);

// Checks the call's arguments against the command's argument list: the shell's missing-key and
// invalid-args texts, naming the key and never the value.
Result<ReadArgs> check_command_args(const CommandSpec& spec, const nlohmann::json& args);

// Runs the command's guard marks in order for the calling label.
Result<GuardFindings> run_command_guards(const CommandSpec& spec, App& app, AppState& state,
                                         std::string_view label, const nlohmann::json& args);

// Reads arguments, runs guards and body, and turns the outcome into an answer. Runs on the
// calling thread (tasks and inline commands alike).
CommandAnswer run_command(const CommandSpec& spec, App& app, const std::string& label,
                          nlohmann::json& args);

}  // namespace corvane::app
