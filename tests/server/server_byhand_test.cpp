// The server driven by hand, with no socket and no thread: a plain
// connection joins it through receiveDatagram and takeSent, and everything
// the game does over sockets happens the same way, in the test's own time.

#include "byhand.h"
#include "clientserver.h"
#include "compress.h"
#include "debug.h"
#include "map.h"
#include "player.h"
#include "server.h"
#include "tempdir.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace
{

const Address SERVER_ADDRESS(127, 0, 0, 1, 30000);
const Address CLIENT_ADDRESS(127, 0, 0, 1, 30001);

typedef std::vector<u8> Msg;

u16 msgCommand(const Msg &m) { return m.size() >= 2 ? (u16)(m[0] << 8 | m[1]) : 0xffff; }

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
	// Compressed: this init announced what the game speaks.
	ToClientBlockData block;
	EXPECT_EQ(answer.features & FEATURE_COMPRESSED_BLOCKS, FEATURE_COMPRESSED_BLOCKS);
	EXPECT_EQ(block.decode(blocks[0].data(), blocks[0].size(), 0, true), DECODE_OK);
	EXPECT_EQ(block.p, v3s16(0, 0, 0));

	// A torch within reach, above the head of the player: it stands where
	// the terrain put the spawn, which is the seed's. Its block is asked
	// for first, as a client would have it before building there.
	ASSERT_EQ(server->getPlayerInfo().size(), 1u);
	v3s16 above = Map::floatToInt(server->getPlayerInfo().begin()->position) + v3s16(0, 3, 0);
	send(ToServerGetBlock(Map::getNodeBlockPos(above)).encode(), GAME_CHANNEL_BLOCKS);
	server->AsyncRunStep();
	exchange();
	ASSERT_EQ(take(TOCLIENT_BLOCKDATA).size(), 1u);
	MapNode torch(MATERIAL_TORCH);
	send(ToServerAddNode(above, torch).encode(0));
	std::vector<Msg> adds = take(TOCLIENT_ADDNODE);
	ASSERT_EQ(adds.size(), 1u);
	ToClientAddNode add;
	ASSERT_EQ(add.decode(adds[0].data(), adds[0].size(), 0), DECODE_OK);
	EXPECT_EQ(add.p, above);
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

// Blocks go compressed only to a peer whose deployed mask has the bit; a
// peer without a mask, or with one without it, gets exactly the bytes of
// the uncompressed message. A block in memory and one made by the pool go
// the same way.
TEST_F(ServerByHand, BlocksGoCompressedOnlyWhereDeployed)
{
	struct Case
	{
		const char *why;
		bool announce;
		u32 announced;
		bool compressed;
	} cases[] = {
		{"no mask", false, 0, false},
		{"the bit", true, FEATURE_COMPRESSED_BLOCKS, true},
		{"a mask without the bit", true, FEATURE_DISCONNECT_REASON, false},
	};
	s16 x = 0;
	for (auto &c : cases) {
		SCOPED_TRACE(c.why);
		ToServerInit init;
		init.max_version = 1;
		init.has_features = c.announce;
		init.features = c.announced;
		send(init.encode());
		ASSERT_EQ(take(TOCLIENT_INIT).size(), 1u);
		// First a block the pool makes (a new one each case), then the
		// same block again from memory. High in the sky: every world's
		// terrain differs (its seed), the air there does not, and its bytes
		// compress to well under a twentieth.
		v3s16 fresh(x++, 10, 0);
		for (int from_memory = 0; from_memory < 2; from_memory++) {
			send(ToServerGetBlock(fresh).encode(), GAME_CHANNEL_BLOCKS);
			server->AsyncRunStep();
			exchange();
			std::vector<Msg> blocks = take(TOCLIENT_BLOCKDATA);
			ASSERT_EQ(blocks.size(), 1u);
			ToClientBlockData d;
			ASSERT_EQ(d.decode(blocks[0].data(), blocks[0].size(), 1, c.compressed), DECODE_OK);
			EXPECT_EQ(d.p, fresh);
			Msg bytes(blocks[0].begin(), blocks[0].begin() + POSITION_MESSAGE_SIZE);
			bytes.insert(bytes.end(), d.block_bytes, d.block_bytes + MapBlock::serializedLength(1));
			if (!c.compressed) {
				EXPECT_EQ(bytes, blocks[0]);
			} else {
				// A frame, and a real saving: a frame of stored (raw)
				// blocks is longer than its content. How far a block
				// shrinks is the terrain's: a surface block of some seeds
				// comes to a nineteenth, one of air to a two-hundredth.
				EXPECT_TRUE(looksLikeFrame(blocks[0].data() + POSITION_MESSAGE_SIZE,
						blocks[0].size() - POSITION_MESSAGE_SIZE));
				EXPECT_LT(blocks[0].size() * 4, bytes.size()) << "not compressed";
			}
		}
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

// A kicked peer that takes a reason gets it in TOCLIENT_DISCONNECT and is
// kept only until it acknowledges (or 1 s of step time); its messages count
// for nothing meanwhile. One without the feature is forgotten at once and
// never receives the new command.
TEST_F(ServerByHand, AKickedPeerGetsTheReasonAndIsForgottenOnceItIsAcknowledged)
{
	const std::string reason = KICK_REASON;
	Msg expected = {0x00, 0x32, 0x00, (u8)reason.size()};
	expected.insert(expected.end(), reason.begin(), reason.end());
	struct Case
	{
		const char *what;
		bool announce;
		bool acknowledge;
	} cases[] = {
		{"takes a reason, acknowledges", true, true},
		{"takes a reason, silent", true, false},
		{"knows no reason", false, true},
	};
	u16 port = 30100;
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		con::Connection far{con::PROTOCOL_ID, GAME_MAX_PACKET_SIZE, GAME_PEER_TIMEOUT_S,
				con::Connection::Transport::BY_HAND};
		const Address far_address(127, 0, 0, 1, port++);
		std::vector<Msg> got;
		auto pump = [&]() {
			byhand::pump(far, far_address, *server, SERVER_ADDRESS,
					[&](u16, u8 *data, u32 size) { got.push_back(Msg(data, data + size)); });
		};
		auto count = [&](u16 command) {
			return std::count_if(got.begin(), got.end(),
					[&](const Msg &m) { return msgCommand(m) == command; });
		};
		far.Connect(SERVER_ADDRESS);
		pump();
		ToServerInit init;
		writePlayerName((u8 *)init.name, "hand");
		init.has_features = c.announce;
		init.features = c.announce ? (u32)FEATURE_DISCONNECT_REASON : 0;
		far.Send(con::PEER_ID_SERVER, GAME_CHANNEL_MAIN, init.encode(), true);
		pump();
		ASSERT_EQ(count(TOCLIENT_INIT), 1);
		ASSERT_EQ(server->kickPlayer("hand").size(), 1u);
		EXPECT_EQ(server->getPlayerInfo().size(), 0u);
		if (!c.acknowledge) {
			// Everything the server sends is lost on the way.
			for (int i = 0; i < 12; i++) {
				server->takeSent();
				server->step(0.1f);
				server->AsyncRunStep();
			}
		} else {
			pump();
			if (c.announce) {
				ASSERT_EQ(count(TOCLIENT_DISCONNECT), 1);
				EXPECT_EQ(*std::find_if(got.begin(), got.end(), [](const Msg &m) {
					return msgCommand(m) == TOCLIENT_DISCONNECT;
				}), expected);
			} else {
				EXPECT_EQ(count(TOCLIENT_DISCONNECT), 0);
			}
			// What it says now is not heard.
			far.Send(con::PEER_ID_SERVER, GAME_CHANNEL_MAIN,
					ToServerChatMessage("still here").encode(), true);
			pump();
			EXPECT_EQ(count(TOCLIENT_CHAT_MESSAGE), 0);
			server->step(0.1f);
			server->AsyncRunStep();
		}
		// Forgotten: no resend, no ping, nothing at all to it any more (the
		// fixture's own client is pinged as usual).
		server->takeSent();
		for (int i = 0; i < 30; i++) {
			server->step(0.1f);
			server->AsyncRunStep();
			for (const con::Datagram &d : server->takeSent())
				ASSERT_NE(d.address, far_address) << "pass " << i;
		}
	}
}

// Refused at the door: beyond the maximum a newcomer gets the reason
// instead of the init, and no player; a player that joins is greeted once.
TEST_F(ServerByHand, ANewcomerBeyondTheMaximumIsToldTheServerIsFull)
{
	server->setMaxPlayers(1);
	server->setMotd("Welcome to the moor.");
	ToServerInit init;
	writePlayerName((u8 *)init.name, "first");
	send(init.encode());
	ASSERT_EQ(take(TOCLIENT_INIT).size(), 1u);
	// The greeting comes once, after the init, from the server itself.
	std::vector<Msg> greeting = take(TOCLIENT_CHAT_MESSAGE);
	ASSERT_EQ(greeting.size(), 1u);
	EXPECT_EQ(greeting[0], Msg({0x00, 0x30, 0x00, 0x00, 0x00, 20, 'W', 'e', 'l', 'c', 'o', 'm', 'e',
			' ', 't', 'o', ' ', 't', 'h', 'e', ' ', 'm', 'o', 'o', 'r', '.'}));
	send(init.encode());
	EXPECT_EQ(take(TOCLIENT_INIT).size(), 1u);
	EXPECT_TRUE(take(TOCLIENT_CHAT_MESSAGE).empty());

	con::Connection second{con::PROTOCOL_ID, GAME_MAX_PACKET_SIZE, GAME_PEER_TIMEOUT_S,
			con::Connection::Transport::BY_HAND};
	const Address second_address(127, 0, 0, 1, 30002);
	std::vector<Msg> got;
	auto pump2 = [&]() {
		byhand::pump(second, second_address, *server, SERVER_ADDRESS,
				[&](u16, u8 *data, u32 size) { got.push_back(Msg(data, data + size)); });
	};
	second.Connect(SERVER_ADDRESS);
	pump2();
	writePlayerName((u8 *)init.name, "second");
	second.Send(con::PEER_ID_SERVER, GAME_CHANNEL_MAIN, init.encode(), true);
	pump2();
	ASSERT_EQ(got.size(), 1u);
	ToClientDisconnect told;
	ASSERT_EQ(told.decode(got[0].data(), got[0].size()), DECODE_OK);
	EXPECT_EQ(told.reason, FULL_REASON);
	ASSERT_EQ(server->getPlayerInfo().size(), 1u);
	EXPECT_STREQ(server->getPlayerInfo().begin()->name, "first");
}

// A joining client of its own address, by hand.
struct FarClient
{
	con::Connection con{con::PROTOCOL_ID, GAME_MAX_PACKET_SIZE, GAME_PEER_TIMEOUT_S,
			con::Connection::Transport::BY_HAND};
	Address address;
	std::vector<Msg> got;

	FarClient(u16 port) : address(127, 0, 0, 1, port) {}
	void pump(Server &server)
	{
		byhand::pump(con, address, server, SERVER_ADDRESS,
				[&](u16, u8 *data, u32 size) { got.push_back(Msg(data, data + size)); });
	}
	void join(Server &server, const char *name, bool announce, u32 features)
	{
		con.Connect(SERVER_ADDRESS);
		pump(server);
		ToServerInit init;
		writePlayerName((u8 *)init.name, name);
		init.has_features = announce;
		init.features = features;
		con.Send(con::PEER_ID_SERVER, GAME_CHANNEL_MAIN, init.encode(), true);
		pump(server);
	}
	std::vector<Msg> take(u16 command)
	{
		std::vector<Msg> out, rest;
		for (auto &m : got)
			(msgCommand(m) == command ? out : rest).push_back(m);
		got = rest;
		return out;
	}
};

// The time of day goes at the handshake and every 5 s of step time, and
// the place to stand at the handshake, each only to a client that
// announced its bit; one without them gets neither and starts where it
// always did.
TEST_F(ServerByHand, TimeOfDayAndSpawnGoOnlyToClientsThatAnnounceThem)
{
	struct Case
	{
		const char *what;
		bool announce;
		u32 features;
		bool time, move;
	} cases[] = {
		{"no mask", false, 0, false, false},
		{"a mask without them", true, FEATURE_DISCONNECT_REASON, false, false},
		{"time of day", true, FEATURE_TIME_OF_DAY, true, false},
		{"spawn position", true, FEATURE_SPAWN_POSITION, false, true},
		{"both", true, FEATURE_TIME_OF_DAY | FEATURE_SPAWN_POSITION, true, true},
	};
	v3s16 spawn = server->spawnNode();
	u16 port = 30200;
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		FarClient far(port++);
		far.join(*server, c.what, c.announce, c.features);
		ASSERT_EQ(far.take(TOCLIENT_INIT).size(), 1u);
		u16 time = server->timeOfDay();
		std::vector<Msg> times = far.take(TOCLIENT_TIME_OF_DAY);
		std::vector<Msg> moves = far.take(TOCLIENT_MOVE_PLAYER);
		ASSERT_EQ(times.size(), c.time ? 1u : 0u);
		ASSERT_EQ(moves.size(), c.move ? 1u : 0u);
		if (c.time) {
			// 20 minutes a day by default.
			EXPECT_EQ(times[0], Msg({0x00, 0x33, (u8)(time >> 8), (u8)time, 0x04, 0xb0}));
		}
		if (c.move) {
			// Everyone else stands somewhere else: the spot itself.
			ToClientMovePlayer m;
			ASSERT_EQ(m.decode(moves[0].data(), moves[0].size()), DECODE_OK);
			EXPECT_NEAR(m.position.X, spawn.X * NODE_SIZE, 0.01f);
			EXPECT_NEAR(m.position.Z, spawn.Z * NODE_SIZE, 0.01f);
			EXPECT_GT(m.position.Y, (spawn.Y - 0.5f) * NODE_SIZE);
			EXPECT_LT(m.position.Y, (spawn.Y - 0.5f) * NODE_SIZE + 1);
		}
		// The clock runs on step time: 5 s of a 1200 s day are 100 units.
		// A little over 5 s: the sum of fifty 0.1 s steps falls short of 5.
		for (int i = 0; i < 51; i++) {
			server->step(0.1f);
			server->AsyncRunStep();
		}
		far.pump(*server);
		times = far.take(TOCLIENT_TIME_OF_DAY);
		ASSERT_EQ(times.size(), c.time ? 1u : 0u);
		if (c.time) {
			ToClientTimeOfDay t;
			ASSERT_EQ(t.decode(times[0].data(), times[0].size()), DECODE_OK);
			EXPECT_NEAR(t.time, time + 100, 4);
		}
		EXPECT_TRUE(far.take(TOCLIENT_MOVE_PLAYER).empty());
		// Gone before the next: what the server sends goes to whichever
		// connection is pumped.
		far.con.Send(con::PEER_ID_SERVER, GAME_CHANNEL_MAIN, ToServerLeave().encode(), true);
		far.pump(*server);
		ASSERT_EQ(server->getPlayerInfo().size(), 0u);
	}
}

// Newcomers stand beside, not inside, whoever stands at the spot.
TEST_F(ServerByHand, NewcomersStandBesideEachOther)
{
	std::vector<std::unique_ptr<FarClient>> clients;
	std::vector<v3f> placed;
	for (u16 i = 0; i < 6; i++) {
		clients.emplace_back(new FarClient(30300 + i));
		std::string name = "n" + std::to_string(i);
		clients.back()->join(*server, name.c_str(), true, FEATURE_SPAWN_POSITION);
		std::vector<Msg> moves = clients.back()->take(TOCLIENT_MOVE_PLAYER);
		ASSERT_EQ(moves.size(), 1u);
		ToClientMovePlayer m;
		ASSERT_EQ(m.decode(moves[0].data(), moves[0].size()), DECODE_OK);
		for (const v3f &other : placed)
			EXPECT_FALSE(playerCollisionBox(m.position).intersectsWithBox(
					playerCollisionBox(other)))
					<< i;
		// Within the flat area around the spot.
		v3s16 spawn = server->spawnNode();
		EXPECT_LE(std::fabs(m.position.X - spawn.X * NODE_SIZE), 6 * NODE_SIZE);
		EXPECT_LE(std::fabs(m.position.Z - spawn.Z * NODE_SIZE), 6 * NODE_SIZE);
		EXPECT_LE(std::fabs(m.position.Y - spawn.Y * NODE_SIZE), 2 * NODE_SIZE);
		placed.push_back(m.position);
	}
	EXPECT_EQ(placed[0].X, server->spawnNode().X * NODE_SIZE);
	EXPECT_EQ(placed[0].Z, server->spawnNode().Z * NODE_SIZE);
}

// The clock and the spot are the world's: kept in its metadata across
// runs, the day length as --day-length set it.
TEST_F(ServerByHand, ClockAndSpawnAreKeptWithTheWorld)
{
	v3s16 spawn = server->spawnNode();
	server->setDayLength(1);
	EXPECT_EQ(server->dayLengthS(), 60u);
	u16 before = server->timeOfDay();
	// 15 s of a 60 s day: a quarter of it.
	for (int i = 0; i < 150; i++) {
		server->step(0.1f);
		server->AsyncRunStep();
	}
	u16 after = server->timeOfDay();
	EXPECT_NEAR((after + TIME_OF_DAY_UNITS - before) % TIME_OF_DAY_UNITS, 6000, 2);
	testing::internal::CaptureStdout();
	server->saveMapFinal();
	server.reset(new Server(dir + "/map", con::Connection::Transport::BY_HAND));
	testing::internal::GetCapturedStdout();
	EXPECT_EQ(server->dayLengthS(), 60u);
	EXPECT_EQ(server->timeOfDay(), after);
	EXPECT_EQ(server->spawnNode(), spawn);
}

} // namespace
