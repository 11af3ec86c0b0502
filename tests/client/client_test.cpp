// The client against a test server on loopback: the handshake, block
// requests and storage, node edits, remote players and the lost server->
// Time for the client is the dtime handed to step; only the worker and map
// update threads, which run on their own, are waited for.

#include "client.h"
#include "client/client_test_util.h"
#include "clientmap.h"
#include <atomic>
#include <memory>
#include <set>

using namespace clienttest;

class ClientTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		device = createDevice(video::EDT_NULL);
		ASSERT_NE(device, nullptr);
		client.reset(new Client(device, materials));
		client->getLocalPlayer()->updateName("alice");
	}
	void TearDown() override
	{
		client.reset();
		device->drop();
	}

	// Steps the client and lets the server take what arrived, n times.
	void pump(int n = 1, float dtime = 0.01f)
	{
		for (int i = 0; i < n; i++) {
			client->step(dtime);
			server->poll();
		}
	}
	// Connects and answers the first init with the version.
	void handshake(u8 deployed = SER_FMT_VER_HIGHEST)
	{
		client->connect(server->address());
		for (int i = 0; i < 20 && !client->connectedAndInitialized(); i++) {
			client->step(0.01f);
			for (auto &m : server->poll())
				if (command(m) == TOSERVER_INIT)
					server->answerInit(deployed);
		}
		ASSERT_TRUE(client->connectedAndInitialized());
	}
	// Steps until cond holds; the worker thread stores blocks on its own.
	template <class F> bool pumpUntil(F cond)
	{
		return eventually([&]() {
			pump();
			return cond();
		});
	}
	bool hasNode(v3s16 p)
	{
		try {
			client->getNode(p);
			return true;
		} catch (InvalidPositionException &) {
			return false;
		}
	}
	// Block (0,0,0) with a stone floor at y = 0, sent and stored.
	bool storeFloor()
	{
		std::vector<v3s16> floor;
		for (s16 x = 0; x < 16; x++)
			for (s16 z = 0; z < 16; z++)
				floor.push_back(v3s16(x, 0, z));
		server->send(blockData(v3s16(0, 0, 0), floor), GAME_CHANNEL_BLOCKS);
		return pumpUntil([&]() { return hasNode(v3s16(0, 0, 0)); });
	}
	// The block requests the server has had, in order.
	std::vector<v3s16> requests()
	{
		std::vector<v3s16> out;
		for (auto &m : server->sent(TOSERVER_GETBLOCK))
			out.push_back(readV3S16(&m[2]));
		return out;
	}

	LogCapture log; // outlives the client
	// The map update thread asks only for the camera's block, (0,0,0).
	RangeSettings range{0, 0};
	std::unique_ptr<TestServer> server{new TestServer};
	IrrlichtDevice *device = nullptr;
	video::SMaterial materials[MATERIAL_ID_COUNT];
	std::unique_ptr<Client> client;
};

TEST_F(ClientTest, StartsWithTheLocalPlayerAndTheMapNode)
{
	Player *local = client->getLocalPlayer();
	ASSERT_NE(local, nullptr);
	EXPECT_TRUE(local->isLocal());
	EXPECT_EQ(local->getPosition(), v3f(0, 220, 0));
	EXPECT_EQ(client->getPlayers().size(), 1u);
	scene::ISceneNode *node =
			device->getSceneManager()->getSceneNodeFromId(666, nullptr);
	EXPECT_EQ(node, static_cast<scene::ISceneNode *>(&client->getMap()));
	EXPECT_FALSE(client->connectedAndInitialized());
	EXPECT_TRUE(client->isFetchingBlocks()); // no server peer at all
}

// A start position of our own reaches the server with the init's answer,
// ahead of every block request (the server drops requests beyond the reach
// of where it has the player), and the spawn position is not asked for.
TEST_F(ClientTest, AStartPositionIsReportedBeforeAnyBlockRequest)
{
	const v3f start(5000, 200, -3000);
	client->setStartPosition(start);
	client->updateCamera(start, v3f(0, 0, 1));
	EXPECT_EQ(client->getLocalPlayer()->getPosition(), start);
	handshake();
	ASSERT_TRUE(pumpUntil([&]() { return !server->sent(TOSERVER_GETBLOCK).empty(); }));
	size_t first_position = server->all.size(), first_request = server->all.size();
	for (size_t i = server->all.size(); i-- > 0;) {
		if (command(server->all[i]) == TOSERVER_PLAYERPOS)
			first_position = i;
		if (command(server->all[i]) == TOSERVER_GETBLOCK)
			first_request = i;
	}
	ASSERT_LT(first_position, first_request);
	Bytes position = server->all[first_position];
	ASSERT_EQ(position.size(), (size_t)TOSERVER_PLAYERPOS_SIZE);
	EXPECT_EQ(readV3F100(&position[2]), start);
	EXPECT_EQ(readV3S16(&server->sent(TOSERVER_GETBLOCK)[0][2]), v3s16(31, 1, -19));
	Bytes init = server->sent(TOSERVER_INIT)[0];
	ASSERT_EQ(init.size(), (size_t)TOSERVER_INIT_FEATURES_SIZE);
	u32 announced = readU32(&init[TOSERVER_INIT_FEATURES_SIZE - 4]);
	EXPECT_EQ(announced, GAME_FEATURES & ~FEATURE_SPAWN_POSITION);
}

