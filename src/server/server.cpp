#include "server.h"
#include "accounts.h"
#include "login.h"
#include "debug.h"
#include "exceptions.h"
#include "map.h"
#include "mapblock.h"
#include "mapnode.h"
#include "movement.h"
#include "player.h"
#include "servermap.h"
#include "blockmaker.h"
#include "cluster.h"
#include "clusteredits.h"
#include "utility.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <malloc.h>

// The socket's receive wait: one receive per pass, so a pass with nothing
// to do lasts about this long.
#define SERVER_RECEIVE_TIMEOUT_MS 50
// The same while blocks are being made for answers.
#define SERVER_RECEIVE_TIMEOUT_BUSY_MS 1

// Periodic tasks, seconds of step time.
#define REMOVE_PLAYERS_INTERVAL_S 5.0
#define SEND_POSITIONS_INTERVAL_S 0.2
#define SEND_INFOS_INTERVAL_S 10.0
// How often the loaded blocks are held to the memory budget, and how long a
// sector stays in use after its last look-up (never unloaded for the budget).
#define BUDGET_INTERVAL_S 1.0
#define BUDGET_WORKING_SET_S 5.0
// Sectors beyond every player's reach go once unused this long (and saved).
#define FAR_UNUSED_S 2.0

// The client points at most 50 units away: twice that, from the player's
// position to the node's centre.
const f32 EDIT_REACH = 100.0f;
const char *const CHAT_RATE_WARNING = "Too many messages; wait a few seconds.";
// A block file and what the file system keeps for it: the world's growth
// between two measures of its store is counted at this much per block.
const u64 WORLD_BLOCK_DISK_BYTES = 12288;
const char *const WORLD_FULL_NOTICE = "The world is full here.";
// Seconds of step time between two console lines of the full world.
const double WORLD_FULL_WARNING_INTERVAL_S = 60.0;
// While the stopping thread waits for departing peers' acknowledgements:
// the pause between two looks, milliseconds.
const int DEPARTURE_POLL_MS = 2;

ServerThread::ServerThread(Server *server) : m_server(server)
{
}

void *ServerThread::Thread()
{
	ThreadStarted();
	m_server->noteNetworkThread(true);
	while (getRun()) {
		try {
			// Operator commands run inside the pass, between its waits.
			m_server->runPostedCommands();
			m_server->AsyncRunStep();
			m_server->Receive();
		} catch (con::NoIncomingDataException &e) {
			// Nothing arrived within the receive wait.
		} catch (std::exception &e) {
			if (m_server->m_diagnostics.pass(dout_server, "ServerThread: Some exception"))
				dout_server << "ServerThread: Some exception: " << e.what() << std::endl;
		}
	}
	m_server->noteNetworkThread(false);
	return NULL;
}

Server::Server(std::string mapsavedir, con::Connection::Transport transport)
	: Server(createDirStore(mapsavedir), mapsavedir, transport)
{
}

Server::Server(std::unique_ptr<WorldStore> store, std::string name,
		con::Connection::Transport transport)
	: m_env(new ServerMap(std::move(store), name), dout_server),
	  m_maker(static_cast<ServerMap &>(m_env.getMap())),
	  m_con(con::PROTOCOL_ID, GAME_MAX_PACKET_SIZE, GAME_PEER_TIMEOUT_S, transport),
	  m_step_dtime(0.0),
	  m_thread(this),
	  m_remove_players_timer(0.0),
	  m_send_positions_timer(0.0),
	  m_send_infos_timer(0.0),
	  m_save_timer(0.0),
	  m_budget_timer(0.0),
	  m_by_hand(transport == con::Connection::Transport::BY_HAND),
	  m_save_running(false)
{
	m_env_mutex.Init();
	m_step_dtime_mutex.Init();
	m_net_cpu_s = 0;
	m_net_thread_running = false;
	// The connection never waits itself: the thread waits between polls.
	m_con.setTimeoutMs(0);
	m_store_name = serverMap().getStore().describe();
	try {
		m_disk_measured = serverMap().getStore().diskBytes();
	} catch (std::exception &e) {
		// Measured again after the first save.
		dout_server << "Server: the world's size on disk is not known: " << e.what() << std::endl;
	}
	if (m_by_hand) {
		m_login_checker.withoutThreads();
		m_con.Serve(0);
	}
	loadWorldSettings();
}

void Server::runPostedCommands()
{
	m_commands.drain();
}

void Server::noteNetworkThread(bool running)
{
	std::lock_guard<std::mutex> lock(m_cpu_mutex);
	if (running) {
		pthread_setname_np(pthread_self(), "gm-server");
		m_net_thread = pthread_self();
	} else {
		m_net_cpu_s += threadCpuSeconds(pthread_self());
	}
	m_net_thread_running = running;
}

double Server::threadsCpuSeconds()
{
	double s = m_maker.cpuSeconds();
	std::lock_guard<std::mutex> lock(m_cpu_mutex);
	s += m_net_cpu_s;
	if (m_net_thread_running)
		s += threadCpuSeconds(m_net_thread);
	return s;
}

Server::~Server()
{
	stop();
	waitForSave();
	// The command queue goes before the cluster.
	if (m_cluster)
		m_cluster->setWake(nullptr);
	{
		// Account statements still queued answer into nothing.
		std::lock_guard<std::mutex> lock(m_cplayers.inbox->mutex);
		m_cplayers.inbox->wake = nullptr;
	}
}

void Server::setCluster(std::unique_ptr<Cluster> cluster)
{
	m_cluster = std::move(cluster);
	if (m_cluster) {
		m_cluster->setWake([this] { m_commands.wake(); });
		startClusterBlocks(m_cluster->conninfo());
		joinClusterPlayers();
	}
}

void Server::handleClusterMessages()
{
	if (!m_cluster)
		return;
	{
		std::lock_guard<std::mutex> lock(m_snapshot_mutex);
		m_cluster->setLocalCounts(m_player_snapshot.size());
	}
	std::vector<ClusterMessage> messages;
	m_cluster->takeReceived(messages);
	JMutexAutoLock envlock(m_env_mutex);
	for (const ClusterMessage &m : messages) {
		if (m.kind >= CLUSTER_BLOCKS_FIRST && m.kind <= CLUSTER_BLOCKS_LAST)
			handleClusterBlocks(m);
		else if (m.kind >= CLUSTER_EDITS_FIRST && m.kind <= CLUSTER_EDITS_LAST)
			handleClusterEdits(m);
		else if (m.kind >= CLUSTER_PLAYERS_FIRST && m.kind <= CLUSTER_PLAYERS_LAST)
			handleClusterPlayers(m);
		else if (m_diagnostics.pass(dout_server, "Server: cluster message of unknown kind"))
			dout_server << "Server: a cluster message of unknown kind " << (int)m.kind
						<< " from " << m.from << std::endl;
	}
	stepClusterBlocks();
	stepClusterEdits();
	stepClusterPlayers();
}

