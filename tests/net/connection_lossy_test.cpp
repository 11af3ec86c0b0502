// Delivery through links that drop (20 %, 30 %, bursts of 10), duplicate,
// reorder and delay datagrams, in both directions, also between a sender
// with the adaptive rules and one with the plain timer rules.

#include "lossy_relay.h"
#include <gtest/gtest.h>
#include <chrono>
#include <map>

using namespace nettest;
using namespace con;

namespace
{

typedef std::vector<u8> Bytes;
typedef Connection::SendRules SendRules;

const u32 MESSAGE_COUNT = 1000;
const u32 MESSAGE_SIZE_MAX = 9000;
const u32 IN_FLIGHT_MAX = 64; // datagrams, so that no socket buffer overflows
const float STEP_S = 0.05;
const int ROUNDS_MAX = 40000;
const u8 UNRELIABLE_MARK = 0xFE;

// Reliable messages carry their channel and index where they have room;
// their bytes never start with the unreliable mark.
Bytes reliableMessage(u8 channel, u32 index, u32 size)
{
	Bytes m(size);
	for (u32 i = 0; i < size; i++)
		m[i] = (u8)((index * 31 + i * 7 + channel) & 0x7F);
	if (size >= 5) {
		m[0] = channel;
		writeU32(&m[1], index);
	}
	return m;
}

Bytes unreliableMessage(u32 id, u32 size)
{
	Bytes m(size);
	m[0] = UNRELIABLE_MARK;
	writeU32(&m[1], id);
	for (u32 i = 5; i < size; i++)
		m[i] = (u8)(id + i);
	return m;
}

// What one end sends and what the other end got of it.
struct Direction
{
	Direction(u32 seed) : random(seed)
	{
		// Sizes at the edges of the packet format first, then any size.
		sizes = {0, 1, 4, 5, 501, 502, 503, 990, 991, 8201, MESSAGE_SIZE_MAX};
		while (sizes.size() < MESSAGE_COUNT)
			sizes.push_back(random() % (MESSAGE_SIZE_MAX + 1));
	}

	// Sends what the window of the test allows.
	void send(Connection &from, u16 to)
	{
		while (next < MESSAGE_COUNT && unacknowledged(from, to) < IN_FLIGHT_MAX) {
			u8 ch = random() % CHANNEL_COUNT;
			Bytes m = reliableMessage(ch, next, sizes[next]);
			sent[ch].push_back(m);
			from.Send(to, ch, buffer(m), true);
			next++;
			if (next % 10 == 0) {
				Bytes u = unreliableMessage(unreliable_id, 5 + random() % 1500);
				unreliable_sent[unreliable_id++] = u;
				from.Send(to, random() % CHANNEL_COUNT, buffer(u), false);
			}
		}
	}

	void take(Message &m)
	{
		if (!m.data.empty() && m.data[0] == UNRELIABLE_MARK) {
			ASSERT_GE(m.data.size(), 5u);
			u32 id = readU32(&m.data[1]);
			ASSERT_TRUE(unreliable_sent.count(id));
			EXPECT_EQ(m.data, unreliable_sent[id]) << "unreliable message " << id;
			// A single datagram copied by the link is delivered twice: the
			// format gives unreliable packets no number to tell copies by.
			// Split messages are taken apart and come at most once.
			u32 times = ++unreliable_seen[id];
			if (m.data.size() + ORIGINAL_HEADER_SIZE <= 512 - BASE_HEADER_SIZE) {
				EXPECT_LE(times, 2u) << id;
			} else {
				EXPECT_EQ(times, 1u) << id;
			}
		} else {
			received.push_back(m.data);
		}
	}

	bool done() { return next == MESSAGE_COUNT && received.size() == MESSAGE_COUNT; }

	// Each channel's messages must be exactly what was sent on it, in order.
	void check()
	{
		size_t pos[CHANNEL_COUNT] = {0, 0, 0};
		for (size_t i = 0; i < received.size(); i++) {
			bool matched = false;
			for (u8 ch = 0; ch < CHANNEL_COUNT && !matched; ch++) {
				if (pos[ch] < sent[ch].size() && sent[ch][pos[ch]] == received[i]) {
					pos[ch]++;
					matched = true;
				}
			}
			ASSERT_TRUE(matched) << "message " << i << " of " << received[i].size()
				<< " bytes is out of order, duplicated or corrupt";
		}
		for (u8 ch = 0; ch < CHANNEL_COUNT; ch++)
			EXPECT_EQ(pos[ch], sent[ch].size());
		EXPECT_GT(unreliable_seen.size(), 0u);
	}

