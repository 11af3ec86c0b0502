// Two game clients and the real server in one process: the map update
// thread fetches the blocks around the camera through the request throttle,
// and each client sees the other as a remote player and its edits.

#include "client.h"
#include "client/client_test_util.h"
#include "clientmap.h"
#include "server.h"
#include "tempdir.h"
#include <cstdlib>
#include <memory>

using namespace clienttest;

namespace
{

class ClientServerTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_dir = makeTempDir("gm_client_server_test");
		m_old_server = dout_server_ptr;
		dout_server_ptr = &dummyout;
		server.reset(new Server(m_dir + "/map"));
		for (int attempt = 0; attempt < 5 && port == 0; attempt++) {
			port = nettest::freePort();
			try {
				server->start(port);
			} catch (SocketException &) {
				port = 0;
			}
		}
		ASSERT_NE(port, 0);
		device = createDevice(video::EDT_NULL);
		ASSERT_NE(device, nullptr);
	}
	void TearDown() override
	{
		clients.clear();
		server.reset();
		if (device)
			device->drop();
		dout_server_ptr = m_old_server;
		if (m_dir.size() > 5)
			removeTree(m_dir);
	}

	Client *join(const char *name)
	{
		clients.emplace_back(new Client(device, materials));
		Client *c = clients.back().get();
		c->getLocalPlayer()->updateName(name);
		c->connect(nettest::loopback(port));
		EXPECT_TRUE(stepUntil([&]() { return c->connectedAndInitialized(); }));
		return c;
	}
	// Steps everything as the game loop does, with short real pauses so
	// that the server thread and the clients' threads run.
	template <class F> bool stepUntil(F done)
	{
		return eventually([&]() {
			for (auto &c : clients)
				c->step(0.05f);
			server->step(0.05f);
			return done();
		});
	}
	static bool loaded(Client *c, v3s16 blockpos)
	{
		try {
			c->getNode(blockpos * MAPBLOCK_SIDE);
			return true;
		} catch (InvalidPositionException &) {
			return false;
		}
	}

	LogCapture log; // outlives the clients
	RangeSettings range{16, 16}; // the 27 blocks around the camera's
	std::string m_dir;
	std::ostream *m_old_server = nullptr;
	std::unique_ptr<Server> server;
	unsigned short port = 0;
	IrrlichtDevice *device = nullptr;
	video::SMaterial materials[MATERIAL_ID_COUNT];
	std::vector<std::unique_ptr<Client> > clients;
};

TEST_F(ClientServerTest, TheUpdateThreadLoadsTheBlocksAroundTheCamera)
{
	Client *a = join("Ada");
	a->updateCamera(v3f(0, 0, 0), v3f(0, 0, 1));
	std::vector<v3s16> cube;
	for (s16 x = -1; x <= 1; x++)
		for (s16 y = -1; y <= 1; y++)
			for (s16 z = -1; z <= 1; z++)
				cube.push_back(v3s16(x, y, z));
	ASSERT_TRUE(stepUntil([&]() {
		for (v3s16 p : cube)
			if (!loaded(a, p))
				return false;
		return true;
	}));
	// Each was stored once: one message per block, no repeats.
	std::string text = log.text();
	for (v3s16 p : cube) {
		std::ostringstream line;
		line << "Client: Thread: BLOCKDATA for (" << p.X << "," << p.Y << "," << p.Z << ")\n";
		size_t first = text.find(line.str());
		ASSERT_NE(first, std::string::npos) << line.str();
		EXPECT_EQ(text.find(line.str(), first + 1), std::string::npos) << line.str();
	}
	// And all relit and meshed: no block waits for the update thread.
	EXPECT_TRUE(stepUntil([&]() {
		JMutexAutoLock lock(a->getEnvMutex());
		for (v3s16 p : cube)
			if (a->getMap().getBlockNoCreate(p)->getChangedFlag())
				return false;
		return true;
	}));
	EXPECT_FALSE(a->isFetchingBlocks());
}

TEST_F(ClientServerTest, ClientsSeeEachOtherAndEachOthersEdits)
{
	Client *a = join("Ada");
	Client *b = join("Bob");
	ASSERT_TRUE(stepUntil([&]() { return loaded(a, v3s16(0, 0, 0)) && loaded(b, v3s16(0, 0, 0)); }));

	// A's position reaches B through the server; the name follows within
	// 10 s of server time.
	a->getLocalPlayer()->setPosition(v3f(33, 44, 55));
	u16 a_id = a->getLocalPlayer()->peer_id;
	Player *seen = nullptr;
	ASSERT_TRUE(stepUntil([&]() {
		a->getLocalPlayer()->setPosition(v3f(33, 44, 55));
		a->getLocalPlayer()->speed = v3f(0, 0, 0);
		for (Player *p : b->getPlayers())
			if (!p->isLocal() && p->peer_id == a_id && std::string(p->getName()) == "Ada")
				seen = p;
		return seen != nullptr && std::fabs(seen->getPosition().X - 33) < 1.0f;
	}));
	EXPECT_NE(a_id, 0);
	EXPECT_EQ(b->getPlayers().size(), 2u);

	// A places a torch in the camera's block; B's map gets it.
	v3s16 p(3, 4, 5);
	a->addNode(p, MapNode(MATERIAL_TORCH));
	ASSERT_TRUE(stepUntil([&]() { return b->getNode(p).d == MATERIAL_TORCH; }));
	b->removeNode(p);
	ASSERT_TRUE(stepUntil([&]() {
		return a->getNode(p).d == MATERIAL_AIR && b->getNode(p).d == MATERIAL_AIR;
	}));
}

} // namespace
