#include "client.h"

#include "clientmap.h"
#include "clientserver.h"
#include "debug.h"
#include "knownservers.h"
#include "map.h"
#include "mapblock.h"
#include "mapsector.h"
#include "sightline.h"
#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

// Scene node id of the client map.
static const s32 CLIENTMAP_SCENE_ID = 666;
// Where the local player starts, world units.
static const v3f LOCAL_PLAYER_START(0, 220, 0);

// The longest wait of the worker for a queued message, milliseconds: each
// one wakes it, and so does a stop.
static const unsigned int CLIENT_WORKER_IDLE_WAIT_MS = 1000;

// Step timer periods, seconds of step time.
static const float AVG_RTT_REPORT_INTERVAL_S = 10.0f;
static const float PLAYERPOS_SEND_INTERVAL_S = 0.2f;
// Remote players kept at most; records of more are dropped.
static const u32 REMOTE_PLAYERS_MAX = 1024;
// Blocks not asked for are stored only this near the player (blocks along
// each axis): the displayed area at the largest range and the blocks
// generated around it.
static const s16 STORE_REACH_BLOCKS = 12;
// The init goes again after about two round trips without an answer
// (con::handshakeResendInterval); 2 s before the round trip is known.
static const float INIT_RESEND_UNMEASURED_S = 2.0f;
// Received chat messages kept until the game takes them; a server that
// sends more between two frames loses the oldest.
static const size_t CHAT_PENDING_MAX = 64;
// While waiting for the server to acknowledge our leaving: the pause
// between two looks, seconds of wall time.
static const float LEAVE_POLL_INTERVAL_S = 0.001f;
// The init-resend timer starts just below zero so the first step sends.
static const float INIT_RESEND_TIMER_START_S = -0.001f;

// Monotonic seconds, for the arrival rate of blocks.
static double monotonicSeconds()
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
			.count();
}

/*
	IncomingPacket
*/

IncomingPacket::IncomingPacket() : m_data(NULL), m_datalen(0), m_refcount(NULL)
{
}

IncomingPacket::IncomingPacket(u8 *data, u32 datalen) :
		m_data(new u8[datalen]), m_datalen(datalen), m_refcount(new s32(1))
{
	memcpy(m_data, data, datalen);
}

IncomingPacket::IncomingPacket(const IncomingPacket &a) :
		m_data(a.m_data), m_datalen(a.m_datalen), m_refcount(a.m_refcount)
{
	if (m_refcount)
		(*m_refcount)++;
}

IncomingPacket &IncomingPacket::operator=(const IncomingPacket &a)
{
	if (a.m_refcount == m_refcount)
		return *this;
	release();
	m_data = a.m_data;
	m_datalen = a.m_datalen;
	m_refcount = a.m_refcount;
	if (m_refcount)
		(*m_refcount)++;
	return *this;
}

IncomingPacket::~IncomingPacket()
{
	release();
}

// Kept out of line: inlined into the list's copy-and-destroy of a node,
// g++ loses track of the count and warns of a use after free that cannot
// happen while the count is kept.
__attribute__((noinline)) void IncomingPacket::release()
{
	if (m_refcount == NULL)
		return;
	ASSERT(*m_refcount > 0);
	(*m_refcount)--;
	if (*m_refcount == 0) {
		delete[] m_data;
		delete m_refcount;
	}
	m_data = NULL;
	m_datalen = 0;
	m_refcount = NULL;
}

/*
	ClientUpdateThread
*/

ClientUpdateThread::ClientUpdateThread(Client *client) : m_client(client)
{
}

void *ClientUpdateThread::Thread()
{
	ThreadStarted();
	while (getRun()) {
		m_client->AsyncProcessData();
		sleepUnlessStopped(CLIENT_WORKER_IDLE_WAIT_MS);
	}
	return NULL;
}

/*
	Client
*/

static scene::ISceneNode *rootNode(IrrlichtDevice *device)
{
	ASSERT(device != NULL);
	return device->getSceneManager()->getRootSceneNode();
}

Client::Client(IrrlichtDevice *device, video::SMaterial *materials,
		con::Connection::Transport transport) :
		m_thread(this),
		m_env(new ClientMap(this, materials, rootNode(device), device->getSceneManager(),
				      CLIENTMAP_SCENE_ID),
				*dout_client_ptr),
		m_con(con::PROTOCOL_ID, GAME_MAX_PACKET_SIZE, GAME_PEER_TIMEOUT_S, transport),
		m_device(device),
		m_avg_rtt_timer(0.0f),
		m_playerpos_send_timer(0.0f),
		m_init_resend_timer(INIT_RESEND_TIMER_START_S)
{
	m_fetchblock_mutex.Init();
	m_incoming_queue_mutex.Init();
	m_env_mutex.Init();
	m_con_mutex.Init();
	ASSERT(m_fetchblock_mutex.IsInitialized() && m_incoming_queue_mutex.IsInitialized() &&
			m_env_mutex.IsInitialized() && m_con_mutex.IsInitialized());

	m_thread.Start();

	JMutexAutoLock envlock(m_env_mutex);
	getMap().StartUpdater();
	Player *player = new Player(true, rootNode(device), device, 0);
	player->setPosition(LOCAL_PLAYER_START);
	m_env.addPlayer(player);
}

Client::~Client()
{
	m_thread.stop();
	// The map's update thread asks the connection for blocks and takes the
	// environment mutex; the members go in reverse order, the connection
	// and that mutex before the map, so it must end first.
	getMap().StopUpdater();
}

