#ifndef DEDICATED_HEADER
#define DEDICATED_HEADER

// The dedicated server mode: a Server on the world directory of the options,
// stepped every 0.1 s, with the player list on standard output whenever it
// changes, and the console commands of console.h read from standard input
// (its end stops nothing). SIGINT, SIGTERM, SIGHUP or "stop" end it in order:
// the thread stops, the changed parts of the map are saved, and the return
// value is the exit status 0.

#include "options.h"

int runDedicatedServer(const Options &options);

class Server;
// The last save of a stopped server, for both run modes: a failed save or a
// run whose changes were never kept prints an ERROR line and gives status
// 1; otherwise status comes back as it was.
int saveAtTheEnd(Server &server, int status);
// What the options say about the players a server admits and greets, for
// both run modes; before start.
void applyServerOptions(Server &server, const Options &options);

#endif
