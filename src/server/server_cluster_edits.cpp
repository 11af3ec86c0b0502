#include "server.h"
#include "cluster.h"
#include "clustersectors.h"
#include "clusteredits.h"
#include "debug.h"
#include "exceptions.h"
#include "mapblock.h"
#include "player.h"
#include <algorithm>
#include <set>

// Node edits in a cluster (clusteredits.h): decided, applied and sent on the
// network thread; logged on the cluster's thread.

// What a player is told when its edit cannot be made now (the sector's
// owner cannot be reached, or this server's lease on it is not renewed).
const char *const EDIT_REFUSED_NOTICE = "This part of the world cannot be changed now; try again in a moment.";
// At most one notice per player this often, seconds of step time.
const double EDIT_NOTICE_INTERVAL_S = 5.0;
// An edit sent to another server is refused when no answer came this long,
// seconds of step time (a dead owner's lease expires in 3 s; its edits are
// lost then anyway).
const double EDIT_FORWARD_WAIT_S = 3.0;
// Owners asked for one edit: the one known, then the one found after it
// said it holds the sector no more.
const int EDIT_FORWARD_TRIES = 2;
// An edited block held here is saved this long after its edit was logged,
// seconds of step time (within the 1 s the cluster promises).
const double EDIT_SAVE_DELAY_S = 0.5;

void Server::startClusterEdits()
{
	if (m_cluster == nullptr || m_cluster_edits != nullptr)
		return;
	m_cluster_edits.reset(new ClusterEdits(*m_cluster, [this]() { m_commands.wake(); }));
	m_edit_tracker.reset(new EditTracker());
	m_edit_tracker->epoch = m_cluster->epoch();
	m_cluster_edits->readStart();
}

bool Server::clusterEdit(con::Peer *peer, const ClusterEdit &e)
{
	if (m_cluster == nullptr)
		return false;
	startClusterEdits();
	v2s16 sector = e.sectorPos();
	if (m_cluster->holds(sector)) {
		applyOwnedEdit(e, peer->id, "", 0);
		return true;
	}
	// Nobody may change it until the database says who holds it.
	if (!m_cluster->databaseReachable()) {
		refuseEdit(peer->id, e);
		return true;
	}
	std::string owner = m_cluster->knownOwner(sector);
	// Ours by name but not held now (a lease not renewed in time): the
	// database says whether it still is.
	if (owner == m_cluster->name())
		owner.clear();
	double now = m_step_seconds.load();
	EditTracker::Waiting w{peer->id, e, owner, now + EDIT_FORWARD_WAIT_S, 1};
	if (owner.empty())
		w.lookup = m_cluster_edits->lookUpOwner(sector);
	else
		m_cluster->post(CLUSTER_EDIT_REQUEST, owner, encodeEditRequest(peer->id, e));
	m_edit_tracker->waiting.push_back(w);
	return true;
}

void Server::sendEditToPlayers(const ClusterEdit &e)
{
	if (e.removed)
		sendToPlayers(GAME_CHANNEL_MAIN, ToClientRemoveNode(e.p).encode(), true);
	else
		SendAddNode(e.p, e.n);
}

void Server::applyOwnedEdit(const ClusterEdit &e, u16 peer_id, const std::string &from,
		u16 from_peer_id)
{
	MapBlock *block = m_env.getMap().getLoadedBlockNoEx(e.blockPos());
	if (block == NULL) {
		// Read or made by the pool: no database round trip here.
		m_maker.queue(e.blockPos());
		m_edit_tracker->awaiting_block.push_back(EditTracker::AwaitingBlock{
				e, peer_id, from, from_peer_id, m_step_seconds.load() + EDIT_FORWARD_WAIT_S});
		return;
	}
	ClusterEdits::Owned owned;
	owned.edit = e;
	owned.peer_id = peer_id;
	owned.from = from;
	owned.from_peer_id = from_peer_id;
	v3s16 rel = e.p - block->getPosRelative();
	owned.before = block->getNode(rel);
	// The player's server checked its own players; the owner knows the
	// others too (the other servers' at their last reported positions).
	if (!e.removed && placedIntoAPlayer(e.p)) {
		if (m_diagnostics.pass(dout_server, "Server: Dropping a cluster edit into a player"))
			dout_server << "Server: Dropping a cluster edit into a player: (" << e.p.X << ","
						<< e.p.Y << "," << e.p.Z << ")" << std::endl;
		refuseOwnedEdit(peer_id, from, from_peer_id, EDIT_REFUSED_RULES, e);
		return;
	}
	MapNode n = e.n;
	block->setNode(rel, n);
	sendEditToPlayers(e);
	m_cluster_edits->log(owned);
}

