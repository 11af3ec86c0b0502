// The players of a cluster: who plays on the other servers (their joins,
// departures, rosters and positions), every client's lists of the players
// nearest to it, chat, kicks and bans across the servers, the accounts in
// the cluster's table and the one time of day (see docs/ARCHITECTURE.md,
// "Cluster").

#include "server.h"
#include "accounts.h"
#include "debug.h"
#include "player.h"
#include "worldstore.h"
#include <algorithm>
#include <cstdlib>
#include <future>
#include <optional>

namespace
{

// Every server sends its whole list this often, seconds of step time, so
// that what a lost message left out is right again soon after.
const double ROSTER_INTERVAL_S = 5.0;
// The clock's keeper tells the others its time this often, s.
const double CLUSTER_TIME_INTERVAL_S = 5.0;
// A clock this far from the keeper's is sent to our clients at once, units.
const int CLOCK_JUMP_UNITS = 100;
// The members are looked at this often (a newcomer gets our roster), s.
const double MEMBERS_LOOK_S = 0.5;
// Players of a server that has been no live member this long go, s (a
// server that died before our first reading of it is never departed).
const double STRAY_SERVER_S = 2 * CLUSTER_MEMBER_TIMEOUT_S;
// A write of the accounts that failed is tried again after this, s.
const double ACCOUNTS_RETRY_S = 1.0;

std::string playerRecords(const std::vector<std::pair<u16, std::string>> &players)
{
	ToClientPlayerInfo message;
	for (const std::pair<u16, std::string> &p : players) {
		ToClientPlayerInfo::Record record;
		record.peer_id = p.first;
		writePlayerName((u8 *)record.name, p.second.c_str());
		message.records.push_back(record);
	}
	SharedBuffer<u8> bytes = message.encode();
	return std::string((const char *)*bytes, bytes.getSize());
}

std::vector<RemotePlayers::Named> namedRecords(const std::string &body)
{
	std::vector<RemotePlayers::Named> out;
	ToClientPlayerInfo message;
	std::string copy = body;
	if (message.decode((u8 *)&copy[0], copy.size()) != DECODE_OK)
		return out;
	for (const ToClientPlayerInfo::Record &r : message.records)
		out.push_back({r.peer_id, r.name});
	return out;
}

bool isBanKey(const std::string &key)
{
	return key.compare(0, 4, "ban.") == 0 || key.compare(0, 12, "ban_address.") == 0;
}

} // namespace

void Server::joinClusterPlayers()
{
	u32 slot = m_cluster->slot();
	m_cplayers.slot = slot;
	m_con.setPeerIdRange(CLUSTER_ID_BASE + slot * CLUSTER_IDS_PER_SLOT,
			CLUSTER_ID_BASE + (slot + 1) * CLUSTER_IDS_PER_SLOT - 1);
	// The network thread asks, under no lock of ours, on its own thread:
	// the table is that thread's.
	m_con.setIdsTakenElsewhere([this](u16 id) { return m_remote_players.idTaken(id); });
	m_cplayers.inbox->wake = [this] { m_commands.wake(); };

	AccountEntries ours;
	{
		JMutexAutoLock envlock(m_env_mutex);
		ours = clusterAccountEntries(serverMap().metadata());
	}
	// The cluster's table rules from now on; the first member fills it.
	std::promise<AccountEntries> loaded;
	std::future<AccountEntries> answer = loaded.get_future();
	m_cluster->runOnDatabase([&loaded, ours](pg_conn *conn) {
		try {
			loaded.set_value(loadClusterAccounts(conn, ours));
		} catch (...) {
			loaded.set_exception(std::current_exception());
		}
	});
	AccountEntries all;
	try {
		all = answer.get();
	} catch (WorldStoreError &e) {
		throw WorldStoreUnavailable(e.what());
	}
	JMutexAutoLock envlock(m_env_mutex);
	WorldMetadata &meta = serverMap().metadata();
	for (const std::pair<const std::string, std::string> &e : ours)
		meta.erase(e.first);
	for (const std::pair<const std::string, std::string> &e : all)
		meta.set(e.first, e.second);
	m_cplayers.synced = all;
	// A key made before the cluster's was known gives way to the cluster's.
	if (m_accounts)
		m_server_key.fromSecretHex(meta.get("server_key"));
	m_cplayers.epoch = m_cluster->epoch();
}