u64 Server::worldDiskBytes()
{
	u64 generated = m_blocks_generated;
	std::lock_guard<std::mutex> lock(m_disk_mutex);
	return m_disk_measured
			+ (generated - std::min(generated, m_disk_measured_generated)) * WORLD_BLOCK_DISK_BYTES;
}

void Server::holdWorldDiskBudget()
{
	u64 budget = m_world_disk_budget;
	bool full = budget > 0 && worldDiskBytes() >= budget;
	m_maker.setGenerating(!full);
	double now = m_step_seconds.load();
	if (!full || (m_disk_warned >= 0 && now - m_disk_warned < WORLD_FULL_WARNING_INTERVAL_S))
		return;
	m_disk_warned = now;
	std::cout << "WARNING: The world has reached its disk budget of " << (budget >> 20)
			  << " MB; no new area is made." << std::endl;
}

u64 Server::loadedBlockBytes()
{
	JMutexAutoLock envlock(m_env_mutex);
	return serverMap().loadedBlockBytes();
}

ServerMap &Server::serverMap()
{
	// The environment holds the map this constructor gave it.
	return static_cast<ServerMap &>(m_env.getMap());
}

std::string Server::mapNotSavingReason()
{
	JMutexAutoLock envlock(m_env_mutex);
	return serverMap().notSavingReason();
}

void Server::start(unsigned short port, u32 bind_address)
{
	// A running thread is stopped first, so that it never sees the
	// connection change under it.
	stopNetworkThread();

	// No thread owns the connection now: this runs here, one at a time
	// with any other thread's command.
	m_commands.call([&]() { m_con.Serve(port, bind_address); });

	// Written before the thread runs: the debug stream has no lock.
	dout_server << "Server started on port " << port << std::endl;

	m_maker.start();
	m_commands.setOwned(true);
	m_thread.setRun(true);
	m_thread.Start();
}

void Server::stopNetworkThread()
{
	if (m_thread.IsRunning() == false)
		return;
	m_thread.setRun(false);
	// Its socket wait ends on the queue's descriptor.
	m_commands.wake();
	m_thread.stop();
	m_commands.setOwned(false);
}

void Server::stop()
{
	// Only a running thread is stopped and reported: the destructor calls
	// this again after an explicit stop.
	if (m_thread.IsRunning() == false) {
		m_maker.stop();
		return;
	}
	stopNetworkThread();
	// After the network thread: nobody queues any more.
	m_maker.stop();
	sayGoodbyeToAll();
	dout_server << "Server stopped" << std::endl;
}

void Server::step(float dtime)
{
	{
		JMutexAutoLock envlock(m_env_mutex);
		m_env.step(dtime);
	}
	{
		JMutexAutoLock lock(m_step_dtime_mutex);
		m_step_dtime += dtime;
	}
	// One writer: the thread that steps.
	m_step_seconds.store(m_step_seconds.load() + dtime);
}

void Server::AsyncRunStep()
{
	// By hand there is no pool: the caller's pass makes the queued blocks.
	if (m_by_hand)
		m_maker.makeQueued();
	sendMadeBlocks();
	handleClusterMessages();
	holdWorldDiskBudget();
	if (m_by_hand)
		m_login_checker.runQueued();
	finishLogins();

	float dtime;
	{
		JMutexAutoLock lock(m_step_dtime_mutex);
		dtime = m_step_dtime;
		m_step_dtime = 0.0;
	}

	// Most passes come between two steps and have no time to hand on;
	// with none, both calls would only walk every peer's and sector's
	// buffers and timers to change nothing.
	if (dtime > 0) {
		// Round trips and peers change with the timers.
		m_snapshot_stale = true;
		try {
			m_con.RunTimeouts(dtime);
		} catch (SendFailedException &e) {
			// A lost resend; the periodic tasks below (saving among
			// them) must still run.
			dout_server << "Server::AsyncRunStep(): SendFailedException: " << e.what()
						<< std::endl;
		}
		{
			JMutexAutoLock envlock(m_env_mutex);
			m_env.getMap().timerUpdate(dtime);
			m_clock.step(dtime);
		}
	}

	m_time_send_timer += dtime;
	if (m_time_send_timer >= TIME_OF_DAY_SEND_INTERVAL_S) {
		m_time_send_timer = 0.0;
		JMutexAutoLock envlock(m_env_mutex);
		// Kept in the metadata as it goes, so that any save has it.
		keepClockInMetadata();
		try {
			sendTimesOfDay();
		} catch (SendFailedException &e) {
			// Lost on the way to some peer; the next round sends again.
			dout_server << "Server::AsyncRunStep(): SendFailedException: " << e.what()
						<< std::endl;
		}
	}
	forgetDeparted(m_step_seconds.load());

	m_remove_players_timer += dtime;
	if (m_remove_players_timer >= REMOVE_PLAYERS_INTERVAL_S) {
		m_remove_players_timer = 0.0;
		RemoveDisconnectedPlayers();
	}

	m_send_positions_timer += dtime;
	if (m_send_positions_timer >= SEND_POSITIONS_INTERVAL_S) {
		m_send_positions_timer = 0.0;
		SendPlayerPositions();
	}

	m_send_infos_timer += dtime;
	// A player gone: the others' lists at once, reliably, not in 10 s.
	bool players_changed = m_players_changed.exchange(false);
	if (m_send_infos_timer >= SEND_INFOS_INTERVAL_S || players_changed) {
		m_send_infos_timer = 0.0;
		SendPlayerInfos();
	} else {
		sendOwedPlayerInfos();
	}

	m_budget_timer += dtime;
	// A save being written may hold what is unloaded: the next pass.
	if (m_budget_timer >= BUDGET_INTERVAL_S && m_save_running == false) {
		m_budget_timer = 0.0;
		bool unsaved_wanted = false;
		u32 gone;
		{
			JMutexAutoLock envlock(m_env_mutex);
			gone = serverMap().unloadOverBudget(m_world_memory_budget,
					BUDGET_WORKING_SET_S, unsaved_wanted);
			unsaved_wanted = unsaved_wanted && serverMap().isSavingEnabled();
		}
		if (gone > 0)
			dout_server << "Server: " << gone << " sectors unloaded over the memory budget"
						<< std::endl;
		// What was made or loaded for a player who has since gone far (or
		// left): no correct client asks for it any more.
		bool far_unsaved = false;
		u32 far_gone;
		{
			JMutexAutoLock envlock(m_env_mutex);
			std::vector<v2s16> near;
			core::list<Player *> players = m_env.getPlayers();
			for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++) {
				v3s16 b = Map::getNodeBlockPos(Map::floatToInt((*i)->getPosition()));
				near.push_back(v2s16(b.X, b.Z));
			}
			far_gone = serverMap().unloadFar(near, PeerLimits::BLOCK_REACH, FAR_UNUSED_S,
					far_unsaved);
			unsaved_wanted = unsaved_wanted
					|| (far_unsaved && serverMap().isSavingEnabled());
		}
		if (far_gone > 0) {
			dout_server << "Server: " << far_gone << " sectors far from every player unloaded"
						<< std::endl;
			// Their memory goes back to the system, not only to the heap.
			malloc_trim(0);
		}
		// Saved now, so that the next pass can let them go.
		if (unsaved_wanted)
			m_save_timer = SAVE_INTERVAL_S;
	}

	// An edited block of the cluster is saved within moments.
	if (m_edit_save_wanted) {
		m_edit_save_wanted = false;
		m_save_timer = SAVE_INTERVAL_S;
	}
	m_save_timer += dtime;
	if (m_save_timer >= SAVE_INTERVAL_S) {
		m_save_timer = 0.0;
		startPeriodicSave();
	}
	if (m_snapshot_stale) {
		JMutexAutoLock envlock(m_env_mutex);
		publishPlayerList();
	}
}