ClientMap &Client::getMap()
{
	return static_cast<ClientMap &>(m_env.getMap());
}

void Client::connect(Address address)
{
	JMutexAutoLock lock(m_con_mutex);
	m_con.setTimeoutMs(0);
	m_con.Connect(address);
}

bool Client::initAnswered()
{
	JMutexAutoLock lock(m_con_mutex);
	if (!m_con.Connected())
		return false;
	con::Peer *peer = m_con.GetPeerNoEx(con::PEER_ID_SERVER);
	return peer != NULL && peer->serialization_version != SER_FMT_VER_INVALID;
}

bool Client::connectedAndInitialized()
{
	{
		JMutexAutoLock lock(m_con_mutex);
		if (!m_con.Connected())
			return false;
		con::Peer *peer = m_con.GetPeerNoEx(con::PEER_ID_SERVER);
		if (peer == NULL || peer->serialization_version == SER_FMT_VER_INVALID)
			return false;
		if ((peer->features & FEATURE_LOGIN) == 0)
			return true;
	}
	std::lock_guard<std::mutex> lock(m_login_mutex);
	return m_login_state == LOGIN_ACCEPTED;
}

void Client::setLoginServer(const std::string &host_port, const std::string &known_servers_path)
{
	std::lock_guard<std::mutex> lock(m_login_mutex);
	m_login_server = host_port;
	m_known_servers_path = known_servers_path;
}

void Client::setPassword(const std::string &password)
{
	std::string name = getLocalPlayer()->getName();
	std::lock_guard<std::mutex> lock(m_login_mutex);
	sodium_memzero(&m_password[0], m_password.size());
	m_password = password;
	sendLoginIfReady(name);
}

Client::LoginState Client::loginState()
{
	std::lock_guard<std::mutex> lock(m_login_mutex);
	return m_login_state;
}

std::string Client::loginWarning()
{
	std::lock_guard<std::mutex> lock(m_login_mutex);
	return m_login_warning;
}

void Client::sendLoginIfReady(const std::string &our_name)
{
	if (!m_have_challenge || m_login_state == LOGIN_SENT || m_login_state == LOGIN_ACCEPTED
			|| !m_key_changed.empty())
		return;
	if (m_password.empty()) {
		m_login_state = LOGIN_NEEDS_PASSWORD;
		return;
	}
	char name[PLAYERNAME_SIZE];
	writePlayerName((u8 *)name, our_name.c_str());
	name[PLAYERNAME_SIZE - 1] = 0;
	ToServerLogin login;
	bool sealed = login.seal(m_challenge, name, m_password, m_session);
	sodium_memzero(&m_password[0], m_password.size());
	m_password.clear();
	if (!sealed) {
		// Too long, or a server key that is none: asked again.
		dout_client << "WARNING: Client: the login could not be sealed" << std::endl;
		m_login_state = LOGIN_NEEDS_PASSWORD;
		return;
	}
	m_login_state = LOGIN_SENT;
	Send(GAME_CHANNEL_MAIN, login.encode(), true);
}

void Client::handleLoginChallenge(u8 *data, u32 datasize)
{
	ToClientLoginChallenge challenge;
	if (challenge.decode(data, datasize) != DECODE_OK)
		return;
	std::string name = getLocalPlayer()->getName();
	std::lock_guard<std::mutex> lock(m_login_mutex);
	// The server repeats it for a repeated init: one login.
	if (m_have_challenge)
		return;
	std::string key = toHex(challenge.server_key, LOGIN_KEY_SIZE);
	if (!m_known_servers_path.empty()) {
		std::string warning;
		KnownKey known = checkServerKey(m_known_servers_path, m_login_server, key, warning);
		if (!warning.empty()) {
			m_login_warning = warning;
			std::cout << "WARNING: " << warning << std::endl;
		}
		if (known == KEY_CHANGED) {
			m_key_changed = changedKeyText(m_known_servers_path);
			return;
		}
	}
	m_challenge = challenge;
	m_have_challenge = true;
	sendLoginIfReady(name);
}

void Client::handleLoginAccepted(u8 *data, u32 datasize)
{
	ToClientLoginAccepted accepted;
	if (accepted.decode(data, datasize) != DECODE_OK)
		return;
	{
		std::lock_guard<std::mutex> lock(m_login_mutex);
		if (m_login_state != LOGIN_SENT || !accepted.opensTo(m_session, m_challenge.challenge)) {
			// Not from the holder of the key we sealed for: no login.
			dout_client << "WARNING: Client: dropping a TOCLIENT_LOGIN_ACCEPTED that does not"
						   " open"
						<< std::endl;
			return;
		}
		m_login_state = LOGIN_ACCEPTED;
	}
	dout_client << "Client: logged in" << std::endl;
	// Blocks can be asked for from now on.
	getMap().wakeUpdater();
}

