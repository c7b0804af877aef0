// Allowed: parameters and a credential source.
#include "core/secret.h"
#include "storage/vault_source.h"
#include "net/http/http_policy.h"