void Server::refreshStoredBlocks(const std::vector<v3s16> &blocks)
{
	// Stored while this server was not listening: the log no longer holds
	// every edit of them that it missed, the stored block does. What it
	// holds of their sectors is read again, and the blocks go again to its
	// players (a client stores one only where it holds it or near it).
	std::set<v2s16> dropped;
	for (v3s16 p : blocks) {
		v2s16 sp(p.X, p.Z);
		if (!blockPosWithinWorld(p) || m_cluster->holds(sp))
			continue;
		if (dropped.insert(sp).second) {
			serverMap().dropSector(sp);
			m_cluster_sectors->dropped(sp);
			m_cluster_edits_kept.erase(sp);
		}
		core::list<Player *> players = m_env.getPlayers();
		for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++) {
			con::Peer *peer = m_con.GetPeerNoEx((*i)->peer_id);
			if (peer != NULL && peer->serialization_version <= SER_FMT_VER_HIGHEST)
				makeBlockFor(peer->id, p);
		}
	}
}

bool Server::placedIntoAPlayer(v3s16 p)
{
	core::list<Player *> players = m_env.getPlayers();
	for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++)
		if (nodeMeetsPlayer(p, (*i)->getPosition()))
			return true;
	for (const auto &r : m_remote_players.all())
		if (r.second.placed && nodeMeetsPlayer(p, r.second.position))
			return true;
	return false;
}

void Server::refuseOwnedEdit(u16 peer_id, const std::string &from, u16 from_peer_id,
		ClusterEditRefusal reason, const ClusterEdit &e)
{
	if (peer_id != 0)
		refuseEdit(peer_id, e, reason == EDIT_REFUSED_NOT_HELD);
	else if (!from.empty())
		m_cluster->post(CLUSTER_EDIT_REFUSED, from, encodeEditRefused(from_peer_id, reason, e));
}

void Server::refuseEdit(u16 peer_id, const ClusterEdit &e, bool notice)
{
	con::Peer *peer = m_con.GetPeerNoEx(peer_id);
	if (peer == NULL || peer->serialization_version == SER_FMT_VER_INVALID
			|| m_env.getPlayer(peer_id) == NULL)
		return;
	// Its client shows the node as this server has it, whatever it drew.
	MapBlock *block = m_env.getMap().getLoadedBlockNoEx(e.blockPos());
	if (block != NULL) {
		MapNode n = block->getNode(e.p - block->getPosRelative());
		if (n.d == MATERIAL_AIR)
			m_con.Send(peer_id, GAME_CHANNEL_MAIN, ToClientRemoveNode(e.p).encode(), true);
		else
			m_con.Send(peer_id, GAME_CHANNEL_MAIN,
					ToClientAddNode(e.p, n).encode(peer->serialization_version), true);
	}
	// A node into a player is dropped without a word, as by a server alone.
	if (!notice)
		return;
	double now = m_step_seconds.load();
	auto at = m_edit_tracker->notice_at.find(peer_id);
	if (at != m_edit_tracker->notice_at.end() && now - at->second < EDIT_NOTICE_INTERVAL_S)
		return;
	m_edit_tracker->notice_at[peer_id] = now;
	sayTo(peer_id, EDIT_REFUSED_NOTICE);
}

void Server::applyAnnouncedEdit(s64 seq, const ClusterEdit &e)
{
	// A sector held here is as this server has it: everything its last
	// owner logged was read with it when it came here. A block read or
	// answered with this edit in it, or a later one at the node, stays.
	if (m_cluster->holds(e.sectorPos()) || !m_edit_tracker->fresh(seq, e.p)
			|| (u64)seq <= m_cluster_sectors->blockSeq(e.blockPos()))
		return;
	applyClusterEdit(e.p, e.n);
	m_edit_tracker->applied(seq, e.p, m_step_seconds.load());
	// Clients keep blocks this server has let go: they get it all the same.
	sendEditToPlayers(e);
}

