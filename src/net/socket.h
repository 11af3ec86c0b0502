#ifndef SOCKET_HEADER
#define SOCKET_HEADER

// IPv4 UDP: Address and UDPSocket.

#include "common_irrlicht.h"
#include "exceptions.h"

GM_DEFINE_EXCEPTION(SocketException);
GM_DEFINE_EXCEPTION(ResolveError);
GM_DEFINE_EXCEPTION(SendFailedException);

// Set by sockets_init(); no socket may be created before.
extern bool g_sockets_initialized;
void sockets_init();
void sockets_cleanup();

#endif