bool Server::Receive()
{
	u32 data_maxsize = GAME_RECEIVE_BUFFER_SIZE;
	Buffer<u8> data(data_maxsize);
	u16 peer_id = 0;
	u32 datasize;
	try {
		// Nothing waiting is the common case: no exception.
		if (!m_con.pollMessage(peer_id, *data, data_maxsize, datasize)) {
			// The wait holds no lock, and a posted command ends it. While
			// the pool makes blocks, logins are checked or requests wait
			// for their allowance, their answers must not wait for the
			// full receive wait.
			if (!m_by_hand)
				m_con.waitForDatagram(
						m_con.receiveWaitMs(m_maker.outstanding() > 0
												|| m_login_checker.outstanding() > 0
												|| m_requests_queued
										? SERVER_RECEIVE_TIMEOUT_BUSY_MS
										: SERVER_RECEIVE_TIMEOUT_MS),
						m_commands.wakeFd());
			return false;
		}
		ProcessData(*data, datasize, peer_id);
	} catch (con::InvalidIncomingDataException &e) {
		if (m_diagnostics.pass(dout_server, "Server::Receive(): InvalidIncomingDataException"))
			dout_server << "Server::Receive(): InvalidIncomingDataException: what()=" << e.what()
					<< std::endl;
	} catch (con::PeerNotFoundException &e) {
		JMutexAutoLock envlock(m_env_mutex);
		dout_server << "ServerThread: peer_id=" << peer_id
					<< " has apparently closed connection. "
					<< "Removing player." << std::endl;
		deletePlayer(peer_id);
		publishPlayerList();
	}
	return true;
}

void Server::receiveDatagram(const Address &sender, const u8 *data, size_t size)
{
	m_con.processDatagram(sender, data, size);
	for (;;) {
		try {
			if (!Receive())
				return;
		} catch (std::exception &e) {
			// As the thread does: a message whose handling failed is lost.
			dout_server << "ServerThread: Some exception: " << e.what() << std::endl;
		}
	}
}

std::vector<con::Datagram> Server::takeSent()
{
	return m_con.takeSent();
}

void Server::deletePlayer(u16 peer_id)
{
	Player *player = m_env.getPlayer(peer_id);
	if (player == NULL)
		return;
	// The environment forgets the player but does not free it.
	m_env.removePlayer(peer_id);
	delete player;
	m_players_changed = true;
	m_limits.forget(peer_id);
	m_snapshot_stale = true;
	clusterPlayerLeft(peer_id);
	// Its blocks still being made go to nobody (its id may come again).
	for (std::pair<const v3s16, std::vector<u16>> &w : m_block_waiters) {
		std::vector<u16> &peers = w.second;
		peers.erase(std::remove(peers.begin(), peers.end(), peer_id), peers.end());
	}
}

void Server::disconnectPeer(u16 peer_id, const std::string &reason)
{
	deletePlayer(peer_id);
	m_logins.erase(peer_id);
	con::Peer *peer = m_con.GetPeerNoEx(peer_id);
	if (peer == NULL || m_departing.count(peer_id) > 0)
		return;
	dout_server << "Server: disconnecting peer_id=" << peer_id << ": " << reason << std::endl;
	if ((peer->features & FEATURE_DISCONNECT_REASON) == 0) {
		m_con.DeletePeer(peer_id);
		return;
	}
	try {
		m_con.Send(peer_id, GAME_CHANNEL_MAIN, ToClientDisconnect(reason).encode(), true);
	} catch (SendFailedException &e) {
		// Resent by the timers while the peer is kept.
		dout_server << "Server::disconnectPeer(): SendFailedException: " << e.what() << std::endl;
	}
	m_departing[peer_id] = m_step_seconds.load() + DISCONNECT_ACK_WAIT_S;
}

void Server::forgetDeparted(double now_s)
{
	for (std::map<u16, double>::iterator i = m_departing.begin(); i != m_departing.end();) {
		con::ChannelBacklog backlog;
		bool present = m_con.channelBacklog(i->first, GAME_CHANNEL_MAIN, backlog);
		if (present && backlog.unacknowledged > 0 && now_s < i->second) {
			i++;
			continue;
		}
		if (present)
			m_con.DeletePeer(i->first);
		i = m_departing.erase(i);
	}
}