TEST_F(ClientTest, InitIsRepeatedEveryTwoSecondsUntilAnswered)
{
	client->connect(server->address());
	// Step times and whether an init goes out at that step.
	struct Case
	{
		float dtime;
		bool sends;
	} cases[] = {
		{0.5f, true}, {0.5f, false}, {0.5f, false}, {0.5f, false}, {0.499f, false},
		{0.002f, true}, {1.9f, false}, {0.2f, true},
	};
	size_t inits = 0;
	for (auto &c : cases) {
		client->step(c.dtime);
		server->poll();
		// The server lets a message through once the client has answered
		// its id: a step without time carries that answer.
		client->step(0.0f);
		server->poll();
		size_t now = server->sent(TOSERVER_INIT).size();
		EXPECT_EQ(now, inits + (c.sends ? 1 : 0)) << "after " << c.dtime;
		inits = now;
	}
	Bytes init = server->sent(TOSERVER_INIT)[0];
	ASSERT_EQ(init.size(), (size_t)TOSERVER_INIT_FEATURES_SIZE);
	EXPECT_EQ(init[2], SER_FMT_VER_HIGHEST);
	EXPECT_EQ(std::string((const char *)&init[3]), "alice");
	EXPECT_EQ(init[22], 0);
	EXPECT_FALSE(client->connectedAndInitialized());

	server->answerInit(1);
	pump();
	EXPECT_TRUE(client->connectedAndInitialized());
	EXPECT_TRUE(log.contains("Client: TOCLIENT_INIT received with deployed=1\n"));
	EXPECT_EQ(client->deployedFeatures(), 0u); // a 3-byte init deploys nothing

	// No more inits; positions every 0.2 s of step time.
	size_t before = server->sent(TOSERVER_INIT).size();
	for (int i = 0; i < 10; i++)
		pump(1, 0.1f);
	EXPECT_EQ(server->sent(TOSERVER_INIT).size(), before);
	std::vector<Bytes> positions = server->sent(TOSERVER_PLAYERPOS);
	EXPECT_EQ(positions.size(), 5u);
	ASSERT_FALSE(positions.empty());
	ASSERT_EQ(positions[0].size(), (size_t)TOSERVER_PLAYERPOS_SIZE);
	// Our player carries our peer id from the first position on.
	EXPECT_EQ(client->getLocalPlayer()->peer_id, server->client_peer);
	v3f sent = readV3F100(&positions.back()[2]);
	v3f at = client->getLocalPlayer()->getPosition();
	EXPECT_NEAR(sent.Y, at.Y, 20.0f); // it falls between the two
}

TEST_F(ClientTest, DeployedVersionDecidesTheNodeBytesAndAnUnknownOneIsRefused)
{
	struct Case
	{
		u8 deployed;
		bool initialized;
		size_t addnode_size;
	} cases[] = {{0, true, 9}, {1, true, 10}, {2, false, 0}, {255, false, 0}};
	for (auto &c : cases) {
		client.reset();
		server.reset(new TestServer);
		client.reset(new Client(device, materials));
		client->connect(server->address());
		for (int i = 0; i < 5; i++) {
			client->step(0.01f);
			for (auto &m : server->poll())
				if (command(m) == TOSERVER_INIT)
					server->answerInit(c.deployed);
		}
		EXPECT_EQ(client->connectedAndInitialized(), c.initialized) << (int)c.deployed;
		if (!c.initialized) {
			EXPECT_TRUE(log.contains("is not supported; ignored")) << (int)c.deployed;
			continue;
		}
		server->send(blockData(v3s16(0, 0, 0), {}, c.deployed), GAME_CHANNEL_BLOCKS);
		ASSERT_TRUE(pumpUntil([&]() { return hasNode(v3s16(1, 1, 1)); }));
		client->addNode(v3s16(1, 1, 1), MapNode(MATERIAL_GRASS));
		pump();
		std::vector<Bytes> adds = server->sent(TOSERVER_ADDNODE);
		ASSERT_EQ(adds.size(), 1u);
		EXPECT_EQ(adds[0].size(), c.addnode_size);
		EXPECT_EQ(adds[0][8], MATERIAL_GRASS);
	}
}