void Server::handleClusterEdits(const ClusterMessage &m)
{
	startClusterEdits();
	ClusterEdit e;
	u16 peer_id;
	if (m.kind == CLUSTER_EDIT_REQUEST) {
		if (!decodeEditRequest(m.body, peer_id, e))
			return;
		if (m_cluster->holds(e.sectorPos()))
			applyOwnedEdit(e, 0, m.from, peer_id);
		else
			m_cluster->post(CLUSTER_EDIT_REFUSED, m.from,
					encodeEditRefused(peer_id, EDIT_REFUSED_NOT_HELD, e));
	} else if (m.kind == CLUSTER_EDIT_DONE) {
		s64 seq;
		if (!decodeEditDone(m.body, seq, e))
			return;
		s64 &last = m_edit_tracker->last_seen[m.from];
		last = std::max(last, seq);
		applyAnnouncedEdit(seq, e);
		// Our player's edit came through.
		auto &w = m_edit_tracker->waiting;
		w.erase(std::remove_if(w.begin(), w.end(),
						[&](const EditTracker::Waiting &x) {
							return x.owner == m.from && x.edit.p == e.p;
						}),
				w.end());
	} else if (m.kind == CLUSTER_EDIT_REFUSED) {
		ClusterEditRefusal reason;
		if (!decodeEditRefused(m.body, peer_id, reason, e))
			return;
		auto &w = m_edit_tracker->waiting;
		for (size_t i = 0; i < w.size(); i++) {
			if (w[i].peer_id != peer_id || w[i].owner != m.from || !(w[i].edit.p == e.p))
				continue;
			EditTracker::Waiting x = w[i];
			w.erase(w.begin() + i);
			if (reason == EDIT_REFUSED_NOT_HELD && x.tries < EDIT_FORWARD_TRIES) {
				// It moved: ask who holds it now.
				x.owner.clear();
				x.tries++;
				x.deadline_s = m_step_seconds.load() + EDIT_FORWARD_WAIT_S;
				x.lookup = m_cluster_edits->lookUpOwner(e.sectorPos());
				w.push_back(x);
			} else {
				refuseEdit(peer_id, e, reason == EDIT_REFUSED_NOT_HELD);
			}
			break;
		}
	}
}