void Server::sayGoodbyeToAll()
{
	// The network thread is stopped: the connection is the caller's, one
	// command at a time with any other thread's.
	bool none = false;
	m_commands.call([&]() {
		JMutexAutoLock envlock(m_env_mutex);
		core::list<Player *> players = m_env.getPlayers();
		for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++)
			disconnectPeer((*i)->peer_id, SHUTDOWN_REASON);
		publishPlayerList();
		none = m_departing.empty();
	});
	if (none)
		return;
	// This thread receives the acknowledgements and runs the resends, in
	// wall time, and sleeps between its looks holding nothing.
	typedef std::chrono::steady_clock Clock;
	Clock::time_point start = Clock::now(), last = start;
	for (;;) {
		Clock::time_point now = Clock::now();
		float dtime = std::chrono::duration<float>(now - last).count();
		last = now;
		bool waiting_over = std::chrono::duration<double>(now - start).count()
				>= DISCONNECT_ACK_WAIT_S;
		bool done = false;
		m_commands.call([&]() {
			try {
				m_con.RunTimeouts(dtime);
				u16 from;
				u8 buf[GAME_RECEIVE_BUFFER_SIZE];
				u32 size;
				// What they still say is dropped; their acknowledgements
				// are taken on the way.
				while (m_con.pollMessage(from, buf, sizeof(buf), size)) {
				}
			} catch (std::exception &e) {
				// A peer gone or a datagram that was not ours: the others
				// are still waited for.
			}
			for (std::map<u16, double>::iterator i = m_departing.begin();
					i != m_departing.end(); i++)
				// Past every deadline once the wait is over.
				if (waiting_over)
					i->second = 0;
			forgetDeparted(m_step_seconds.load());
			done = m_departing.empty();
		});
		if (done)
			return;
		std::this_thread::sleep_for(std::chrono::milliseconds(DEPARTURE_POLL_MS));
	}
}

void Server::sendToPlayers(u16 channel, SharedBuffer<u8> data, bool reliable)
{
	core::list<Player *> players = m_env.getPlayers();
	for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++) {
		con::Peer *peer = m_con.GetPeerNoEx((*i)->peer_id);
		if (peer == NULL || peer->serialization_version == SER_FMT_VER_INVALID)
			continue;
		m_con.Send(peer->id, channel, data, reliable);
	}
}

void Server::ProcessData(u8 *data, u32 datasize, u16 peer_id)
{
	JMutexAutoLock envlock(m_env_mutex);
	// The sender's position and round trip change with its message:
	// published when it has been handled (however it ends); joins and
	// departures mark the whole list.
	struct Publish
	{
		Server *server;
		u16 peer_id;
		~Publish() { server->publishPlayerEntry(peer_id); }
	} publish{this, peer_id};

	con::Peer *peer;
	try {
		peer = m_con.GetPeer(peer_id);
	} catch (con::PeerNotFoundException &e) {
		if (m_diagnostics.pass(std::cout, "Server::ProcessData(): Cancelling: peer not found"))
			std::cout << "Server::ProcessData(): Cancelling: peer " << peer_id << " not found"
				  << std::endl;
		return;
	}
	// Told to go: nothing it says counts any more.
	if (m_departing.count(peer_id) > 0)
		return;

	try {
		// Any number may arrive: kept as a number, compared with the commands.
		u16 command;
		if (decodeCommand(data, datasize, command) != DECODE_OK)
			return;

		if (command == TOSERVER_INIT) {
			handleInit(peer, data, datasize);
			return;
		}
		// Before there is a player: the login makes it.
		if (command == TOSERVER_LOGIN) {
			handleLogin(peer, data, datasize);
			return;
		}
		// Also before the handshake: a client that quits while it waits.
		if (command == TOSERVER_LEAVE) {
			handleLeave(peer, data, datasize);
			return;
		}

		if (peer->serialization_version == SER_FMT_VER_INVALID) {
			if (m_diagnostics.pass(dout_server, "Server::ProcessData(): Cancelling: Peer"
							" serialization format invalid"))
				dout_server << "Server::ProcessData(): Cancelling: Peer serialization format"
						   " invalid or not initialized. Skipping incoming command="
						<< command << std::endl;
			return;
		}

		Player *player = m_env.getPlayer(peer_id);
		if (player == NULL) {
			if (m_diagnostics.pass(dout_server, "Server::ProcessData(): Cancelling: No player"))
				dout_server << "Server::ProcessData(): Cancelling: No player for peer_id="
						<< peer_id << std::endl;
			return;
		}

		switch (command) {
		case TOSERVER_GETBLOCK:
			handleGetBlock(peer, data, datasize);
			break;
		case TOSERVER_ADDNODE:
			handleAddNode(peer, data, datasize);
			break;
		case TOSERVER_REMOVENODE:
			handleRemoveNode(peer, data, datasize);
			break;
		case TOSERVER_PLAYERPOS:
			handlePlayerPos(peer, player, data, datasize);
			break;
		case TOSERVER_CHAT_MESSAGE:
			handleChatMessage(peer, player, data, datasize);
			break;
		default:
			if (m_diagnostics.pass(dout_server, "WARNING: Server::ProcessData(): unknown command"))
				dout_server << "WARNING: Server::ProcessData(): Ingoring unknown command "
						<< command << std::endl;
		}
	} catch (SendFailedException &e) {
		dout_server << "Server::ProcessData(): SendFailedException: "
					<< "what=" << e.what() << std::endl;
	}
}

