// The client driven by hand, with no socket: a plain connection plays the
// server through receiveDatagram and takeSent, and the client joins, stores
// a block and sees another player the same way it does over sockets.

#include "client/byhand_client.h"
#include "client/client_test_util.h"
#include "compress.h"
#include <chrono>
#include <thread>

using namespace clienttest;

namespace
{

TEST(ClientByHand, JoinsStoresABlockAndSeesAnotherPlayerWithoutASocket)
{
	LogCapture log;
	RangeSettings range(0, 0); // the update thread asks for nothing
	IrrlichtDevice *device = createDevice(video::EDT_NULL);
	ASSERT_NE(device, nullptr);
	video::SMaterial materials[MATERIAL_ID_COUNT];
	{
		Client client(device, materials, con::Connection::Transport::BY_HAND);
		byhand::FarServer server(client, 1);

		client.connect(byhand::FAR_SERVER_ADDRESS);
		server.exchange();
		ASSERT_NE(server.client_id, 0);
		EXPECT_TRUE(client.connectedAndInitialized());

		Bytes block = blockData(v3s16(0, 0, 0), {v3s16(1, 2, 3)});
		server.send(GAME_CHANNEL_BLOCKS, SharedBuffer<u8>(block.data(), block.size()), true);
		ToClientPlayerPos other;
		other.records.push_back({7, v3f(10, 20, 30), v3f(0, 0, 0)});
		server.send(GAME_CHANNEL_MAIN, other.encode(), false);
		server.exchange();
		// The client's worker may have taken the block first: wait until
		// it is stored, whoever stores it.
		bool stored = false;
		for (int i = 0; i < 5000 && !stored; i++) {
			client.AsyncProcessData();
			try {
				client.getNode(v3s16(1, 2, 3));
				stored = true;
			} catch (InvalidPositionException &) {
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			}
		}
		ASSERT_TRUE(stored);

		EXPECT_EQ(client.getNode(v3s16(1, 2, 3)).d, MATERIAL_STONE);
		EXPECT_EQ(client.getNode(v3s16(3, 2, 1)).d, MATERIAL_AIR);
		bool seen = false;
		for (Player *p : client.getPlayers())
			seen |= !p->isLocal() && p->peer_id == 7 && p->getPosition() == v3f(10, 20, 30);
		EXPECT_TRUE(seen);
	}
	device->drop();
}

// With compressed blocks deployed, a block that does not decompress to
// exactly one block (damaged, cut short, a bomb of another size, trailing
// bytes) is dropped and asked for again at once, not after its request's
// expiry; a sound one is stored.
TEST(ClientByHand, ADamagedCompressedBlockIsDroppedAndAskedAgain)
{
	LogCapture log;
	RangeSettings range(10, 10); // the update thread asks for the block it stands in
	IrrlichtDevice *device = createDevice(video::EDT_NULL);
	ASSERT_NE(device, nullptr);
	video::SMaterial materials[MATERIAL_ID_COUNT];
	{
		Client client(device, materials, con::Connection::Transport::BY_HAND);
		client.setAnnouncedFeatures(FEATURE_COMPRESSED_BLOCKS);
		byhand::FarServer server(client, 1, FEATURE_COMPRESSED_BLOCKS);
		client.connect(byhand::FAR_SERVER_ADDRESS);
		server.exchange();
		ASSERT_NE(server.client_id, 0);
		ASSERT_TRUE(client.hasFeature(FEATURE_COMPRESSED_BLOCKS));

		// The first block asked for is the one answered.
		bool known = false;
		v3s16 p;
		size_t asked = 0; // requests for p seen so far
		auto requestsFor = [&]() {
			for (auto &m : server.received) {
				ToServerGetBlock g;
				if (g.decode(m.data(), m.size()) != DECODE_OK || command(m) != TOSERVER_GETBLOCK)
					continue;
				if (!known) {
					p = g.p;
					known = true;
				}
				asked += g.p == p;
			}
			server.received.clear();
			return asked;
		};
		auto pump = [&]() {
			client.AsyncProcessData();
			server.exchange();
		};
		ASSERT_TRUE(eventually([&]() { pump(); return requestsFor() >= 1; }));
		const v3s16 node = p * MAPBLOCK_SIDE + v3s16(1, 2, 3);

		Bytes raw = blockData(p, {v3s16(1, 2, 3)});
		std::string frame;
		compressFrame(&raw[POSITION_MESSAGE_SIZE], raw.size() - POSITION_MESSAGE_SIZE, 1, frame);
		std::string other; // a frame of one more byte than a block
		std::string big(raw.size() - POSITION_MESSAGE_SIZE + 1, '\0');
		compressFrame((const u8 *)big.data(), big.size(), 1, other);
		std::string flipped = frame;
		flipped[flipped.size() / 2] ^= 0x10;
		struct Case
		{
			const char *why;
			std::string body;
		} cases[] = {
			{"a byte changed", flipped},
			{"cut short", frame.substr(0, frame.size() - 3)},
			{"another size", other},
			{"trailing bytes", frame + "x"},
			{"not compressed", std::string((const char *)&raw[POSITION_MESSAGE_SIZE],
									   raw.size() - POSITION_MESSAGE_SIZE)},
			{"nothing", ""},
		};
		for (const Case &c : cases) {
			SCOPED_TRACE(c.why);
			size_t before = requestsFor();
			Bytes m(raw.begin(), raw.begin() + POSITION_MESSAGE_SIZE);
			m.insert(m.end(), c.body.begin(), c.body.end());
			server.send(GAME_CHANNEL_BLOCKS, SharedBuffer<u8>(m.data(), m.size()), true);
			// No step time passes: only the drop can make it ask again.
			ASSERT_TRUE(eventually([&]() { pump(); return requestsFor() > before; }));
			EXPECT_THROW(client.getNode(node), InvalidPositionException);
		}
		Bytes good(raw.begin(), raw.begin() + POSITION_MESSAGE_SIZE);
		good.insert(good.end(), frame.begin(), frame.end());
		server.send(GAME_CHANNEL_BLOCKS, SharedBuffer<u8>(good.data(), good.size()), true);
		ASSERT_TRUE(eventually([&]() {
			pump();
			try {
				return client.getNode(node).d == MATERIAL_STONE;
			} catch (InvalidPositionException &) {
				return false;
			}
		}));
		EXPECT_NE(log.text().find("does not decompress to one block; dropped, asked again"),
				std::string::npos);
	}
	device->drop();
}

SharedBuffer<u8> rawChat(u16 sender, const std::string &text, int length = -1)
{
	SharedBuffer<u8> m(6 + text.size());
	writeU16(&m[0], TOCLIENT_CHAT_MESSAGE);
	writeU16(&m[2], sender);
	writeU16(&m[4], length < 0 ? text.size() : length);
	memcpy(*m + 6, text.data(), text.size());
	return m;
}

// What a server says is shown only as valid text, wrong lengths are
// dropped, a flood keeps only the newest, names follow the last player
// list; what the client says goes out byte for byte.
TEST(ClientByHand, ChatIsCheckedBothWays)
{
	LogCapture log;
	RangeSettings range(0, 0);
	IrrlichtDevice *device = createDevice(video::EDT_NULL);
	ASSERT_NE(device, nullptr);
	video::SMaterial materials[MATERIAL_ID_COUNT];
	{
		Client client(device, materials, con::Connection::Transport::BY_HAND);
		client.getLocalPlayer()->updateName("Ada");
		byhand::FarServer server(client, 1);
		client.connect(byhand::FAR_SERVER_ADDRESS);
		server.exchange();
		ASSERT_TRUE(client.connectedAndInitialized());

		struct Case
		{
			SharedBuffer<u8> message;
			const char *shown; // null: dropped
		} cases[] = {
			{rawChat(3, "hi"), "hi"},
			{rawChat(0, "a\xff\x1b[2J"), "a\xef\xbf\xbd\xef\xbf\xbd[2J"},
			{rawChat(3, ""), NULL},
			{rawChat(3, std::string(401, 'x')), NULL},
			{rawChat(3, "abc", 4), NULL},
			{rawChat(3, "abcd", 3), NULL},
		};
		for (auto &c : cases) {
			ASSERT_TRUE(server.send(GAME_CHANNEL_MAIN, c.message, true));
			server.exchange();
			std::vector<Client::ChatMessage> got = client.takeChatMessages();
			if (c.shown == NULL) {
				EXPECT_TRUE(got.empty()) << got.size();
				continue;
			}
			ASSERT_EQ(got.size(), 1u);
			EXPECT_EQ(got[0].sender, readU16(&c.message[2]));
			EXPECT_EQ(got[0].text, c.shown);
		}

		// Between two frames a flood keeps only the newest 64.
		for (int i = 0; i < 100; i++)
			server.send(GAME_CHANNEL_MAIN, rawChat(3, "m" + std::to_string(i)), true);
		server.exchange();
		std::vector<Client::ChatMessage> got = client.takeChatMessages();
		ASSERT_EQ(got.size(), 64u);
		EXPECT_EQ(got.front().text, "m36");
		EXPECT_EQ(got.back().text, "m99");

		// Names: ours before the server's list, then the list's; a name
		// leaves with its player.
		u16 us = server.client_id;
		EXPECT_EQ(client.playerName(us), "Ada");
		EXPECT_EQ(client.playerName(3), "");
		ToClientPlayerInfo info;
		info.records.push_back({us, "Ada (2)"});
		info.records.push_back({3, "Bo"});
		server.send(GAME_CHANNEL_MAIN, info.encode(), true);
		server.exchange();
		EXPECT_EQ(client.playerName(us), "Ada (2)");
		EXPECT_EQ(client.playerName(3), "Bo");
		info.records.pop_back();
		server.send(GAME_CHANNEL_MAIN, info.encode(), true);
		server.exchange();
		EXPECT_EQ(client.playerName(3), "");

		server.received.clear();
		client.sendChatMessage("hello");
		client.sendChatMessage("");
		client.sendChatMessage(std::string(401, 'x'));
		client.sendChatMessage(std::string(400, 'y'));
		server.exchange();
		std::vector<Bytes> chats;
		for (const Bytes &m : server.received)
			if (command(m) == TOSERVER_CHAT_MESSAGE)
				chats.push_back(m);
		ASSERT_EQ(chats.size(), 2u);
		EXPECT_EQ(chats[0], Bytes({0x00, 0x30, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'}));
		EXPECT_EQ(chats[1].size(), 404u);
		EXPECT_EQ(readU16(&chats[1][2]), 400);
	}
	device->drop();
}

// The time of day and the place to stand count only from a server that
// deployed their bits; against one without them the player starts where
// it always did and the day never ends.
TEST(ClientByHand, TimeOfDayAndMovePlayerOnlyWhenDeployed)
{
	LogCapture log;
	RangeSettings range(0, 0);
	IrrlichtDevice *device = createDevice(video::EDT_NULL);
	ASSERT_NE(device, nullptr);
	video::SMaterial materials[MATERIAL_ID_COUNT];
	struct Case
	{
		const char *what;
		u32 features; // 0: the init reply carries no mask
		bool time, move;
	} cases[] = {
		{"a server of the base protocol", 0, false, false},
		{"a server with neither", FEATURE_DISCONNECT_REASON, false, false},
		{"time of day", FEATURE_TIME_OF_DAY, true, false},
		{"both", FEATURE_TIME_OF_DAY | FEATURE_SPAWN_POSITION, true, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Client client(device, materials, con::Connection::Transport::BY_HAND);
		byhand::FarServer server(client, 1, c.features);
		client.connect(byhand::FAR_SERVER_ADDRESS);
		server.exchange();
		ASSERT_TRUE(client.connectedAndInitialized());
		v3f start = client.getLocalPlayer()->getPosition();
		EXPECT_FALSE(client.knowsTimeOfDay());
		EXPECT_EQ(client.daylight(), DAYLIGHT_DAY);

		// Sent whatever was deployed: what a hostile or confused server
		// might do.
		server.send(GAME_CHANNEL_MAIN, ToClientTimeOfDay(18000, 10).encode(), true);
		server.send(GAME_CHANNEL_MAIN, ToClientMovePlayer(v3f(123, 45, -67)).encode(), true);
		server.exchange();
		client.step(0);
		EXPECT_EQ(client.knowsTimeOfDay(), c.time);
		if (c.time) {
			EXPECT_EQ(client.timeOfDay(), 18000);
			EXPECT_EQ(client.daylight(), daylightAt(18000));
			// 5 s of a 10 s day: half a day on, past midnight.
			for (int i = 0; i < 50; i++)
				client.step(0.1f);
			EXPECT_NEAR(client.timeOfDay(), 6000, 2);
		} else {
			EXPECT_EQ(client.daylight(), DAYLIGHT_DAY);
		}
		v3f now = client.getLocalPlayer()->getPosition();
		if (c.move) {
			EXPECT_EQ(now.X, 123);
			EXPECT_EQ(now.Z, -67);
		} else {
			EXPECT_EQ(now.X, start.X);
			EXPECT_EQ(now.Z, start.Z);
		}
	}
	device->drop();
}

} // namespace
