// What the migration remembers per archive: the items already copied into an account and
// those of them the user wanted hidden in the archive browser. One settings row per
// archive ("pst_mig_" + archive id), compact JSON {"migrated":[..],"hidden":[..]}.
// Reading never fails (anything unreadable is the empty state); writing drops failures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "storage/db_state.h"

namespace corvane::pst {

struct ArchiveMigrationState {
  std::unordered_set<std::uint32_t> migrated;
  std::unordered_set<std::uint32_t> hidden;
};

std::string archive_migration_state_key(std::string_view archive_id);
ArchiveMigrationState load_archive_migration_state(storage::DbState& db, std::string_view archive_id);
// Nothing when the text is not a valid state.
std::optional<ArchiveMigrationState> parse_archive_migration_state(std::string_view text);
void save_archive_migration_state(storage::DbState& db, std::string_view archive_id,
                                  const ArchiveMigrationState& state);

}  // namespace corvane::pst
