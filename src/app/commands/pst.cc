/*
 * Unpacks JSON arguments into typed values and request records, calls the archive or migration
 * code and turns the result into JSON. The browsing and saving bodies gather arguments and
 * references first, then return the result of a run_blocking job, so what the job captures by
 * reference is still alive while it runs. The migration bodies build a bundle of services and call
 * the migration directly. The integer casts do not test ranges; they count on the check functions
 * having passed the values before a body runs. The PST state is shared between commands, which is
 * how a cancel reaches a running migration.
 */
#include "app/commands/pst.h"

#include <limits>

#include "app/commands/args.h"
#include "pst/attachment_save.h"
#include "pst/detail.h"
#include "pst/listing.h"
#include "pst/migration.h"
#include "pst/registry.h"
#include "runtime/clock.h"
#include "runtime/executor.h"
#include "storage/ui_language.h"

namespace corvane::app {

using ojson = nlohmann::ordered_json;

namespace {

// An absent number reads as 0. The cast keeps only the low 32 bits, so the value must have passed
// check_u32_arg first.
std::uint32_t u32_arg(const nlohmann::json& args, std::string_view key) {
  return static_cast<std::uint32_t>(opt_int_arg(args, key).value_or(0));
}

// Keeps "absent" apart from 0, so that a caller can put in its own default: without a limit the
// list uses kPstListDefaultLimit, while an explicit 0 stays 0. A negative number would wrap to a
// huge one here, which check_unsigned_arg prevents.
std::optional<std::uint64_t> opt_u64_arg(const nlohmann::json& args, std::string_view key) {
  auto v = opt_int_arg(args, key);
  if (!v) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

pst::PstMigrationServices migration_services(CommandContext& ctx) {
  pst::PstMigrationServices services;
  services.transfer.db = ctx.state.db;
  services.transfer.vault = ctx.state.vault;
  services.transfer.sessions = ctx.state.sessions;
  services.transfer.imap_pool = ctx.state.imap_pool;
  // Quitting ends a running migration as a cancel does, and ends its waits on a server.
  services.transfer.stop = ctx.stop;
  // The clock belongs to the session pool and is only pointed to, as is the app below, so both
  // must live until the migration returns.
  services.transfer.clock = &ctx.state.sessions->clock();
  services.pst = ctx.state.pst;
  services.desktop = &ctx.app;
  return services;
}

}  // namespace

// Stops at the first entry that does not fit and returns its error. An empty list passes.
Status check_u32_list_arg(const nlohmann::json& value) {
  for (const nlohmann::json& item : value) CV_RETURN_IF_ERROR(check_u32_arg(item));
  return ok_status();
}

// The JSON library keeps unsigned and signed integers as separate kinds, so each is compared in
// its own type and a large unsigned number is not misread as negative. 0 and 4294967295 pass; -1,
// 4294967296 and 1.0 are refused.
Status check_u32_arg(const nlohmann::json& value) {
  const bool fits = value.is_number_unsigned()
                        ? value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
                        : value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
                              value.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
  if (!fits) return Error::message("invalid value: integer, expected u32", ErrorKind::kMalformed);
  return ok_status();
}

Status check_unsigned_arg(const nlohmann::json& value) {
  // Only a negative integer is refused; other JSON types pass this check. The unsigned kind is
  // ruled out before the signed read, because a value of 2^63 or more would come out negative
  // there.
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
    return Error::message("invalid value: integer, expected usize", ErrorKind::kMalformed);
  }
  return ok_status();
}

Result<ojson> pst_pick_and_open_body(CommandContext& ctx) {
  const bool german = storage::is_german_ui(*ctx.state.db);
  pst::PstState& pst_state = *ctx.state.pst;
  storage::DbState& db = *ctx.state.db;
  runtime::DesktopServices& desktop = ctx.app;
  return runtime::run_blocking([&]() -> Result<ojson> {
    CV_ASSIGN_OR_RETURN(auto info, pst::pick_and_open_pst_archive(pst_state, db, desktop, german));
    // No archive from the pick is not an error: the answer is null.
    return info ? pst::pst_archive_info_to_json(*info) : ojson(nullptr);
  });
}

Result<ojson> pst_list_archives_body(CommandContext& ctx) {
  pst::PstState& pst_state = *ctx.state.pst;
  storage::DbState& db = *ctx.state.db;
  return runtime::run_blocking([&]() -> Result<ojson> {
    ojson out = ojson::array();
    for (const pst::PstArchiveInfo& info : pst::list_pst_archives(pst_state, db)) {
      out.push_back(pst::pst_archive_info_to_json(info));
    }
    return out;
  });
}

Result<ojson> pst_close_archive_body(CommandContext& ctx) {
  pst::PstState& pst_state = *ctx.state.pst;
  storage::DbState& db = *ctx.state.db;
  const std::string id = arg_text(ctx.args, "archiveId");
  return runtime::run_blocking([&]() -> Result<ojson> {
    pst::close_pst_archive(pst_state, db, id);
    return ojson(nullptr);
  });
}

Result<ojson> pst_list_items_body(CommandContext& ctx) {
  pst::PstItemListRequest request;
  request.archive_id = arg_text(ctx.args, "archiveId");
  request.folder_nid = u32_arg(ctx.args, "folderNid");
  request.query = opt_text_arg(ctx.args, "query").value_or("");
  request.limit = opt_u64_arg(ctx.args, "limit").value_or(pst::kPstListDefaultLimit);
  request.offset = opt_u64_arg(ctx.args, "offset").value_or(0);
  auto hidden = ctx.args.find("showHidden");
  // The order of the tests matters: get<bool> throws on any other type, so a missing, null or
  // non-boolean value has to end as false before it is reached.
  request.show_hidden = hidden != ctx.args.end() && hidden->is_boolean() && hidden->get<bool>();
  pst::PstState& pst_state = *ctx.state.pst;
  storage::DbState& db = *ctx.state.db;
  const runtime::Clock& clock = ctx.state.sessions->clock();
  return runtime::run_blocking([&]() -> Result<ojson> {
    CV_ASSIGN_OR_RETURN(pst::PstItemPage page, pst::list_pst_items(pst_state, db, request, clock));
    return pst::pst_item_page_to_json(page);
  });
}

Result<ojson> pst_get_item_detail_body(CommandContext& ctx) {
  const std::string id = arg_text(ctx.args, "archiveId");
  const std::uint32_t nid = u32_arg(ctx.args, "itemNid");
  pst::PstState& pst_state = *ctx.state.pst;
  const runtime::Clock& clock = ctx.state.sessions->clock();
  return runtime::run_blocking([&]() -> Result<ojson> {
    CV_ASSIGN_OR_RETURN(pst::PstItemDetail detail, pst::build_pst_item_detail(pst_state, id, nid, clock));
    return pst::pst_item_detail_to_json(detail);
  });
}

Result<ojson> pst_pick_and_save_attachment_body(CommandContext& ctx) {
  const bool german = storage::is_german_ui(*ctx.state.db);
  const std::string id = arg_text(ctx.args, "archiveId");
  const std::uint32_t nid = u32_arg(ctx.args, "itemNid");
  // Without an index the first attachment, number 0, is meant.
  const std::uint64_t index = opt_u64_arg(ctx.args, "attachIndex").value_or(0);
  pst::PstState& pst_state = *ctx.state.pst;
  runtime::DesktopServices& desktop = ctx.app;
  const runtime::Clock& clock = ctx.state.sessions->clock();
  return runtime::run_blocking([&]() -> Result<ojson> {
    CV_ASSIGN_OR_RETURN(auto path,
                        pst::pick_and_save_pst_attachment(pst_state, desktop, german, id, nid, index, clock));
    return path ? ojson(*path) : ojson(nullptr);
  });
}

Result<ojson> pst_migrate_folder_tree_body(CommandContext& ctx) {
  pst::PstFolderTreeRequest request;
  request.archive_id = arg_text(ctx.args, "archiveId");
  // The root stays unset when absent instead of becoming 0, so the migration can tell "no root
  // given" from a NID.
  if (auto root = opt_int_arg(ctx.args, "rootFolderNid")) {
    request.root_folder_nid = static_cast<std::uint32_t>(*root);
  }
  request.target_account_id = arg_text(ctx.args, "targetAccountId");
  request.target_parent_folder_id = opt_text_arg(ctx.args, "targetParentFolderId");
  request.include_subfolders = opt_bool_arg(ctx.args, "includeSubfolders").value_or(true);
  request.skip_already_migrated = opt_bool_arg(ctx.args, "skipAlreadyMigrated").value_or(true);
  // Transferred items stay visible unless the caller asks otherwise; pst_migrate_items_body has
  // the opposite default.
  request.hide_after_transfer = opt_bool_arg(ctx.args, "hideAfterTransfer").value_or(false);
  CV_ASSIGN_OR_RETURN(pst::PstMigrationProgress progress,
                      pst::migrate_pst_folder_tree(migration_services(ctx), request));
  return pst::migration_progress_to_json(progress);
}

Result<ojson> pst_migrate_items_body(CommandContext& ctx) {
  pst::PstItemsRequest request;
  request.archive_id = arg_text(ctx.args, "archiveId");
  // at() throws when the list is missing, so the argument has to be a required one. Order and
  // duplicates are handed on as they came, and the narrowing is exact for entries that passed
  // check_u32_list_arg.
  for (const nlohmann::json& nid : ctx.args.at("itemNids")) {
    request.item_nids.push_back(static_cast<std::uint32_t>(nid.get<std::int64_t>()));
  }
  request.target_account_id = arg_text(ctx.args, "targetAccountId");
  request.target_folder_id = opt_text_arg(ctx.args, "targetFolderId");
  request.hide_after_transfer = opt_bool_arg(ctx.args, "hideAfterTransfer").value_or(true);
  CV_ASSIGN_OR_RETURN(pst::PstMigrationProgress progress,
                      pst::migrate_pst_items(migration_services(ctx), request));
  return pst::migration_progress_to_json(progress);
}

Result<ojson> pst_cancel_migration_body(CommandContext& ctx) {
  // Works through the same PST state that migration_services hands to the migration, so it must be
  // called while the migration's own command is still running.
  pst::cancel_pst_migration(*ctx.state.pst);
  return ojson(nullptr);
}

}  // namespace corvane::app
