// One half of a planted cycle: crypto reaching up into mail.
#pragma once
#include "mail/uses_crypto.h"
