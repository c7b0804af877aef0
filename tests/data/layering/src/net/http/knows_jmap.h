// A cycle inside the protocol clients: HTTP under JMAP reaching up into it.
#pragma once
#include "net/jmap/jmap_types.h"