TEST_F(ClientTest, MessagesBeforeTheHandshakeAreDropped)
{
	client->connect(server->address());
	pump(2);
	EXPECT_FALSE(client->connectedAndInitialized());
	server->send(positionMessage(TOCLIENT_REMOVENODE, v3s16(0, 0, 0)));
	pump(2);
	EXPECT_TRUE(log.contains("WARNING: Client: Server serialization format invalid or not "
				 "initialized. Skipping incoming command=34\n"));
	EXPECT_THROW(
			{
				try {
					client->fetchBlock(v3s16(1, 2, 3));
				} catch (ClientNotReadyException &e) {
					EXPECT_STREQ(e.what(),
							"ClientNotReadyException: connectedAndInitialized() == false");
					throw;
				}
			},
			ClientNotReadyException);
	client->removeNode(v3s16(0, 0, 0));
	client->addNode(v3s16(0, 0, 0), MapNode(MATERIAL_STONE));
	EXPECT_TRUE(log.contains("Client::removeNode() cancelled (not connected)\n"));
	EXPECT_TRUE(log.contains("Client::addNode() cancelled (not connected)\n"));
	EXPECT_TRUE(server->sent(TOSERVER_GETBLOCK).empty());
	EXPECT_TRUE(server->sent(TOSERVER_REMOVENODE).empty());
}

TEST_F(ClientTest, BlocksAreStoredAndOverwrittenInPlace)
{
	handshake();
	v3s16 bp(2, -1, 3);
	v3s16 origin = bp * MAPBLOCK_SIDE;
	server->send(blockData(bp, {v3s16(4, 5, 6)}), GAME_CHANNEL_BLOCKS);
	ASSERT_TRUE(pumpUntil([&]() { return hasNode(origin); }));
	EXPECT_EQ(client->getNode(origin + v3s16(4, 5, 6)).d, MATERIAL_STONE);
	EXPECT_TRUE(log.contains("Client: Thread: BLOCKDATA for (2,-1,3)\n"));
	MapBlock *block = client->getMap().getBlockNoCreate(bp);

	server->send(blockData(bp, {v3s16(7, 7, 7)}), GAME_CHANNEL_BLOCKS);
	ASSERT_TRUE(pumpUntil([&]() {
		return client->getNode(origin + v3s16(7, 7, 7)).d == MATERIAL_STONE;
	}));
	EXPECT_EQ(client->getNode(origin + v3s16(4, 5, 6)).d, MATERIAL_AIR);
	EXPECT_EQ(client->getMap().getBlockNoCreate(bp), block);
	EXPECT_EQ(client->getMap().getSectorNoGenerate(v2s16(2, 3))->getBlocks().size(), 1u);
}

TEST_F(ClientTest, BadBlockMessagesAreDroppedAndTheWorkerGoesOn)
{
	handshake();
	Bytes shorter = blockData(v3s16(1, 0, 0), {});
	shorter.pop_back();
	Bytes unknown = positionMessage(0x77, v3s16(0, 0, 0));
	// Block (3000, 0, 0) is beyond the world's edge.
	Bytes outside = blockData(v3s16(0, 0, 0), {});
	writeV3S16(&outside[2], v3s16(3000, 0, 0));
	server->send(shorter, GAME_CHANNEL_BLOCKS);
	server->send(unknown);
	server->send(outside, GAME_CHANNEL_BLOCKS);
	server->send(blockData(v3s16(5, 0, 0), {}), GAME_CHANNEL_BLOCKS);
	ASSERT_TRUE(pumpUntil([&]() { return hasNode(v3s16(80, 0, 0)); }));
	EXPECT_FALSE(hasNode(v3s16(16, 0, 0)));
	EXPECT_TRUE(log.contains("WARNING: Client: Ignoring unknown command 119\n"));
	// Never asked for and beyond the displayed area: not even looked at.
	EXPECT_TRUE(log.contains("(3000,0,0) was not asked for and is far away; dropped"));
}

