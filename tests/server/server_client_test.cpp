// The game's own client against the server: both sides of every message
// are real, so a disagreement between them shows here.

#include "client.h"
#include "debug.h"
#include "map.h"
#include "mapnode.h"
#include "server.h"
#include "server/testclient.h"
#include "tempdir.h"
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <irrlicht.h>
#include <thread>

namespace
{

class ServerWithClient : public ::testing::Test
{
protected:
	void SetUp() override
	{
		sockets_init();
		m_dir = makeTempDir("gm_server_client_test");
		m_old_server = dout_server_ptr;
		m_old_client = dout_client_ptr;
		dout_server_ptr = &dummyout;
		dout_client_ptr = &dummyout;
		m_server = new Server(m_dir + "/map");
		m_port = startOnFreePort(*m_server);
		ASSERT_NE(m_port, 0);
		m_device = createDevice(video::EDT_NULL);
		ASSERT_NE(m_device, nullptr);
		m_client = new Client(m_device, m_materials);
	}

	void TearDown() override
	{
		delete m_client;
		delete m_server;
		if (m_device)
			m_device->drop();
		dout_server_ptr = m_old_server;
		dout_client_ptr = m_old_client;
		if (m_dir.size() > 5)
			removeTree(m_dir);
	}

	// Steps both ends as the game's connection wait does, with short real
	// pauses so that the server thread and the client's worker run; true
	// once done() holds, false after max_s of wall time.
	template <typename Done>
	bool stepUntil(Done done, double max_s = 10.0)
	{
		auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds((int)(max_s * 1000));
		while (!done()) {
			if (std::chrono::steady_clock::now() > end)
				return false;
			m_client->step(0.05f);
			m_server->step(0.05f);
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return true;
	}

	bool nodeIs(v3s16 p, u8 d)
	{
		try {
			return m_client->getNode(p).d == d;
		} catch (InvalidPositionException &) {
			return false;
		}
	}

	std::string m_dir;
	std::ostream *m_old_server = NULL, *m_old_client = NULL;
	Server *m_server = NULL;
	u16 m_port = 0;
	IrrlichtDevice *m_device = NULL;
	video::SMaterial m_materials[MATERIAL_ID_COUNT];
	Client *m_client = NULL;
};

TEST_F(ServerWithClient, JoinFetchEditAndSeeOthers)
{
	m_client->getLocalPlayer()->updateName("Ada");
	m_client->connect(Address(127, 0, 0, 1, m_port));
	ASSERT_TRUE(stepUntil([&] { return m_client->connectedAndInitialized(); }));

	// A bare client fetches the same block: the game client must hold the
	// same materials once it has stored it.
	TestClient bare;
	ASSERT_TRUE(bare.connect(m_port));
	ASSERT_EQ(bare.handshake(SER_FMT_VER_HIGHEST, "Bob"), SER_FMT_VER_HIGHEST);
	v3s16 blockpos(0, 0, 0);
	Msg block;
	bare.send(TestClient::position(TOSERVER_GETBLOCK, blockpos), GAME_CHANNEL_BLOCKS);
	ASSERT_TRUE(bare.waitFor(TOCLIENT_BLOCKDATA, block));

	// Every answer in, this one's too: an answer made before the edit
	// below that came after the edit's message (blocks and edits go on
	// different channels) would put the node back as it was.
	m_client->fetchBlock(blockpos);
	v3s16 p(1, 2, 3);
	u8 served = block[9 + 2 * (p.Z * 256 + p.Y * 16 + p.X)];
	ASSERT_TRUE(stepUntil([&] { return nodeIs(p, served) && m_client->outstandingRequests() == 0; },
			60.0));
	for (v3s16 q : {v3s16(0, 0, 0), v3s16(15, 15, 15), v3s16(7, 0, 9)})
		EXPECT_TRUE(nodeIs(q, block[9 + 2 * (q.Z * 256 + q.Y * 16 + q.X)]));

	// Edits go through the server and come back to both clients; the
	// player stands by the node, as a player pointing at it does (and the
	// server has heard where), held there: the server lets a player in the
	// air fall between its reports, and from above the node the fall of
	// one late report took it into the node, where nothing is built.
	auto stand = [&] {
		m_client->getLocalPlayer()->setPosition(Map::intToFloat(p + v3s16(2, 1, 0)));
		m_client->getLocalPlayer()->speed = v3f(0, 0, 0);
	};
	ASSERT_TRUE(stepUntil([&] {
		stand();
		for (PlayerInfo &pi : m_server->getPlayerInfo())
			if (std::string(pi.name) == "Ada")
				return pi.position.getDistanceFrom(Map::intToFloat(p)) < 50;
		return false;
	}));
	m_client->addNode(p, MapNode(MATERIAL_TORCH));
	ASSERT_TRUE(stepUntil([&] {
		stand();
		return nodeIs(p, MATERIAL_TORCH);
	}));
	Msg m;
	ASSERT_TRUE(bare.waitFor(TOCLIENT_ADDNODE, m));
	EXPECT_EQ(readV3S16(&m[2]), p);
	EXPECT_EQ(m[8], MATERIAL_TORCH);

	m_client->removeNode(p);
	ASSERT_TRUE(stepUntil([&] {
		stand();
		return nodeIs(p, MATERIAL_AIR);
	}));
	ASSERT_TRUE(bare.waitFor(TOCLIENT_REMOVENODE, m));
	EXPECT_EQ(readV3S16(&m[2]), p);

	// The other player shows up on the game client with its name.
	u16 bare_id = bare.peerId();
	bool named = stepUntil([&] {
		bare.drain(0.0);
		core::list<Player *> players = m_client->getPlayers();
		for (auto i = players.begin(); i != players.end(); i++)
			if ((*i)->peer_id == bare_id)
				return std::string((*i)->getName()) == "Bob";
		return false;
	}, 30.0);
	EXPECT_TRUE(named);
	core::list<PlayerInfo> l = m_server->getPlayerInfo();
	ASSERT_EQ(l.size(), 2u);
	EXPECT_STREQ(l.begin()->name, "Ada");
}

} // namespace
