// The cluster's blocks on the network thread: other servers' requests for
// blocks of the sectors this server owns and their answers to its own, the
// sectors read fresh, the edits that arrive while a block is being made
// (see clustersectors.h and docs/ARCHITECTURE.md, "Cluster").

#include "server.h"
#include "clustersectors.h"
#include "mapblock.h"
#include "player.h"
#include "utility.h"

// Where the players are (this server's, and the other servers' as their
// positions came): every held sector is looked at this often, seconds of
// step time.
static const double SECTOR_MOVE_CHECK_S = 2.0;
// A player counts as near a sector within this many sectors (X and Z).
static const s16 PLAYER_NEAR_SECTORS = 2;
// A sector moves to a member with more than twice this server's players
// near it, in this many checks in a row: the other side would need twice
// as many again to take it back, and a crowd passing by moves nothing.
static const unsigned SECTOR_MOVE_CHECKS = 2;

// An edit announced while its block was not in memory is kept this long
// (seconds of step time) for a block of its sector being read or asked
// meanwhile; a later read finds it in the log.
static const double CLUSTER_EDIT_KEEP_S = 10.0;

void Server::startClusterBlocks(const std::string &conninfo)
{
	m_cluster_sectors.reset(new ClusterSectors(*m_cluster, serverMap(), conninfo));
	serverMap().setKeeper(m_cluster_sectors.get());
	m_maker.setSource(m_cluster_sectors.get());
}

// The sectors this server's own players stand in, with how many (players
// of other servers that the environment may hold have no peer here).
static std::map<v2s16, u16> playerSectors(Environment &env, con::Connection &con)
{
	std::map<v2s16, u16> out;
	core::list<Player *> players = env.getPlayers();
	for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++) {
		if (con.GetPeerNoEx((*i)->peer_id) == NULL)
			continue;
		v3s16 b = Map::getNodeBlockPos(Map::floatToInt((*i)->getPosition()));
		u16 &n = out[v2s16(b.X, b.Z)];
		if (n < 0xffff)
			n++;
	}
	return out;
}

// Players of sectors near p.
static unsigned playersNear(const std::map<v2s16, u16> &sectors, v2s16 p)
{
	unsigned n = 0;
	for (s16 z = p.Y - PLAYER_NEAR_SECTORS; z <= p.Y + PLAYER_NEAR_SECTORS; z++)
		for (s16 x = p.X - PLAYER_NEAR_SECTORS; x <= p.X + PLAYER_NEAR_SECTORS; x++) {
			auto i = sectors.find(v2s16(x, z));
			if (i != sectors.end())
				n += i->second;
		}
	return n;
}

void Server::handleClusterBlocks(const ClusterMessage &m)
{
	if (m.kind == CLUSTER_BLOCK_REPLY) {
		v3s16 p;
		// Made now from the answer, by the pool.
		if (m_cluster_sectors->takeReply(m.body, p))
			m_maker.queue(p);
		return;
	}
	if (m.kind == CLUSTER_SECTOR_MOVED) {
		// Given to this server: what it holds of it is another's old copy,
		// read fresh from the store and the log at the next request.
		if (m.body.size() != 4)
			return;
		v2s16 p = readV2S16((u8 *)m.body.data());
		serverMap().dropSector(p);
		m_cluster_edits_kept.erase(p);
		m_cluster_sectors->dropped(p);
		return;
	}
	if (m.kind != CLUSTER_BLOCK_REQUEST)
		return;
	v3s16 p;
	if (!decodeBlockRequest(m.body, p) || !blockPosWithinWorld(p))
		return;
	if (!m_cluster->holds(v2s16(p.X, p.Z))) {
		m_cluster->post(CLUSTER_BLOCK_REPLY, m.from, encodeBlockReply(p, BLOCK_NOT_MINE, 0, ""));
		return;
	}
	MapBlock *block = m_env.getMap().getLoadedBlockNoEx(p);
	if (block != NULL) {
		m_cluster->post(CLUSTER_BLOCK_REPLY, m.from,
				encodeBlockReply(p, BLOCK_HERE, m_cluster_sectors->blockSeq(p),
						ServerMap::serializeBlock(block)));
		return;
	}
	// Made by the pool like a player's, answered in clusterBlockMade.
	std::vector<std::string> &servers = m_cluster_block_waiters[p];
	if (std::find(servers.begin(), servers.end(), m.from) == servers.end())
		servers.push_back(m.from);
	if (m_block_waiters.find(p) == m_block_waiters.end()) {
		m_block_waiters[p];
		m_maker.queue(p);
	}
}

bool Server::clusterBlockMade(const BlockMaker::Result &r)
{
	v2s16 sp(r.p.X, r.p.Z);
	// Asked of its owner: its waiters wait for the answer.
	if (r.waiting)
		return true;
	if (r.reread) {
		// Held from when another owned it: read again from the store and
		// the log, now that it is this server's.
		serverMap().dropSector(sp);
		m_cluster_sectors->dropped(sp);
		m_cluster_edits_kept.erase(sp);
		m_maker.queue(r.p);
		return true;
	}
	applyKeptClusterEdits(sp);
	auto w = m_cluster_block_waiters.find(r.p);
	if (w == m_cluster_block_waiters.end())
		return false;
	MapBlock *block = m_env.getMap().getLoadedBlockNoEx(r.p);
	if (r.ok && block == NULL)
		return false; // unloaded meanwhile: made again, answered then
	std::string body;
	if (!m_cluster->holds(sp))
		body = encodeBlockReply(r.p, BLOCK_NOT_MINE, 0, "");
	else if (block != NULL)
		body = encodeBlockReply(r.p, BLOCK_HERE, m_cluster_sectors->blockSeq(r.p),
				ServerMap::serializeBlock(block));
	else
		body = encodeBlockReply(r.p, BLOCK_FAILED, 0, "");
	for (const std::string &server : w->second)
		m_cluster->post(CLUSTER_BLOCK_REPLY, server, body);
	m_cluster_block_waiters.erase(w);
	return false;
}

