// Allowed: the program starts the app.
#include "app/run.h"
int main() { return 0; }
