// Allowed: the app includes itself.
#include "app/app.h"