void Server::agreeClusterServerKey()
{
	const std::string key = "server_key";
	ServerKey made;
	{
		JMutexAutoLock envlock(m_env_mutex);
		if (m_server_key.fromSecretHex(serverMap().metadata().get(key)))
			return;
		made = ServerKey::generate();
	}
	std::promise<AccountEntries> written;
	std::future<AccountEntries> answer = written.get_future();
	AccountChange change;
	change.key = key;
	change.value = made.secretHex();
	change.only_new = true;
	m_cluster->runOnDatabase([&written, change](pg_conn *conn) {
		try {
			writeClusterAccounts(conn, {change});
			written.set_value(readClusterAccounts(conn, {change.key}));
		} catch (...) {
			written.set_exception(std::current_exception());
		}
	});
	AccountEntries agreed;
	try {
		agreed = answer.get();
	} catch (WorldStoreError &e) {
		throw WorldStoreUnavailable(e.what());
	}
	JMutexAutoLock envlock(m_env_mutex);
	if (agreed.count(key) == 0 || !m_server_key.fromSecretHex(agreed[key]))
		throw WorldStoreUnavailable("The cluster's login key could not be read back");
	serverMap().metadata().set(key, agreed[key]);
	m_cplayers.synced[key] = agreed[key];
	serverMap().saveMetadataNow();
}

void Server::handleClusterPlayers(const ClusterMessage &m)
{
	bool changed = false;
	// What a departed server said of its players before it went may come
	// after its departure: it would bring them back for good.
	bool of_players = m.kind == CLUSTER_PLAYER_JOIN || m.kind == CLUSTER_ROSTER
			|| m.kind == CLUSTER_POSITIONS || m.kind == CLUSTER_PLAYER_LEAVE;
	if (of_players && m_cplayers.departed.count(m.from) > 0)
		return;
	switch (m.kind) {
	case CLUSTER_PLAYER_JOIN:
	case CLUSTER_ROSTER: {
		std::vector<RemotePlayers::Named> players = namedRecords(m.body);
		if (m.kind == CLUSTER_ROSTER)
			changed = m_remote_players.replaceRoster(m.from, players);
		for (const RemotePlayers::Named &p : players) {
			changed = m_remote_players.put(m.from, p.id, p.name) || changed;
			resolveNameClash(m.from, p.name);
		}
		break;
	}
	case CLUSTER_PLAYER_LEAVE:
		for (size_t at = 0; at + 2 <= m.body.size(); at += 2)
			changed = m_remote_players.remove(m.from,
							  readU16((u8 *)const_cast<char *>(m.body.data()) + at))
					|| changed;
		break;
	case CLUSTER_POSITIONS: {
		ToClientPlayerPos message;
		std::string copy = m.body;
		if (message.decode((u8 *)&copy[0], copy.size()) != DECODE_OK)
			break;
		for (const ToClientPlayerPos::Record &r : message.records)
			// A player's name goes out with its first place.
			if (playerStateWithinLimits(r.position, r.speed))
				changed = m_remote_players.setPosition(m.from, r.peer_id, r.position, r.speed)
						|| changed;
		m_cplayers.positions_arrived = true;
		break;
	}
	case CLUSTER_CHAT: {
		u16 sender;
		std::string text;
		if (!decodeChatBody(m.body, sender, text) || text.empty())
			break;
		text = chatTextSanitized(text);
		const RemotePlayer *from = m_remote_players.find(sender);
		dout_server << (sender == 0 || from == NULL ? std::string("server")
													: escapeName(from->name.c_str()))
					<< ": " << text << std::endl;
		try {
			sendToPlayers(GAME_CHANNEL_MAIN, ToClientChatMessage(sender, text).encode(), true);
		} catch (SendFailedException &e) {
			dout_server << "Server: cluster chat: SendFailedException: " << e.what() << std::endl;
		}
		break;
	}
	case CLUSTER_KICK: {
		u16 id;
		std::string reason;
		if (!decodeChatBody(m.body, id, reason) || m_env.getPlayer(id) == NULL)
			break;
		dout_server << "Server: " << m.from << " sends away peer_id=" << id << std::endl;
		disconnectPeer(id, reason.empty() ? KICK_REASON : chatTextSanitized(reason));
		m_snapshot_stale = true;
		break;
	}
	case CLUSTER_ACCOUNTS: {
		std::vector<std::string> keys;
		if (decodeKeys(m.body, keys) && !keys.empty())
			readClusterAccountsLater(keys);
		break;
	}
	case CLUSTER_TIME: {
		ClusterTime t;
		if (decodeTimeBody(m.body, t))
			adoptClusterTime(m.from, t);
		break;
	}
	default:
		break;
	}
	if (changed)
		m_players_changed = true;
}

