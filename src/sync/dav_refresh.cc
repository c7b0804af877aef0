#include "sync/dav_refresh.h"

namespace corvane::sync {

void refresh_dav_collections(storage::DbState&, const accounts::Account&, std::string_view) {}

}  // namespace corvane::sync