// A hostile server cannot grow the client: blocks it was not asked for far
// from the player are not stored, and remote players are capped.
TEST_F(ClientTest, UnaskedFarBlocksAreDroppedAndRemotePlayersAreThoseOfTheLastList)
{
	handshake();
	for (s16 i = 0; i < 200; i++)
		server->send(blockData(v3s16(100 + i, 0, 0), {}), GAME_CHANNEL_BLOCKS);
	// A near one that was not asked for is in the displayed area: stored.
	server->send(blockData(v3s16(3, 0, 0), {}), GAME_CHANNEL_BLOCKS);
	ASSERT_TRUE(pumpUntil([&]() { return hasNode(v3s16(48, 0, 0)); }));
	for (s16 i = 0; i < 200; i++)
		EXPECT_FALSE(hasNode(v3s16((100 + i) * 16, 0, 0)));

	// A hostile server's thousands of ids: each full list replaces the one
	// before, so no more remote players are held than the last one names.
	std::vector<PlayerRecord> records;
	for (u16 id = 2; id < 3002; id++)
		records.push_back({(u16)(id + 10000), v3f(0, 0, 0), v3f(0, 0, 0)});
	for (size_t at = 0; at < records.size(); at += 300)
		server->send(playerPos(std::vector<PlayerRecord>(records.begin() + at,
							   records.begin() + std::min(records.size(), at + 300))));
	ASSERT_TRUE(pumpUntil([&]() { return log.contains("Client: Adding new player 13001\n"); }));
	pump(20);
	EXPECT_EQ(client->getPlayers().size(), 301u); // the last 300 and the local one
	EXPECT_TRUE(log.contains("Client: Removing player 10002\n"));
}

TEST_F(ClientTest, AnUnansweredBlockIsAskedAgainUntilGivenUp)
{
	handshake();
	// The map update thread asks for the camera's block by itself.
	ASSERT_TRUE(pumpUntil([&]() { return !requests().empty(); }));
	EXPECT_EQ(requests(), std::vector<v3s16>{v3s16(0, 0, 0)});

	v3s16 p(4, 5, 6);
	EXPECT_EQ(client->fetchBlock(p), Client::FETCH_SENT);
	EXPECT_EQ(client->fetchBlock(p), Client::FETCH_OUTSTANDING);
	pump();
	EXPECT_EQ(requests().size(), 2u);
	EXPECT_EQ(requests().back(), p);
	EXPECT_EQ(client->outstandingRequests(), 2u);
	Bytes request = server->sent(TOSERVER_GETBLOCK).back();
	EXPECT_EQ(request.size(), (size_t)POSITION_MESSAGE_SIZE);

	// 19.5 s of step time later it is still outstanding; the server keeps
	// the link alive. Unanswered, both were asked again meanwhile (after 4
	// round trips + 1 s each, one repeat at a time), never given up.
	for (int i = 0; i < 39; i++) {
		pump(1, 0.5f);
		server->con.RunTimeouts(0.5f);
	}
	EXPECT_EQ(client->fetchBlock(p), Client::FETCH_OUTSTANDING);
	pump();
	std::vector<v3s16> got = requests();
	size_t asked_p = std::count(got.begin(), got.end(), p);
	size_t asked_camera = std::count(got.begin(), got.end(), v3s16(0, 0, 0));
	EXPECT_GE(asked_p, 2u);
	EXPECT_GE(asked_camera, 2u);
	EXPECT_LE(got.size(), 2u + 20u); // at most one repeat per second
	// At 20 s it is given up and may be asked for again.
	pump(1, 0.5f);
	ASSERT_TRUE(client->connectedAndInitialized());
	EXPECT_EQ(client->fetchBlock(p), Client::FETCH_SENT);
	pump();
	got = requests();
	EXPECT_EQ((size_t)std::count(got.begin(), got.end(), p), asked_p + 1);
	// The camera's block was given up alike; the update thread asks again.
	ASSERT_TRUE(pumpUntil([&]() {
		std::vector<v3s16> r = requests();
		return (size_t)std::count(r.begin(), r.end(), v3s16(0, 0, 0)) > asked_camera;
	}));

	// An answer ends the request.
	server->send(blockData(p, {}), GAME_CHANNEL_BLOCKS);
	ASSERT_TRUE(pumpUntil([&]() { return hasNode(v3s16(64, 80, 96)); }));
	EXPECT_EQ(client->outstandingRequests(), 1u);
}

