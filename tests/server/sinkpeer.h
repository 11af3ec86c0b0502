#ifndef SINKPEER_HEADER
#define SINKPEER_HEADER

// A peer that joins a server by hand and then acknowledges nothing unless
// told to, as one that wants the server to keep what it sends: it asks for
// blocks and only notes which arrive.

#include "net/net_test_util.h"
#include "testclient.h"
#include <chrono>
#include <set>
#include <thread>
#include <vector>

struct Sink
{
	explicit Sink(u16 server_port) : port(server_port) {}
	bool join(v3f at)
	{
		raw.send(port, nettest::connectDatagram());
		auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
		while (id == 0 && std::chrono::steady_clock::now() < end) {
			id = nettest::assignedId(raw.receiveAll());
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		if (id == 0)
			return false;
		raw.send(port, nettest::datagram(id, 0, nettest::ackPacket(16)));
		Msg init = TestClient::init(SER_FMT_VER_HIGHEST, "sink");
		raw.send(port, nettest::datagram(id, 0, nettest::reliablePacket(17,
				nettest::originalPacket(init))));
		raw.send(port, nettest::datagram(id, 0, nettest::originalPacket(
				TestClient::playerPos(at, v3f(0, 0, 0)))));
		return true;
	}
	void ask(v3s16 p)
	{
		Msg m = TestClient::position(TOSERVER_GETBLOCK, p);
		raw.send(port, nettest::datagram(id, GAME_CHANNEL_BLOCKS,
				nettest::reliablePacket(next_seqnum++, nettest::originalPacket(m))));
	}
	// Reads what came; with acknowledge, acknowledges every reliable
	// packet. Notes the blocks whose first chunk came.
	void take(bool acknowledge)
	{
		for (std::vector<u8> &d : raw.receiveAll()) {
			if (d.size() < 10 || d[7] != con::TYPE_RELIABLE)
				continue;
			u16 seqnum = (u16)(d[8] << 8 | d[9]);
			unacknowledged.push_back({d[6], seqnum});
			if (acknowledge)
				acknowledgeAll();
			// A whole list of players (it fits one packet).
			if (d.size() >= 13 && d[10] == con::TYPE_ORIGINAL
					&& readU16(&d[11]) == TOCLIENT_PLAYERINFO)
				player_lists.insert(seqnum);
			// Reliable split chunk 0 of a block answer: command, position.
			if (d.size() >= 10 + 7 + 8 && d[10] == con::TYPE_SPLIT && d[15] == 0 && d[16] == 0
					&& readU16(&d[17]) == TOCLIENT_BLOCKDATA)
				blocks.insert(readV3S16(&d[19]));
		}
	}
	// What came so far and has not been acknowledged, at last.
	void acknowledgeAll()
	{
		for (auto &r : unacknowledged)
			raw.send(port, nettest::datagram(id, r.first, nettest::ackPacket(r.second)));
		unacknowledged.clear();
	}
	u16 port;
	nettest::RawPeer raw;
	std::vector<std::pair<u8, u16> > unacknowledged; // channel, number
	u16 id = 0;
	u16 next_seqnum = 16;
	std::set<v3s16> blocks;
	std::set<u16> player_lists; // numbers of the TOCLIENT_PLAYERINFO received
};

#endif