void Client::step(float dtime)
{
	ReceiveAll();
	{
		std::string reason = disconnectReason();
		if (!reason.empty())
			throw ServerDisconnectedException(reason);
		std::lock_guard<std::mutex> lock(m_login_mutex);
		if (!m_key_changed.empty())
			throw ServerKeyChangedException(m_key_changed);
	}

	{
		JMutexAutoLock lock(m_con_mutex);
		try {
			m_con.RunTimeouts(dtime);
		} catch (SendFailedException &e) {
			// A resend that failed is one more lost datagram: resent again
			// later, until the server answers or times out.
			dout_client << "Client::step(): SendFailedException: " << e.what() << std::endl;
		}
	}

	if (connectedAndInitialized()) {
		{
			JMutexAutoLock lock(m_env_mutex);
			m_env.step(dtime);
		}
		m_clock.step(dtime);
		getMap().setDaylight(daylight());

		m_avg_rtt_timer += dtime;
		if (m_avg_rtt_timer >= AVG_RTT_REPORT_INTERVAL_S) {
			m_avg_rtt_timer = 0.0f;
			JMutexAutoLock lock(m_con_mutex);
			con::Peer *peer = m_con.GetPeer(con::PEER_ID_SERVER);
			std::cout << "Client: avg_rtt=" << peer->avg_rtt << std::endl;
		}

		m_playerpos_send_timer += dtime;
		if (m_playerpos_send_timer >= PLAYERPOS_SEND_INTERVAL_S) {
			m_playerpos_send_timer = 0.0f;
			sendPlayerPos();
		}

		u32 expired;
		bool repeat;
		v3s16 again;
		{
			JMutexAutoLock lock(m_fetchblock_mutex);
			expired = m_requests.age(dtime);
			repeat = m_requests.takeRepeat(again);
		}
		if (repeat) {
			JMutexAutoLock lock(m_con_mutex);
			try {
				m_con.Send(con::PEER_ID_SERVER, GAME_CHANNEL_BLOCKS,
						ToServerGetBlock(again).encode(), true);
			} catch (SendFailedException &e) {
				// Tried again at its next deadline.
				dout_client << "Client::step(): SendFailedException: " << e.what() << std::endl;
			}
		}
		// Given-up requests may be made again.
		if (expired > 0)
			getMap().wakeUpdater();
		return;
	}

	// Answered: what is left is the login, which the server repeats
	// nothing of.
	if (initAnswered())
		return;
	// Before our id the server keeps nothing of what we send.
	float resend_interval;
	{
		JMutexAutoLock lock(m_con_mutex);
		if (m_con.GetPeerID() == con::PEER_ID_NEW)
			return;
		con::Peer *peer = m_con.GetPeerNoEx(con::PEER_ID_SERVER);
		resend_interval = con::handshakeResendInterval(peer != NULL ? peer->avg_rtt : -1.0f,
				INIT_RESEND_UNMEASURED_S);
	}
	m_init_resend_timer -= dtime;
	if (m_init_resend_timer > 0.0f)
		return;
	m_init_resend_timer = resend_interval;

	JMutexAutoLock envlock(m_env_mutex);
	Player *player = m_env.getLocalPlayer();
	ASSERT(player != NULL);
	ToServerInit init;
	init.max_version = SER_FMT_VER_HIGHEST;
	init.features = m_announced_features;
	writePlayerName((u8 *)init.name, player->getName());
	Send(GAME_CHANNEL_MAIN, init.encode(), false);
}

void Client::ReceiveAll()
{
	for (;;) {
		try {
			Receive();
		} catch (con::NoIncomingDataException &) {
			return;
		} catch (con::InvalidIncomingDataException &e) {
			dout_client << "Client::ReceiveAll(): InvalidIncomingDataException: what()="
					<< e.what() << std::endl;
		} catch (SendFailedException &e) {
			// An acknowledgement that did not go out: the server resends.
			dout_client << "Client::ReceiveAll(): SendFailedException: " << e.what()
					<< std::endl;
			return;
		}
	}
}

void Client::Receive()
{
	u8 data[GAME_RECEIVE_BUFFER_SIZE];
	u16 sender_peer_id;
	u32 datasize;
	{
		JMutexAutoLock lock(m_con_mutex);
		datasize = m_con.Receive(sender_peer_id, data, GAME_RECEIVE_BUFFER_SIZE);
	}
	ProcessData(data, datasize, sender_peer_id);
}

void Client::receiveDatagram(const Address &sender, const u8 *data, size_t size)
{
	JMutexAutoLock lock(m_con_mutex);
	m_con.processDatagram(sender, data, size);
}

std::vector<con::Datagram> Client::takeSent()
{
	JMutexAutoLock lock(m_con_mutex);
	return m_con.takeSent();
}

void Client::Send(u16 channelnum, SharedBuffer<u8> data, bool reliable)
{
	JMutexAutoLock lock(m_con_mutex);
	try {
		m_con.Send(con::PEER_ID_SERVER, channelnum, data, reliable);
	} catch (SendFailedException &e) {
		// As if the datagram was lost on the way: an unreachable server
		// ends the game by its time-out, never by this.
		dout_client << "Client::Send(): SendFailedException: " << e.what() << std::endl;
	}
}

u32 Client::deployedFeatures()
{
	JMutexAutoLock conlock(m_con_mutex);
	con::Peer *peer = m_con.GetPeerNoEx(con::PEER_ID_SERVER);
	return peer == NULL ? 0 : peer->features;
}

u8 Client::deployedVersion()
{
	return m_con.GetPeer(con::PEER_ID_SERVER)->serialization_version;
}

Player *Client::getOrCreateRemotePlayer(u16 peer_id)
{
	Player *player = m_env.getPlayer(peer_id);
	if (player != NULL)
		// Our own player carries id 0 until the first position is sent; a
		// record with that id must not move it.
		return player->isLocal() ? NULL : player;
	// A hostile server could make one for every id: a cap far above any
	// real game.
	if (m_env.getPlayers().size() > REMOTE_PLAYERS_MAX) {
		if (m_diagnostics.pass(dout_client, "WARNING: Client: too many remote players"))
			dout_client << "WARNING: Client: too many remote players (" << REMOTE_PLAYERS_MAX
					<< "); dropping the record of peer_id=" << peer_id << std::endl;
		return NULL;
	}
	player = new Player(false, rootNode(m_device), m_device, peer_id);
	player->peer_id = peer_id;
	m_env.addPlayer(player);
	dout_client << "Client: Adding new player " << peer_id << std::endl;
	return player;
}