void Server::stepClusterPlayers()
{
	double now = m_step_seconds.load();
	for (const std::string &name : m_cluster->takeDeparted()) {
		if (m_remote_players.removeServer(name)) {
			dout_server << "Server: the players of " << name << " are gone with it" << std::endl;
			m_players_changed = true;
		}
		m_cplayers.members.erase(name);
		m_cplayers.departed.insert(name);
	}
	// Messages may have been lost before a new listening connection: our
	// list and the accounts again.
	u64 epoch = m_cluster->epoch();
	if (epoch != m_cplayers.epoch) {
		m_cplayers.epoch = epoch;
		m_cplayers.next_roster_s = now;
		readClusterAccountsLater({});
	}
	if (now >= m_cplayers.next_members_s) {
		m_cplayers.next_members_s = now + MEMBERS_LOOK_S;
		std::set<std::string> others;
		u32 lowest = CLUSTER_SLOTS;
		for (const Cluster::Member &member : m_cluster->members()) {
			if (!member.self)
				others.insert(member.name);
			// Started again: heard from again.
			m_cplayers.departed.erase(member.name);
			if (member.slot < lowest) {
				lowest = member.slot;
				m_cplayers.keeper = member.name;
			}
			if (member.self && member.slot != m_cplayers.slot) {
				// Joined again in another slot: newcomers get its ids.
				m_cplayers.slot = member.slot;
				m_con.setPeerIdRange(CLUSTER_ID_BASE + member.slot * CLUSTER_IDS_PER_SLOT,
						CLUSTER_ID_BASE + (member.slot + 1) * CLUSTER_IDS_PER_SLOT - 1);
			}
		}
		// A new member knows nothing of our players yet.
		for (const std::string &name : others)
			if (m_cplayers.members.count(name) == 0)
				m_cplayers.next_roster_s = now;
		// A server that went before we read it live never departs: its
		// players go once it has been no member for a while.
		std::set<std::string> with_players;
		for (const std::pair<const u16, RemotePlayer> &r : m_remote_players.all())
			with_players.insert(r.second.server);
		std::map<std::string, double> absent;
		for (const std::string &name : with_players) {
			if (others.count(name) > 0)
				continue;
			std::map<std::string, double>::iterator a = m_cplayers.absent_since.find(name);
			double since = a == m_cplayers.absent_since.end() ? now : a->second;
			if (now - since < STRAY_SERVER_S) {
				absent[name] = since;
				continue;
			}
			dout_server << "Server: " << name << " is no member; its players are gone" << std::endl;
			m_remote_players.removeServer(name);
			m_cplayers.departed.insert(name);
			m_players_changed = true;
		}
		m_cplayers.absent_since.swap(absent);
		m_cplayers.members.swap(others);
	}
	if (now >= m_cplayers.next_roster_s) {
		m_cplayers.next_roster_s = now + ROSTER_INTERVAL_S;
		std::vector<std::pair<u16, std::string>> ours;
		core::list<Player *> players = m_env.getPlayers();
		for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++)
			ours.push_back(std::make_pair((*i)->peer_id, std::string((*i)->getName())));
		m_cluster->post(CLUSTER_ROSTER, "", playerRecords(ours));
	}
	if (m_cplayers.keeper == m_cluster->name() && now >= m_cplayers.next_time_s) {
		m_cplayers.next_time_s = now + CLUSTER_TIME_INTERVAL_S;
		ClusterTime t;
		t.time = m_clock.time();
		t.day_length_s = m_clock.dayLengthS();
		m_cluster->post(CLUSTER_TIME, "", encodeTimeBody(t));
	}
	// Positions are relayed as they arrive, not at our next round.
	if (m_cplayers.positions_arrived) {
		m_cplayers.positions_arrived = false;
		sendPlayerLists(true, false);
	}
	applyClusterAccounts();
	flushClusterAccounts();
}