void Server::handleInit(con::Peer *peer, u8 *data, u32 datasize)
{
	ToServerInit init;
	if (init.decode(data, datasize) != DECODE_OK)
		return;

	u16 peer_id = peer->id;
	u8 earlier_version = peer->serialization_version;
	ToClientInit reply;
	reply.deployed = init.max_version < SER_FMT_VER_HIGHEST ? init.max_version
															 : SER_FMT_VER_HIGHEST;
	peer->serialization_version = reply.deployed;
	// A client that announced no mask gets the init it knows.
	reply.has_features = init.has_features;
	// The login is offered only where accounts are kept.
	reply.features = init.features & (m_accounts ? m_features : m_features & ~FEATURE_LOGIN);
	peer->features = reply.features;

	// Every player was made by a handshake, which also set its peer's
	// version. A player found for a peer that has not had one belongs
	// to an earlier peer with the same id (the id of a departed peer
	// is given again), whose removal is still pending.
	if (m_env.getPlayer(peer_id) != NULL && earlier_version == SER_FMT_VER_INVALID) {
		dout_server << "Server::ProcessData(): Removing the player of an earlier"
					   " peer_id="
					<< peer_id << std::endl;
		deletePlayer(peer_id);
	}

	bool joining = m_env.getPlayer(peer_id) == NULL;
	if (joining) {
		std::string ban_reason;
		if (AccountBook(serverMap().metadata())
						.banned(init.has_name ? init.name : "", hostText(peer->address),
								ban_reason)) {
			disconnectPeer(peer_id, BANNED_PREFIX + ban_reason);
			return;
		}
		// The player comes with the login, if it succeeds.
		if (m_accounts) {
			beginLogin(peer, init, reply, earlier_version != SER_FMT_VER_INVALID);
			return;
		}
		if (m_max_players > 0 && m_env.getPlayers().size() >= m_max_players) {
			disconnectPeer(peer_id, FULL_REASON);
			return;
		}
		dout_server << "Server::ProcessData(): Adding player " << peer_id << std::endl;
		Player *player = new Player(false, NULL, NULL, 0);
		player->peer_id = peer_id;
		if (init.has_name)
			player->updateName(uniqueName(init.name).c_str());
		else
			player->updateName(uniqueName(player->getName()).c_str());
		m_env.addPlayer(player);
		clusterPlayerJoined(player);
	}

	// Whoever sees the answer finds the player in the list (under the
	// name it got).
	m_snapshot_stale = true;
	publishPlayerList();
	m_con.Send(peer_id, GAME_CHANNEL_MAIN, reply.encode(), true);
	if (joining)
		placeNewcomer(peer, m_env.getPlayer(peer_id));
	sendTimeOfDay(peer);
	if (joining && !m_motd.empty())
		m_con.Send(peer_id, GAME_CHANNEL_MAIN,
				ToClientChatMessage(0, chatTextSanitized(m_motd)).encode(), true);
}

void Server::handleGetBlock(con::Peer *peer, u8 *data, u32 datasize)
{
	ToServerGetBlock request;
	if (request.decode(data, datasize) != DECODE_OK)
		return;
	v3s16 p = request.p;
	if (!blockPosWithinWorld(p)) {
		if (m_diagnostics.pass(dout_server, "Server::ProcessData(): Dropping TOSERVER_GETBLOCK"
						" outside the world"))
			dout_server << "Server::ProcessData(): Dropping TOSERVER_GETBLOCK outside the"
					   " world: ("
					<< p.X << "," << p.Y << "," << p.Z << ") from peer_id=" << peer->id
					<< std::endl;
		return;
	}
	// A block in memory is answered at once; any other is loaded or made
	// by the pool and answered when it is done (sendMadeBlocks), so that
	// the answers of loaded blocks never wait for generation.
	Player *player = m_env.getPlayer(peer->id);
	if (!m_limits.withinReach(peer->id, p, player->getPosition(), m_step_seconds.load())) {
		if (m_diagnostics.pass(dout_server, "Server::ProcessData(): Dropping TOSERVER_GETBLOCK"
						" beyond the player's reach"))
			dout_server << "Server::ProcessData(): Dropping TOSERVER_GETBLOCK beyond the"
						   " player's reach: ("
						<< p.X << "," << p.Y << "," << p.Z << ") from peer_id=" << peer->id
						<< std::endl;
		return;
	}
	// A peer over its share of the send budget gets nothing more until it
	// acknowledges: its requests wait, in order.
	if (!m_con.mayQueue(peer->id)) {
		waitForSendRoom(peer->id, p);
		return;
	}
	answerBlockRequest(peer, p);
}

void Server::waitForSendRoom(u16 peer_id, v3s16 p)
{
	if (m_limits.wait(peer_id, p) == PeerLimits::LOAD_QUEUED) {
		m_requests_queued = true;
		return;
	}
	if (m_diagnostics.pass(dout_server, "Server::ProcessData(): Dropping TOSERVER_GETBLOCK"
					" over the peer's queue"))
		dout_server << "Server::ProcessData(): Dropping TOSERVER_GETBLOCK over the peer's "
				<< PeerLimits::LOAD_QUEUE_MAX << " requests waiting for its acknowledgements"
				" from peer_id=" << peer_id << std::endl;
}

void Server::setSendMemoryBudget(u64 bytes)
{
	m_commands.call([&]() { m_con.setSendBudget(bytes); });
}

u64 Server::sendQueuedBytes()
{
	u64 bytes = 0;
	m_commands.call([&]() { bytes = m_con.outgoingBytes(); });
	return bytes;
}

void Server::answerBlockRequest(con::Peer *peer, v3s16 p)
{
	MapBlock *block = m_env.getMap().getLoadedBlockNoEx(p);
	if (block != NULL) {
		m_con.Send(peer->id, GAME_CHANNEL_BLOCKS,
				ToClientBlockData::encode(p, *block, peer->serialization_version,
						(peer->features & FEATURE_COMPRESSED_BLOCKS) != 0),
				true);
		return;
	}
	// One already being made for someone costs nothing more.
	if (m_block_waiters.find(p) != m_block_waiters.end()) {
		makeBlockFor(peer->id, p);
		return;
	}
	switch (m_limits.requestLoad(peer->id, p, m_step_seconds.load())) {
	case PeerLimits::LOAD_NOW:
		makeBlockFor(peer->id, p);
		break;
	case PeerLimits::LOAD_QUEUED:
		m_requests_queued = true;
		break;
	case PeerLimits::LOAD_DROPPED:
		if (m_diagnostics.pass(dout_server, "Server::ProcessData(): Dropping TOSERVER_GETBLOCK"
						" over the peer's rate of blocks to load"))
			dout_server << "Server::ProcessData(): Dropping TOSERVER_GETBLOCK over the peer's"
						   " rate of blocks to load from peer_id="
						<< peer->id << std::endl;
		break;
	}
}

void Server::makeBlockFor(u16 peer_id, v3s16 p)
{
	std::vector<u16> &waiting = m_block_waiters[p];
	// A repeated request is answered once.
	if (std::find(waiting.begin(), waiting.end(), peer_id) != waiting.end())
		return;
	waiting.push_back(peer_id);
	if (waiting.size() == 1)
		m_maker.queue(p);
}