void Server::stepClusterEdits()
{
	startClusterEdits();
	EditTracker &t = *m_edit_tracker;
	double now = m_step_seconds.load();

	std::vector<ClusterEdits::Owned> logged;
	m_cluster_edits->takeLogged(logged);
	for (ClusterEdits::Owned &o : logged) {
		if (o.seq > 0) {
			m_cluster->post(CLUSTER_EDIT_DONE, "", encodeEditDone(o.seq, o.edit));
			s64 &last = t.last_seen[m_cluster->name()];
			last = std::max(last, o.seq);
			// What the block's next save holds: the blocks' part stores it.
			m_cluster_sectors->blockHolds(o.edit.blockPos(), o.seq);
			if (t.save_due_s < 0)
				t.save_due_s = now + EDIT_SAVE_DELAY_S;
			continue;
		}
		// The database says the sector was not ours when the edit came to
		// the log: nobody else learns of it, so neither do our clients.
		MapBlock *block = m_env.getMap().getLoadedBlockNoEx(o.edit.blockPos());
		if (block != NULL) {
			v3s16 rel = o.edit.p - block->getPosRelative();
			MapNode now_there = block->getNode(rel);
			if (now_there.d == o.edit.n.d && now_there.param == o.edit.n.param) {
				block->setNode(rel, o.before);
				ClusterEdit back;
				back.p = o.edit.p;
				back.removed = o.before.d == MATERIAL_AIR;
				back.n = o.before;
				sendEditToPlayers(back);
			}
		}
		refuseOwnedEdit(o.peer_id, o.from, o.from_peer_id, EDIT_REFUSED_NOT_HELD, o.edit);
	}

	// Edits whose block the pool was to load or make.
	for (size_t i = 0; i < t.awaiting_block.size();) {
		EditTracker::AwaitingBlock a = t.awaiting_block[i];
		bool held = m_cluster->holds(a.edit.sectorPos());
		bool loaded = m_env.getMap().getLoadedBlockNoEx(a.edit.blockPos()) != NULL;
		if (held && !loaded && now < a.deadline_s) {
			i++;
			continue;
		}
		t.awaiting_block.erase(t.awaiting_block.begin() + i);
		if (held && loaded)
			applyOwnedEdit(a.edit, a.peer_id, a.from, a.from_peer_id);
		else
			refuseOwnedEdit(a.peer_id, a.from, a.from_peer_id,
					held ? EDIT_REFUSED_RULES : EDIT_REFUSED_NOT_HELD, a.edit);
	}

	// Owners found for edits that waited for one (an answer that came after
	// its edit was refused finds none).
	std::vector<ClusterEdits::OwnerAnswer> owners;
	m_cluster_edits->takeOwners(owners);
	for (const ClusterEdits::OwnerAnswer &found : owners) {
		auto it = std::find_if(t.waiting.begin(), t.waiting.end(),
				[&](const EditTracker::Waiting &w) {
					return w.owner.empty() && w.lookup == found.id;
				});
		if (it == t.waiting.end())
			continue;
		EditTracker::Waiting w = *it;
		t.waiting.erase(it);
		if (found.owner == m_cluster->name() && m_cluster->holds(found.sector)) {
			applyOwnedEdit(w.edit, w.peer_id, "", 0);
		} else if (found.owner.empty() || found.owner == m_cluster->name()) {
			refuseEdit(w.peer_id, w.edit);
		} else {
			w.owner = found.owner;
			w.lookup = 0;
			t.waiting.push_back(w);
			m_cluster->post(CLUSTER_EDIT_REQUEST, w.owner, encodeEditRequest(w.peer_id, w.edit));
		}
	}

	// Nothing came back in time: the player sees the node as it is.
	for (size_t i = 0; i < t.waiting.size();) {
		if (now < t.waiting[i].deadline_s) {
			i++;
			continue;
		}
		EditTracker::Waiting w = t.waiting[i];
		t.waiting.erase(t.waiting.begin() + i);
		refuseEdit(w.peer_id, w.edit);
	}

	if (t.start_seq < 0)
		t.start_seq = m_cluster_edits->startSeq();
	// The listening connection was made again: announcements may have been
	// lost before it, so the log is read again after the last one seen.
	bool reread_wanted = m_cluster->epoch() != t.epoch
			|| (t.reread_failed_s >= 0 && now - t.reread_failed_s >= ClusterEdits::RETRY_S);
	if (reread_wanted && !t.rereading) {
		if (t.start_seq < 0) {
			m_cluster_edits->readStart();
		} else {
			t.epoch = m_cluster->epoch();
			t.reread_failed_s = -1.0;
			s64 from = t.start_seq;
			for (const auto &l : t.last_seen)
				if (l.first != m_cluster->name())
					from = std::min(from, l.second);
			t.rereading = true;
			m_cluster_edits->reread(from, true);
		}
	}
	std::vector<EditLog::Row> rows;
	std::vector<v3s16> stored;
	bool failed, full;
	if (t.rereading && m_cluster_edits->takeReread(rows, stored, failed, full)) {
		t.rereading = false;
		if (failed)
			t.reread_failed_s = now;
		// More than one read holds: the rest at once, after these (the
		// blocks stored since came with the first).
		if (full && !rows.empty()) {
			t.rereading = true;
			m_cluster_edits->reread(rows.back().seq, false);
		}
		for (const EditLog::Row &r : rows) {
			// Our own edits were never lost to us.
			if (r.owner == m_cluster->name())
				continue;
			auto l = t.last_seen.find(r.owner);
			s64 seen = l != t.last_seen.end() ? l->second : t.start_seq;
			if (r.seq <= seen)
				continue;
			t.last_seen[r.owner] = r.seq;
			applyAnnouncedEdit(r.seq, r.edit);
		}
		refreshStoredBlocks(stored);
	}

	m_cluster_edits->retry(now);

	// Edited blocks held here are saved soon: a server that takes them
	// over reads them with less of the log to replay.
	if (t.save_due_s >= 0 && now >= t.save_due_s && m_save_running == false) {
		t.save_due_s = -1.0;
		m_edit_save_wanted = true;
	}
}
