#ifndef DEDICATED_HEADER
#define DEDICATED_HEADER

// The dedicated server mode: a Server on the save directory "../map",
// stepped every 0.1 s, with the player list on standard output whenever it
// changes. SIGINT or SIGTERM ends it in order: the thread stops, the changed
// parts of the map are saved, and the return value is the exit status 0.

#include "common_irrlicht.h"

int runDedicatedServer(u16 port);

#endif