TEST_F(ClientTest, RequestsGoOutNearestFirstUpToTheWindowAndEachArrivalAsksForMore)
{
	// Asking for the blocks within 4 of the camera's (9 x 9 x 9); the
	// update thread runs a pass only when woken.
	RangeSettings::set(16, 64, false);
	client->getMap().setUpdaterIdleWait(std::chrono::hours(1));
	handshake();
	u32 window = client->requestWindow();
	EXPECT_EQ(window, BlockRequests::WINDOW_START);
	ASSERT_TRUE(pumpUntil([&]() { return requests().size() >= window; }));
	// The server does not answer: nothing more is asked for.
	pump(20);
	std::vector<v3s16> got = requests();
	ASSERT_EQ(got.size(), window);
	EXPECT_EQ(client->outstandingRequests(), window);
	// The camera is at (0, 0, 0) looking along +Z.
	std::vector<v3s16> order;
	ClientMap::passOrder(order, 4, v3f(0, 0, 1));
	EXPECT_EQ(got, std::vector<v3s16>(order.begin(), order.begin() + window));

	// Each block that arrives wakes the update thread, which asks for the
	// next ones in order: one for the answered request and the growth of a
	// full window; none is asked for twice.
	const u32 per_arrival = 1 + BlockRequests::GROWTH_PER_FULL_ARRIVAL;
	for (u32 k = 0; k < 3; k++) {
		server->send(blockData(got[k], {}), GAME_CHANNEL_BLOCKS);
		u32 asked = window + (k + 1) * per_arrival;
		ASSERT_TRUE(pumpUntil([&]() { return requests().size() == asked; })) << k;
		EXPECT_EQ(requests().back(), order[asked - 1]);
	}
	pump(20);
	got = requests();
	EXPECT_EQ(got.size(), window + 3 * per_arrival);
	std::set<v3s16> unique(got.begin(), got.end());
	EXPECT_EQ(unique.size(), got.size());
}

TEST_F(ClientTest, TheUpdateThreadFetchesStoresLightsAndMeshesTheCameraBlock)
{
	handshake();
	ASSERT_TRUE(pumpUntil([&]() { return !requests().empty(); }));
	EXPECT_EQ(requests()[0], v3s16(0, 0, 0));
	server->send(blockData(v3s16(0, 0, 0), {v3s16(8, 8, 8)}), GAME_CHANNEL_BLOCKS);
	ASSERT_TRUE(pumpUntil([&]() {
		if (!hasNode(v3s16(0, 0, 0)))
			return false;
		MapBlock *b = client->getMap().getBlockNoCreate(v3s16(0, 0, 0));
		JMutexAutoLock lock(b->fastfaces_mutex);
		return b->fastfaces->size() == 6;
	}));
	// Sunlight from the open sky above reaches the node over the stone.
	EXPECT_GE(client->getNode(v3s16(8, 9, 8)).light, LIGHT_SUN_MIN);
	EXPECT_TRUE(log.contains("Updating changed MapBlocks at (0,0,0) "));
}

TEST_F(ClientTest, NodeEditsGoToTheServerAndChangeTheMapOnlyWhenBroadcast)
{
	handshake();
	// A stone floor at y = 0 under open sky.
	ASSERT_TRUE(storeFloor());
	// Wait for the update thread's relighting: the air above is sunlit.
	ASSERT_TRUE(pumpUntil([&]() {
		return client->getNode(v3s16(5, 1, 5)).light >= LIGHT_SUN_MIN;
	}));

	client->removeNode(v3s16(5, 0, 5));
	client->addNode(v3s16(5, 3, 5), MapNode(MATERIAL_STONE));
	client->removeNode(v3s16(100, 0, 0));
	client->addNode(v3s16(100, 0, 0), MapNode(MATERIAL_STONE));
	pump();
	EXPECT_TRUE(log.contains("Client::removeNode() cancelled (doesn't exist)\n"));
	EXPECT_TRUE(log.contains("Client::addNode() cancelled (doesn't exist)\n"));
	ASSERT_EQ(server->sent(TOSERVER_REMOVENODE).size(), 1u);
	ASSERT_EQ(server->sent(TOSERVER_ADDNODE).size(), 1u);
	EXPECT_EQ(readV3S16(&server->sent(TOSERVER_REMOVENODE)[0][2]), v3s16(5, 0, 5));
	EXPECT_EQ(readV3S16(&server->sent(TOSERVER_ADDNODE)[0][2]), v3s16(5, 3, 5));
	EXPECT_EQ(client->getNode(v3s16(5, 0, 5)).d, MATERIAL_STONE);
	EXPECT_EQ(client->getNode(v3s16(5, 3, 5)).d, MATERIAL_AIR);

	// The broadcasts come back: dug, then placed over the hole, relit. The
	// step that takes the answer rebuilds the mesh: the next frame shows the
	// hole, its four walls facing into it, whatever the update thread does.
	core::aabbox3d<s16> floor_block(v3s16(0, 0, 0), v3s16(0, 0, 0));
	ASSERT_TRUE(pumpUntil([&]() { return client->areaReady(floor_block); }));
	auto faces = [&]() {
		JMutexAutoLock envlock(client->getEnvMutex());
		MapBlock *b = client->getMap().getBlockNoCreate(v3s16(0, 0, 0));
		JMutexAutoLock lock(b->fastfaces_mutex);
		return b->fastfaces->size();
	};
	size_t faces_before = faces();
	server->send(positionMessage(TOCLIENT_REMOVENODE, v3s16(5, 0, 5)));
	pump();
	EXPECT_EQ(client->getNode(v3s16(5, 0, 5)).d, MATERIAL_AIR);
	EXPECT_GE(client->getNode(v3s16(5, 0, 5)).light, LIGHT_SUN_MIN);
	EXPECT_GT(faces(), faces_before);

	Bytes add = positionMessage(TOCLIENT_ADDNODE, v3s16(5, 3, 5));
	add.push_back(MATERIAL_STONE);
	add.push_back(0);
	server->send(add);
	pump();
	EXPECT_EQ(client->getNode(v3s16(5, 3, 5)).d, MATERIAL_STONE);
	// Its shadow falls down the column into the hole.
	EXPECT_LT(client->getNode(v3s16(5, 2, 5)).light, LIGHT_SUN_MIN);
	EXPECT_LT(client->getNode(v3s16(5, 0, 5)).light, LIGHT_SUN_MIN);

	// Edits where nothing is loaded, and a short add, change nothing.
	server->send(positionMessage(TOCLIENT_REMOVENODE, v3s16(100, 0, 0)));
	Bytes short_add = positionMessage(TOCLIENT_ADDNODE, v3s16(6, 3, 6));
	short_add.push_back(MATERIAL_STONE);
	server->send(short_add);
	pump();
	EXPECT_EQ(client->getNode(v3s16(6, 3, 6)).d, MATERIAL_AIR);
}

