#include "sync/account_sync.h"

namespace corvane::sync {

Result<std::int64_t> run_account_sync(storage::DbState&, storage::CredentialVault&,
                                      server_api::HttpSessionPool&, std::string_view) {
  return Error::message("not implemented: run_account_sync", ErrorKind::kLocal);
}

}  // namespace corvane::sync