void Server::serveQueuedRequests()
{
	m_limits.serveQueued(m_step_seconds.load(), [&](u16 peer_id, v3s16 p, bool may_make) {
		con::Peer *peer = m_con.GetPeerNoEx(peer_id);
		if (peer == NULL || peer->serialization_version > SER_FMT_VER_HIGHEST)
			return PeerLimits::SERVED_FREE;
		// Over its share of the send budget: until it acknowledges.
		if (!m_con.mayQueue(peer_id))
			return PeerLimits::SERVED_LATER;
		MapBlock *block = m_env.getMap().getLoadedBlockNoEx(p);
		if (block != NULL) {
			m_con.Send(peer_id, GAME_CHANNEL_BLOCKS,
					ToClientBlockData::encode(p, *block, peer->serialization_version,
							(peer->features & FEATURE_COMPRESSED_BLOCKS) != 0),
					true);
			return PeerLimits::SERVED_FREE;
		}
		bool started = m_block_waiters.find(p) == m_block_waiters.end();
		if (started && !may_make)
			return PeerLimits::SERVED_LATER;
		makeBlockFor(peer_id, p);
		return started ? PeerLimits::SERVED_MADE : PeerLimits::SERVED_FREE;
	});
	m_requests_queued = m_limits.anyQueued();
}

void Server::sendMadeBlocks()
{
	std::vector<BlockMaker::Result> made;
	m_maker.takeFinished(made);
	if (made.empty() && !m_requests_queued)
		return;
	JMutexAutoLock envlock(m_env_mutex);
	for (const BlockMaker::Result &r : made) {
		if (m_cluster && clusterBlockMade(r))
			continue;
		std::map<v3s16, std::vector<u16>>::iterator w = m_block_waiters.find(r.p);
		if (w == m_block_waiters.end())
			continue;
		// The first waiter started it and was charged for new growth.
		if (!r.generated && !w->second.empty())
			m_limits.notGrown(w->second.front());
		if (r.generated)
			m_blocks_generated++;
		if (r.refused) {
			// The world is at its disk budget: nothing to send.
			for (u16 peer_id : w->second) {
				if (m_con.GetPeerNoEx(peer_id) != NULL
						&& m_limits.takeFullNotice(peer_id, m_step_seconds.load()))
					m_con.Send(peer_id, GAME_CHANNEL_MAIN,
							ToClientChatMessage(0, WORLD_FULL_NOTICE).encode(), true);
			}
			m_block_waiters.erase(w);
			continue;
		}
		if (!r.ok) {
			// As a request that failed on this thread was reported.
			dout_server << "ServerThread: Some exception: " << r.error << std::endl;
			m_block_waiters.erase(w);
			continue;
		}
		MapBlock *block = m_env.getMap().getLoadedBlockNoEx(r.p);
		if (block == NULL) {
			// Unloaded before it could be sent: made again.
			m_maker.queue(r.p);
			continue;
		}
		std::vector<u16> peers;
		peers.swap(w->second);
		m_block_waiters.erase(w);
		// One encoding per version and compression for all who asked.
		std::vector<SharedBuffer<u8>> encoded;
		std::vector<u16> encoded_ver;
		for (u16 peer_id : peers) {
			con::Peer *peer = m_con.GetPeerNoEx(peer_id);
			// A peer that left, or whose id went to a newcomer not yet
			// through its handshake, gets nothing.
			if (peer == NULL || peer->serialization_version > SER_FMT_VER_HIGHEST)
				continue;
			if (!m_con.mayQueue(peer_id)) {
				waitForSendRoom(peer_id, r.p);
				continue;
			}
			u8 ver = peer->serialization_version;
			bool compressed = (peer->features & FEATURE_COMPRESSED_BLOCKS) != 0;
			u16 key = ver << 1 | (compressed ? 1 : 0);
			size_t e = std::find(encoded_ver.begin(), encoded_ver.end(), key) - encoded_ver.begin();
			if (e == encoded_ver.size()) {
				encoded.push_back(ToClientBlockData::encode(r.p, *block, ver, compressed));
				encoded_ver.push_back(key);
			}
			m_con.Send(peer_id, GAME_CHANNEL_BLOCKS, encoded[e], true);
		}
	}
	if (m_requests_queued)
		serveQueuedRequests();
}

void Server::handleRemoveNode(con::Peer *peer, u8 *data, u32 datasize)
{
	ToServerRemoveNode request;
	if (request.decode(data, datasize) != DECODE_OK)
		return;
	if (!nodePosWithinWorld(request.p)) {
		if (m_diagnostics.pass(dout_server, "Server::ProcessData(): Dropping TOSERVER_REMOVENODE"
						" outside the world"))
			dout_server << "Server::ProcessData(): Dropping TOSERVER_REMOVENODE outside"
						   " the world from peer_id="
						<< peer->id << std::endl;
		return;
	}
	if (!editAllowed(peer, request.p, "TOSERVER_REMOVENODE"))
		return;
	ClusterEdit edit;
	edit.p = request.p;
	edit.removed = true;
	if (clusterEdit(peer, edit))
		return;
	MapNode n;
	m_env.getMap().setNode(request.p, n);
	sendToPlayers(GAME_CHANNEL_MAIN, ToClientRemoveNode(request.p).encode(), true);
}

