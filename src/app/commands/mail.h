// The mail commands: folders, message lists, search and detail, and the changes of messages
// and folders with their server write-back. Each body reads its arguments and hands them
// to the mail code's own command function.
#pragma once

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/result.h"
#include "mail/write_back.h"

namespace corvane::app {

// The mail code's handles on the store, the vault, the server pools and the desktop; its
// detached tasks run on the application's spawner.
mail::MailServices mail_services(CommandContext& ctx);

// Bodies of the table's rows.
Result<nlohmann::ordered_json> list_folders_body(CommandContext& ctx);
Result<nlohmann::ordered_json> list_messages_body(CommandContext& ctx);
Result<nlohmann::ordered_json> search_messages_body(CommandContext& ctx);
Result<nlohmann::ordered_json> get_message_detail_body(CommandContext& ctx);
Result<nlohmann::ordered_json> set_message_flags_body(CommandContext& ctx);
Result<nlohmann::ordered_json> delete_message_body(CommandContext& ctx);
Result<nlohmann::ordered_json> set_message_labels_body(CommandContext& ctx);
Result<nlohmann::ordered_json> move_message_special_body(CommandContext& ctx);
Result<nlohmann::ordered_json> move_message_to_folder_body(CommandContext& ctx);
Result<nlohmann::ordered_json> snooze_message_body(CommandContext& ctx);
Result<nlohmann::ordered_json> unsnooze_message_body(CommandContext& ctx);
Result<nlohmann::ordered_json> list_snoozed_messages_body(CommandContext& ctx);
Result<nlohmann::ordered_json> mark_folder_all_read_body(CommandContext& ctx);
Result<nlohmann::ordered_json> empty_folder_body(CommandContext& ctx);
Result<nlohmann::ordered_json> create_folder_body(CommandContext& ctx);
Result<nlohmann::ordered_json> rename_folder_body(CommandContext& ctx);
Result<nlohmann::ordered_json> move_folder_parent_body(CommandContext& ctx);
Result<nlohmann::ordered_json> delete_folder_body(CommandContext& ctx);
Result<nlohmann::ordered_json> get_attachment_base64_body(CommandContext& ctx);
Result<nlohmann::ordered_json> pick_and_save_attachment_body(CommandContext& ctx);

}  // namespace corvane::app