void Client::ProcessData(u8 *data, u32 datasize, u16 sender_peer_id)
{
	u16 command;
	if (decodeCommand(data, datasize, command) != DECODE_OK)
		return;

	if (sender_peer_id != con::PEER_ID_SERVER) {
		dout_client << "Client::ProcessData(): Discarding data not coming from server: peer_id="
				<< sender_peer_id << std::endl;
		return;
	}

	u8 ser_version;
	{
		JMutexAutoLock lock(m_con_mutex);
		con::Peer *peer = m_con.GetPeer(con::PEER_ID_SERVER);
		if (command == TOCLIENT_INIT) {
			handleInit(peer, data, datasize);
			return;
		}
		ser_version = peer->serialization_version;
	}
	// Also instead of the init: a server may refuse us at once (full, a
	// ban), but only to a client that announced it takes a reason.
	if (command == TOCLIENT_DISCONNECT) {
		if (m_announced_features & FEATURE_DISCONNECT_REASON)
			handleDisconnect(data, datasize);
		return;
	}

	if (ser_version == SER_FMT_VER_INVALID) {
		dout_client << "WARNING: Client: Server serialization format invalid or not initialized."
				<< " Skipping incoming command=" << command << std::endl;
		return;
	}

	switch (command) {
	case TOCLIENT_REMOVENODE:
		handleRemoveNode(data, datasize);
		break;
	case TOCLIENT_ADDNODE:
		handleAddNode(ser_version, data, datasize);
		break;
	case TOCLIENT_PLAYERPOS:
		handlePlayerPos(data, datasize);
		break;
	case TOCLIENT_PLAYERINFO:
		handlePlayerInfo(data, datasize);
		break;
	case TOCLIENT_CHAT_MESSAGE:
		handleChatMessage(data, datasize);
		break;
	case TOCLIENT_LOGIN_CHALLENGE:
		if (hasFeature(FEATURE_LOGIN))
			handleLoginChallenge(data, datasize);
		break;
	case TOCLIENT_LOGIN_ACCEPTED:
		if (hasFeature(FEATURE_LOGIN))
			handleLoginAccepted(data, datasize);
		break;
	// Only from a server that deployed them.
	case TOCLIENT_TIME_OF_DAY:
		if (hasFeature(FEATURE_TIME_OF_DAY))
			handleTimeOfDay(data, datasize);
		break;
	case TOCLIENT_MOVE_PLAYER:
		if (hasFeature(FEATURE_SPAWN_POSITION))
			handleMovePlayer(data, datasize);
		break;
	default: {
		// Blocks are stored by the worker thread, off the main thread
		// (handleBlockData). The packet is made and queued under the lock:
		// its count is not shared safely between threads otherwise.
		{
			JMutexAutoLock lock(m_incoming_queue_mutex);
			m_incoming_queue.push_back(IncomingPacket(data, datasize));
		}
		m_thread.wake();
	}
	}
}

void Client::handleInit(con::Peer *peer, u8 *data, u32 datasize)
{
	ToClientInit init;
	if (init.decode(data, datasize) != DECODE_OK)
		return;
	dout_client << "Client: TOCLIENT_INIT received with deployed=" << (int)init.deployed
			<< std::endl;
	// A version we cannot decode must never be stored: every node
	// and block from the server would then fail to decode.
	if (init.deployed > SER_FMT_VER_HIGHEST) {
		dout_client << "WARNING: Client: TOCLIENT_INIT: deployed version " << (int)init.deployed
				<< " is not supported; ignored" << std::endl;
		return;
	}
	peer->serialization_version = init.deployed;
	// Only bits we announced count, whatever a server claims.
	peer->features = init.features & m_announced_features;
	// Under the connection's lock, which every block request takes: the
	// server has our place before the first one.
	if (m_start_given) {
		ToServerPlayerPos start;
		start.position = m_start;
		start.speed = v3f(0, 0, 0);
		m_con.Send(con::PEER_ID_SERVER, GAME_CHANNEL_MAIN, start.encode(), false);
	}
	// Blocks can be asked for from now on.
	getMap().wakeUpdater();
}

void Client::handleRemoveNode(u8 *data, u32 datasize)
{
	ToClientRemoveNode message;
	if (message.decode(data, datasize) != DECODE_OK)
		return;
	JMutexAutoLock envlock(m_env_mutex);
	applyServerEdit(message.p, true, MapNode());
}

void Client::handleAddNode(u8 ser_version, u8 *data, u32 datasize)
{
	ToClientAddNode message;
	if (message.decode(data, datasize, ser_version) != DECODE_OK)
		return;
	JMutexAutoLock envlock(m_env_mutex);
	applyServerEdit(message.p, false, message.n);
}

// Bounds what a server that edits blocks we ask for, and never answers, can
// make us hold.
static const size_t EDITS_HELD_MAX = 65536;

