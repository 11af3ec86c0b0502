// The cluster's blocks on the network thread: other servers' requests for
// blocks of the sectors this server owns and their answers to its own, the
// sectors read fresh, the edits that arrive while a block is being made
// (see clustersectors.h and docs/ARCHITECTURE.md, "Cluster").

#include "server.h"
#include "clustersectors.h"
#include "mapblock.h"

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

void Server::handleClusterBlocks(const ClusterMessage &m)
{
	if (m.kind == CLUSTER_BLOCK_REPLY) {
		m_cluster_sectors->takeReply(m.body);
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

void Server::stepClusterBlocks()
{
	for (v2s16 p : m_cluster->takeLost())
		m_cluster_sectors->forget(p);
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
