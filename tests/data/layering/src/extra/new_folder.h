// A folder the layer table does not know yet.
#pragma once
#include "core/result.h"
