#ifndef TESTCLIENT_HEADER
#define TESTCLIENT_HEADER

// A bare game client for tests and load runs: a con::Connection that
// speaks the game messages by hand, so that every byte is the test's own.

#include "clientserver.h"
#include "connection.h"
#include "socket.h"
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

typedef std::vector<u8> Msg;

// A UDP port that was free a moment ago (the system picks it).
inline u16 pickFreeUdpPort()
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0)
		return 0;
	sockaddr_in a;
	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a.sin_port = 0;
	socklen_t len = sizeof(a);
	u16 port = 0;
	if (bind(fd, (sockaddr *)&a, sizeof(a)) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0)
		port = ntohs(a.sin_port);
	close(fd);
	return port;
}

// Starts server (anything with start(port)) on a port that was free a
// moment ago; another process may take it first, so a few are tried. The
// port, or 0 when none could be had.
template <class S> u16 startOnFreePort(S &server)
{
	for (int attempt = 0; attempt < 5; attempt++) {
		u16 port = pickFreeUdpPort();
		try {
			server.start(port);
			return port;
		} catch (SocketException &) {
			// Taken since it was picked.
		}
	}
	return 0;
}

inline u16 msgCommand(const Msg &m) { return m.size() >= 2 ? (u16)(m[0] << 8 | m[1]) : 0xffff; }

class TestClient
{
public:
	// The receive wait only bounds how long one poll blocks.
	TestClient() : m_con(con::PROTOCOL_ID, GAME_MAX_PACKET_SIZE, GAME_PEER_TIMEOUT_S)
	{
		m_con.setTimeoutMs(2);
	}

	// Connects to host (127.0.0.1 unless given) and waits for the server's
	// peer id, running the connection's timers meanwhile as the game's
	// client does (a lost id is asked for again); false if none came.
	bool connect(u16 port, double max_wait_s = 5.0, u32 host = 0x7f000001)
	{
		m_con.Connect(Address(host, port));
		auto end = deadline(max_wait_s);
		auto last = std::chrono::steady_clock::now();
		while (!m_con.Connected()) {
			auto now = std::chrono::steady_clock::now();
			if (now > end)
				return false;
			m_con.RunTimeouts(std::chrono::duration<float>(now - last).count());
			last = now;
			Msg m;
			if (poll(m))
				m_backlog.push_back(m);
		}
		return true;
	}

	u16 peerId() { return m_con.GetPeerID(); }

	void send(const Msg &m, u8 channel = GAME_CHANNEL_MAIN, bool reliable = true)
	{
		m_con.Send(con::PEER_ID_SERVER, channel, SharedBuffer<u8>(m.data(), m.size()),
				reliable);
	}

	// One receive; true with the message if one was delivered.
	bool poll(Msg &m)
	{
		u8 buf[GAME_RECEIVE_BUFFER_SIZE];
		u16 peer_id = 0;
		try {
			u32 size;
			if (!m_con.pollMessage(peer_id, buf, sizeof(buf), size))
				return false;
			m.assign(buf, buf + size);
			return true;
		} catch (con::InvalidIncomingDataException &) {
			return false;
		}
	}

	// The first message of this command, received earlier or now; others
	// are kept for later calls. False after max_wait_s of wall time. With
	// run_timers the connection's resends go on meanwhile, as the game's
	// client's do.
	bool waitFor(u16 command, Msg &out, double max_wait_s = 5.0, bool run_timers = false)
	{
		for (size_t i = 0; i < m_backlog.size(); i++) {
			if (msgCommand(m_backlog[i]) == command) {
				out = m_backlog[i];
				m_backlog.erase(m_backlog.begin() + i);
				return true;
			}
		}
		auto end = deadline(max_wait_s);
		auto last = std::chrono::steady_clock::now();
		while (std::chrono::steady_clock::now() < end) {
			if (run_timers) {
				auto now = std::chrono::steady_clock::now();
				m_con.RunTimeouts(std::chrono::duration<float>(now - last).count());
				last = now;
			}
			Msg m;
			if (!poll(m))
				continue;
			if (msgCommand(m) == command) {
				out = m;
				return true;
			}
			m_backlog.push_back(m);
		}
		return false;
	}

	// Keeps acknowledging for a while without expecting anything.
	void drain(double wall_s)
	{
		auto end = deadline(wall_s);
		while (std::chrono::steady_clock::now() < end) {
			Msg m;
			if (poll(m))
				m_backlog.push_back(m);
		}
	}

	void forget() { m_backlog.clear(); }

	con::Connection &connection() { return m_con; }

	static Msg init(u8 version, const char *name)
	{
		Msg m(TOSERVER_INIT_SIZE, 0);
		m[0] = 0;
		m[1] = TOSERVER_INIT;
		m[2] = version;
		memcpy(&m[3], name, strnlen(name, PLAYERNAME_SIZE));
		return m;
	}

	static Msg position(u16 command, v3s16 p)
	{
		Msg m(POSITION_MESSAGE_SIZE);
		writeU16(&m[0], command);
		writeV3S16(&m[2], p);
		return m;
	}

	static Msg addNode(v3s16 p, const u8 *node, unsigned int nodelen)
	{
		Msg m = position(TOSERVER_ADDNODE, p);
		m.insert(m.end(), node, node + nodelen);
		return m;
	}

	static Msg playerPos(v3f pos, v3f speed)
	{
		Msg m(TOSERVER_PLAYERPOS_SIZE);
		writeU16(&m[0], TOSERVER_PLAYERPOS);
		writeV3F100(&m[2], pos);
		writeV3F100(&m[14], speed);
		return m;
	}

	// Sends init and waits for the answer; the deployed version, or -1. The
	// init is sent again until it is acknowledged: a server that challenges
	// a newcomer while ids are guessed drops what comes before the answer.
	int handshake(u8 version, const char *name, double max_wait_s = 5.0)
	{
		send(init(version, name));
		Msg m;
		if (!waitFor(TOCLIENT_INIT, m, max_wait_s, true) || m.size() < TOCLIENT_INIT_SIZE)
			return -1;
		m_con.GetPeer(con::PEER_ID_SERVER)->serialization_version = m[2];
		return m[2];
	}

private:
	static std::chrono::steady_clock::time_point deadline(double s)
	{
		return std::chrono::steady_clock::now()
				+ std::chrono::microseconds((long long)(s * 1e6));
	}

	con::Connection m_con;
	std::vector<Msg> m_backlog;
};

#endif