// An answer made before an edit can arrive after it (blocks and edits go
// on different channels): the edit is not undone by it.
TEST_F(ClientTest, AnAnswerMadeBeforeAnEditDoesNotUndoIt)
{
	handshake();
	ASSERT_TRUE(pumpUntil([&]() { return !requests().empty(); }));
	ASSERT_EQ(requests()[0], v3s16(0, 0, 0));
	// While (0,0,0) is asked for: a stone placed, and a stone dug that the
	// answer still holds.
	Bytes add = positionMessage(TOCLIENT_ADDNODE, v3s16(2, 2, 2));
	add.push_back(MATERIAL_STONE);
	add.push_back(0);
	server->send(add);
	server->send(positionMessage(TOCLIENT_REMOVENODE, v3s16(3, 3, 3)));
	pump(5);
	server->send(blockData(v3s16(0, 0, 0), {v3s16(3, 3, 3)}), GAME_CHANNEL_BLOCKS);
	ASSERT_TRUE(pumpUntil([&]() { return hasNode(v3s16(0, 0, 0)); }));
	EXPECT_EQ(client->getNode(v3s16(2, 2, 2)).d, MATERIAL_STONE);
	EXPECT_EQ(client->getNode(v3s16(3, 3, 3)).d, MATERIAL_AIR);

	// Nothing is asked for any more: a later block is taken as it is, the
	// held edits forgotten.
	server->send(blockData(v3s16(0, 0, 0), {v3s16(4, 4, 4)}), GAME_CHANNEL_BLOCKS);
	ASSERT_TRUE(pumpUntil([&]() { return client->getNode(v3s16(4, 4, 4)).d == MATERIAL_STONE; }));
	EXPECT_EQ(client->getNode(v3s16(2, 2, 2)).d, MATERIAL_AIR);
}