void Client::applyServerEdit(v3s16 p, bool removed, MapNode n)
{
	v3s16 blockpos = Map::getNodeBlockPos(p);
	bool asked;
	{
		JMutexAutoLock lock(m_fetchblock_mutex);
		asked = m_requests.isOutstanding(blockpos);
	}
	if (asked && m_edits_held < EDITS_HELD_MAX) {
		m_edits_over_answers[blockpos].push_back(HeldEdit{p, removed, n});
		m_edits_held++;
	} else if (!asked) {
		// No answer on its way: the next is made after this edit and every
		// held one, which would only undo what came since.
		auto it = m_edits_over_answers.find(blockpos);
		if (it != m_edits_over_answers.end()) {
			m_edits_held -= it->second.size();
			m_edits_over_answers.erase(it);
		}
	}
	try {
		if (removed) {
			getMap().removeNodeAndUpdate(p);
		} else {
			light_t lightwas = getMap().getNode(p).light;
			getMap().setNode(p, n);
			getMap().nodeAddedUpdate(p, lightwas);
		}
		getMap().wakeUpdater();
	} catch (InvalidPositionException &) {
		// Not loaded here: the answer to our request gets it (held above).
	}
}

void Client::reapplyHeldEdits(v3s16 blockpos)
{
	auto it = m_edits_over_answers.find(blockpos);
	if (it == m_edits_over_answers.end())
		return;
	std::vector<HeldEdit> edits;
	edits.swap(it->second);
	m_edits_over_answers.erase(it);
	m_edits_held -= edits.size();
	for (const HeldEdit &e : edits)
		applyServerEdit(e.p, e.removed, e.n);
}

bool Client::ourPeerId(const char *command_name, u16 &our_peer_id)
{
	{
		JMutexAutoLock lock(m_con_mutex);
		our_peer_id = m_con.GetPeerID();
	}
	if (our_peer_id != con::PEER_ID_NEW)
		return true;
	dout_client << command_name << " cancelled: we have no peer id" << std::endl;
	return false;
}

void Client::handlePlayerPos(u8 *data, u32 datasize)
{
	u16 our_peer_id;
	if (!ourPeerId("TOCLIENT_PLAYERPOS", our_peer_id))
		return;
	ToClientPlayerPos message;
	if (message.decode(data, datasize) != DECODE_OK)
		return;
	JMutexAutoLock envlock(m_env_mutex);
	for (const ToClientPlayerPos::Record &r : message.records) {
		if (r.peer_id == our_peer_id)
			continue;
		if (!playerStateWithinLimits(r.position, r.speed)) {
			dout_client << "Client: Dropping TOCLIENT_PLAYERPOS record outside the world"
					<< " for peer_id=" << r.peer_id << std::endl;
			continue;
		}
		Player *player = getOrCreateRemotePlayer(r.peer_id);
		if (player == NULL)
			continue;
		player->setPosition(r.position);
		player->speed = r.speed;
	}
	removeAbsentPlayers(message.records);
}

void Client::handlePlayerInfo(u8 *data, u32 datasize)
{
	u16 our_peer_id;
	if (!ourPeerId("TOCLIENT_PLAYERINFO", our_peer_id))
		return;
	ToClientPlayerInfo message;
	if (message.decode(data, datasize) != DECODE_OK)
		return;
	JMutexAutoLock envlock(m_env_mutex);
	// A full list: names of players no longer in it go.
	m_player_names.clear();
	for (const ToClientPlayerInfo::Record &r : message.records)
		m_player_names[r.peer_id] = r.name;
	for (const ToClientPlayerInfo::Record &r : message.records) {
		if (r.peer_id == our_peer_id)
			continue;
		Player *player = getOrCreateRemotePlayer(r.peer_id);
		if (player == NULL)
			continue;
		player->updateName(r.name);
	}
	removeAbsentPlayers(message.records);
}

template <class Records> void Client::removeAbsentPlayers(const Records &records)
{
	std::vector<u16> listed;
	listed.reserve(records.size());
	for (const auto &r : records)
		listed.push_back(r.peer_id);
	std::sort(listed.begin(), listed.end());
	core::list<Player *> players = m_env.getPlayers();
	for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++) {
		Player *player = *i;
		if (player->isLocal() || std::binary_search(listed.begin(), listed.end(), player->peer_id))
			continue;
		// No other player has its id: the local one's is never a remote's.
		m_env.removePlayer(player->peer_id);
		dout_client << "Client: Removing player " << player->peer_id << std::endl;
		delete player;
	}
}

void Client::handleChatMessage(u8 *data, u32 datasize)
{
	ToClientChatMessage message;
	if (message.decode(data, datasize) != DECODE_OK) {
		if (m_diagnostics.pass(dout_client, "WARNING: Client: dropping a TOCLIENT_CHAT_MESSAGE"))
			dout_client << "WARNING: Client: dropping a TOCLIENT_CHAT_MESSAGE of " << datasize
					<< " bytes with a wrong length" << std::endl;
		return;
	}
	// Shown in the window: held to what our server sends whatever came.
	ChatMessage m{message.sender, chatTextSanitized(message.text)};
	std::lock_guard<std::mutex> lock(m_chat_mutex);
	if (m_chat_pending.size() >= CHAT_PENDING_MAX)
		m_chat_pending.erase(m_chat_pending.begin());
	m_chat_pending.push_back(m);
}

void Client::handleDisconnect(u8 *data, u32 datasize)
{
	ToClientDisconnect message;
	if (message.decode(data, datasize) != DECODE_OK) {
		dout_client << "WARNING: Client: dropping a TOCLIENT_DISCONNECT of " << datasize
				<< " bytes with a wrong length" << std::endl;
		return;
	}
	std::string reason = chatTextSanitized(message.reason);
	dout_client << "Client: the server ended the connection: " << reason << std::endl;
	std::lock_guard<std::mutex> lock(m_chat_mutex);
	if (m_disconnect_reason.empty())
		m_disconnect_reason = reason;
}

