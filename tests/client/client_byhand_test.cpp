// The client driven by hand, with no socket: a plain connection plays the
// server through receiveDatagram and takeSent, and the client joins, stores
// a block and sees another player the same way it does over sockets.

#include "client/byhand_client.h"
#include "client/client_test_util.h"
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

} // namespace
