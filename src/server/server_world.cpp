// The server's world settings: the time of day and where newcomers start,
// both kept in the world's metadata.

#include "server.h"
#include "debug.h"
#include "player.h"
#include "spawn.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace
{

// Metadata keys: the time of day (0...23999), the day length in minutes,
// and the spawn spot's node "X Y Z" (the node the feet stand in).
const char *const TIME_OF_DAY_KEY = "time_of_day";
const char *const DAY_LENGTH_KEY = "day_length";
const char *const SPAWN_KEY = "spawn";

// A whole number in [lo, hi] from a metadata value; fallback otherwise.
u32 storedNumber(const std::string &text, u32 lo, u32 hi, u32 fallback)
{
	if (text.empty() || text[0] < '0' || text[0] > '9')
		return fallback;
	char *end = NULL;
	errno = 0;
	unsigned long v = strtoul(text.c_str(), &end, 10);
	if (errno != 0 || *end != 0 || v < lo || v > hi)
		return fallback;
	return (u32)v;
}

bool storedNode(const std::string &text, v3s16 &out)
{
	int x, y, z;
	char rest;
	if (sscanf(text.c_str(), "%d %d %d%c", &x, &y, &z, &rest) != 3)
		return false;
	if (x < -32768 || x > 32767 || y < -32768 || y > 32767 || z < -32768 || z > 32767)
		return false;
	out = v3s16(x, y, z);
	return true;
}

} // namespace

void Server::loadWorldSettings()
{
	JMutexAutoLock envlock(m_env_mutex);
	WorldMetadata &meta = serverMap().metadata();
	u32 minutes = storedNumber(meta.get(DAY_LENGTH_KEY), DAY_LENGTH_MIN_MINUTES,
			DAY_LENGTH_MAX_MINUTES, DAY_LENGTH_DEFAULT_MINUTES);
	u32 time = storedNumber(meta.get(TIME_OF_DAY_KEY), 0, TIME_OF_DAY_UNITS - 1,
			TIME_OF_DAY_NEW_WORLD);
	m_clock.set(time, minutes * 60);

	bool stored = meta.has(SPAWN_KEY) && storedNode(meta.get(SPAWN_KEY), m_spawn_node);
	if (!stored) {
		// Once per world: the spot stays where it was found, whatever is
		// built or dug there later.
		ServerMap &map = serverMap();
		m_spawn_node = findSpawnNode([&](s16 x, s16 z) { return map.terrainTop(x, z); });
		std::ostringstream os;
		os << m_spawn_node.X << " " << m_spawn_node.Y << " " << m_spawn_node.Z;
		meta.set(SPAWN_KEY, os.str());
	}
	keepClockInMetadata();
	if (!stored && serverMap().isSavingEnabled())
		serverMap().saveMetadataNow();
	dout_server << "Server: spawn at node (" << m_spawn_node.X << "," << m_spawn_node.Y << ","
				<< m_spawn_node.Z << "), time of day " << m_clock.time() << ", a day of "
				<< m_clock.dayLengthS() << " s" << std::endl;
}

void Server::keepClockInMetadata()
{
	WorldMetadata &meta = serverMap().metadata();
	meta.set(TIME_OF_DAY_KEY, std::to_string(m_clock.time()));
	meta.set(DAY_LENGTH_KEY, std::to_string(m_clock.dayLengthS() / 60));
}

void Server::setDayLength(u32 minutes)
{
	if (minutes < DAY_LENGTH_MIN_MINUTES)
		minutes = DAY_LENGTH_MIN_MINUTES;
	if (minutes > DAY_LENGTH_MAX_MINUTES)
		minutes = DAY_LENGTH_MAX_MINUTES;
	JMutexAutoLock envlock(m_env_mutex);
	m_clock.setDayLength(minutes * 60);
	keepClockInMetadata();
	// Every server of a cluster takes it.
	if (m_cluster) {
		ClusterTime t;
		t.time = m_clock.time();
		t.day_length_s = m_clock.dayLengthS();
		t.set_by_operator = true;
		m_cluster->post(CLUSTER_TIME, "", encodeTimeBody(t));
	}
}

u16 Server::timeOfDay()
{
	JMutexAutoLock envlock(m_env_mutex);
	return m_clock.time();
}

u32 Server::dayLengthS()
{
	JMutexAutoLock envlock(m_env_mutex);
	return m_clock.dayLengthS();
}

v3s16 Server::spawnNode()
{
	JMutexAutoLock envlock(m_env_mutex);
	return m_spawn_node;
}

void Server::sendTimeOfDay(con::Peer *peer)
{
	if ((peer->features & FEATURE_TIME_OF_DAY) == 0)
		return;
	ToClientTimeOfDay message(m_clock.time(), m_clock.dayLengthS());
	m_con.Send(peer->id, GAME_CHANNEL_MAIN, message.encode(), true);
}

void Server::sendTimesOfDay()
{
	core::list<Player *> players = m_env.getPlayers();
	for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++) {
		con::Peer *peer = m_con.GetPeerNoEx((*i)->peer_id);
		if (peer != NULL)
			sendTimeOfDay(peer);
	}
}

void Server::placeNewcomer(con::Peer *peer, Player *player)
{
	if ((peer->features & FEATURE_SPAWN_POSITION) == 0)
		return;
	std::vector<v3f> others;
	core::list<Player *> players = m_env.getPlayers();
	for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++)
		if (*i != player)
			others.push_back((*i)->getPosition());
	// And the other servers' players of a cluster: they start there too.
	for (const std::pair<const u16, RemotePlayer> &r : m_remote_players.all())
		if (r.second.placed)
			others.push_back(r.second.position);
	ServerMap &map = serverMap();
	v3f feet;
	try {
		feet = ::placeNewcomer(m_spawn_node, others,
				[&](s16 x, s16 z) { return map.terrainTop(x, z); });
	} catch (InvalidPositionException &) {
		// A column beyond the world's limits: the spot itself.
		feet = standingFeet(m_spawn_node.X, m_spawn_node.Z, m_spawn_node.Y - 1);
	}
	player->setPosition(feet);
	player->speed = v3f(0, 0, 0);
	m_con.Send(peer->id, GAME_CHANNEL_MAIN, ToClientMovePlayer(feet).encode(), true);
}