void Client::handleTimeOfDay(u8 *data, u32 datasize)
{
	ToClientTimeOfDay message;
	if (message.decode(data, datasize) != DECODE_OK) {
		if (m_diagnostics.pass(dout_client, "Client: dropping a TOCLIENT_TIME_OF_DAY"))
			dout_client << "WARNING: Client: dropping a TOCLIENT_TIME_OF_DAY of " << datasize
					<< " bytes out of its bounds" << std::endl;
		return;
	}
	m_clock.set(message.time, message.day_length_s);
	m_knows_time = true;
}

void Client::handleMovePlayer(u8 *data, u32 datasize)
{
	ToClientMovePlayer message;
	if (message.decode(data, datasize) != DECODE_OK ||
			!playerStateWithinLimits(message.position, v3f(0, 0, 0))) {
		if (m_diagnostics.pass(dout_client, "Client: dropping a TOCLIENT_MOVE_PLAYER"))
			dout_client << "WARNING: Client: dropping a TOCLIENT_MOVE_PLAYER of " << datasize
					<< " bytes, short or out of the world" << std::endl;
		return;
	}
	JMutexAutoLock envlock(m_env_mutex);
	Player *player = m_env.getLocalPlayer();
	player->setPosition(message.position);
	player->speed = v3f(0, 0, 0);
}

f32 Client::daylight() const
{
	return m_knows_time ? daylightAt(m_clock.time()) : DAYLIGHT_DAY;
}

std::string Client::disconnectReason()
{
	std::lock_guard<std::mutex> lock(m_chat_mutex);
	return m_disconnect_reason;
}

std::vector<Client::ChatMessage> Client::takeChatMessages()
{
	std::lock_guard<std::mutex> lock(m_chat_mutex);
	std::vector<ChatMessage> taken;
	taken.swap(m_chat_pending);
	return taken;
}

void Client::sendChatMessage(const std::string &text)
{
	if (text.empty() || text.size() > CHAT_MESSAGE_MAX) {
		dout_client << "Client::sendChatMessage() cancelled (" << text.size() << " bytes)"
				<< std::endl;
		return;
	}
	if (!connectedAndInitialized()) {
		dout_client << "Client::sendChatMessage() cancelled (not connected)" << std::endl;
		return;
	}
	Send(GAME_CHANNEL_MAIN, ToServerChatMessage(text).encode(), true);
}

std::string Client::playerName(u16 peer_id)
{
	u16 our_peer_id;
	{
		JMutexAutoLock lock(m_con_mutex);
		our_peer_id = m_con.GetPeerID();
	}
	JMutexAutoLock envlock(m_env_mutex);
	std::map<u16, std::string>::iterator i = m_player_names.find(peer_id);
	if (i != m_player_names.end())
		return i->second;
	if (peer_id == our_peer_id && peer_id != con::PEER_ID_NEW)
		return m_env.getLocalPlayer()->getName();
	return "";
}

std::vector<u16> Client::connectedPlayerIds()
{
	u16 our_peer_id;
	{
		JMutexAutoLock lock(m_con_mutex);
		our_peer_id = m_con.GetPeerID();
	}
	std::vector<u16> ids;
	ids.push_back(our_peer_id);
	JMutexAutoLock envlock(m_env_mutex);
	core::list<Player *> players = m_env.getPlayers();
	for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++)
		if (!(*i)->isLocal())
			ids.push_back((*i)->peer_id);
	return ids;
}

IncomingPacket Client::getPacket()
{
	JMutexAutoLock lock(m_incoming_queue_mutex);
	if (m_incoming_queue.empty())
		return IncomingPacket();
	core::list<IncomingPacket>::Iterator i = m_incoming_queue.begin();
	IncomingPacket packet = *i;
	m_incoming_queue.erase(i);
	return packet;
}

bool Client::AsyncProcessData()
{
	u8 version;
	bool compressed;
	{
		JMutexAutoLock lock(m_con_mutex);
		try {
			version = deployedVersion();
			compressed = (m_con.GetPeer(con::PEER_ID_SERVER)->features &
								 FEATURE_COMPRESSED_BLOCKS) != 0;
		} catch (con::PeerNotFoundException &) {
			dout_client << "Client::AsyncProcessData(): Cancelling: The server connection"
					<< " doesn't exist (a timeout?)" << std::endl;
			return false;
		}
	}

	for (;;) {
		IncomingPacket packet = getPacket();
		if (packet.m_data == NULL)
			break;
		u16 command;
		if (decodeCommand(packet.m_data, packet.m_datalen, command) != DECODE_OK)
			continue;
		if (command != TOCLIENT_BLOCKDATA) {
			dout_client << "WARNING: Client: Ignoring unknown command " << command << std::endl;
			continue;
		}
		// Only messages that came after the handshake are queued.
		if (version > SER_FMT_VER_HIGHEST)
			continue;
		handleBlockData(version, compressed, packet.m_data, packet.m_datalen);
	}
	return false;
}