void Server::sendPlayerLists(bool positions, bool names, const std::set<u16> *only)
{
	// Ours in the environment's order, then the others' by id.
	std::vector<v3f> at;
	std::vector<ToClientPlayerPos::Record> places;
	std::vector<ToClientPlayerInfo::Record> labels;
	auto add = [&](u16 id, v3f position, v3f speed, const char *name) {
		at.push_back(position);
		places.push_back({id, position, speed});
		ToClientPlayerInfo::Record label;
		label.peer_id = id;
		writePlayerName((u8 *)label.name, name);
		labels.push_back(label);
	};
	core::list<Player *> players = m_env.getPlayers();
	for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++)
		add((*i)->peer_id, (*i)->getPosition(), (*i)->speed, (*i)->getName());
	// A remote player shows once its place is known.
	for (const std::pair<const u16, RemotePlayer> &r : m_remote_players.all())
		if (r.second.placed)
			add(r.first, r.second.position, r.second.speed, r.second.name.c_str());

	bool everyone = at.size() <= PLAYER_LIST_MOST;
	std::vector<size_t> all_of_them;
	if (everyone)
		all_of_them = nearestListed(at, v3f(0, 0, 0), PLAYER_LIST_MOST);
	// With every player in every list, each message is made once.
	std::optional<SharedBuffer<u8>> shared_places, shared_labels;
	for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++) {
		con::Peer *peer = m_con.GetPeerNoEx((*i)->peer_id);
		if (peer == NULL || peer->serialization_version == SER_FMT_VER_INVALID)
			continue;
		if (only != NULL && only->count(peer->id) == 0)
			continue;
		std::vector<size_t> chosen =
				everyone ? all_of_them
						 : nearestListed(at, (*i)->getPosition(), PLAYER_LIST_MOST);
		std::vector<u16> ids;
		for (size_t k : chosen)
			ids.push_back(places[k].peer_id);
		std::sort(ids.begin(), ids.end());
		std::vector<u16> &listed = m_listed_ids[peer->id];
		// While everyone is listed, names go as they always went (every
		// 10 s, and when a player leaves or a cluster's player comes);
		// a cut list's names go whenever it names others.
		bool send_labels = names || (!everyone && ids != listed);
		// Unacknowledged, such lists would pile up past the send budget: a
		// peer over its share is owed the newest (each is whole) and gets
		// it once it has room.
		if (send_labels && !m_con.mayQueue(peer->id)) {
			m_player_list_owed.insert(peer->id);
			send_labels = false;
		} else if (send_labels) {
			m_player_list_owed.erase(peer->id);
		}
		try {
			if (positions) {
				if (!everyone || !shared_places) {
					ToClientPlayerPos message;
					for (size_t k : chosen)
						message.records.push_back(places[k]);
					shared_places.emplace(message.encode());
				}
				m_con.Send(peer->id, GAME_CHANNEL_MAIN, *shared_places, false);
			}
			if (send_labels) {
				if (!everyone || !shared_labels) {
					ToClientPlayerInfo message;
					for (size_t k : chosen)
						message.records.push_back(labels[k]);
					shared_labels.emplace(message.encode());
				}
				m_con.Send(peer->id, GAME_CHANNEL_MAIN, *shared_labels, true);
				listed.swap(ids);
			}
		} catch (SendFailedException &e) {
			// Lost on the way to this peer; the next round sends again.
			dout_server << "Server: player lists: SendFailedException: " << e.what() << std::endl;
		}
	}
}

void Server::clusterPlayerJoined(Player *player)
{
	if (!m_cluster)
		return;
	// Names at once in a cluster, here as on the others.
	m_players_changed = true;
	m_cluster->post(CLUSTER_PLAYER_JOIN, "",
			playerRecords({std::make_pair(player->peer_id, std::string(player->getName()))}));
}

void Server::clusterPlayerLeft(u16 peer_id)
{
	m_listed_ids.erase(peer_id);
	if (!m_cluster)
		return;
	std::string body(2, '\0');
	writeU16((u8 *)&body[0], peer_id);
	m_cluster->post(CLUSTER_PLAYER_LEAVE, "", body);
}

