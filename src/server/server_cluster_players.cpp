// The cluster's players: the messages of its kinds from the other servers and
// its work of each pass (see docs/ARCHITECTURE.md, "Cluster").

#include "server.h"

void Server::handleClusterPlayers(const ClusterMessage &m)
{
	(void)m;
}

void Server::stepClusterPlayers()
{
}
