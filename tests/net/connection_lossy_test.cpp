// Delivery through a link that drops 20 %, duplicates 5 % and reorders.

#include "lossy_relay.h"
#include <gtest/gtest.h>
#include <map>

using namespace nettest;
using namespace con;

namespace
{

typedef std::vector<u8> Bytes;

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

TEST(ConnectionLossyLink, ReliableMessagesArriveOnceAndInOrderPerChannel)
{
	TestConnection server(PROTOCOL_ID, 512, 20.0);
	server.Serve(0);
	LossyRelay relay(server.port(), 0.20, 0.05, 0.10, 12345);
	con::Connection client(PROTOCOL_ID, 512, 20.0);
	client.Connect(loopback(relay.port()));

	std::mt19937 random(777);
	std::vector<Bytes> sent[CHANNEL_COUNT];
	std::map<u32, Bytes> unreliable_sent;
	// Sizes at the edges of the packet format first, then any size.
	std::vector<u32> sizes = {0, 1, 4, 5, 501, 502, 503, 990, 991, 8201, MESSAGE_SIZE_MAX};
	while (sizes.size() < MESSAGE_COUNT)
		sizes.push_back(random() % (MESSAGE_SIZE_MAX + 1));

	std::vector<Bytes> received;
	std::map<u32, u32> unreliable_seen; // id -> times delivered
	u32 next = 0, unreliable_id = 0;
	int round = 0;
	for (; round < ROUNDS_MAX; round++) {
		if (client.Connected()) {
			while (next < MESSAGE_COUNT && unacknowledged(client, PEER_ID_SERVER) < IN_FLIGHT_MAX) {
				u8 ch = random() % CHANNEL_COUNT;
				Bytes m = reliableMessage(ch, next, sizes[next]);
				sent[ch].push_back(m);
				client.Send(PEER_ID_SERVER, ch, buffer(m), true);
				next++;
				if (next % 10 == 0) {
					Bytes u = unreliableMessage(unreliable_id, 5 + random() % 1500);
					unreliable_sent[unreliable_id++] = u;
					client.Send(PEER_ID_SERVER, random() % CHANNEL_COUNT, buffer(u), false);
				}
			}
		}
		relay.pump();
		for (Message &m : drain(server)) {
			ASSERT_EQ(m.peer_id, 2);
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
		relay.pump();
		drain(client);
		client.RunTimeouts(STEP_S);
		server.RunTimeouts(STEP_S);
		ASSERT_TRUE(client.GetPeerNoEx(PEER_ID_SERVER) != NULL) << "timed out in round " << round;
		// The first message is the connect message, empty.
		if (next == MESSAGE_COUNT && received.size() == MESSAGE_COUNT + 1)
			break;
	}
	ASSERT_LT(round, ROUNDS_MAX);
	ASSERT_FALSE(received.empty());
	EXPECT_TRUE(received[0].empty());
	received.erase(received.begin());

	// Split what arrived back into channels: each channel's messages must be
	// exactly what was sent on it, in order.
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

	// The link really was bad.
	EXPECT_GT(relay.counts().dropped, 1000u);
	EXPECT_GT(relay.counts().duplicated, 100u);
	EXPECT_GT(relay.counts().delayed, 500u);
	EXPECT_GT(unreliable_seen.size(), 0u);
	EXPECT_LT(unreliable_seen.size(), unreliable_sent.size());
}

} // namespace
