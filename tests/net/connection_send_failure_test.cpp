// Sends the system refuses (a firewall, a full buffer) are lost datagrams:
// the connection resends what is reliable and goes on.

#include "net_test_util.h"
#include <gtest/gtest.h>
#include <random>

using namespace nettest;
using namespace con;

namespace
{

typedef std::vector<u8> Bytes;

const u32 BLOCKS = 200;
const u32 BLOCK_SIZE = 8201; // the largest message the game sends
const u32 IN_FLIGHT_MAX = 64; // datagrams, so that no socket buffer overflows
const int ROUNDS_MAX = 20000;
const float STEP_S = 0.05;

TEST(ConnectionSendFailure, RefusedSendsAreResentAndNoMessageIsCut)
{
	struct Case
	{
		const char *name;
		bool server_fails; // else the client's sends fail
		std::function<bool(u32)> fails; // by the number of the send
	};
	std::mt19937 random(99);
	auto rate = [&](double p) {
		return [&random, p](u32) {
			return std::uniform_real_distribution<double>(0, 1)(random) < p;
		};
	};
	const Case cases[] = {
		{"1 % of the server's sends", true, rate(0.01)},
		{"20 % of the server's sends", true, rate(0.20)},
		{"30 sends in a row from the middle of a message", true,
			[](u32 n) { return n >= 105 && n < 135; }},
		{"20 % of the client's sends (acknowledgements)", false, rate(0.20)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestConnection server(PROTOCOL_ID, 512, 20.0);
		server.Serve(0);
		TestConnection client(PROTOCOL_ID, 512, 20.0);
		client.Connect(loopback(server.port()));
		for (int i = 0; i < 3; i++) {
			drain(server);
			drain(client);
		}
		ASSERT_TRUE(client.Connected());
		u32 sends = 0;
		(c.server_fails ? server : client).socket().setSendFailure(
				[&]() { return c.fails(sends++); });

		std::vector<Bytes> received;
		u32 next = 0;
		int round = 0;
		for (; round < ROUNDS_MAX && received.size() < BLOCKS; round++) {
			while (next < BLOCKS && unacknowledged(server, 2) < IN_FLIGHT_MAX) {
				Bytes m(BLOCK_SIZE);
				for (u32 i = 0; i < BLOCK_SIZE; i++)
					m[i] = (u8)(next * 7 + i);
				ASSERT_NO_THROW(server.Send(2, 1, buffer(m), true));
				next++;
			}
			drain(server);
			for (Message &m : drain(client, 10000))
				received.push_back(m.data);
			server.RunTimeouts(STEP_S);
			client.RunTimeouts(STEP_S);
			ASSERT_TRUE(client.Connected()) << "round " << round;
			ASSERT_TRUE(server.GetPeerNoEx(2) != NULL) << "round " << round;
		}
		ASSERT_EQ(received.size(), BLOCKS);
		for (u32 k = 0; k < BLOCKS; k++) {
			ASSERT_EQ(received[k].size(), BLOCK_SIZE) << k;
			for (u32 i = 0; i < BLOCK_SIZE; i++)
				ASSERT_EQ(received[k][i], (u8)(k * 7 + i)) << k << " " << i;
		}
		Connection &failing = c.server_fails ? (Connection &)server : (Connection &)client;
		EXPECT_GT(failing.stats().send_failures, 0u);
		// And the link goes on afterwards, with nothing failing.
		(c.server_fails ? server : client).socket().setSendFailure(nullptr);
		server.Send(2, 0, buffer({1, 2, 3}), true);
		std::vector<Message> after = drain(client);
		ASSERT_EQ(after.size(), 1u);
		EXPECT_EQ(after[0].data, (Bytes{1, 2, 3}));
	}
}

} // namespace