std::vector<std::pair<u16, std::string>> Server::kickClusterPlayers(const std::string &name,
		const std::string &reason)
{
	std::vector<std::pair<u16, std::string>> kicked;
	if (!m_cluster)
		return kicked;
	for (const std::pair<u16, std::string> &p : m_remote_players.named(name)) {
		m_cluster->post(CLUSTER_KICK, p.second, encodeChatBody(p.first, reason));
		kicked.push_back(std::make_pair(p.first, m_remote_players.find(p.first)->name));
	}
	return kicked;
}

std::vector<std::string> Server::clusterPlayerNames()
{
	std::vector<std::string> names;
	for (const std::pair<const u16, RemotePlayer> &r : m_remote_players.all())
		names.push_back(r.second.name);
	return names;
}

void Server::resolveNameClash(const std::string &server, const std::string &name)
{
	// With accounts a name is its account's: a second login takes over.
	if (m_accounts || !(server < m_cluster->name()))
		return;
	core::list<Player *> players = m_env.getPlayers();
	for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++) {
		Player *player = *i;
		if (name != player->getName())
			continue;
		std::string renamed = uniqueName(player->getName());
		dout_server << "Server: \"" << escapeName(player->getName()) << "\" plays on " << server
					<< " too; ours is \"" << escapeName(renamed.c_str()) << "\" now" << std::endl;
		player->updateName(renamed.c_str());
		clusterPlayerJoined(player);
		m_players_changed = true;
		m_snapshot_stale = true;
	}
}

void Server::adoptClusterTime(const std::string &server, const ClusterTime &t)
{
	if (!t.set_by_operator && server != m_cplayers.keeper)
		return;
	int off = std::abs((int)m_clock.time() - (int)t.time);
	off = std::min(off, TIME_OF_DAY_UNITS - off);
	bool length_changed = t.day_length_s != m_clock.dayLengthS();
	m_clock.set(t.time, t.day_length_s);
	keepClockInMetadata();
	if (off > CLOCK_JUMP_UNITS || length_changed) {
		try {
			sendTimesOfDay();
		} catch (SendFailedException &e) {
			dout_server << "Server: time of day: SendFailedException: " << e.what() << std::endl;
		}
	}
}

void Server::saveAccounts()
{
	serverMap().saveMetadataNow();
	if (!m_cluster)
		return;
	AccountEntries now = clusterAccountEntries(serverMap().metadata());
	AccountEntries &was = m_cplayers.synced;
	for (const std::pair<const std::string, std::string> &e : now) {
		AccountEntries::iterator w = was.find(e.first);
		if (w == was.end())
			m_cplayers.created.insert(e.first);
		if (w == was.end() || w->second != e.second)
			m_cplayers.dirty.insert(e.first);
	}
	for (const std::pair<const std::string, std::string> &e : was)
		if (now.count(e.first) == 0)
			m_cplayers.dirty.insert(e.first);
	was.swap(now);
	// Another thread (the console) ends the network thread's wait, so that
	// it writes them now.
	m_commands.wake();
}

void Server::flushClusterAccounts()
{
	if (m_cplayers.dirty.empty() || m_cplayers.writing
			|| m_step_seconds.load() < m_cplayers.write_again_s)
		return;
	const WorldMetadata &meta = serverMap().metadata();
	std::vector<AccountChange> changes;
	std::vector<std::string> keys;
	for (const std::string &key : m_cplayers.dirty) {
		AccountChange c;
		c.key = key;
		c.erase = !meta.has(key);
		c.value = meta.get(key);
		// A first join's account, or a login key of a first start: the
		// first server's stays.
		c.only_new = m_cplayers.created.count(key) > 0
				&& (key.compare(0, 8, "account.") == 0 || key == "server_key");
		changes.push_back(c);
		keys.push_back(key);
	}
	m_cplayers.dirty.clear();
	m_cplayers.created.clear();
	m_cplayers.writing = true;
	std::shared_ptr<AccountsInbox> inbox = m_cplayers.inbox;
	Cluster *cluster = m_cluster.get();
	m_cluster->runOnDatabase([inbox, cluster, changes, keys](pg_conn *conn) {
		AccountsInbox::Answer a;
		a.keys = keys;
		try {
			writeClusterAccounts(conn, changes);
			// Announced once committed, so that whoever reads finds it.
			cluster->post(CLUSTER_ACCOUNTS, "", encodeKeys(keys));
			a.what = AccountsInbox::Answer::WRITTEN;
			a.values = readClusterAccounts(conn, keys);
		} catch (WorldStoreError &e) {
			a.what = AccountsInbox::Answer::FAILED;
		}
		inbox->give(std::move(a));
	});
}