bool Server::applyClusterEdit(v3s16 p, MapNode n)
{
	v3s16 bp = Map::getNodeBlockPos(p);
	if (m_env.getMap().getLoadedBlockNoEx(bp) != NULL) {
		m_env.getMap().setNode(p, n);
		return true;
	}
	m_cluster_edits_kept[v2s16(bp.X, bp.Z)].push_back(
			KeptClusterEdit{p, n, m_step_seconds.load()});
	return false;
}

void Server::applyKeptClusterEdits(v2s16 sp)
{
	auto k = m_cluster_edits_kept.find(sp);
	if (k == m_cluster_edits_kept.end())
		return;
	std::vector<KeptClusterEdit> left;
	for (KeptClusterEdit &e : k->second) {
		if (m_env.getMap().getLoadedBlockNoEx(Map::getNodeBlockPos(e.p)) != NULL)
			m_env.getMap().setNode(e.p, e.n);
		else
			left.push_back(e);
	}
	if (left.empty())
		m_cluster_edits_kept.erase(k);
	else
		k->second.swap(left);
}

void Server::checkSectorMoves()
{
	std::map<v2s16, u16> mine = playerSectors(m_env, m_con);
	// The other servers' players by server, as their positions came.
	std::map<std::string, std::map<v2s16, u16>> theirs;
	for (const auto &r : m_remote_players.all()) {
		if (!r.second.placed)
			continue;
		v3s16 b = Map::getNodeBlockPos(Map::floatToInt(r.second.position));
		u16 &n = theirs[r.second.server][v2s16(b.X, b.Z)];
		if (n < 0xffff)
			n++;
	}
	std::map<v2s16, SectorMove> candidates;
	for (v2s16 p : m_cluster->heldSectors()) {
		if (m_sector_moves.count(p) != 0)
			continue;
		unsigned here = playersNear(mine, p);
		std::string best;
		unsigned most = 0;
		for (const auto &t : theirs) {
			unsigned n = playersNear(t.second, p);
			if (n > most) {
				most = n;
				best = t.first;
			}
		}
		if (most <= 2 * here)
			continue;
		SectorMove c;
		auto before = m_move_candidates.find(p);
		c.to = best;
		c.checks = before != m_move_candidates.end() && before->second.to == best ?
				before->second.checks + 1 : 1;
		if (c.checks < SECTOR_MOVE_CHECKS) {
			candidates[p] = c;
			continue;
		}
		// Saved first: the new owner reads it from the store (and the
		// log for what changes after the save's copy).
		c.save = m_saves_started.load() + 1;
		m_sector_moves[p] = c;
		dout_server << "Server: sector (" << p.X << "," << p.Y << ") moves to " << best << ", "
					<< most << " players near it there, " << here << " here" << std::endl;
	}
	m_move_candidates.swap(candidates);
}

void Server::finishSectorMoves()
{
	for (auto i = m_sector_moves.begin(); i != m_sector_moves.end();) {
		v2s16 p = i->first;
		if (m_saves_written.load() < i->second.save) {
			// The next pass starts a save unless one is being written.
			m_save_timer = SAVE_INTERVAL_S;
			++i;
			continue;
		}
		if (m_cluster->holds(p)) {
			m_cluster->handOver(p, i->second.to);
			std::string body(4, '\0');
			writeV2S16((u8 *)&body[0], p);
			m_cluster->post(CLUSTER_SECTOR_MOVED, i->second.to, body);
		}
		m_cluster_sectors->forget(p);
		i = m_sector_moves.erase(i);
	}
}

void Server::stepClusterBlocks()
{
	for (v2s16 p : m_cluster->takeLost())
		m_cluster_sectors->forget(p);
	for (v3s16 p : m_cluster_sectors->expiredAsks())
		m_maker.queue(p);
	double now_s = m_step_seconds.load();
	if (now_s - m_cluster_moves_checked_at >= SECTOR_MOVE_CHECK_S) {
		m_cluster_moves_checked_at = now_s;
		checkSectorMoves();
	}
	if (!m_sector_moves.empty())
		finishSectorMoves();
	// A sector's other blocks come with the one asked for; what is still
	// not in memory after a while is in the log for a later read.
	double now = m_step_seconds.load();
	for (auto k = m_cluster_edits_kept.begin(); k != m_cluster_edits_kept.end();) {
		v2s16 sp = k->first;
		++k;
		applyKeptClusterEdits(sp);
	}
	for (auto k = m_cluster_edits_kept.begin(); k != m_cluster_edits_kept.end();) {
		std::vector<KeptClusterEdit> &edits = k->second;
		edits.erase(std::remove_if(edits.begin(), edits.end(),
							[&](const KeptClusterEdit &e) {
								return now - e.at > CLUSTER_EDIT_KEEP_S;
							}),
				edits.end());
		if (edits.empty())
			k = m_cluster_edits_kept.erase(k);
		else
			++k;
	}
}
