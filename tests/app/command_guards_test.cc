// Every command, called from every kind of window, unlocked and locked, in both languages:
// the first guard that must refuse answers with its exact text; when every guard passes,
// an unbuilt command says so and a built one answers.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "app/commands.h"
#include "app_fixture.h"
#include "storage/db_state.h"
#include "storage/settings.h"
#include "storage/ui_language.h"

namespace corvane::app {
namespace {

using testing::AppFixture;

struct Expected {
  const char* name;
  const char* guards;  // marks in order, comma separated
  bool is_inline;
};

// The command table as the frontend contract states it.
const Expected kCommands[] = {
    {"save_settings", "M,U", false},
    {"get_settings", "A,U", false},
    {"open_reader_window", "M,U", false},
    {"open_compose_window", "A,U,W", false},
    {"focus_main_window", "A", true},
    {"sync_unread_badge", "M", true},
    {"clear_custom_wallpaper", "M,U", false},
    {"get_custom_wallpaper", "M", false},
    {"pick_custom_wallpaper", "M,U", false},
    {"get_encryption_status", "A", true},
    {"record_user_activity", "A", true},
    {"enable_local_encryption", "M,U", false},
    {"unlock_local_encryption", "M", false},
    {"lock_local_encryption", "M", false},
    {"change_local_encryption_password", "M,U", false},
    {"disable_local_encryption", "M,U", false},
    {"add_account", "M,U", false},
    {"list_accounts", "A,U,RA", false},
    {"delete_account", "M,U", false},
    {"discover_account", "M,U", false},
    {"get_account_authserv_id", "M,U", false},
    {"set_account_authserv_id", "M,U", false},
    {"seed_demo", "M,U", false},
    {"list_folders", "U,MRA", false},
    {"list_messages", "M,U", false},
    {"search_messages", "M,U", false},
    {"get_message_detail", "A,U,W", false},
    {"set_message_flags", "U,MR", false},
    {"delete_message", "U,MR", false},
    {"move_message_special", "U,MR", false},
    {"move_message_to_folder", "U,MR", false},
    {"set_message_labels", "U,MR", false},
    {"snooze_message", "U,MR", false},
    {"unsnooze_message", "U,MR", false},
    {"list_snoozed_messages", "U,MRM", false},
    {"get_attachment_base64", "A,U,W", false},
    {"pick_and_save_attachment", "A,U,W", false},
    {"mark_folder_all_read", "M,U", false},
    {"empty_folder", "M,U", false},
    {"create_folder", "M,U", false},
    {"rename_folder", "M,U", false},
    {"move_folder_parent", "M,U", false},
    {"delete_folder", "M,U", false},
    {"sync_account", "M,U", false},
    {"sync_all_accounts", "M,U", false},
    {"flush_outbox_now", "M,U", false},
    {"list_outbox", "M,U", false},
    {"delete_outbox_item", "M,U", false},
    {"send_or_queue_email", "MC,U", false},
    {"send_reader_quick_reply", "U,MR", false},
    {"pick_compose_attachments", "MC,U", false},
    {"read_clipboard_files", "MC,U", false},
    {"read_clipboard_image", "MC,U", false},
    {"pick_and_import_eml_or_mbox", "M,U", false},
    {"pick_and_export_eml", "A,U,W", false},
    {"crypto_list_keys", "M,U", false},
    {"crypto_check_recipients", "MC,U", false},
    {"crypto_lookup_wkd", "MC,U", false},
    {"crypto_set_default_key", "M,U", false},
    {"crypto_delete_key", "M,U", false},
    {"crypto_import_pgp", "MC,U", false},
    {"crypto_generate_pgp", "MC,U", false},
    {"crypto_import_smime_cert", "M,U", false},
    {"crypto_import_smime_p12", "M,U", false},
    {"pick_and_import_smime_p12", "MC,U", false},
    {"list_events", "M,U", false},
    {"save_event", "M,U", false},
    {"delete_event", "M,U", false},
    {"list_contacts", "MC,U", false},
    {"list_contacts_light", "MC,U", false},
    {"list_contact_photo_map", "M,U", false},
    {"save_contact", "M,U", false},
    {"delete_contact", "M,U", false},
    {"pick_contact_photo", "MC,U", false},
    {"list_tasks", "M,U", false},
    {"save_task", "M,U", false},
    {"delete_task", "M,U", false},
    {"list_notes", "M,U", false},
    {"save_note", "M,U", false},
    {"delete_note", "M,U", false},
    {"pick_and_import_ics", "M,U", false},
    {"pick_and_export_ics", "M,U", false},
    {"pick_and_import_vcf", "M,U", false},
    {"pick_and_export_vcf", "M,U", false},
    {"cv_api_request", "A,RA", false},
    {"cv_download_base64", "MC,S", false},
    {"cv_upload_bytes_base64", "M,S", false},
    {"pick_and_download_space_file", "MRA,S", false},
    {"pick_and_upload_space_files", "M,S", false},
    {"save_attachment_to_cloud_files", "A,U,W,S", false},
    {"open_meeting_window", "M,U", false},
    {"cv_chat_total_unread", "M", false},
    {"cv_chat_list_cached_channels", "M,U", false},
    {"cv_chat_cache_channels", "M,U", false},
    {"cv_chat_list_cached_messages", "M,U", false},
    {"cv_chat_cache_messages", "M,U", false},
    {"pst_pick_and_open", "M,U", false},
    {"pst_list_archives", "M,U", false},
    {"pst_close_archive", "M,U", false},
    {"pst_list_items", "M,U", false},
    {"pst_get_item_detail", "M,U", false},
    {"pst_pick_and_save_attachment", "M,U", false},
    {"pst_migrate_folder_tree", "M,U", false},
    {"pst_migrate_items", "M,U", false},
    {"pst_cancel_migration", "M", false},
    {"diag_record_frontend_error", "A", false},
    {"diag_list_pending_crashes", "M", false},
    {"diag_dismiss_crashes", "M", false},
    {"diag_get_preview", "M,U", false},
    {"diag_export_bundle", "M,U", false},
    {"diag_submit_support_report", "M,U", false},
    {"get_system_info", "M", false},
    {"check_for_update", "M,U", false},
    {"get_cached_update_info", "M,U", false},
    {"download_and_install_update", "M,U", false},
};

const std::set<std::string> kBuilt = {
    "save_settings",        "get_settings",          "open_reader_window",
    "open_compose_window",  "focus_main_window",     "sync_unread_badge",
    "clear_custom_wallpaper", "get_custom_wallpaper", "pick_custom_wallpaper",
    "get_encryption_status", "record_user_activity", "list_folders",
    "list_messages",        "search_messages",       "get_message_detail",
    "list_accounts",        "discover_account",      "delete_account",
    "add_account",           "list_outbox",           "delete_outbox_item",
    "flush_outbox_now",      "send_or_queue_email",   "send_reader_quick_reply",
    "list_events",           "list_contacts",         "list_contacts_light",
    "list_tasks",            "save_task",             "delete_task",
    "save_event",            "delete_event",          "save_contact",          "delete_contact",
    "list_notes",            "save_note",             "delete_note",
    "pick_contact_photo",    "list_contact_photo_map", "pick_and_import_ics",
    "pick_and_export_ics",   "pick_and_import_vcf",   "pick_and_export_vcf",
    "sync_account",          "sync_all_accounts",
    "set_message_flags",    "delete_message",        "move_message_special",
    "move_message_to_folder", "set_message_labels",  "snooze_message",
    "unsnooze_message",     "list_snoozed_messages", "mark_folder_all_read",
    "empty_folder",         "create_folder",         "rename_folder",
    "move_folder_parent",   "delete_folder",        "get_attachment_base64",
    "pick_and_save_attachment", "diag_record_frontend_error", "diag_list_pending_crashes",
    "diag_dismiss_crashes",  "diag_get_preview",      "diag_export_bundle",
    "get_system_info",      "pst_pick_and_open",     "pst_list_archives",
    "pst_close_archive",    "seed_demo",             "crypto_list_keys",
    "crypto_check_recipients", "crypto_delete_key",  "pick_and_import_smime_p12",
    "pick_compose_attachments", "read_clipboard_files", "read_clipboard_image",
    "pick_and_import_eml_or_mbox", "pick_and_export_eml",
    "get_cached_update_info",
    "cv_chat_total_unread", "cv_chat_list_cached_channels", "cv_chat_list_cached_messages",
    "pst_cancel_migration"};

const std::string kReader = "reader-0123456789abcdef0123456789abcdef";
const std::string kCompose = "compose-0123456789abcdef0123456789abcdef";

struct Texts {
  std::string restricted, external, locked, access, no_account, not_server;
};

Texts texts(bool german) {
  if (german) {
    return {"Unzulässiger Aufruf aus einem eingeschränkten Fenster.",
            "Unzulässiger Aufruf aus einem externen Fenster.",
            "Tresor ist gesperrt. Bitte zuerst entsperren.",
            "Zugriff auf diese Nachricht ist in diesem Fenster nicht zulässig.",
            "Konto nicht gefunden.",
            "Diese Funktion erfordert ein verbundenes corvane-Server-Konto."};
  }
  return {"Disallowed call from a restricted window.", "Disallowed call from an external window.",
          "Vault is locked. Please unlock first.",
          "Access to this message is not allowed in this window.", "Account not found.",
          "This feature requires a connected corvane server account."};
}

bool starts(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// The refusal the first failing mark gives, or nothing when every mark passes.
std::optional<std::string> first_refusal(const Expected& c, const std::string& label,
                                         bool locked, bool german) {
  Texts t = texts(german);
  bool main = label == "main", compose = starts(label, "compose-"), reader = starts(label, "reader-");
  std::stringstream marks(c.guards);
  std::string mark;
  while (std::getline(marks, mark, ',')) {
    if (mark == "M" && !main) return t.restricted;
    if (mark == "MC" && !main && !compose) return t.restricted;
    if (mark == "A" && !main && !compose && !reader) return t.external;
    if ((mark == "U" || mark == "S") && locked) return t.locked;
    // The reader window shows msg-1; the compose window replies to msg-1.
    if (mark == "MR" && !main && !reader) return t.restricted;
    if (mark == "W" && std::string(c.name) != "open_compose_window" && !main && !reader &&
        !compose) {
      return t.access;
    }
    if ((mark == "RA" || mark == "MRA") && reader && locked) return storage::kDbLockedText;
    if ((mark == "MRA" || mark == "MRM") && !main && !reader) return t.restricted;
    // The calls carry no accountId; att-1 belongs to the IMAP account acc-1.
    if (mark == "S") {
      return std::string(c.name) == "save_attachment_to_cloud_files" ? t.not_server : t.no_account;
    }
  }
  return std::nullopt;
}

class GuardTable : public ::testing::TestWithParam<bool> {};

TEST_P(GuardTable, EveryCommandFromEveryWindow) {
  const bool locked = GetParam();
  AppFixture fx(locked);
  // The rows every call finds; put back after each call, since some calls delete them.
  const std::string rows =
      "INSERT OR IGNORE INTO accounts (id, kind, display_name, email) VALUES ('acc-1','imap_smtp','A','a@x');"
      "INSERT OR IGNORE INTO folders (id, account_id, remote_id, name) VALUES ('fold-1','acc-1','INBOX','Inbox');"
      "INSERT OR IGNORE INTO folders (id, account_id, remote_id, name) VALUES ('fold-2','acc-1','Work','Work');"
      "INSERT OR IGNORE INTO messages (id, account_id, folder_id, remote_uid, received_at_utc) "
      "VALUES ('msg-1','acc-1','fold-1','7','2024-01-01T00:00:00+00:00');"
      "INSERT OR IGNORE INTO attachments (id, message_id, file_name, content_type, size_bytes, content) "
      "VALUES ('att-1','msg-1','a.txt','text/plain',1,x'41');";
  if (!locked) fx.exec(rows);
  fx.state().window_contexts->insert(kReader, ReaderContext{"msg-1"});
  fx.state().window_contexts->insert(kCompose, ComposeContext{std::string("msg-1")});
  nlohmann::json args = {{"messageId", "msg-1"},
                         {"attachmentId", "att-1"},
                         {"count", 1},
                         {"title", "T"},
                         {"unifiedInbox", false},
                         {"query", "rechnung"},
                         {"specialUse", "archive"},
                         {"targetFolderId", "fold-1"},
                         {"untilUtc", "2030-01-01T00:00:00Z"},
                         {"labels", nlohmann::json::array()},
                         {"folderId", "fold-2"},
                         {"name", "N"},
                         {"newName", "N"},
                         {"fromEmail", "me@example.org"},
                         {"recipients", nlohmann::json::array({"a@example.org"})},
                         {"email", ""},
                         {"armored", ""},
                         {"displayName", "N"},
                         {"pemOrBase64", ""},
                         {"p12Base64", ""},
                         {"passphrase", ""},
                         {"authservId", ""},
                         {"settings", nlohmann::json::parse(storage::app_settings_to_text(storage::default_app_settings()))}};

  ASSERT_EQ(std::size(kCommands), 115u);
  ASSERT_EQ(command_table().size(), 115u);
  for (bool german : {true, false}) {
    storage::cache_ui_language(german ? "de" : "en");
    for (const Expected& c : kCommands) {
      const CommandSpec* spec = find_command(c.name);
      ASSERT_NE(spec, nullptr) << c.name;
      EXPECT_EQ(spec->is_inline, c.is_inline) << c.name;
      for (const std::string& label : {std::string("main"), kCompose, kReader,
                                       std::string("meeting-1"), std::string("Main")}) {
        SCOPED_TRACE(std::string(c.name) + " from " + label + (locked ? " locked" : "") +
                     (german ? " de" : " en"));
        // Saving settings would change the language under the test's feet.
        nlohmann::json call_args = args;
        if (std::string(c.name) == "save_settings") {
          call_args["settings"]["language"] = german ? "de" : "en";
        }
        // Arguments of single commands; an empty discovery input makes no request.
        if (std::string(c.name) == "discover_account") call_args["emailOrHost"] = "";
        if (std::string(c.name) == "delete_account") call_args["accountId"] = "no-such-account";
        if (std::string(c.name) == "pick_and_import_ics" || std::string(c.name) == "pick_and_import_vcf") {
          call_args["accountId"] = "acc-1";
        }
        if (std::string(c.name) == "sync_account") call_args["accountId"] = "no-such-account";
        if (std::string(c.name).ends_with("_account_authserv_id")) call_args["accountId"] = "no-such-account";
        if (std::string(c.name) == "diag_record_frontend_error") {
          call_args["source"] = "ui";
          call_args["message"] = "m";
        }
        // An input that passes the argument check but fails before any network check.
        if (std::string(c.name) == "add_account") {
          call_args["input"] = {{"kind", "imap_smtp"}, {"displayName", "A"}, {"email", "a@x"},
                                {"password", "p"}};
        }
        // Sending commands: inputs refused after the guards, before anything is queued.
        if (std::string(c.name) == "delete_outbox_item") call_args["id"] = "no-such-item";
        if (std::string(c.name) == "send_reader_quick_reply") call_args["textBody"] = " ";
        if (std::string(c.name) == "send_or_queue_email") {
          call_args["req"] = {{"accountId", "no-such-account"}, {"to", {"b@x"}}, {"cc", nlohmann::json::array()},
                              {"bcc", nlohmann::json::array()}, {"subject", ""}, {"htmlBody", ""},
                              {"textBody", ""}, {"attachments", nlohmann::json::array()},
                              {"saveAsDraft", false}};
        }
        // Groupware records that pass the argument checks.
        call_args["id"] = "no-such-item";
        call_args["task"] = {{"id", "t"}, {"accountId", "acc-1"}, {"title", ""}, {"notes", ""},
                             {"priority", "normal"}, {"completed", false}, {"createdAtUtc", ""}};
        call_args["note"] = {{"id", "n"}, {"accountId", "acc-1"}, {"title", ""}, {"body", ""},
                             {"category", ""}, {"updatedAtUtc", ""}};
        call_args["event"] = {{"id", "e"}, {"accountId", "acc-1"}, {"title", ""},
                              {"startUtc", "2024-05-01T10:00:00Z"}, {"endUtc", "2024-05-01T11:00:00Z"}};
        call_args["contact"] = {{"id", "c"}, {"accountId", "acc-1"}, {"displayName", ""}};
        if (std::string(c.name) == "create_folder") call_args["accountId"] = "acc-1";
        // Archive commands: an archive that is not open.
        if (starts(c.name, "pst_")) {
          call_args["archiveId"] = "pst-0000000000000000";
          call_args["folderNid"] = 0x8022;
          call_args["itemNid"] = 0x200024;
          call_args["attachIndex"] = 0;
          call_args["targetAccountId"] = "acc-1";
          call_args["itemNids"] = nlohmann::json::array();
        }
        // Every deletion gets a folder of its own.
        if (std::string(c.name) == "delete_folder" && !locked) {
          fx.exec("INSERT OR IGNORE INTO folders (id, account_id, remote_id, name) VALUES "
                  "('fold-del', 'acc-1', 'Del', 'Del')");
          call_args["folderId"] = "fold-del";
        }
        CommandAnswer answer = fx.call(label, c.name, call_args);
        // Locking drops every window context; the windows of this table keep theirs.
        fx.state().window_contexts->insert(kReader, ReaderContext{"msg-1"});
        fx.state().window_contexts->insert(kCompose, ComposeContext{std::string("msg-1")});
        if (!locked) fx.exec(rows);
        std::optional<std::string> refusal = first_refusal(c, label, locked, german);
        if (refusal) {
          EXPECT_FALSE(answer.ok);
          EXPECT_EQ(answer.error, *refusal);
        } else if (std::string(c.name) == "open_compose_window" && starts(label, "compose-")) {
          EXPECT_EQ(answer.error, german ? "Verfassen-Fenster dürfen keine weiteren Verfassen-Fenster öffnen."
                                         : "Compose windows cannot open additional compose windows.");
        } else if (std::string(c.name) == "add_account") {
          EXPECT_EQ(answer.error, german ? "IMAP-Host fehlt" : "IMAP host is missing");
        } else if (std::string(c.name) == "send_or_queue_email") {
          EXPECT_EQ(answer.error, german ? "Konto nicht gefunden" : "Account not found");
        } else if (std::string(c.name) == "check_for_update" ||
                   std::string(c.name) == "download_and_install_update") {
          // The fixture's feed is a closed loopback port.
          EXPECT_TRUE(answer.error.starts_with(
              "Update-Abfrage fehlgeschlagen (https://127.0.0.1:1/downloads/desktop/latest.json"))
              << answer.error;
        } else if (std::string(c.name) == "diag_submit_support_report") {
          // Without its request the ticket is refused before anything is sent.
          EXPECT_EQ(answer.error, "missing field `request`");
        } else if (std::string(c.name) == "send_reader_quick_reply") {
          EXPECT_EQ(answer.error, german ? "Nachrichtentext darf nicht leer sein."
                                         : "Message body cannot be empty.");
        } else if (std::string(c.name).find("local_encryption") != std::string::npos) {
          // Past the guards the encryption commands answer from the store's state: a plain
          // store, or (locked) an empty older container file.
          const std::map<std::string, std::string> kEncryptionAnswers = {
              {"enable_local_encryption", "Das Passwort muss mindestens 12 Zeichen lang sein."},
              {"unlock_local_encryption", locked ? "Verschlüsselte Datenbankdatei ist beschädigt."
                                                 : "Keine verschlüsselte Datenbank gefunden."},
              {"lock_local_encryption", ""},
              {"change_local_encryption_password", "Datenbank muss zum Passwortwechsel entsperrt sein."},
              {"disable_local_encryption", "Datenbank muss zum Deaktivieren entsperrt sein."},
          };
          EXPECT_EQ(answer.error, kEncryptionAnswers.at(c.name));
        } else if (std::string(c.name) == "cv_api_request") {
          // Past the window guards: the compose list, the reader's own account, then the
          // server account (the calls carry no accountId).
          Texts t = texts(german);
          const std::string want =
              starts(label, "compose-")
                  ? (german ? "Dieser API-Endpunkt ist aus dem Verfassen-Fenster nicht zulässig."
                            : "This API endpoint is not allowed from the compose window.")
              : starts(label, "reader-")
                  ? (german ? "API-Zugriff auf ein anderes Konto ist aus dem Lese-Fenster nicht zulässig."
                            : "API access to another account is not allowed from the reader window.")
                  : (locked ? t.locked : t.no_account);
          EXPECT_EQ(answer.error, want);
        } else if (std::string(c.name).ends_with("_account_authserv_id")) {
          EXPECT_EQ(answer.error, german ? "Konto nicht gefunden." : "Account not found.");
        } else if (std::string(c.name) == "open_meeting_window") {
          EXPECT_EQ(answer.error, german ? "Ungültige Meeting-URL." : "Invalid meeting URL.");
        } else if (std::string(c.name) == "cv_chat_cache_channels" ||
                   std::string(c.name) == "cv_chat_cache_messages") {
          const std::string key = std::string(c.name) == "cv_chat_cache_channels" ? "channels" : "messages";
          EXPECT_EQ(answer.error, "command " + std::string(c.name) + " missing required key " + key);
        } else if (std::string(c.name) == "pst_list_items" ||
                   std::string(c.name) == "pst_get_item_detail" ||
                   std::string(c.name) == "pst_pick_and_save_attachment" ||
                   std::string(c.name) == "pst_migrate_folder_tree" ||
                   std::string(c.name) == "pst_migrate_items") {
          EXPECT_EQ(answer.error, "PST-Archiv ist nicht geöffnet.");
        } else if (std::string(c.name).rfind("crypto_", 0) == 0 && !kBuilt.contains(c.name)) {
          // Past the guards the key commands refuse the empty inputs of this table.
          const std::map<std::string, std::string> kKeyAnswers = {
              {"crypto_lookup_wkd", "Ungültige E-Mail-Adresse"},
              {"crypto_set_default_key", "Schlüssel nicht gefunden."},
              {"crypto_import_pgp", "OpenPGP Public Key ungültig: "},
              {"crypto_generate_pgp", "Bitte eine gültige E-Mail-Adresse für den OpenPGP-Schlüssel angeben."},
              {"crypto_import_smime_cert", "DER-Zertifikat ungültig: "},
              {"crypto_import_smime_p12", "PKCS#12 (.p12/.pfx) konnte nicht geöffnet werden (Passwort prüfen): "},
          };
          EXPECT_FALSE(answer.ok);
          EXPECT_TRUE(answer.error.starts_with(kKeyAnswers.at(c.name))) << answer.error;
        } else if (kBuilt.contains(c.name)) {
          EXPECT_TRUE(answer.ok) << answer.error;
        } else {
          EXPECT_EQ(answer.error, std::string("not implemented: ") + c.name);
        }
      }
    }
  }
  storage::reset_ui_language_cache_for_testing();
}

INSTANTIATE_TEST_SUITE_P(LockStates, GuardTable, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Locked" : "Unlocked"; });

TEST(CommandTable, GuardMarksAndInlineFlagsMatchTheContract) {
  std::set<std::string_view> names;
  for (const CommandSpec& spec : command_table()) {
    EXPECT_TRUE(names.insert(spec.name).second) << "duplicate " << spec.name;
  }
  for (const Expected& c : kCommands) {
    SCOPED_TRACE(c.name);
    const CommandSpec* spec = find_command(c.name);
    ASSERT_NE(spec, nullptr);
    static const char* kMarkNames[] = {"M", "MC", "A", "U", "MR", "W", "RA", "MRA", "MRM", "S"};
    std::string marks;
    for (GuardMark m : spec->guards) {
      if (!marks.empty()) marks += ',';
      marks += kMarkNames[static_cast<int>(m)];
    }
    EXPECT_EQ(marks, c.guards);
  }
  std::size_t inline_count = 0;
  for (const CommandSpec& spec : command_table()) inline_count += spec.is_inline ? 1 : 0;
  EXPECT_EQ(inline_count, 4u);
}

}  // namespace
}  // namespace corvane::app