void Client::handleBlockData(u8 version, bool compressed, u8 *data, u32 datasize)
{
	ToClientBlockData message;
	DecodeResult r = message.decode(data, datasize, version, compressed);
	if (r == DECODE_DAMAGED) {
		v3s16 p = message.p;
		if (m_diagnostics.pass(dout_client, "WARNING: Client: damaged block"))
			dout_client << "WARNING: Client: Thread: BLOCKDATA for (" << p.X << "," << p.Y
					<< "," << p.Z << ") does not decompress to one block; dropped, asked again"
					<< std::endl;
		// No longer outstanding: the update thread asks for it again.
		{
			JMutexAutoLock lock(m_fetchblock_mutex);
			m_requests.cancel(p);
		}
		getMap().wakeUpdater();
		return;
	}
	if (r != DECODE_OK)
		return;
	v3s16 p = message.p;
	{
		// One write: the update thread logs to the same stream meanwhile.
		std::ostringstream line;
		line << "Client: Thread: BLOCKDATA for (" << p.X << "," << p.Y << "," << p.Z << ")\n";
		dout_client << line.str() << std::flush;
	}

	{
		JMutexAutoLock envlock(m_env_mutex);
		if (!mayStoreBlock(p)) {
			if (m_diagnostics.pass(dout_client, "WARNING: Client: block not asked for"))
				dout_client << "WARNING: Client: Thread: BLOCKDATA for (" << p.X << "," << p.Y
						<< "," << p.Z << ") was not asked for and is far away; dropped"
						<< std::endl;
			return;
		}
		try {
			MapSector *sector = getMap().getSector(v2s16(p.X, p.Z), true);
			try {
				MapBlock *block = sector->getBlockNoCreate(p.Y);
				block->deSerialize(message.block_bytes, version);
			} catch (InvalidPositionException &) {
				std::unique_ptr<MapBlock> block(new MapBlock(&getMap(), p));
				block->deSerialize(message.block_bytes, version);
				sector->insertBlock(block.get());
				block.release();
			}
		} catch (InvalidPositionException &) {
			// A position outside the world: nothing could hold it.
			dout_client << "WARNING: Client: Thread: BLOCKDATA for (" << p.X << "," << p.Y
					<< "," << p.Z << ") is outside the map; dropped" << std::endl;
			return;
		}
		// Stored first, then no longer outstanding: the update thread, which
		// asks under the environment mutex, never sees the block neither
		// stored nor asked for, and so asks for it only once. The edits that
		// came while it was asked for go over it first, in the same hold of
		// the environment mutex, so nobody sees the answer without them; they
		// are then held again only while it is asked for once more.
		{
			JMutexAutoLock lock(m_fetchblock_mutex);
			m_requests.arrived(p, monotonicSeconds());
		}
		reapplyHeldEdits(p);
	}
	getMap().wakeUpdater();
}

bool Client::mayStoreBlock(v3s16 p)
{
	{
		JMutexAutoLock lock(m_fetchblock_mutex);
		if (m_requests.isOutstanding(p))
			return true;
	}
	// One we hold already is brought up to date.
	if (getMap().getBlockNoCreateNoEx(p) != NULL)
		return true;
	v3s16 at = Map::getNodeBlockPos(Map::floatToInt(m_env.getLocalPlayer()->getPosition()));
	v3s16 d = p - at;
	return d.X >= -STORE_REACH_BLOCKS && d.X <= STORE_REACH_BLOCKS && d.Y >= -STORE_REACH_BLOCKS
			&& d.Y <= STORE_REACH_BLOCKS && d.Z >= -STORE_REACH_BLOCKS && d.Z <= STORE_REACH_BLOCKS;
}

Client::FetchResult Client::fetchBlock(v3s16 p)
{
	if (!connectedAndInitialized())
		throw ClientNotReadyException("ClientNotReadyException: connectedAndInitialized() == false");

	JMutexAutoLock conlock(m_con_mutex);
	JMutexAutoLock fetchlock(m_fetchblock_mutex);

	if (m_requests.isOutstanding(p))
		return FETCH_OUTSTANDING;

	// The server peer may have timed out since the check above; to the map
	// update thread that is the same as not being connected.
	con::Peer *peer = m_con.GetPeerNoEx(con::PEER_ID_SERVER);
	if (peer == NULL)
		throw ClientNotReadyException("ClientNotReadyException: connectedAndInitialized() == false");

	m_requests.setRoundTrip(peer->avg_rtt);
	if (m_requests.outstanding() >= m_requests.window())
		return FETCH_WINDOW_FULL;

	m_requests.sent(p, monotonicSeconds());
	try {
		m_con.Send(con::PEER_ID_SERVER, GAME_CHANNEL_BLOCKS, ToServerGetBlock(p).encode(), true);
	} catch (SendFailedException &e) {
		// A lost request: forgotten, so that the next pass asks again.
		m_requests.cancel(p);
		dout_client << "Client::fetchBlock(): SendFailedException: " << e.what() << std::endl;
		return FETCH_WINDOW_FULL;
	}
	return FETCH_SENT;
}

u32 Client::outstandingRequests()
{
	JMutexAutoLock lock(m_fetchblock_mutex);
	return m_requests.outstanding();
}

u32 Client::requestWindow()
{
	JMutexAutoLock lock(m_fetchblock_mutex);
	return m_requests.window();
}

u32 Client::storedBlockCount()
{
	JMutexAutoLock lock(m_env_mutex);
	return getMap().storedBlockCount();
}

bool Client::areaReady(const core::aabbox3d<s16> &area)
{
	JMutexAutoLock lock(m_env_mutex);
	return getMap().areaReady(area);
}

bool Client::isFetchingBlocks()
{
	JMutexAutoLock lock(m_con_mutex);
	con::ChannelBacklog backlog;
	if (!m_con.channelBacklog(con::PEER_ID_SERVER, GAME_CHANNEL_BLOCKS, backlog))
		return true;
	return backlog.held > 0 || backlog.unacknowledged > 0;
}

