#ifndef CLIENT_TEST_UTIL_HEADER
#define CLIENT_TEST_UTIL_HEADER

// Shared by the client tests: a capture of the client debug stream that
// several threads may write, the range globals set for one test, a null
// Irrlicht device, block and message builders, and a test server made from
// a plain connection that speaks the game messages.

#include "clientserver.h"
#include "debug.h"
#include "globals.h"
#include "mapblock.h"
#include "net/net_test_util.h"
#include "lockedstringbuf.h"
#include <irrlicht.h>
#include <gtest/gtest.h>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace clienttest
{

// Points the client debug stream here for its lifetime; must outlive every
// client or client map made meanwhile (they keep the stream).
class LogCapture
{
public:
	LogCapture() : m_stream(&m_buf), m_saved(dout_client_ptr) { dout_client_ptr = &m_stream; }
	~LogCapture() { dout_client_ptr = m_saved; }
	std::string text() { return m_buf.text(); }
	bool contains(const std::string &s) { return text().find(s) != std::string::npos; }

private:
	LockedStringBuf m_buf;
	std::ostream m_stream;
	std::ostream *m_saved;
};

// The range globals for one test, restored afterwards.
class RangeSettings
{
public:
	RangeSettings(s16 viewing, s16 generating, bool all = false)
	{
		g_range_mutex.Init();
		JMutexAutoLock lock(g_range_mutex);
		m_viewing = g_viewing_range_nodes;
		m_generating = g_generating_range_nodes;
		m_all = g_viewing_range_all;
		g_viewing_range_nodes = viewing;
		g_generating_range_nodes = generating;
		g_viewing_range_all = all;
	}
	~RangeSettings() { set(m_viewing, m_generating, m_all); }
	static void set(s16 viewing, s16 generating, bool all)
	{
		JMutexAutoLock lock(g_range_mutex);
		g_viewing_range_nodes = viewing;
		g_generating_range_nodes = generating;
		g_viewing_range_all = all;
	}

private:
	s16 m_viewing, m_generating;
	bool m_all;
};

// Waits for a condition that another thread makes true; false after the
// limit (a failure, not a time-out of the code under test).
template <class F> bool eventually(F cond, double limit_s = 10.0)
{
	auto start = std::chrono::steady_clock::now();
	while (!cond()) {
		if (std::chrono::steady_clock::now() - start > std::chrono::duration<double>(limit_s))
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

typedef std::vector<u8> Bytes;

inline u16 command(const Bytes &m)
{
	return m.size() >= 2 ? readU16(const_cast<u8 *>(&m[0])) : 0xFFFF;
}

inline Bytes positionMessage(u16 cmd, v3s16 p)
{
	Bytes m(POSITION_MESSAGE_SIZE);
	writeU16(&m[0], cmd);
	writeV3S16(&m[2], p);
	return m;
}

// TOCLIENT_BLOCKDATA for block p: air except the given stone nodes.
inline Bytes blockData(v3s16 p, const std::vector<v3s16> &stone, u8 version = 1)
{
	NodeContainer nowhere;
	MapBlock block(&nowhere, p);
	MapNode n(MATERIAL_STONE);
	for (auto &s : stone)
		block.setNode(s, n);
	Bytes m(POSITION_MESSAGE_SIZE + MapBlock::serializedLength(version));
	writeU16(&m[0], TOCLIENT_BLOCKDATA);
	writeV3S16(&m[2], p);
	block.serialize(&m[8], version);
	return m;
}

struct PlayerRecord
{
	u16 peer_id;
	v3f position;
	v3f speed;
};

inline Bytes playerPos(const std::vector<PlayerRecord> &records)
{
	Bytes m(2 + PLAYERPOS_RECORD_SIZE * records.size());
	writeU16(&m[0], TOCLIENT_PLAYERPOS);
	for (size_t i = 0; i < records.size(); i++) {
		u8 *r = &m[2 + i * PLAYERPOS_RECORD_SIZE];
		writeU16(&r[0], records[i].peer_id);
		writeV3F100(&r[2], records[i].position);
		writeV3F100(&r[14], records[i].speed);
	}
	return m;
}

inline Bytes playerInfo(const std::vector<std::pair<u16, std::string> > &records)
{
	Bytes m(2 + PLAYERINFO_RECORD_SIZE * records.size());
	writeU16(&m[0], TOCLIENT_PLAYERINFO);
	for (size_t i = 0; i < records.size(); i++) {
		u8 *r = &m[2 + i * PLAYERINFO_RECORD_SIZE];
		writeU16(&r[0], records[i].first);
		// The raw field, so that a test can fill all 20 bytes.
		memset(&r[2], 0, PLAYERNAME_SIZE);
		memcpy(&r[2], records[i].second.data(),
				std::min<size_t>(records[i].second.size(), PLAYERNAME_SIZE));
	}
	return m;
}

// The server end of one client, from a plain connection on a free port.
// It answers nothing by itself: tests receive and send through it.
class TestServer
{
public:
	TestServer() : con(con::PROTOCOL_ID, GAME_MAX_PACKET_SIZE, GAME_PEER_TIMEOUT_S)
	{
		con.Serve(0);
		con.setTimeoutMs(0);
	}
	unsigned short port() { return con.port(); }
	Address address() { return nettest::loopback(port()); }

	// Every game message waiting (the empty opening message left out); also
	// kept in all.
	std::vector<Bytes> poll()
	{
		std::vector<Bytes> got;
		for (auto &m : nettest::drain(con)) {
			if (m.data.size() < 2)
				continue;
			client_peer = m.peer_id;
			got.push_back(m.data);
			all.push_back(m.data);
		}
		return got;
	}
	// The messages of all with that command.
	std::vector<Bytes> sent(u16 cmd)
	{
		std::vector<Bytes> out;
		for (auto &m : all)
			if (command(m) == cmd)
				out.push_back(m);
		return out;
	}
	void send(const Bytes &m, u8 channel = GAME_CHANNEL_MAIN, bool reliable = true)
	{
		con.Send(client_peer, channel, nettest::buffer(m), reliable);
	}
	void answerInit(u8 deployed)
	{
		Bytes m(TOCLIENT_INIT_SIZE);
		writeU16(&m[0], TOCLIENT_INIT);
		m[2] = deployed;
		send(m);
	}

	nettest::TestConnection con;
	u16 client_peer = 0;
	std::vector<Bytes> all;
};

} // namespace clienttest

#endif