TEST_F(ClientTest, RemotePlayersAreCreatedMovedAndNamed)
{
	handshake();
	u16 own = server->client_peer;
	ASSERT_NE(own, 0);
	Bytes pos = playerPos({{own, v3f(1, 2, 3), v3f(0, 0, 0)},
			{7, v3f(1.5f, -20.25f, 300), v3f(0, -10, 0.004f)}, {0, v3f(9, 9, 9), v3f(0, 0, 0)}});
	pos.resize(pos.size() + 10); // a partial record is ignored
	v3f local_before = client->getLocalPlayer()->getPosition();
	server->send(pos, GAME_CHANNEL_MAIN, false);
	pump(1, 0.0f); // no time: gravity leaves the speeds as received
	EXPECT_TRUE(log.contains("Client: Adding new player 7\n"));
	core::list<Player *> players = client->getPlayers();
	EXPECT_EQ(players.size(), 2u);
	Player *remote = nullptr;
	for (Player *p : players)
		if (!p->isLocal())
			remote = p;
	ASSERT_NE(remote, nullptr);
	EXPECT_EQ(remote->peer_id, 7);
	EXPECT_EQ(remote->getID(), 7);
	EXPECT_NEAR(remote->getPosition().X, 1.5f, 1e-4);
	EXPECT_NEAR(remote->getPosition().Y, -20.25f, 1e-4);
	EXPECT_NEAR(remote->getPosition().Z, 300.0f, 1e-3);
	EXPECT_NEAR(remote->speed.Y, -10.0f, 1e-4);
	EXPECT_EQ(remote->speed.Z, 0.0f); // under a hundredth
	EXPECT_NE(remote->getSprite(), nullptr);
	// Neither our own record nor the one with id 0 moved our player.
	EXPECT_NEAR(client->getLocalPlayer()->getPosition().Y, local_before.Y, 5.0f);

	server->send(playerPos({{7, v3f(10, 20, 30), v3f(0, 0, 0)}}), GAME_CHANNEL_MAIN, false);
	server->send(playerInfo({{own, "me"}, {7, "bob"}, {9, std::string(20, 'x')}}));
	pump();
	EXPECT_EQ(client->getPlayers().size(), 3u);
	EXPECT_NEAR(remote->getPosition().X, 10.0f, 1e-4);
	EXPECT_STREQ(remote->getName(), "bob");
	bool found = false;
	for (Player *p : client->getPlayers())
		if (p->peer_id == 9) {
			found = true;
			EXPECT_EQ(std::string(p->getName()), std::string(19, 'x'));
		}
	EXPECT_TRUE(found);
	EXPECT_STREQ(client->getLocalPlayer()->getName(), "alice");

	// Positions beyond the world's nodes, or impossible speeds, cannot be
	// moved against the map: the record is dropped, no player is made.
	server->send(playerPos({{11, v3f(400000, 0, 0), v3f(0, 0, 0)},
				      {12, v3f(0, 0, 0), v3f(0, 20000, 0)},
				      {7, v3f(327000, 1, 2), v3f(0, 0, 0)}, {9, v3f(0, 0, 0), v3f(0, 0, 0)}}),
			GAME_CHANNEL_MAIN, false);
	pump(1, 0.0f);
	EXPECT_EQ(client->getPlayers().size(), 3u);
	EXPECT_TRUE(log.contains("Client: Dropping TOCLIENT_PLAYERPOS record outside the world for "
				 "peer_id=11\n"));
	EXPECT_NEAR(remote->getPosition().X, 327000.0f, 0.1f);
}

TEST_F(ClientTest, ALostServerEndsTheStepWithPeerNotFound)
{
	handshake();
	// The server falls silent; 20 s of step time later its peer is gone.
	bool lost = false;
	for (int i = 0; i < 60 && !lost; i++) {
		try {
			client->step(0.5f);
		} catch (con::PeerNotFoundException &) {
			lost = true;
		}
	}
	EXPECT_TRUE(lost);
	EXPECT_FALSE(client->connectedAndInitialized());
	EXPECT_TRUE(client->isFetchingBlocks());
	EXPECT_THROW(client->fetchBlock(v3s16(1, 0, 0)), ClientNotReadyException);
	EXPECT_TRUE(eventually([&]() {
		return log.contains("Client::AsyncProcessData(): Cancelling: The server connection "
				    "doesn't exist (a timeout?)\n");
	}));
}

// A server that knows nothing of leaving (plain messages only): a departed
// player goes from our screen when the server's full lists stop naming it,
// by positions or by names, its sprite and label with it.
TEST_F(ClientTest, RemotePlayersAbsentFromTheFullListsAreRemoved)
{
	handshake();
	u16 own = server->client_peer;
	ASSERT_NE(own, 0);
	v3f at(10, 20, 30), still(0, 0, 0);
	struct Case
	{
		const char *what;
		Bytes list;
		std::set<u16> stay;
	} cases[] = {
		{"positions without 8", playerPos({{own, at, still}, {7, at, still}}), {7}},
		{"names without 7", playerInfo({{own, "me"}, {8, "Cy"}}), {8}},
		{"positions of ours alone", playerPos({{own, at, still}}), {}},
		{"no names at all", playerInfo({}), {}},
		// A record dropped for its values still names a present player.
		{"positions, one beyond the world",
				playerPos({{7, v3f(400000, 0, 0), still}, {own, at, still}}), {7}},
	};
	auto remotes = [&]() {
		std::set<u16> ids;
		for (Player *p : client->getPlayers())
			if (!p->isLocal())
				ids.insert(p->peer_id);
		return ids;
	};
	scene::ISceneManager *smgr = device->getSceneManager();
	for (auto &c : cases) {
		server->send(playerPos({{7, at, still}, {8, at, still}}));
		ASSERT_TRUE(pumpUntil([&]() { return remotes() == std::set<u16>({7, 8}); })) << c.what;
		ASSERT_NE(smgr->getSceneNodeFromId(8), nullptr) << c.what;
		server->send(c.list);
		ASSERT_TRUE(pumpUntil([&]() { return remotes() == c.stay; })) << c.what;
		EXPECT_NE(client->getLocalPlayer(), nullptr) << c.what;
		for (u16 id : {7, 8}) {
			bool gone = c.stay.count(id) == 0;
			EXPECT_EQ(smgr->getSceneNodeFromId(id) == nullptr, gone) << c.what << " " << id;
			if (gone) {
				EXPECT_TRUE(log.contains("Client: Removing player " + std::to_string(id) + "\n"))
						<< c.what;
			}
		}
	}
}