void Server::handleAddNode(con::Peer *peer, u8 *data, u32 datasize)
{
	ToServerAddNode request;
	if (request.decode(data, datasize, peer->serialization_version) != DECODE_OK)
		return;
	if (!nodePosWithinWorld(request.p)) {
		if (m_diagnostics.pass(dout_server, "Server::ProcessData(): Dropping TOSERVER_ADDNODE"
						" outside the world"))
			dout_server << "Server::ProcessData(): Dropping TOSERVER_ADDNODE outside"
						   " the world from peer_id="
						<< peer->id << std::endl;
		return;
	}
	// The marker for unreadable positions is never a node: clients
	// index their per-material tables with what they receive.
	if (request.n.d == MATERIAL_UNKNOWN) {
		if (m_diagnostics.pass(dout_server, "Server::ProcessData(): Dropping TOSERVER_ADDNODE"
						" with the unknown material"))
			dout_server << "Server::ProcessData(): Dropping TOSERVER_ADDNODE with"
						   " material "
						<< (int)request.n.d << " from peer_id=" << peer->id << std::endl;
		return;
	}
	// Nobody is walled in, nor made to see the world from inside a node.
	core::list<Player *> players = m_env.getPlayers();
	for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++) {
		if (!nodeMeetsPlayer(request.p, (*i)->getPosition()))
			continue;
		if (m_diagnostics.pass(dout_server, "Server::ProcessData(): Dropping TOSERVER_ADDNODE"
						" into a player"))
			dout_server << "Server::ProcessData(): Dropping TOSERVER_ADDNODE into a player: ("
						<< request.p.X << "," << request.p.Y << "," << request.p.Z
						<< ") from peer_id=" << peer->id << std::endl;
		return;
	}
	if (!editAllowed(peer, request.p, "TOSERVER_ADDNODE"))
		return;
	ClusterEdit edit;
	edit.p = request.p;
	edit.n = request.n;
	if (clusterEdit(peer, edit))
		return;
	m_env.getMap().setNode(request.p, request.n);
	SendAddNode(request.p, request.n);
}

void Server::handlePlayerPos(con::Peer *peer, Player *player, u8 *data, u32 datasize)
{
	ToServerPlayerPos pos;
	if (pos.decode(data, datasize) != DECODE_OK)
		return;
	if (!playerStateWithinLimits(pos.position, pos.speed)) {
		if (m_diagnostics.pass(dout_server, "Server::ProcessData(): Dropping TOSERVER_PLAYERPOS"
						" outside the world"))
			dout_server << "Server::ProcessData(): Dropping TOSERVER_PLAYERPOS outside"
						   " the world from peer_id="
						<< peer->id << std::endl;
		return;
	}
	bool clamped;
	v3f kept = m_limits.reportPosition(peer->id, pos.position, m_step_seconds.load(), clamped);
	if (clamped && m_diagnostics.pass(dout_server, "Server::ProcessData(): Clamping"
						" TOSERVER_PLAYERPOS faster than a player moves"))
		dout_server << "Server::ProcessData(): Clamping TOSERVER_PLAYERPOS faster than a"
					   " player moves: ("
					<< pos.position.X << "," << pos.position.Y << "," << pos.position.Z
					<< ") to (" << kept.X << "," << kept.Y << "," << kept.Z
					<< ") from peer_id=" << peer->id << std::endl;
	player->setPosition(kept);
	player->speed = clampSpeed(pos.speed);
}

void Server::handleChatMessage(con::Peer *peer, Player *player, u8 *data, u32 datasize)
{
	ToServerChatMessage message;
	DecodeResult r = message.decode(data, datasize);
	if (r != DECODE_OK) {
		if (r == DECODE_BAD_LENGTH && m_diagnostics.pass(dout_server,
				"Server::ProcessData(): Dropping TOSERVER_CHAT_MESSAGE with a wrong length"))
			dout_server << "Server::ProcessData(): Dropping TOSERVER_CHAT_MESSAGE with a wrong"
						   " length from peer_id="
						<< peer->id << std::endl;
		return;
	}
	if (!chatAllowed(peer->id))
		return;
	std::string text = chatTextSanitized(message.text);
	if (text[0] == '/') {
		runChatCommand(peer->id, player, text);
		return;
	}
	dout_server << escapeName(player->getName()) << ": " << text << std::endl;
	sendChatToAll(peer->id, text);
}

bool Server::chatAllowed(u16 peer_id)
{
	bool warn;
	if (m_limits.takeChat(peer_id, m_step_seconds.load(), warn))
		return true;
	if (m_diagnostics.pass(dout_server, "Server::ProcessData(): Dropping TOSERVER_CHAT_MESSAGE"
					" over the peer's rate"))
		dout_server << "Server::ProcessData(): Dropping TOSERVER_CHAT_MESSAGE over the peer's"
					   " rate from peer_id="
					<< peer_id << std::endl;
	if (warn)
		m_con.Send(peer_id, GAME_CHANNEL_MAIN, ToClientChatMessage(0, CHAT_RATE_WARNING).encode(),
				true);
	return false;
}

void Server::sendChatToAll(u16 sender, const std::string &text)
{
	SharedBuffer<u8> encoded = ToClientChatMessage(sender, text).encode();
	core::list<Player *> players = m_env.getPlayers();
	for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++) {
		con::Peer *peer = m_con.GetPeerNoEx((*i)->peer_id);
		if (peer == NULL || peer->serialization_version == SER_FMT_VER_INVALID)
			continue;
		m_con.Send(peer->id, GAME_CHANNEL_MAIN, encoded, true);
	}
	// And every other server's players.
	if (m_cluster)
		m_cluster->post(CLUSTER_CHAT, "", encodeChatBody(sender, text));
}

void Server::sayToAll(const std::string &text)
{
	if (text.empty())
		return;
	std::string valid = chatTextSanitized(text);
	m_commands.call([&]() {
		JMutexAutoLock envlock(m_env_mutex);
		dout_server << "server: " << valid << std::endl;
		sendChatToAll(0, valid);
	});
}

void Server::handleLeave(con::Peer *peer, u8 *data, u32 datasize)
{
	ToServerLeave leave;
	if (leave.decode(data, datasize) != DECODE_OK)
		return;
	// Only a reliable one counts: it needs the peer's id, address and the
	// channel's next number, where an unreliable one needs the first two.
	if (!m_con.lastMessageReliable())
		return;
	u16 peer_id = peer->id;
	dout_server << "Server: peer_id=" << peer_id << " left. Removing its player." << std::endl;
	// As a time-out would: its acknowledgement went out when it arrived.
	m_con.DeletePeer(peer_id);
	deletePlayer(peer_id);
}

bool Server::editAllowed(con::Peer *peer, v3s16 p, const char *what)
{
	Player *player = m_env.getPlayer(peer->id);
	v3f centre = Map::intToFloat(p);
	if (centre.getDistanceFrom(player->getPosition()) > EDIT_REACH) {
		if (m_diagnostics.pass(dout_server, std::string("Server::ProcessData(): Dropping ") + what
						+ " beyond the player's reach"))
			dout_server << "Server::ProcessData(): Dropping " << what
						<< " beyond the player's reach: (" << p.X << "," << p.Y << "," << p.Z
						<< ") from peer_id=" << peer->id << std::endl;
		return false;
	}
	if (!m_limits.takeEdit(peer->id, m_step_seconds.load())) {
		if (m_diagnostics.pass(dout_server, std::string("Server::ProcessData(): Dropping ") + what
						+ " over the peer's rate of edits"))
			dout_server << "Server::ProcessData(): Dropping " << what
						<< " over the peer's rate of edits from peer_id=" << peer->id
						<< std::endl;
		return false;
	}
	return true;
}

