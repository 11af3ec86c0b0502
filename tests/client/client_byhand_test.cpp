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

} // namespace