// Never into a player's space, ours or another's: such a place is not sent.
TEST_F(ClientTest, NodesAreNotPlacedIntoAPlayer)
{
	handshake();
	// A stone floor at y = 0; we stand on (0,0,0), player 7 on (3,0,0).
	ASSERT_TRUE(storeFloor());
	server->send(playerPos({{7, v3f(30, 5, 0), v3f(0, 0, 0)}}));
	Player *other = nullptr;
	ASSERT_TRUE(pumpUntil([&]() {
		for (Player *p : client->getPlayers())
			if (p->peer_id == 7)
				other = p;
		return other != nullptr;
	}));
	// Held by the floor.
	EXPECT_NEAR(other->getPosition().X, 30.0f, 0.01f);
	EXPECT_NEAR(other->getPosition().Y, 5.0f, 0.01f);

	struct Case
	{
		v3s16 p;
		bool sent;
	} cases[] = {
		{v3s16(0, 1, 0), false}, // our legs
		{v3s16(0, 2, 0), false}, // our head
		{v3s16(3, 1, 0), false}, // the other's legs
		{v3s16(3, 2, 0), false},
		{v3s16(0, 3, 0), true}, // just above our head
		{v3s16(1, 1, 0), true}, // beside us
		{v3s16(2, 1, 0), true}, // between us
		{v3s16(3, 3, 0), true}, // just above the other's head
		{v3s16(4, 1, 0), true}, // beside the other
	};
	std::vector<v3s16> want;
	for (auto &c : cases) {
		client->getLocalPlayer()->setPosition(v3f(0, 5, 0));
		client->addNode(c.p, MapNode(MATERIAL_STONE));
		if (c.sent)
			want.push_back(c.p);
	}
	ASSERT_TRUE(pumpUntil([&]() { return server->sent(TOSERVER_ADDNODE).size() >= want.size(); }));
	pump(5);
	std::vector<v3s16> got;
	for (auto &m : server->sent(TOSERVER_ADDNODE))
		got.push_back(readV3S16(&m[2]));
	EXPECT_EQ(got, want);
	EXPECT_TRUE(log.contains("Client::addNode() cancelled (a player is there)\n"));
}

// Quitting in order: the leave goes out once, as the command alone, and the
// wait ends with its acknowledgement; unanswered, the wait still ends. A
// client that never connected has nobody to tell.
TEST_F(ClientTest, LeavingSendsTheCommandAloneAndWaitsBrieflyForItsAcknowledgement)
{
	EXPECT_TRUE(client->leave(5.0f));
	handshake();
	pump(2);
	size_t before = server->all.size();

	// Unanswered: nobody takes the datagrams meanwhile.
	EXPECT_FALSE(client->leave(0.2f));
	// Answered: the server end takes (and so acknowledges) what comes.
	std::atomic<bool> waiting(true);
	std::thread answering([&]() {
		while (waiting) {
			server->poll();
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	});
	bool acknowledged = client->leave(5.0f);
	waiting = false;
	answering.join();
	EXPECT_TRUE(acknowledged);
	std::vector<Bytes> leaves = server->sent(TOSERVER_LEAVE);
	// The first leave's resends come as one message: the same sequence number.
	ASSERT_EQ(leaves.size(), 2u);
	for (auto &m : leaves)
		EXPECT_EQ(m, Bytes({0x00, 0x31}));
	// Besides the map's block requests, nothing else: no positions.
	size_t others = 0;
	for (size_t i = before; i < server->all.size(); i++)
		others += command(server->all[i]) != TOSERVER_LEAVE
				&& command(server->all[i]) != TOSERVER_GETBLOCK;
	EXPECT_EQ(others, 0u);
}