f32 Client::serverSilenceSeconds()
{
	JMutexAutoLock lock(m_con_mutex);
	con::Peer *peer = m_con.GetPeerNoEx(con::PEER_ID_SERVER);
	return peer != NULL ? peer->timeout_counter : 0.0f;
}

void Client::removeNode(v3s16 p)
{
	if (!connectedAndInitialized()) {
		dout_client << "Client::removeNode() cancelled (not connected)" << std::endl;
		return;
	}
	{
		JMutexAutoLock envlock(m_env_mutex);
		try {
			getMap().getNode(p);
		} catch (InvalidPositionException &) {
			dout_client << "Client::removeNode() cancelled (doesn't exist)" << std::endl;
			return;
		}
	}
	Send(GAME_CHANNEL_MAIN, ToServerRemoveNode(p).encode(), true);
}

void Client::addNode(v3s16 p, MapNode n)
{
	if (!connectedAndInitialized()) {
		dout_client << "Client::addNode() cancelled (not connected)" << std::endl;
		return;
	}
	{
		JMutexAutoLock envlock(m_env_mutex);
		try {
			getMap().getNode(p);
		} catch (InvalidPositionException &) {
			dout_client << "Client::addNode() cancelled (doesn't exist)" << std::endl;
			return;
		}
		core::list<Player *> players = m_env.getPlayers();
		for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++) {
			if (nodeMeetsPlayer(p, (*i)->getPosition())) {
				dout_client << "Client::addNode() cancelled (a player is there)" << std::endl;
				return;
			}
		}
	}
	u8 version;
	{
		JMutexAutoLock lock(m_con_mutex);
		version = deployedVersion();
	}
	Send(GAME_CHANNEL_MAIN, ToServerAddNode(p, n).encode(version), true);
}

bool Client::sendLeave()
{
	JMutexAutoLock lock(m_con_mutex);
	// Without our id the server cannot tell who leaves.
	if (!m_con.Connected())
		return false;
	try {
		m_con.Send(con::PEER_ID_SERVER, GAME_CHANNEL_MAIN, ToServerLeave().encode(), true);
	} catch (SendFailedException &e) {
		// Stored all the same: resent by the timers.
		dout_client << "Client::sendLeave(): SendFailedException: " << e.what() << std::endl;
	}
	return true;
}

bool Client::pollLeave(float dtime)
{
	try {
		ReceiveAll();
		JMutexAutoLock lock(m_con_mutex);
		m_con.RunTimeouts(dtime);
		con::ChannelBacklog backlog;
		// A server peer that is gone has nothing left to acknowledge.
		if (!m_con.channelBacklog(con::PEER_ID_SERVER, GAME_CHANNEL_MAIN, backlog))
			return true;
		return backlog.unacknowledged == 0;
	} catch (con::PeerNotFoundException &) {
		return true;
	} catch (SendFailedException &e) {
		dout_client << "Client::pollLeave(): SendFailedException: " << e.what() << std::endl;
		return false;
	}
}

bool Client::leave(float max_wait_s)
{
	if (!sendLeave())
		return true;
	typedef std::chrono::steady_clock Clock;
	Clock::time_point start = Clock::now(), last = start;
	for (;;) {
		Clock::time_point now = Clock::now();
		float dtime = std::chrono::duration<float>(now - last).count();
		last = now;
		if (pollLeave(dtime))
			return true;
		if (std::chrono::duration<float>(now - start).count() >= max_wait_s)
			return false;
		std::this_thread::sleep_for(std::chrono::duration<float>(LEAVE_POLL_INTERVAL_S));
	}
}

void Client::setStartPosition(v3f feet)
{
	m_announced_features &= ~FEATURE_SPAWN_POSITION;
	m_start_given = true;
	m_start = feet;
	JMutexAutoLock envlock(m_env_mutex);
	m_env.getLocalPlayer()->setPosition(feet);
}

void Client::sendPlayerPos()
{
	JMutexAutoLock envlock(m_env_mutex);
	Player *player = m_env.getLocalPlayer();
	if (player == NULL)
		return;
	u16 our_peer_id;
	{
		JMutexAutoLock lock(m_con_mutex);
		our_peer_id = m_con.GetPeerID();
	}
	// The connection never changes its id once assigned, so they stay equal.
	if (player->peer_id == 0)
		player->peer_id = our_peer_id;

	ToServerPlayerPos message;
	message.position = player->getPosition();
	message.speed = player->speed;
	Send(GAME_CHANNEL_MAIN, message.encode(), false);
}

void Client::updateCamera(v3f pos, v3f dir)
{
	JMutexAutoLock lock(m_env_mutex);
	getMap().updateCamera(pos, dir);
}

void updateLabelSight(Map &map, const core::list<Player *> &players, v3f eye)
{
	for (core::list<Player *>::ConstIterator i = players.begin(); i != players.end(); i++) {
		scene::ITextSceneNode *label = (*i)->getLabel();
		if (label != NULL)
			label->setVisible(sightLineClear(map, eye, (*i)->getLabelPosition()));
	}
}

void Client::updateLabelSight(v3f eye)
{
	JMutexAutoLock lock(m_env_mutex);
	::updateLabelSight(getMap(), m_env.getPlayers(), eye);
}

MapNode Client::getNode(v3s16 p)
{
	JMutexAutoLock lock(m_env_mutex);
	return getMap().getNode(p);
}

Player *Client::getLocalPlayer()
{
	JMutexAutoLock lock(m_env_mutex);
	return m_env.getLocalPlayer();
}

core::list<Player *> Client::getPlayers()
{
	JMutexAutoLock lock(m_env_mutex);
	return m_env.getPlayers();
}