	std::mt19937 random;
	std::vector<u32> sizes;
	std::vector<Bytes> sent[CHANNEL_COUNT];
	std::map<u32, Bytes> unreliable_sent;
	std::vector<Bytes> received;
	std::map<u32, u32> unreliable_seen; // id -> times delivered
	u32 next = 0, unreliable_id = 0;
};

struct LinkCase
{
	const char *name;
	double drop, duplicate, reorder;
	double burst_chance; // a burst drops 10 datagrams in a row
	SendRules client_rules, server_rules;
	u32 min_dropped, min_bursts;
};

TEST(ConnectionLossyLink, ReliableMessagesArriveOnceAndInOrderPerChannel)
{
	const SendRules A = SendRules::ADAPTIVE, P = SendRules::PLAIN;
	const LinkCase cases[] = {
		{"20 % lost, 5 % copied, 10 % reordered", 0.20, 0.05, 0.10, 0, A, A, 2000, 0},
		{"30 % lost", 0.30, 0.05, 0.10, 0, A, A, 3000, 0},
		{"bursts of 10 lost", 0.0, 0.05, 0.10, 0.01, A, A, 1000, 100},
		// The plain rules alone lose a peer at 20 % each way.
		{"plain timer rules on the client", 0.10, 0.05, 0.10, 0, P, A, 1000, 0},
		{"plain timer rules on the server", 0.10, 0.05, 0.10, 0, A, P, 1000, 0},
	};
	for (const LinkCase &c : cases) {
		SCOPED_TRACE(c.name);
		TestConnection server(PROTOCOL_ID, 512, 20.0);
		server.setSendRules(c.server_rules);
		server.Serve(0);
		LossyRelay relay(server.port(), c.drop, c.duplicate, c.reorder, 12345);
		relay.setBursts(c.burst_chance, 10);
		con::Connection client(PROTOCOL_ID, 512, 20.0);
		client.setSendRules(c.client_rules);
		client.Connect(loopback(relay.port()));

		Direction up(777), down(778);
		bool connect_seen = false;
		int round = 0;
		for (; round < ROUNDS_MAX; round++) {
			if (client.Connected()) {
				up.send(client, PEER_ID_SERVER);
				if (connect_seen)
					down.send(server, 2);
			}
			relay.pump();
			for (Message &m : drain(server)) {
				ASSERT_EQ(m.peer_id, 2);
				// The first message is the connect message, empty.
				if (!connect_seen) {
					EXPECT_TRUE(m.data.empty());
					connect_seen = true;
					continue;
				}
				up.take(m);
			}
			relay.pump();
			for (Message &m : drain(client)) {
				ASSERT_EQ(m.peer_id, PEER_ID_SERVER);
				down.take(m);
			}
			client.RunTimeouts(STEP_S);
			server.RunTimeouts(STEP_S);
			ASSERT_TRUE(client.GetPeerNoEx(PEER_ID_SERVER) != NULL)
				<< "timed out in round " << round;
			if (connect_seen) {
				ASSERT_TRUE(server.GetPeerNoEx(2) != NULL) << "timed out in round " << round;
			}
			if (up.done() && down.done())
				break;
		}
		ASSERT_LT(round, ROUNDS_MAX);
		up.check();
		down.check();
		// The link really was bad.
		EXPECT_GT(relay.counts().dropped, c.min_dropped);
		EXPECT_GE(relay.counts().bursts, c.min_bursts);
		EXPECT_GT(relay.counts().duplicated, 200u);
		EXPECT_GT(relay.counts().delayed, 1000u);
		EXPECT_LT(up.unreliable_seen.size(), up.unreliable_sent.size());
	}
}

// With 25 ms each way and 20 % lost, the resend time-out follows the round
// trip of packets acknowledged on their first sending, not the resends.
TEST(ConnectionLossyLink, ResendTimeoutFollowsTheRoundTripUnderLoss)
{
	typedef std::chrono::steady_clock Clock;
	TestConnection server(PROTOCOL_ID, 512, 20.0);
	server.Serve(0);
	LossyRelay relay(server.port(), 0.20, 0.0, 0.0, 4321);
	relay.setDelay(0.025);
	TestConnection client(PROTOCOL_ID, 512, 20.0);
	client.Connect(loopback(relay.port()));
	server.setTimeoutMs(0);
	client.setTimeoutMs(0);

	const u32 BLOCKS = 40;
	Bytes block(8201, 7);
	u32 sent = 0, received = 0;
	float highest = 0;
	Clock::time_point start = Clock::now(), last = start;
	while (received < BLOCKS
			&& std::chrono::duration<double>(Clock::now() - start).count() < 60) {
		relay.pump(1);
		drain(server);
		if (server.GetPeerNoEx(2) != NULL) {
			while (sent < BLOCKS && sent < received + 5) {
				server.Send(2, 1, buffer(block), true);
				sent++;
			}
		}
		received += drain(client).size();
		Clock::time_point now = Clock::now();
		float dtime = std::chrono::duration<float>(now - last).count();
		if (dtime >= 0.01) {
			server.RunTimeouts(dtime);
			client.RunTimeouts(dtime);
			last = now;
			Peer *p = server.GetPeerNoEx(2);
			if (p != NULL && p->avg_rtt >= 0 && p->resend_timeout > highest)
				highest = p->resend_timeout;
		}
	}
	ASSERT_EQ(received, BLOCKS);
	Peer *p = server.GetPeer(2);
	EXPECT_GT(p->avg_rtt, 0.04f); // two delays
	EXPECT_LT(p->avg_rtt, 0.2f);
	EXPECT_LT(highest, 0.5f);
	EXPECT_GT(server.stats().fast_resends, 0u);
	EXPECT_GT(relay.counts().dropped, 200u);
}

} // namespace
