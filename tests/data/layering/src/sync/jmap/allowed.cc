// Allowed: parameters and a credential source.
#include "core/secret.h"
#include "storage/vault_source.h"
#include "sync/http/http_policy.h"
