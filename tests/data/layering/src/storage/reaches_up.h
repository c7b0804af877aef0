// Reaches up into the app layer.
#pragma once
#include "app/app.h"
