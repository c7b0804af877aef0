#include "pst/migration_state.h"

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "storage/database.h"

namespace corvane::pst {
namespace {

bool read_set(const nlohmann::json& v, std::unordered_set<std::uint32_t>& out) {
  if (!v.is_array()) return false;
  for (const nlohmann::json& n : v) {
    if (n.is_number_unsigned()) {
      const auto x = n.get<std::uint64_t>();
      if (x > std::numeric_limits<std::uint32_t>::max()) return false;
      out.insert(static_cast<std::uint32_t>(x));
    } else if (n.is_number_integer()) {
      const auto x = n.get<std::int64_t>();
      if (x < 0 || x > std::numeric_limits<std::uint32_t>::max()) return false;
      out.insert(static_cast<std::uint32_t>(x));
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string archive_migration_state_key(std::string_view archive_id) {
  return "pst_mig_" + std::string(archive_id);
}

std::optional<ArchiveMigrationState> parse_archive_migration_state(std::string_view text) {
  auto parsed = json::parse_strict(text);  // refuses repeated keys and trailing text
  if (!parsed.ok()) return std::nullopt;
  ArchiveMigrationState s;
  if (parsed->is_object()) {
    auto m = parsed->find("migrated");
    auto h = parsed->find("hidden");
    if (m == parsed->end() || h == parsed->end()) return std::nullopt;
    if (!read_set(*m, s.migrated) || !read_set(*h, s.hidden)) return std::nullopt;
    return s;
  }
  if (parsed->is_array() && parsed->size() == 2 && read_set((*parsed)[0], s.migrated) &&
      read_set((*parsed)[1], s.hidden)) {
    return s;
  }
  return std::nullopt;
}

ArchiveMigrationState load_archive_migration_state(storage::DbState& db, std::string_view archive_id) {
  auto value = storage::get_setting(db, archive_migration_state_key(archive_id));
  if (!value.ok() || !*value) return {};
  return parse_archive_migration_state(**value).value_or(ArchiveMigrationState{});
}

void save_archive_migration_state(storage::DbState& db, std::string_view archive_id,
                                  const ArchiveMigrationState& state) {
  nlohmann::ordered_json doc{{"migrated", nlohmann::ordered_json::array()},
                             {"hidden", nlohmann::ordered_json::array()}};
  for (std::uint32_t n : state.migrated) doc["migrated"].push_back(n);
  for (std::uint32_t n : state.hidden) doc["hidden"].push_back(n);
  (void)storage::put_setting(db, archive_migration_state_key(archive_id), json::write_compact(doc));
}

}  // namespace corvane::pst
