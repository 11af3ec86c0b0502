// The server driven by hand, with no socket and no thread: a plain
// connection joins it through receiveDatagram and takeSent, and everything
// the game does over sockets happens the same way, in the test's own time.

#include "byhand.h"
#include "clientserver.h"
#include "debug.h"
#include "server.h"
#include "tempdir.h"
#include <gtest/gtest.h>
#include <map>
#include <vector>

namespace
{

const Address SERVER_ADDRESS(127, 0, 0, 1, 30000);
const Address CLIENT_ADDRESS(127, 0, 0, 1, 30001);

typedef std::vector<u8> Msg;

class ServerByHand : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_old = dout_server_ptr;
		dout_server_ptr = &dummyout;
		dir = makeTempDir("gm_server_byhand_test");
		server.reset(new Server(dir + "/map", con::Connection::Transport::BY_HAND));
		client.Connect(SERVER_ADDRESS);
		// Its id, then its peer on the server (nothing is kept before).
		exchange();
	}
	void TearDown() override
	{
		server.reset();
		dout_server_ptr = m_old;
		removeTree(dir);
	}
	void exchange()
	{
		byhand::pump(client, CLIENT_ADDRESS, *server, SERVER_ADDRESS,
				[&](u16, u8 *data, u32 size) { received.push_back(Msg(data, data + size)); });
	}
	void send(SharedBuffer<u8> m, u8 channel = GAME_CHANNEL_MAIN)
	{
		client.Send(con::PEER_ID_SERVER, channel, m, true);
		exchange();
	}
	// The messages of this command received so far, taken away.
	std::vector<Msg> take(u16 command)
	{
		std::vector<Msg> out, rest;
		for (auto &m : received) {
			u16 c;
			bool match = decodeCommand(m.data(), m.size(), c) == DECODE_OK && c == command;
			(match ? out : rest).push_back(m);
		}
		received = rest;
		return out;
	}

	std::ostream *m_old = nullptr;
	std::string dir;
	std::unique_ptr<Server> server;
	con::Connection client{con::PROTOCOL_ID, GAME_MAX_PACKET_SIZE, GAME_PEER_TIMEOUT_S,
			con::Connection::Transport::BY_HAND};
	std::vector<Msg> received;
};

TEST_F(ServerByHand, JoinsAnswersRequestsAndRelaysWithoutASocket)
{
	ToServerInit init;
	init.max_version = 0;
	writePlayerName((u8 *)init.name, "hand");
	send(init.encode());
	ASSERT_TRUE(client.Connected());
	std::vector<Msg> answers = take(TOCLIENT_INIT);
	ASSERT_EQ(answers.size(), 1u);
	ToClientInit answer;
	ASSERT_EQ(answer.decode(answers[0].data(), answers[0].size()), DECODE_OK);
	EXPECT_EQ(answer.deployed, 0);

	// A block not in memory is made on the next pass.
	send(ToServerGetBlock(v3s16(0, 0, 0)).encode(), GAME_CHANNEL_BLOCKS);
	server->AsyncRunStep();
	exchange();
	std::vector<Msg> blocks = take(TOCLIENT_BLOCKDATA);
	ASSERT_EQ(blocks.size(), 1u);
	EXPECT_EQ(blocks[0].size(), POSITION_MESSAGE_SIZE + MapBlock::serializedLength(0));

	MapNode torch(MATERIAL_TORCH);
	send(ToServerAddNode(v3s16(1, 2, 3), torch).encode(0));
	std::vector<Msg> adds = take(TOCLIENT_ADDNODE);
	ASSERT_EQ(adds.size(), 1u);
	ToClientAddNode add;
	ASSERT_EQ(add.decode(adds[0].data(), adds[0].size(), 0), DECODE_OK);
	EXPECT_EQ(add.p, v3s16(1, 2, 3));
	EXPECT_EQ(add.n.d, MATERIAL_TORCH);

	// Positions go out on the server's step time, as its thread would send them.
	ToServerPlayerPos pos;
	pos.position = v3f(12, 34, 56);
	client.Send(con::PEER_ID_SERVER, GAME_CHANNEL_MAIN, pos.encode(), false);
	exchange();
	EXPECT_TRUE(take(TOCLIENT_PLAYERPOS).empty());
	server->step(0.25f);
	server->AsyncRunStep();
	exchange();
	std::vector<Msg> positions = take(TOCLIENT_PLAYERPOS);
	ASSERT_EQ(positions.size(), 1u);
	ToClientPlayerPos relayed;
	ASSERT_EQ(relayed.decode(positions[0].data(), positions[0].size()), DECODE_OK);
	ASSERT_EQ(relayed.records.size(), 1u);
	EXPECT_EQ(relayed.records[0].peer_id, client.GetPeerID());
	ASSERT_EQ(server->getPlayerInfo().size(), 1u);
	EXPECT_STREQ(server->getPlayerInfo().begin()->name, "hand");
}

// The server deploys the bits both ends have, and only to a client that
// announced a mask: one that sent none gets the 3-byte init it knows.
TEST_F(ServerByHand, DeploysTheFeaturesBothEndsHave)
{
	server->setFeatures(FEATURE_COMPRESSED_BLOCKS | FEATURE_TIME_OF_DAY);
	struct Case
	{
		bool announce;
		u32 announced;
		size_t answer_size;
		u32 deployed;
	} cases[] = {
		{false, 0, TOCLIENT_INIT_SIZE, 0},
		{true, FEATURE_COMPRESSED_BLOCKS | FEATURE_LOGIN | 0x80000000u, TOCLIENT_INIT_FEATURES_SIZE,
				FEATURE_COMPRESSED_BLOCKS},
		{true, 0, TOCLIENT_INIT_FEATURES_SIZE, 0},
	};
	for (auto &c : cases) {
		ToServerInit init;
		init.has_features = c.announce;
		init.features = c.announced;
		send(init.encode());
		std::vector<Msg> answers = take(TOCLIENT_INIT);
		ASSERT_EQ(answers.size(), 1u);
		EXPECT_EQ(answers[0].size(), c.answer_size);
		ToClientInit answer;
		ASSERT_EQ(answer.decode(answers[0].data(), answers[0].size()), DECODE_OK);
		EXPECT_EQ(answer.features, c.deployed);
	}
}

// A handler that fails (an edit where the server has no block) loses that
// message only, as on the server thread; the next ones are answered.
TEST_F(ServerByHand, AFailedMessageIsLostAndTheNextOnesAreHandled)
{
	ToServerInit init;
	send(init.encode());
	ASSERT_EQ(take(TOCLIENT_INIT).size(), 1u);
	send(ToServerAddNode(v3s16(-24064, 0, 0), MapNode(MATERIAL_STONE)).encode(1));
	EXPECT_TRUE(take(TOCLIENT_ADDNODE).empty());
	send(ToServerGetBlock(v3s16(0, 0, 0)).encode(), GAME_CHANNEL_BLOCKS);
	server->AsyncRunStep();
	exchange();
	EXPECT_EQ(take(TOCLIENT_BLOCKDATA).size(), 1u);
}

} // namespace
