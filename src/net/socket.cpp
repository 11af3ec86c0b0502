#include "socket.h"

bool g_sockets_initialized = false;

void sockets_init()
{
	g_sockets_initialized = true;
}

void sockets_cleanup()
{
	// Nothing to release on this platform.
}