void Server::readClusterAccountsLater(const std::vector<std::string> &keys)
{
	std::shared_ptr<AccountsInbox> inbox = m_cplayers.inbox;
	m_cluster->runOnDatabase([inbox, keys](pg_conn *conn) {
		AccountsInbox::Answer a;
		a.keys = keys;
		try {
			if (keys.empty()) {
				a.what = AccountsInbox::Answer::ALL;
				a.values = loadClusterAccounts(conn, {});
			} else {
				a.what = AccountsInbox::Answer::READ;
				a.values = readClusterAccounts(conn, keys);
			}
		} catch (WorldStoreError &e) {
			// The database is away; a new epoch reads everything again.
			return;
		}
		inbox->give(std::move(a));
	});
}

void Server::applyClusterAccounts()
{
	std::vector<AccountsInbox::Answer> answers = m_cplayers.inbox->take();
	if (answers.empty())
		return;
	WorldMetadata &meta = serverMap().metadata();
	bool bans = false;
	// A key changed here since is not taken back: ours goes to the table next.
	auto apply = [&](const std::string &key, const AccountEntries &values) {
		if (m_cplayers.dirty.count(key) > 0 || !isClusterAccountKey(key))
			return;
		AccountEntries::const_iterator v = values.find(key);
		bool had = meta.has(key);
		std::string before = meta.get(key);
		if (v == values.end()) {
			meta.erase(key);
			m_cplayers.synced.erase(key);
		} else {
			meta.set(key, v->second);
			m_cplayers.synced[key] = v->second;
		}
		bool changed = had != (v != values.end()) || (had && before != v->second);
		if (changed && isBanKey(key))
			bans = true;
		if (changed && key == "server_key" && m_accounts)
			m_server_key.fromSecretHex(meta.get(key));
	};
	for (const AccountsInbox::Answer &a : answers) {
		switch (a.what) {
		case AccountsInbox::Answer::FAILED:
			m_cplayers.writing = false;
			m_cplayers.write_again_s = m_step_seconds.load() + ACCOUNTS_RETRY_S;
			for (const std::string &k : a.keys)
				m_cplayers.dirty.insert(k);
			break;
		case AccountsInbox::Answer::WRITTEN:
			m_cplayers.writing = false;
			for (const std::string &k : a.keys)
				apply(k, a.values);
			break;
		case AccountsInbox::Answer::READ:
			for (const std::string &k : a.keys)
				apply(k, a.values);
			break;
		case AccountsInbox::Answer::ALL: {
			std::set<std::string> keys;
			for (const std::pair<const std::string, std::string> &e : a.values)
				keys.insert(e.first);
			for (const std::string &k : meta.keysWithPrefix(""))
				if (isClusterAccountKey(k))
					keys.insert(k);
			for (const std::string &k : keys)
				apply(k, a.values);
			break;
		}
		}
	}
	if (bans)
		enforceBans();
}

void Server::enforceBans()
{
	AccountBook book(serverMap().metadata());
	std::vector<std::pair<u16, std::string>> gone;
	core::list<Player *> players = m_env.getPlayers();
	for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++) {
		con::Peer *peer = m_con.GetPeerNoEx((*i)->peer_id);
		std::string reason;
		if (book.banned((*i)->getName(), peer != NULL ? hostText(peer->address) : "", reason))
			gone.push_back(std::make_pair((*i)->peer_id, reason));
	}
	for (const std::pair<u16, std::string> &g : gone) {
		dout_server << "Server: peer_id=" << g.first << " is banned in the cluster" << std::endl;
		disconnectPeer(g.first, BANNED_PREFIX + g.second);
	}
	if (!gone.empty())
		m_snapshot_stale = true;
}
