// The other half, allowed on its own: mail over crypto.
#pragma once
#include "crypto/reads_mail.h"