std::string Server::uniqueName(const char *name)
{
	auto taken = [&](const std::string &n) {
		core::list<Player *> players = m_env.getPlayers();
		for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++)
			if (n == (*i)->getName())
				return true;
		// The other servers' players of a cluster too.
		return m_remote_players.nameTaken(n);
	};
	const size_t most = PLAYERNAME_SIZE - 1;
	std::string base(name, strnlen(name, most));
	if (!taken(base))
		return base;
	for (unsigned k = 2;; k++) {
		std::string suffix = " (" + std::to_string(k) + ")";
		std::string n =
				base.substr(0, utf8CutLength(base.data(), base.size(), most - suffix.size())) +
				suffix;
		if (!taken(n))
			return n;
	}
}

void Server::SendAddNode(v3s16 p, MapNode n)
{
	// Each peer gets the node in its own version: a peer of another version
	// would drop a message of the wrong length.
	core::list<Player *> players = m_env.getPlayers();
	for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++) {
		con::Peer *peer = m_con.GetPeerNoEx((*i)->peer_id);
		if (peer == NULL || peer->serialization_version == SER_FMT_VER_INVALID)
			continue;
		m_con.Send(peer->id, GAME_CHANNEL_MAIN,
				ToClientAddNode(p, n).encode(peer->serialization_version), true);
	}
}

void Server::RemoveDisconnectedPlayers()
{
	JMutexAutoLock envlock(m_env_mutex);
	core::list<Player *> players = m_env.getPlayers();
	for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++) {
		u16 peer_id = (*i)->peer_id;
		if (m_con.GetPeerNoEx(peer_id) != NULL)
			continue;
		dout_server << "Server::RemoveDisconnectedPlayers(): "
					<< "peer_id=" << peer_id << " has apparently closed connection. "
					<< "Removing associated player." << std::endl;
		deletePlayer(peer_id);
	}
}

void Server::SendPlayerPositions()
{
	JMutexAutoLock envlock(m_env_mutex);
	sendPlayerLists(true, false);
	if (!m_cluster || m_env.getPlayers().size() == 0)
		return;
	// Ours to the other servers, which relay them to their clients.
	ToClientPlayerPos message;
	core::list<Player *> players = m_env.getPlayers();
	for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++)
		message.records.push_back({(*i)->peer_id, (*i)->getPosition(), (*i)->speed});
	SharedBuffer<u8> bytes = message.encode();
	m_cluster->post(CLUSTER_POSITIONS, "", std::string((const char *)*bytes, bytes.getSize()));
}

void Server::SendPlayerInfos()
{
	JMutexAutoLock envlock(m_env_mutex);
	sendPlayerLists(false, true);
}

void Server::sendOwedPlayerInfos()
{
	if (m_player_list_owed.empty())
		return;
	JMutexAutoLock envlock(m_env_mutex);
	std::set<u16> due;
	for (std::set<u16>::iterator i = m_player_list_owed.begin();
			i != m_player_list_owed.end();) {
		if (m_con.GetPeerNoEx(*i) == NULL || m_env.getPlayer(*i) == NULL) {
			i = m_player_list_owed.erase(i);
			continue;
		}
		if (m_con.mayQueue(*i))
			due.insert(*i);
		i++;
	}
	if (!due.empty())
		sendPlayerLists(false, true, &due);
}

std::vector<std::pair<u16, std::string> > Server::kickPlayer(const std::string &name,
		const std::string &reason)
{
	std::vector<std::pair<u16, std::string> > kicked;
	m_commands.call([&]() {
		JMutexAutoLock envlock(m_env_mutex);
		core::list<Player *> players = m_env.getPlayers();
		for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++) {
			if (playerNameMatches((*i)->getName(), name) == false)
				continue;
			u16 peer_id = (*i)->peer_id;
			kicked.push_back(std::make_pair(peer_id, std::string((*i)->getName())));
			disconnectPeer(peer_id, reason.empty() ? KICK_REASON : reason);
		}
		for (const std::pair<u16, std::string> &k : kickClusterPlayers(name, reason))
			kicked.push_back(k);
		// The console's next look at the list no longer shows them.
		publishPlayerList();
	});
	return kicked;
}

core::list<PlayerInfo> Server::getPlayerInfo()
{
	core::list<PlayerInfo> list;
	std::lock_guard<std::mutex> lock(m_snapshot_mutex);
	for (const PlayerInfo &info : m_player_snapshot)
		list.push_back(info);
	return list;
}

PlayerInfo Server::playerInfoOf(Player *player)
{
	PlayerInfo info;
	con::Peer *peer = m_con.GetPeerNoEx(player->peer_id);
	if (peer != NULL) {
		info.id = peer->id;
		info.address = peer->address;
		info.avg_rtt = peer->avg_rtt;
	}
	writePlayerName((u8 *)info.name, player->getName());
	info.position = player->getPosition();
	return info;
}

void Server::publishPlayerList()
{
	if (!m_snapshot_stale)
		return;
	m_snapshot_stale = false;
	std::vector<PlayerInfo> list;
	core::list<Player *> players = m_env.getPlayers();
	for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++)
		list.push_back(playerInfoOf(*i));
	std::lock_guard<std::mutex> lock(m_snapshot_mutex);
	m_player_snapshot.swap(list);
}

void Server::publishPlayerEntry(u16 peer_id)
{
	if (m_snapshot_stale) {
		publishPlayerList();
		return;
	}
	Player *player = m_env.getPlayer(peer_id);
	if (player == NULL)
		return; // not in the list: nothing of it to show
	PlayerInfo info = playerInfoOf(player);
	{
		std::lock_guard<std::mutex> lock(m_snapshot_mutex);
		for (PlayerInfo &shown : m_player_snapshot)
			if (shown.id == info.id && info.id != 0) {
				shown = info;
				return;
			}
	}
	// Listed without its peer, or not yet: the whole list again.
	m_snapshot_stale = true;
	publishPlayerList();
}
