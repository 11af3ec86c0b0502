#include "server.h"
#include "blockmaker.h"
#include "debug.h"
#include "map.h"
#include "mapblock.h"
#include "mapnode.h"
#include "peerlimits.h"
#include "server/testclient.h"
#include "servermap.h"
#include "lockedstringbuf.h"
#include "tempdir.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace
{

// A server on a free port with its own save directory and a captured
// debug stream.
class ServerFixture : public ::testing::Test
{
protected:
	void SetUp() override
	{
		sockets_init();
		m_old_dout = dout_server_ptr;
		dout_server_ptr = &m_debug;
		m_dir = makeTempDir("gm_server_test");
		m_mapdir = m_dir + "/map";
	}

	void TearDown() override
	{
		delete m_server;
		m_server = NULL;
		dout_server_ptr = m_old_dout;
		removeTree(m_dir);
	}

	void startServer()
	{
		m_server = new Server(m_mapdir);
		m_port = startOnFreePort(*m_server);
		if (m_port == 0)
			FAIL() << "no free port";
	}

	// A connected client that has finished the handshake in `version`.
	TestClient *joined(u8 version, const char *name = "tester")
	{
		TestClient *c = new TestClient();
		m_clients.emplace_back(c);
		EXPECT_TRUE(c->connect(m_port));
		c->handshake(version, name);
		return c;
	}

	// Waits (bounded) until the server's player list satisfies pred.
	template <typename Pred>
	bool waitPlayers(Pred pred, double max_s = 5.0)
	{
		auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds((int)(max_s * 1000));
		for (;;) {
			core::list<PlayerInfo> l = m_server->getPlayerInfo();
			if (pred(l))
				return true;
			if (std::chrono::steady_clock::now() > end)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
	}

	bool debugContains(const std::string &s, double max_s = 5.0)
	{
		auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds((int)(max_s * 1000));
		for (;;) {
			if (m_debug_buf.text().find(s) != std::string::npos)
				return true;
			if (std::chrono::steady_clock::now() > end)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
	}

	LockedStringBuf m_debug_buf;
	std::ostream m_debug{&m_debug_buf};
	std::ostream *m_old_dout = NULL;
	std::string m_dir, m_mapdir;
	Server *m_server = NULL;
	u16 m_port = 0;
	std::vector<std::unique_ptr<TestClient>> m_clients;
};

// Node index of a block-local position in the block bytes.
unsigned int nodeIndex(v3s16 p) { return p.Z * 256 + p.Y * 16 + p.X; }

TEST_F(ServerFixture, HandshakeDeploysTheLowerVersion)
{
	startServer();
	struct Case
	{
		u8 announced;
		int deployed;
	} cases[] = {{0, 0}, {1, 1}, {255, 1}, {2, 1}};
	for (auto &c : cases) {
		TestClient *client = joined(c.announced);
		Msg m;
		// The version is observable in the block length.
		client->send(TestClient::position(TOSERVER_GETBLOCK, v3s16(0, 0, 0)), GAME_CHANNEL_BLOCKS);
		ASSERT_TRUE(client->waitFor(TOCLIENT_BLOCKDATA, m)) << (int)c.announced;
		EXPECT_EQ(m.size(), c.deployed == 0 ? 8u + 4097 : 8u + 8193) << (int)c.announced;
	}
	EXPECT_TRUE(waitPlayers([](core::list<PlayerInfo> &l) { return l.size() == 4; }));
}

TEST_F(ServerFixture, RepeatedInitGetsTwoAnswersAndOnePlayer)
{
	startServer();
	TestClient c;
	ASSERT_TRUE(c.connect(m_port));
	c.send(TestClient::init(1, "Ada"));
	c.send(TestClient::init(0, "Other"));
	Msg a, b;
	ASSERT_TRUE(c.waitFor(TOCLIENT_INIT, a));
	ASSERT_TRUE(c.waitFor(TOCLIENT_INIT, b));
	ASSERT_EQ(a.size(), 3u);
	EXPECT_EQ(a[2], 1);
	// The second init refreshes the version.
	EXPECT_EQ(b[2], 0);
	core::list<PlayerInfo> l = m_server->getPlayerInfo();
	ASSERT_EQ(l.size(), 1u);
	EXPECT_STREQ(l.begin()->name, "Ada");
	EXPECT_EQ(l.begin()->id, c.peerId());
}

TEST_F(ServerFixture, InitSizesAndNames)
{
	startServer();
	Msg full_field = TestClient::init(1, "");
	memset(&full_field[3], 'n', PLAYERNAME_SIZE); // no zero in the field
	Msg three = {0, TOSERVER_INIT, 1};
	Msg two = {0, TOSERVER_INIT};
	struct Case
	{
		Msg msg;
		bool answered;
		const char *name;
	} cases[] = {
		{full_field, true, "nnnnnnnnnnnnnnnnnnn"},
		{three, true, "<not set>"},
		{two, false, ""},
		{TestClient::init(1, "Ada"), true, "Ada"},
	};
	for (auto &c : cases) {
		TestClient client;
		ASSERT_TRUE(client.connect(m_port));
		client.send(c.msg);
		Msg answer;
		bool got = client.waitFor(TOCLIENT_INIT, answer, c.answered ? 5.0 : 0.3);
		EXPECT_EQ(got, c.answered) << c.name;
		if (!got)
			continue;
		u16 id = client.peerId();
		EXPECT_TRUE(waitPlayers([&](core::list<PlayerInfo> &l) {
			for (auto i = l.begin(); i != l.end(); i++)
				if (i->id == id)
					return std::string(i->name) == c.name;
			return false;
		})) << c.name;
	}
}

TEST_F(ServerFixture, GeneratedBlockIsServedInBothVersions)
{
	startServer();
	TestClient *v0 = joined(0);
	TestClient *v1 = joined(1);
	v3s16 p(1, -1, 2);
	Msg m0, m1;
	v0->send(TestClient::position(TOSERVER_GETBLOCK, p), GAME_CHANNEL_BLOCKS);
	v1->send(TestClient::position(TOSERVER_GETBLOCK, p), GAME_CHANNEL_BLOCKS);
	ASSERT_TRUE(v0->waitFor(TOCLIENT_BLOCKDATA, m0));
	ASSERT_TRUE(v1->waitFor(TOCLIENT_BLOCKDATA, m1));
	ASSERT_EQ(m0.size(), 8u + 4097);
	ASSERT_EQ(m1.size(), 8u + 8193);
	EXPECT_EQ(readV3S16(&m0[2]), p);
	EXPECT_EQ(readV3S16(&m1[2]), p);
	// Same block: version 0 carries the materials of version 1.
	EXPECT_EQ(m0[8], m1[8]);
	for (unsigned int i = 0; i < 4096; i++)
		ASSERT_EQ(m0[9 + i], m1[9 + 2 * i]) << i;
}

TEST_F(ServerFixture, StoredBlockIsServedAsSaved)
{
	v3s16 blockpos(0, 0, 0);
	v3s16 local(1, 2, 3);
	{
		ServerMap map(m_mapdir);
		MapBlock *block = map.getBlock(blockpos, true);
		MapNode n(7, LIGHT_NONE, 5);
		block->setNode(local, n);
		// Destruction saves it.
	}
	std::ifstream f(m_mapdir + "/sectors/00000000/0000", std::ios::binary);
	std::string file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	ASSERT_EQ(file.size(), 8194u);

	startServer();
	TestClient *v0 = joined(0);
	TestClient *v1 = joined(1);
	Msg m0, m1;
	v0->send(TestClient::position(TOSERVER_GETBLOCK, blockpos), GAME_CHANNEL_BLOCKS);
	v1->send(TestClient::position(TOSERVER_GETBLOCK, blockpos), GAME_CHANNEL_BLOCKS);
	ASSERT_TRUE(v0->waitFor(TOCLIENT_BLOCKDATA, m0));
	ASSERT_TRUE(v1->waitFor(TOCLIENT_BLOCKDATA, m1));
	ASSERT_EQ(m1.size(), 8u + 8193);
	EXPECT_EQ(std::string(m1.begin() + 8, m1.end()), file.substr(1));
	unsigned int i = nodeIndex(local);
	EXPECT_EQ(m1[9 + 2 * i], 7);
	EXPECT_EQ(m1[10 + 2 * i], 5);
	ASSERT_EQ(m0.size(), 8u + 4097);
	EXPECT_EQ(m0[9 + i], 7);
}

// A periodic save that fails (the save directory replaced by a file) is
// reported, keeps the edit marked, and the next interval's save writes it.
TEST_F(ServerFixture, FailedPeriodicSaveIsRetriedAtTheNextInterval)
{
	startServer();
	TestClient *c = joined(1);
	Msg m;
	c->send(TestClient::position(TOSERVER_GETBLOCK, v3s16(0, 0, 0)), GAME_CHANNEL_BLOCKS);
	ASSERT_TRUE(c->waitFor(TOCLIENT_BLOCKDATA, m));
	u8 node[2] = {7, 0};
	c->send(TestClient::addNode(v3s16(1, 2, 3), node, 2));
	ASSERT_TRUE(c->waitFor(TOCLIENT_ADDNODE, m));

	std::string aside = m_dir + "/map.aside";
	ASSERT_EQ(rename(m_mapdir.c_str(), aside.c_str()), 0);
	{
		std::ofstream f(m_mapdir);
	}
	m_server->step(60.0f);
	ASSERT_TRUE(debugContains("ServerMap: Failed to create directory \"" + m_mapdir + "/sectors\""));

	ASSERT_EQ(unlink(m_mapdir.c_str()), 0);
	ASSERT_EQ(rename(aside.c_str(), m_mapdir.c_str()), 0);
	std::string block;
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	for (int i = 0; std::chrono::steady_clock::now() < end; i++) {
		// One interval, then a wait for its thread.
		if (i % 100 == 0)
			m_server->step(60.0f);
		std::ifstream f(m_mapdir + "/sectors/00000000/0000", std::ios::binary);
		block.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
		if (block.size() == 8194u && (u8)block[2 + 2 * nodeIndex(v3s16(1, 2, 3))] == 7)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	ASSERT_EQ(block.size(), 8194u);
	EXPECT_EQ((u8)block[2 + 2 * nodeIndex(v3s16(1, 2, 3))], 7);
}

TEST_F(ServerFixture, NodeEditsAreAppliedAndBroadcastInEachPeersVersion)
{
	startServer();
	TestClient *v1 = joined(1);
	TestClient *v0 = joined(0);
	v3s16 blockpos(0, 0, 0);
	Msg m;
	v1->send(TestClient::position(TOSERVER_GETBLOCK, blockpos), GAME_CHANNEL_BLOCKS);
	ASSERT_TRUE(v1->waitFor(TOCLIENT_BLOCKDATA, m));

	// The version-1 peer places a torch with a param; the version-0 peer
	// must get a 9-byte message it can decode.
	v3s16 p(4, 5, 6);
	u8 node[2] = {MATERIAL_TORCH, 9};
	v1->send(TestClient::addNode(p, node, 2));
	Msg a1, a0;
	ASSERT_TRUE(v1->waitFor(TOCLIENT_ADDNODE, a1));
	ASSERT_TRUE(v0->waitFor(TOCLIENT_ADDNODE, a0));
	ASSERT_EQ(a1.size(), 10u);
	ASSERT_EQ(a0.size(), 9u);
	EXPECT_EQ(readV3S16(&a1[2]), p);
	EXPECT_EQ(readV3S16(&a0[2]), p);
	EXPECT_EQ(a1[8], MATERIAL_TORCH);
	EXPECT_EQ(a1[9], 9);
	EXPECT_EQ(a0[8], MATERIAL_TORCH);

	// And the other way round: param arrives as 0 from a version-0 peer.
	v3s16 q(7, 8, 9);
	u8 stone[1] = {MATERIAL_STONE};
	// Within its reach, standing on it (no node is placed into a player).
	v0->send(TestClient::playerPos(Map::intToFloat(q) + v3f(0, NODE_SIZE / 2, 0), v3f(0, 0, 0)));
	v0->send(TestClient::addNode(q, stone, 1));
	ASSERT_TRUE(v1->waitFor(TOCLIENT_ADDNODE, a1));
	ASSERT_TRUE(v0->waitFor(TOCLIENT_ADDNODE, a0));
	ASSERT_EQ(a1.size(), 10u);
	EXPECT_EQ(a1[8], MATERIAL_STONE);
	EXPECT_EQ(a1[9], 0);
	ASSERT_EQ(a0.size(), 9u);

	v3s16 r(0, 0, 0);
	v0->send(TestClient::playerPos(v3f(0, 0, 0), v3f(0, 0, 0)));
	v0->send(TestClient::position(TOSERVER_REMOVENODE, r));
	Msg r1, r0;
	ASSERT_TRUE(v1->waitFor(TOCLIENT_REMOVENODE, r1));
	ASSERT_TRUE(v0->waitFor(TOCLIENT_REMOVENODE, r0));
	EXPECT_EQ(r1.size(), 8u);
	EXPECT_EQ(readV3S16(&r0[2]), r);

	// The map holds all three edits.
	v1->send(TestClient::position(TOSERVER_GETBLOCK, blockpos), GAME_CHANNEL_BLOCKS);
	ASSERT_TRUE(v1->waitFor(TOCLIENT_BLOCKDATA, m));
	EXPECT_EQ(m[9 + 2 * nodeIndex(p)], MATERIAL_TORCH);
	EXPECT_EQ(m[10 + 2 * nodeIndex(p)], 9);
	EXPECT_EQ(m[9 + 2 * nodeIndex(q)], MATERIAL_STONE);
	EXPECT_EQ(m[9 + 2 * nodeIndex(r)], MATERIAL_AIR);
	EXPECT_EQ(m[10 + 2 * nodeIndex(r)], 0);
}

// Each short message is followed by a probe on the same channel that has a
// known answer: in-order delivery means that the first answer seen is the
// probe's exactly when the short message was dropped.
TEST_F(ServerFixture, MessagesBelowTheirMinimumSizeAreDropped)
{
	startServer();
	TestClient *v1 = joined(1);
	TestClient *v0 = joined(0);
	Msg m;
	v3s16 loaded(0, 0, 0);
	v1->send(TestClient::position(TOSERVER_GETBLOCK, loaded), GAME_CHANNEL_BLOCKS);
	ASSERT_TRUE(v1->waitFor(TOCLIENT_BLOCKDATA, m));

	Msg getblock7 = TestClient::position(TOSERVER_GETBLOCK, v3s16(0, 1, 0));
	getblock7.resize(7);
	Msg remove7 = TestClient::position(TOSERVER_REMOVENODE, v3s16(1, 1, 1));
	remove7.resize(7);
	u8 node[2] = {MATERIAL_GRASS, 1};
	Msg add9 = TestClient::addNode(v3s16(2, 2, 2), node, 1); // short for version 1
	Msg add8 = TestClient::addNode(v3s16(3, 3, 3), node, 0); // short for version 0
	Msg cmd_only = {0, TOSERVER_GETBLOCK};
	Msg one_byte = {0};

	struct Case
	{
		const char *what;
		TestClient *client;
		Msg msg;
		u8 channel;
	} cases[] = {
		{"GETBLOCK of 7", v1, getblock7, GAME_CHANNEL_BLOCKS},
		{"GETBLOCK of 2", v1, cmd_only, GAME_CHANNEL_BLOCKS},
		{"1 byte", v1, one_byte, GAME_CHANNEL_BLOCKS},
		{"REMOVENODE of 7", v1, remove7, GAME_CHANNEL_MAIN},
		{"ADDNODE of 9 from version 1", v1, add9, GAME_CHANNEL_MAIN},
		{"ADDNODE of 8 from version 0", v0, add8, GAME_CHANNEL_MAIN},
	};
	int probe = 0;
	for (auto &c : cases) {
		probe++;
		c.client->forget();
		c.client->send(c.msg, c.channel);
		v3s16 pp(probe, 15, probe);
		if (c.channel == GAME_CHANNEL_BLOCKS) {
			c.client->send(TestClient::position(TOSERVER_GETBLOCK, v3s16(0, 0, 0)), c.channel);
			ASSERT_TRUE(c.client->waitFor(TOCLIENT_BLOCKDATA, m)) << c.what;
			EXPECT_EQ(readV3S16(&m[2]), v3s16(0, 0, 0)) << c.what;
		} else {
			c.client->send(TestClient::playerPos(Map::intToFloat(pp), v3f(0, 0, 0)));
			c.client->send(TestClient::position(TOSERVER_REMOVENODE, pp), c.channel);
			// Broadcasts of earlier probes may still come in first.
			bool seen = false;
			while (!seen && c.client->waitFor(TOCLIENT_REMOVENODE, m))
				seen = readV3S16(&m[2]) == pp;
			ASSERT_TRUE(seen) << c.what;
			Msg stray;
			EXPECT_FALSE(c.client->waitFor(TOCLIENT_ADDNODE, stray, 0.0)) << c.what;
		}
	}

	// At their minimum sizes the same edits are taken.
	struct Exact
	{
		TestClient *client;
		unsigned int nodelen;
		v3s16 p;
	} exact[] = {{v1, 2, v3s16(5, 5, 5)}, {v0, 1, v3s16(6, 6, 6)}};
	for (auto &e : exact) {
		e.client->forget();
		e.client->send(TestClient::addNode(e.p, node, e.nodelen));
		bool seen = false;
		while (!seen && e.client->waitFor(TOCLIENT_ADDNODE, m))
			seen = readV3S16(&m[2]) == e.p;
		EXPECT_TRUE(seen) << e.nodelen;
	}

	// Back at the origin (the probes moved it; a player walks there in a
	// few seconds of step time), then a position message of 25 bytes is
	// dropped, one of 26 is taken.
	for (int i = 0; i < 50; i++)
		m_server->step(0.1f);
	v1->send(TestClient::playerPos(v3f(0, 0, 0), v3f(0, 0, 0)));
	Msg pos = TestClient::playerPos(v3f(12.5, 3, 4), v3f(0, 0, 0));
	Msg pos25(pos.begin(), pos.begin() + 25);
	v1->send(pos25);
	v1->send(TestClient::position(TOSERVER_REMOVENODE, v3s16(5, 5, 5)));
	ASSERT_TRUE(v1->waitFor(TOCLIENT_REMOVENODE, m));
	u16 id = v1->peerId();
	auto at = [&](f32 x) {
		return [=](core::list<PlayerInfo> &l) {
			for (auto i = l.begin(); i != l.end(); i++)
				if (i->id == id)
					return i->position.X == x;
			return false;
		};
	};
	EXPECT_TRUE(waitPlayers(at(0.0f)));
	v1->send(pos);
	EXPECT_TRUE(waitPlayers(at(12.5f)));
}

TEST_F(ServerFixture, UnknownCommandsAndMessagesBeforeTheHandshakeAreDropped)
{
	startServer();
	TestClient c;
	ASSERT_TRUE(c.connect(m_port));
	c.send(TestClient::position(TOSERVER_GETBLOCK, v3s16(0, 0, 0)), GAME_CHANNEL_BLOCKS);
	EXPECT_TRUE(debugContains("Server::ProcessData(): Cancelling: Peer serialization format invalid"
							  " or not initialized. Skipping incoming command=32"));
	ASSERT_EQ(c.handshake(1, "late"), 1);

	Msg m;
	for (u16 command : {(u16)TOSERVER_DEPRECATED1, (u16)0x99, (u16)0}) {
		Msg unknown(8, 0);
		writeU16(&unknown[0], command);
		c.send(unknown, GAME_CHANNEL_BLOCKS);
		std::ostringstream line;
		line << "WARNING: Server::ProcessData(): Ingoring unknown command " << command << "\n";
		EXPECT_TRUE(debugContains(line.str())) << command;
	}
	c.send(TestClient::position(TOSERVER_GETBLOCK, v3s16(0, 0, 0)), GAME_CHANNEL_BLOCKS);
	ASSERT_TRUE(c.waitFor(TOCLIENT_BLOCKDATA, m));
	// Only the answer to the request after the handshake.
	EXPECT_FALSE(c.waitFor(TOCLIENT_BLOCKDATA, m, 0.2));
}

TEST_F(ServerFixture, PositionsOutsideTheWorldNeverReachTheMap)
{
	startServer();
	TestClient *c = joined(1);
	Msg m;
	u8 node[2] = {MATERIAL_STONE, 0};
	struct Case
	{
		Msg msg;
		u8 channel;
		const char *line;
	} cases[] = {
		{TestClient::position(TOSERVER_GETBLOCK, v3s16(2048, 0, 0)), GAME_CHANNEL_BLOCKS,
				"Dropping TOSERVER_GETBLOCK outside the world: (2048,0,0)"},
		{TestClient::position(TOSERVER_GETBLOCK, v3s16(0, -2049, 0)), GAME_CHANNEL_BLOCKS,
				"Dropping TOSERVER_GETBLOCK outside the world: (0,-2049,0)"},
		{TestClient::position(TOSERVER_GETBLOCK, v3s16(0, 0, -32768)), GAME_CHANNEL_BLOCKS,
				"Dropping TOSERVER_GETBLOCK outside the world: (0,0,-32768)"},
		{TestClient::playerPos(v3f(0, 400000, 0), v3f(0, 0, 0)), GAME_CHANNEL_MAIN,
				"Dropping TOSERVER_PLAYERPOS outside the world"},
		{TestClient::playerPos(v3f(0, 0, 0), v3f(-2e7, 0, 0)), GAME_CHANNEL_MAIN,
				"Dropping TOSERVER_PLAYERPOS outside the world"},
	};
	for (auto &k : cases) {
		c->send(k.msg, k.channel);
		EXPECT_TRUE(debugContains(k.line)) << k.line;
	}
	// The edge blocks of the world are served.
	for (v3s16 p : {v3s16(2047, 0, 0), v3s16(-2048, 0, 0)}) {
		// From a player that joined there (its first report is taken as
		// given), as a correct client asks.
		TestClient *e = joined(1, "edge");
		e->send(TestClient::playerPos(v3f(p.X * 160.0f + 80, 0, 0), v3f(0, 0, 0)));
		e->send(TestClient::position(TOSERVER_GETBLOCK, p), GAME_CHANNEL_BLOCKS);
		ASSERT_TRUE(e->waitFor(TOCLIENT_BLOCKDATA, m, 10.0));
		EXPECT_EQ(readV3S16(&m[2]), p);
	}
	// The marker material is never stored or relayed.
	c->send(TestClient::playerPos(v3f(0, 0, 0), v3f(0, 0, 0)));
	c->send(TestClient::position(TOSERVER_GETBLOCK, v3s16(0, 0, 0)), GAME_CHANNEL_BLOCKS);
	ASSERT_TRUE(c->waitFor(TOCLIENT_BLOCKDATA, m));
	u8 unknown[2] = {MATERIAL_UNKNOWN, 0};
	c->send(TestClient::addNode(v3s16(1, 1, 1), unknown, 2));
	EXPECT_TRUE(debugContains("Dropping TOSERVER_ADDNODE with material 255"));
	c->send(TestClient::addNode(v3s16(2, 2, 2), node, 2));
	ASSERT_TRUE(c->waitFor(TOCLIENT_ADDNODE, m));
	EXPECT_EQ(readV3S16(&m[2]), v3s16(2, 2, 2));
	u16 id = c->peerId();
	EXPECT_TRUE(waitPlayers([id](core::list<PlayerInfo> &l) {
		for (PlayerInfo &i : l)
			if (i.id == id)
				return i.position == v3f(0, 0, 0);
		return false;
	}));
	EXPECT_FALSE(debugContains("Some exception", 0.0));
}

// Feet on the top face of an unloaded (so solid) node: stepping leaves the
// position as sent, so the broadcast shows the wire values exactly.
TEST_F(ServerFixture, PositionsAndNamesAreBroadcastToAll)
{
	startServer();
	TestClient *a = joined(1, "Ada");
	Msg raw_name = TestClient::init(1, "");
	const char weird[] = "Bo\x1b[2J\x7f\xff";
	memcpy(&raw_name[3], weird, sizeof(weird) - 1);
	TestClient *b = new TestClient();
	m_clients.emplace_back(b);
	ASSERT_TRUE(b->connect(m_port));
	b->send(raw_name);
	Msg m;
	ASSERT_TRUE(b->waitFor(TOCLIENT_INIT, m));

	v3f pa(1.5, 10005, -1.239f);
	v3f pb(-0.004f, 10005, 123.456f);
	a->send(TestClient::playerPos(pa, v3f(0, 0, 0)));
	b->send(TestClient::playerPos(pb, v3f(0, 0, 0)));
	ASSERT_TRUE(waitPlayers([](core::list<PlayerInfo> &l) {
		int n = 0;
		for (auto i = l.begin(); i != l.end(); i++)
			n += i->position.Y == 10005.0f;
		return n == 2;
	}));

	// Positions every 0.2 s, names every 10 s of step time.
	m_server->step(0.2f);
	for (TestClient *c : {a, b}) {
		ASSERT_TRUE(c->waitFor(TOCLIENT_PLAYERPOS, m));
		ASSERT_EQ(m.size(), 2u + 26 * 2);
		struct Rec
		{
			u16 id;
			s32 x, y, z;
		} want[] = {{a->peerId(), 150, 1000500, -123}, {b->peerId(), 0, 1000500, 12345}};
		for (int r = 0; r < 2; r++) {
			u8 *rec = &m[2 + 26 * r];
			EXPECT_EQ(readU16(rec), want[r].id);
			EXPECT_EQ(readS32(rec + 2), want[r].x);
			EXPECT_EQ(readS32(rec + 6), want[r].y);
			EXPECT_EQ(readS32(rec + 10), want[r].z);
			for (int s = 0; s < 3; s++)
				EXPECT_EQ(readS32(rec + 14 + 4 * s), 0);
		}
		EXPECT_FALSE(c->waitFor(TOCLIENT_PLAYERINFO, m, 0.0));
	}

	m_server->step(9.8f);
	for (TestClient *c : {a, b}) {
		ASSERT_TRUE(c->waitFor(TOCLIENT_PLAYERINFO, m));
		ASSERT_EQ(m.size(), 2u + 22 * 2);
		EXPECT_EQ(readU16(&m[2]), a->peerId());
		EXPECT_EQ(std::string((char *)&m[4], 20), std::string("Ada\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20));
		EXPECT_EQ(readU16(&m[24]), b->peerId());
		// The name goes out as it came in.
		EXPECT_EQ(memcmp(&m[26], weird, sizeof(weird)), 0);
	}

	// Stored as received, printed escaped.
	core::list<PlayerInfo> l = m_server->getPlayerInfo();
	ASSERT_EQ(l.size(), 2u);
	PlayerInfo &pi = *l.getLast();
	EXPECT_STREQ(pi.name, weird);
	std::ostringstream line;
	pi.PrintLine(&line);
	std::ostringstream want;
	want << b->peerId() << ": \"Bo\\x1b[2J\\x7f\\xff\" (" << pi.position.X << ",10005,"
		 << pi.position.Z << ") 127.0.0.1:" << pi.address.getPort() << " avg_rtt=" << pi.avg_rtt
		 << "\n";
	EXPECT_EQ(line.str(), want.str());
	EXPECT_EQ(pi.position.X, 0.0f);
	EXPECT_NEAR(pi.position.Z, 123.45f, 1e-3);
}

// TOSERVER_CHAT_MESSAGE with a length field of its own (not always the
// text's) and its text.
Msg chatToServer(const std::string &text, int length = -1)
{
	Msg m(4);
	writeU16(&m[0], TOSERVER_CHAT_MESSAGE);
	writeU16(&m[2], length < 0 ? text.size() : length);
	m.insert(m.end(), text.begin(), text.end());
	return m;
}

Msg chatToClient(u16 sender, const std::string &text)
{
	Msg m(6);
	writeU16(&m[0], TOCLIENT_CHAT_MESSAGE);
	writeU16(&m[2], sender);
	writeU16(&m[4], text.size());
	m.insert(m.end(), text.begin(), text.end());
	return m;
}

const std::string REPLACEMENT = "\xef\xbf\xbd";
const char *const RATE_WARNING = "Too many messages; wait a few seconds.";

// Every accepted message goes to both players, the sender too, valid and
// cut; a wrong length is dropped. Each case has its own 5 s of step time.
TEST_F(ServerFixture, ChatIsCheckedAndRelayedToEveryPlayer)
{
	startServer();
	TestClient *a = joined(1, "Ada\x1b");
	TestClient *b = joined(0, "Bob");
	std::string x400(400, 'x');
	std::string marks133;
	for (int i = 0; i < 133; i++)
		marks133 += REPLACEMENT;
	struct Case
	{
		Msg sent;
		const char *relayed_what; // what the test means
		std::string relayed; // empty: dropped
	} cases[] = {
		{chatToServer("hello"), "plain", "hello"},
		{chatToServer("\xc5\xbc\xc3\xb3\xc5\x82w"), "UTF-8 kept", "\xc5\xbc\xc3\xb3\xc5\x82w"},
		{chatToServer(x400), "longest", x400},
		{chatToServer("a\xff" "b\x1b[2J"), "invalid byte, control", "a" + REPLACEMENT + "b" + REPLACEMENT + "[2J"},
		{chatToServer(std::string(134, '\xff')), "grows past 400: cut", marks133},
		{chatToServer(std::string(398, 'y') + "\x07"), "cut at a character", std::string(398, 'y')},
		{chatToServer(""), "length 0", ""},
		{chatToServer(x400 + "x"), "length 401", ""},
		{chatToServer("abcd", 5), "shorter than its length", ""},
		{chatToServer("abcde", 3), "trailing bytes", ""},
		{Msg{0x00, 0x30, 0x00}, "no length", ""},
	};
	int n = 0;
	for (auto &c : cases) {
		SCOPED_TRACE(c.relayed_what);
		a->send(c.sent);
		// A dropped message shows as the next one coming first.
		std::string probe = "probe " + std::to_string(n++);
		if (c.relayed.empty())
			a->send(chatToServer(probe));
		std::string want = c.relayed.empty() ? probe : c.relayed;
		for (TestClient *to : {a, b}) {
			Msg m;
			ASSERT_TRUE(to->waitFor(TOCLIENT_CHAT_MESSAGE, m));
			EXPECT_EQ(m, chatToClient(a->peerId(), want));
		}
		m_server->step(5.0f);
	}
	// On the console under the player list's escaped name.
	EXPECT_TRUE(debugContains("Ada\\x1b: hello\n"));
	EXPECT_TRUE(debugContains("Ada\\x1b: a" + REPLACEMENT + "b" + REPLACEMENT + "[2J\n"));

	// The server's own, sender 0, to every player.
	m_server->sayToAll("Shutting down \x01soon");
	for (TestClient *to : {a, b}) {
		Msg m;
		ASSERT_TRUE(to->waitFor(TOCLIENT_CHAT_MESSAGE, m));
		EXPECT_EQ(m, chatToClient(0, "Shutting down " + REPLACEMENT + "soon"));
	}
	EXPECT_TRUE(debugContains("server: Shutting down " + REPLACEMENT + "soon\n"));

	// Before its handshake a peer can neither chat nor hear chat.
	TestClient c;
	ASSERT_TRUE(c.connect(m_port));
	c.send(chatToServer("early"));
	b->send(chatToServer("after"));
	Msg m;
	ASSERT_TRUE(a->waitFor(TOCLIENT_CHAT_MESSAGE, m));
	EXPECT_EQ(m, chatToClient(b->peerId(), "after"));
	EXPECT_FALSE(c.waitFor(TOCLIENT_CHAT_MESSAGE, m, 0.5));
	EXPECT_FALSE(a->waitFor(TOCLIENT_CHAT_MESSAGE, m, 0.0));
}

// Five messages per 5 s of step time per peer; the sender of more gets one
// warning per 5 s, the others nothing of it.
TEST_F(ServerFixture, ChatOverTheRateIsDroppedWithOneWarningPerInterval)
{
	startServer();
	TestClient *a = joined(1, "Ada");
	TestClient *b = joined(1, "Bob");
	auto expectNext = [](TestClient *to, const Msg &want) {
		Msg m;
		ASSERT_TRUE(to->waitFor(TOCLIENT_CHAT_MESSAGE, m));
		EXPECT_EQ(m, want);
	};
	Msg warning = chatToClient(0, RATE_WARNING);
	for (int i = 0; i < 8; i++)
		a->send(chatToServer("m" + std::to_string(i)));
	for (int i = 0; i < 5; i++) {
		expectNext(a, chatToClient(a->peerId(), "m" + std::to_string(i)));
		expectNext(b, chatToClient(a->peerId(), "m" + std::to_string(i)));
	}
	expectNext(a, warning);

	// Bob has his own allowance.
	b->send(chatToServer("bob"));
	expectNext(a, chatToClient(b->peerId(), "bob"));
	expectNext(b, chatToClient(b->peerId(), "bob"));

	// Just before 5 s: still too many, and no second warning yet.
	m_server->step(4.9f);
	a->send(chatToServer("m8"));
	// Handled once a later message on the same channel is.
	a->send(TestClient::playerPos(v3f(0, 4242, 0), v3f(0, 0, 0)));
	ASSERT_TRUE(waitPlayers([](core::list<PlayerInfo> &l) {
		for (auto i = l.begin(); i != l.end(); i++)
			if (i->position.Y == 4242.0f)
				return true;
		return false;
	}));
	m_server->step(0.1f);
	// At 5 s the first five are out of the window.
	a->send(chatToServer("m9"));
	expectNext(a, chatToClient(a->peerId(), "m9"));
	expectNext(b, chatToClient(a->peerId(), "m9"));
	for (int i = 10; i < 16; i++)
		a->send(chatToServer("m" + std::to_string(i)));
	for (int i = 10; i < 14; i++) {
		expectNext(a, chatToClient(a->peerId(), "m" + std::to_string(i)));
		expectNext(b, chatToClient(a->peerId(), "m" + std::to_string(i)));
	}
	// 5 s after the first warning, a second one.
	expectNext(a, warning);
	Msg m;
	EXPECT_FALSE(a->waitFor(TOCLIENT_CHAT_MESSAGE, m, 0.5));
	EXPECT_FALSE(b->waitFor(TOCLIENT_CHAT_MESSAGE, m, 0.0));
	EXPECT_TRUE(debugContains("Dropping TOSERVER_CHAT_MESSAGE over the peer's rate"));
}

TEST_F(ServerFixture, PlayerIsRemovedWhenItsPeerTimesOut)
{
	startServer();
	TestClient *stays = joined(1, "stays");
	u16 goes_id;
	{
		TestClient goes;
		ASSERT_TRUE(goes.connect(m_port));
		ASSERT_EQ(goes.handshake(1, "goes"), 1);
		ASSERT_EQ(m_server->getPlayerInfo().size(), 2u);
		goes_id = goes.peerId();
	}
	// The remaining client answers pings while time runs.
	for (int i = 0; i < 35; i++) {
		m_server->step(1.0f);
		stays->drain(0.02);
	}
	ASSERT_TRUE(waitPlayers([](core::list<PlayerInfo> &l) {
		return l.size() == 1 && std::string(l.begin()->name) == "stays";
	}));
	std::ostringstream line;
	line << "Server::RemoveDisconnectedPlayers(): peer_id=" << goes_id
		 << " has apparently closed connection."
			" Removing associated player.";
	EXPECT_TRUE(debugContains(line.str()));
}

// A newcomer that arrives before the periodic removal of a departed peer's
// player has run gets a player of its own, not the departed one's name and
// position, whatever id it is given (ids are random; the departed one's is
// free again).
TEST_F(ServerFixture, NewcomerWithADepartedPeersIdGetsItsOwnPlayer)
{
	startServer();
	TestClient *stays = joined(1, "stays");
	TestClient *goes = joined(1, "goes");
	goes->send(TestClient::playerPos(v3f(10, 20, 30), v3f(0, 0, 0)));
	ASSERT_TRUE(waitPlayers([](core::list<PlayerInfo> &l) {
		return l.size() == 2 && l.getLast()->position.X == 10.0f;
	}));

	// Four steps of 5 s, each handed over on its own: the removal runs at
	// each, while "goes" is still present (silent for 20 s, not more).
	auto handOver = [&](float dtime) {
		m_server->step(dtime);
		for (int i = 0; i < 10; i++)
			stays->drain(0.01);
		stays->send(TestClient::playerPos(v3f(0, 0, 0), v3f(0, 0, 0)));
	};
	for (int i = 0; i < 4; i++)
		handOver(5.0f);
	// Past 20 s "goes" is dropped; the removal is 4.5 s away.
	handOver(0.5f);
	ASSERT_TRUE(waitPlayers([](core::list<PlayerInfo> &l) {
		return l.size() == 2 && l.getLast()->id == 0;
	})) << "the player of the departed peer was removed early; nothing left to check";

	TestClient *newcomer = joined(1, "newcomer");
	core::list<PlayerInfo> l = m_server->getPlayerInfo();
	int found = 0;
	for (PlayerInfo &pi : l) {
		if (pi.id != newcomer->peerId())
			continue;
		found++;
		EXPECT_STREQ(pi.name, "newcomer");
		EXPECT_EQ(pi.position, v3f(0, 0, 0));
	}
	EXPECT_EQ(found, 1);
}

// A player who leaves goes at once, as after a time-out: its peer is
// forgotten (its leave acknowledged first), and the others get the list of
// names without it at once and the positions without it next time.
TEST_F(ServerFixture, ALeavingPlayerIsRemovedAtOnce)
{
	startServer();
	TestClient *stays = joined(1, "stays");
	TestClient *goes = joined(1, "goes");
	u16 goes_id = goes->peerId();
	ASSERT_EQ(m_server->getPlayerInfo().size(), 2u);
	const Msg leave = {0x00, 0x31};

	goes->send(leave);
	// No step time: not the time-out's removal.
	ASSERT_TRUE(waitPlayers([](core::list<PlayerInfo> &l) {
		return l.size() == 1 && std::string(l.begin()->name) == "stays";
	}));
	EXPECT_TRUE(debugContains("Server: peer_id=" + std::to_string(goes_id)
			+ " left. Removing its player.\n"));
	Msg m;
	ASSERT_TRUE(stays->waitFor(TOCLIENT_PLAYERINFO, m));
	ASSERT_EQ(m.size(), 2u + PLAYERINFO_RECORD_SIZE);
	EXPECT_EQ(readU16(&m[2]), stays->peerId());
	EXPECT_STREQ((char *)&m[4], "stays");
	goes->drain(0.2);
	con::ChannelBacklog backlog;
	ASSERT_TRUE(goes->connection().channelBacklog(con::PEER_ID_SERVER, GAME_CHANNEL_MAIN, backlog));
	EXPECT_EQ(backlog.unacknowledged, 0u);

	m_server->step(0.2f);
	ASSERT_TRUE(stays->waitFor(TOCLIENT_PLAYERPOS, m));
	ASSERT_EQ(m.size(), 2u + PLAYERPOS_RECORD_SIZE);
	EXPECT_EQ(readU16(&m[2]), stays->peerId());
	goes->forget();
	EXPECT_FALSE(goes->waitFor(TOCLIENT_PLAYERPOS, m, 0.5)); // nothing goes to it

	// A peer that leaves before its handshake has no player, but goes too.
	TestClient *early = new TestClient();
	m_clients.emplace_back(early);
	ASSERT_TRUE(early->connect(m_port));
	early->send(leave);
	EXPECT_TRUE(debugContains("Server: peer_id=" + std::to_string(early->peerId())
			+ " left. Removing its player.\n"));
	EXPECT_EQ(m_server->getPlayerInfo().size(), 1u);
}

// No node goes into a player's space, the sender's or another's, as the
// server last heard their positions; touching faces are no such space.
TEST_F(ServerFixture, NodesAreNeverPlacedIntoAPlayer)
{
	startServer();
	TestClient *a = joined(1, "a");
	TestClient *b = joined(1, "b");
	Msg m;
	a->send(TestClient::position(TOSERVER_GETBLOCK, v3s16(0, 0, 0)), GAME_CHANNEL_BLOCKS);
	ASSERT_TRUE(a->waitFor(TOCLIENT_BLOCKDATA, m, 10.0));
	// a stands on node (0,0,0), b on node (3,0,0).
	a->send(TestClient::playerPos(v3f(0, 5, 0), v3f(0, 0, 0)));
	b->send(TestClient::playerPos(v3f(30, 5, 0), v3f(0, 0, 0)));
	ASSERT_TRUE(waitPlayers([](core::list<PlayerInfo> &l) {
		int n = 0;
		for (PlayerInfo &pi : l)
			n += pi.position.Y == 5.0f;
		return n == 2;
	}));

	struct Case
	{
		v3s16 p;
		bool placed;
	} cases[] = {
		{v3s16(0, 1, 0), false}, // a's legs
		{v3s16(0, 2, 0), false}, // a's head
		{v3s16(3, 1, 0), false}, // b's legs
		{v3s16(3, 2, 0), false}, // b's head
		{v3s16(0, 3, 0), true},  // just above a's head
		{v3s16(1, 1, 0), true},  // beside a
		{v3s16(2, 1, 0), true},  // between them
		{v3s16(3, 0, 0), true},  // under b's feet
		{v3s16(3, 1, 1), true},  // beside b
	};
	u8 torch[2] = {MATERIAL_TORCH, 0};
	std::vector<v3s16> want;
	for (auto &c : cases) {
		a->send(TestClient::addNode(c.p, torch, 2));
		if (c.placed)
			want.push_back(c.p);
	}
	// In order on one channel: the broadcasts are the placed ones alone.
	std::vector<v3s16> got;
	while (got.size() < want.size() && a->waitFor(TOCLIENT_ADDNODE, m))
		got.push_back(readV3S16(&m[2]));
	EXPECT_EQ(got, want);
	for (auto &c : cases) {
		std::ostringstream line;
		line << "Dropping TOSERVER_ADDNODE into a player: (" << c.p.X << "," << c.p.Y << ","
			 << c.p.Z << ") from peer_id=" << a->peerId() << "\n";
		if (!c.placed) {
			EXPECT_TRUE(debugContains(line.str(), 1.0)) << line.str();
		}
	}
	a->send(TestClient::position(TOSERVER_GETBLOCK, v3s16(0, 0, 0)), GAME_CHANNEL_BLOCKS);
	ASSERT_TRUE(a->waitFor(TOCLIENT_BLOCKDATA, m, 10.0));
	for (auto &c : cases)
		EXPECT_EQ(m[9 + 2 * nodeIndex(c.p)] == MATERIAL_TORCH, c.placed)
				<< c.p.X << "," << c.p.Y << "," << c.p.Z;
}

// A peer asks only what a correct client asks: blocks within reach of its
// player, nodes within twice the pointing distance, at a bounded rate. What
// a correct client does at its fastest is all answered.
TEST_F(ServerFixture, RequestsAndEditsBeyondReachOrRateAreDropped)
{
	startServer();
	TestClient *c = joined(1, "far");
	Msg m;
	u8 node[2] = {MATERIAL_STONE, 0};
	struct Case
	{
		Msg msg;
		u8 channel;
		u16 answer; // 0: none comes
		const char *line; // printed for a drop
	} cases[] = {
		// The block the edits below land in.
		{TestClient::position(TOSERVER_GETBLOCK, v3s16(0, 0, 0)), GAME_CHANNEL_BLOCKS,
				TOCLIENT_BLOCKDATA, NULL},
		{TestClient::position(TOSERVER_GETBLOCK, v3s16(13, 0, 0)), GAME_CHANNEL_BLOCKS, 0,
				"Dropping TOSERVER_GETBLOCK beyond the player's reach: (13,0,0)"},
		{TestClient::position(TOSERVER_GETBLOCK, v3s16(0, -13, 12)), GAME_CHANNEL_BLOCKS, 0,
				"Dropping TOSERVER_GETBLOCK beyond the player's reach: (0,-13,12)"},
		{TestClient::position(TOSERVER_GETBLOCK, v3s16(12, -12, 12)), GAME_CHANNEL_BLOCKS,
				TOCLIENT_BLOCKDATA, NULL},
		{TestClient::addNode(v3s16(11, 0, 0), node, 2), GAME_CHANNEL_MAIN, 0,
				"Dropping TOSERVER_ADDNODE beyond the player's reach: (11,0,0)"},
		{TestClient::position(TOSERVER_REMOVENODE, v3s16(0, 6, 9)), GAME_CHANNEL_MAIN, 0,
				"Dropping TOSERVER_REMOVENODE beyond the player's reach: (0,6,9)"},
		{TestClient::addNode(v3s16(9, 0, 0), node, 2), GAME_CHANNEL_MAIN, TOCLIENT_ADDNODE, NULL},
		{TestClient::position(TOSERVER_REMOVENODE, v3s16(0, 5, 8)), GAME_CHANNEL_MAIN,
				TOCLIENT_REMOVENODE, NULL},
	};
	for (auto &k : cases) {
		c->forget();
		c->send(k.msg, k.channel);
		if (k.answer)
			EXPECT_TRUE(c->waitFor(k.answer, m, 10.0)) << k.answer;
		else
			EXPECT_TRUE(debugContains(k.line)) << k.line;
	}

	// Answers to a burst sent at once, and the seconds from its first
	// sending to its last answer: the span in which the server took them,
	// long on a loaded machine or under a sanitizer.
	auto burst = [&](const std::vector<Msg> &msgs, u8 channel, u16 answer, float quiet_s,
						 double &span_s) {
		using Clock = std::chrono::steady_clock;
		c->forget();
		Clock::time_point start = Clock::now(), last = start;
		for (const Msg &msg : msgs)
			c->send(msg, channel);
		int answers = 0;
		while (c->waitFor(answer, m, quiet_s)) {
			answers++;
			last = Clock::now();
		}
		span_s = std::chrono::duration<double>(last - start).count();
		return answers;
	};

	// Blocks to make, in the order of a cube within reach (no step time
	// passes unless the test steps the server).
	// A peer of its own, on new ground: the first report after joining is
	// taken as given.
	TestClient *d = joined(1, "burst");
	const s16 at = 40;
	d->send(TestClient::playerPos(v3f(at * 160 + 80, 80, 80), v3f(0, 0, 0)));
	ASSERT_TRUE(waitPlayers([](core::list<PlayerInfo> &l) {
		for (PlayerInfo &p : l)
			if (p.position.X == at * 160 + 80)
				return true;
		return false;
	}));
	std::vector<Msg> wanted;
	for (s16 x = -12; x <= 12; x++)
		for (s16 z = -12; z <= 12; z++)
			for (s16 y = -12; y <= 12; y++)
				wanted.push_back(TestClient::position(TOSERVER_GETBLOCK, v3s16(at + x, y, z)));
	// Counts answers until want came (hang guard 60 s), then any more
	// within quiet_s. Both ends' timers run meanwhile (the server's on its step time):
	// thousands of requests and answers at once overrun socket buffers,
	// and what was lost is sent again.
	std::set<v3s16> answered;
	auto answers = [&](int want, double quiet_s) {
		using Clock = std::chrono::steady_clock;
		Clock::time_point start = Clock::now(), last = start, quiet_from = start;
		int got = 0;
		while (Clock::now() - start < std::chrono::seconds(60)) {
			Clock::time_point now = Clock::now();
			float dt = std::chrono::duration<float>(now - last).count();
			d->connection().RunTimeouts(dt);
			m_server->step(dt);
			last = now;
			if (got >= want && now - quiet_from >= std::chrono::duration<double>(quiet_s))
				break;
			if (d->waitFor(TOCLIENT_BLOCKDATA, m, 0.01)) {
				answered.insert(readV3S16(&m[2]));
				got++;
				if (got == want)
					quiet_from = Clock::now();
			}
		}
		return got;
	};
	// A whole view at the largest range (15 x 15 x 15) within the burst:
	// all made, asked as a client with a window of 64 asks.
	const int view = PeerLimits::VIEW_BLOCKS;
	const int window = 64;
	int made = 0;
	for (int i = 0; i < view; i += window) {
		int n = std::min(window, view - i);
		for (int k = i; k < i + n; k++)
			d->send(wanted[k], GAME_CHANNEL_BLOCKS);
		int got = answers(n, 0.0);
		made += got;
		if (got != n)
			break;
	}
	EXPECT_EQ(made, view);
	// As many more wait in the queue, in order; only what exceeds it is
	// dropped, with a line. Sent in groups that a socket buffer holds.
	for (int i = view; i < 2 * view + 10; i += window) {
		for (int k = i; k < std::min(i + window, 2 * view + 10); k++)
			d->send(wanted[k], GAME_CHANNEL_BLOCKS);
		d->drain(0.01);
	}
	EXPECT_TRUE(debugContains("Dropping TOSERVER_GETBLOCK over the peer's rate of blocks to load"));
	EXPECT_EQ(answers(0, 1.0), 0);
	// Step time refills the loads, but the new area a peer makes grows
	// with its movement: after 4 s it walks one block, and the slab of a
	// view that came into sight is made, the first queued.
	for (int i = 0; i < 40; i++)
		m_server->step(0.1f);
	d->send(TestClient::playerPos(v3f(at * 160 + 240, 80, 80), v3f(0, 0, 0)));
	int slab = PeerLimits::VIEW_SIDE_BLOCKS * PeerLimits::VIEW_SIDE_BLOCKS;
	answered.clear();
	EXPECT_EQ(answers(slab, 1.0), slab);
	for (int i = view; i < view + slab; i++)
		EXPECT_EQ(answered.count(readV3S16(&wanted[i][2])), 1u) << i;
	// The first client stands beside its edits (reliable, so before them).
	c->send(TestClient::playerPos(v3f(20, 20, 60), v3f(0, 0, 0)));

	// Edits: 100 at once, within reach; a second's worth goes through, far
	// more than a person clicks.
	std::vector<Msg> clicks;
	for (int i = 0; i < 100; i++)
		clicks.push_back(TestClient::addNode(v3s16(i % 5, 1, i / 5 % 5), node, 2));
	double span_s;
	int edits = burst(clicks, GAME_CHANNEL_MAIN, TOCLIENT_ADDNODE, 1.0, span_s);
	EXPECT_EQ(edits, 40) << span_s << " s"; // a second's worth, refilled by the steps above
	EXPECT_TRUE(debugContains("Dropping TOSERVER_ADDNODE over the peer's rate of edits"));
}

// A client walking across new terrain under a small memory budget: the
// loaded blocks fall back within it once they leave the working set, and an
// edit left behind is read back (saved before unloading), or kept in
// memory when this run's changes cannot be saved.
TEST_F(ServerFixture, WorldMemoryBudgetUnloadsOldSectorsAndKeepsEdits)
{
	// With the default budget the walk stays within it; what the walker has
	// left beyond its reach goes anyway, saved first.
	struct Case
	{
		u64 budget;
		bool saving;
	} cases[] = {{2u << 20, true}, {2u << 20, false}, {1ULL << 30, true}};
	for (const Case &k : cases) {
		const u64 budget = k.budget;
		const bool saving = k.saving;
		const bool small = budget < (1ULL << 30);
		SCOPED_TRACE(testing::Message() << (saving ? "saving" : "saving disabled") << ", budget "
									<< budget);
		TearDown();
		SetUp();
		if (!saving) {
			// A world heightmap of an unknown version: the run goes on in
			// memory without saving.
			ASSERT_EQ(mkdir(m_mapdir.c_str(), 0755), 0);
			std::ofstream(m_mapdir + "/master_heightmap", std::ios::binary) << '\xff';
		}
		size_t log_start = m_debug_buf.text().size();
		startServer();
		m_server->setWorldMemoryBudget(budget);
		// Step time as a game loop gives it.
		std::atomic<bool> stepping{true};
		std::thread stepper([&]() {
			while (stepping) {
				m_server->step(0.02f);
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
			}
		});
		struct Join
		{
			std::atomic<bool> &flag;
			std::thread &t;
			~Join() { flag = false; t.join(); }
		} join{stepping, stepper};
		TestClient *c = joined(1, "walker");
		Msg m;
		c->send(TestClient::playerPos(v3f(0, 0, 0), v3f(0, 0, 0)));
		c->send(TestClient::position(TOSERVER_GETBLOCK, v3s16(0, 0, 0)), GAME_CHANNEL_BLOCKS);
		ASSERT_TRUE(c->waitFor(TOCLIENT_BLOCKDATA, m, 10.0));
		v3s16 p(4, 5, 6);
		u8 node[2] = {MATERIAL_TORCH, 9};
		c->send(TestClient::addNode(p, node, 2));
		ASSERT_TRUE(c->waitFor(TOCLIENT_ADDNODE, m, 10.0));

		// Eight stops 8 blocks apart, 75 new blocks at each, 0.7 s apart.
		const int per_stop = 75;
		u64 most = 0;
		// Faster than a player walks: each stop is a player that joins there
		// (its first report taken as given), and the one before leaves.
		TestClient *walker = c;
		for (int stop = 1; stop <= 8; stop++) {
			auto start = std::chrono::steady_clock::now();
			s16 bx = stop * 8;
			TestClient *next = joined(1, "walker");
			if (walker != c)
				walker->send(Msg{0, (u8)TOSERVER_LEAVE});
			walker = next;
			walker->send(TestClient::playerPos(Map::intToFloat(v3s16(bx * 16, 0, 0)), v3f(0, 0, 0)));
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
			for (s16 x = bx - 2; x <= bx + 2; x++)
				for (s16 z = -2; z <= 2; z++)
					for (s16 y = -1; y <= 1; y++)
						walker->send(TestClient::position(TOSERVER_GETBLOCK, v3s16(x, y, z)),
								GAME_CHANNEL_BLOCKS);
			int answered = 0;
			while (answered < per_stop && walker->waitFor(TOCLIENT_BLOCKDATA, m, 10.0))
				answered++;
			EXPECT_EQ(answered, per_stop) << stop;
			most = std::max(most, m_server->loadedBlockBytes());
			std::this_thread::sleep_until(start + std::chrono::milliseconds(700));
		}
		// What is over the budget is the working set: at most the stops of
		// the last 5 s, plus one pass.
		u64 block_bytes = sizeof(MapBlock) + MAPBLOCK_NODECOUNT * sizeof(MapNode);
		if (small) {
			EXPECT_GT(most, budget);
			EXPECT_LE(most, budget + 9 * per_stop * 2 * block_bytes);
		}
		// Once the walk is over, the loaded blocks go back within the budget
		// (saved first), and those beyond the walker's reach go in any case.
		// Without saving every new block is unsaved: all stay.
		u64 within = small ? budget : 3 * per_stop * 2 * block_bytes;
		auto end = std::chrono::steady_clock::now() + std::chrono::seconds(saving ? 20 : 8);
		while (m_server->loadedBlockBytes() > within && std::chrono::steady_clock::now() < end)
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		if (!small) {
			EXPECT_LE(m_server->loadedBlockBytes(), within);
			EXPECT_TRUE(debugContains("sectors far from every player unloaded"));
		} else if (saving) {
			EXPECT_LE(m_server->loadedBlockBytes(), budget);
			EXPECT_TRUE(debugContains("sectors unloaded over the memory budget"));
		} else {
			EXPECT_GE(m_server->loadedBlockBytes(), most);
			EXPECT_EQ(m_debug_buf.text().find("unloaded over the memory budget", log_start),
					std::string::npos);
			EXPECT_EQ(m_debug_buf.text().find("far from every player unloaded", log_start),
					std::string::npos);
		}

		// Back at the start: the edit is there (read from the store, or
		// never unloaded).
		c->send(TestClient::playerPos(v3f(0, 0, 0), v3f(0, 0, 0)));
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		c->forget();
		c->send(TestClient::position(TOSERVER_GETBLOCK, v3s16(0, 0, 0)), GAME_CHANNEL_BLOCKS);
		ASSERT_TRUE(c->waitFor(TOCLIENT_BLOCKDATA, m, 10.0));
		ASSERT_EQ(m.size(), 8u + 8193);
		unsigned int i = nodeIndex(p);
		EXPECT_EQ(m[9 + 2 * i], MATERIAL_TORCH);
		EXPECT_EQ(m[10 + 2 * i], 9);
	}
}

// A second player with a name already there gets a suffix, cut to fit.
TEST_F(ServerFixture, DuplicateNamesGetANumber)
{
	startServer();
	const char *long_name = "ABCDEFGHIJKLMNOPQRS"; // 19 characters
	struct Case
	{
		const char *asked;
		const char *kept;
	} cases[] = {
		{"Ada", "Ada"}, {"Ada", "Ada (2)"}, {"Ada", "Ada (3)"},
		{long_name, long_name}, {long_name, "ABCDEFGHIJKLMNO (2)"},
	};
	std::vector<u16> ids;
	for (auto &k : cases)
		ids.push_back(joined(1, k.asked)->peerId());
	core::list<PlayerInfo> l = m_server->getPlayerInfo();
	for (size_t i = 0; i < ids.size(); i++) {
		bool found = false;
		for (PlayerInfo &pi : l)
			if (pi.id == ids[i]) {
				found = true;
				EXPECT_STREQ(pi.name, cases[i].kept);
			}
		EXPECT_TRUE(found) << cases[i].kept;
	}
}

// A client that sends its init (unreliable) at once after connecting, before
// its id has come, as the game's client step does on its first step, is
// answered: it need not wait to send it again.
TEST_F(ServerFixture, AnInitSentBeforeTheIdComesIsAnswered)
{
	startServer();
	TestClient c;
	c.connection().Connect(Address(0x7f000001, m_port));
	c.send(TestClient::init(SER_FMT_VER_HIGHEST, "early"), GAME_CHANNEL_MAIN, false);
	Msg m;
	ASSERT_TRUE(c.waitFor(TOCLIENT_INIT, m, 5.0));
	EXPECT_EQ(m[2], SER_FMT_VER_HIGHEST);
	ASSERT_TRUE(waitPlayers([](core::list<PlayerInfo> &l) {
		return l.size() == 1 && std::string(l.begin()->name) == "early";
	}));
}

TEST_F(ServerFixture, WithoutStepsNothingIsSentOrTimedOut)
{
	startServer();
	TestClient *c = joined(1);
	Msg m;
	EXPECT_FALSE(c->waitFor(TOCLIENT_PLAYERPOS, m, 0.5));
	EXPECT_FALSE(c->waitFor(TOCLIENT_PLAYERINFO, m, 0.0));
	EXPECT_EQ(m_server->getPlayerInfo().size(), 1u);
}

// A block whose load stalls (its file is a named pipe: opening it waits
// for a writer) holds up only the peer that asked for it: a loaded block
// asked for afterwards is answered meanwhile. When the pipe opens, the load
// fails (no regular file): reported, unanswered, and the server goes on.
TEST_F(ServerFixture, LoadedBlocksAreAnsweredWhileAnotherLoads)
{
	const v3s16 loaded(0, 0, 0), stalled(3, 0, 0);
	{
		ServerMap map(m_mapdir);
		map.getBlock(loaded, true);
		map.getBlock(stalled, true);
		// Destruction saves both sectors.
	}
	std::string blockfile = m_mapdir + "/sectors/00030000/0000";
	ASSERT_EQ(unlink(blockfile.c_str()), 0);
	ASSERT_EQ(mkfifo(blockfile.c_str(), 0644), 0);
	// Lets the loader go, however the test ends, before the server stops.
	struct Release
	{
		std::string path;
		void operator()()
		{
			int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
			unlink(path.c_str());
			if (fd >= 0)
				close(fd);
		}
		~Release() { (*this)(); }
	} release{blockfile};

	startServer();
	TestClient *waiting = joined(1, "waiting");
	TestClient *other = joined(1, "other");
	waiting->send(TestClient::position(TOSERVER_GETBLOCK, stalled), GAME_CHANNEL_BLOCKS);
	Msg m;
	EXPECT_FALSE(waiting->waitFor(TOCLIENT_BLOCKDATA, m, 0.2));
	other->send(TestClient::position(TOSERVER_GETBLOCK, loaded), GAME_CHANNEL_BLOCKS);
	ASSERT_TRUE(other->waitFor(TOCLIENT_BLOCKDATA, m));
	EXPECT_EQ(readV3S16(&m[2]), loaded);
	EXPECT_FALSE(waiting->waitFor(TOCLIENT_BLOCKDATA, m, 0.0));

	release();
	EXPECT_TRUE(debugContains("ServerThread: Some exception: "));
	EXPECT_FALSE(waiting->waitFor(TOCLIENT_BLOCKDATA, m, 0.2));
	other->send(TestClient::position(TOSERVER_GETBLOCK, loaded), GAME_CHANNEL_BLOCKS);
	EXPECT_TRUE(other->waitFor(TOCLIENT_BLOCKDATA, m));
}

// Many peers asking for overlapping sets of new blocks at once: every
// request gets exactly one answer, and a block sent to several peers is the
// same block.
TEST_F(ServerFixture, ConcurrentRequestsAreEachAnsweredOnce)
{
	startServer();
	const int CLIENTS = 4;
	std::vector<TestClient *> cs;
	for (int i = 0; i < CLIENTS; i++)
		cs.push_back(joined(1));
	std::vector<v3s16> blocks;
	for (s16 x = -2; x <= 2; x++)
		for (s16 z = -2; z <= 2; z++)
			blocks.push_back(v3s16(x, (x + z) & 1, z));
	// Client i asks for every block, starting at its own place; client 0
	// asks for its first block again once that is answered (asked again
	// while it is still queued or being made, it is answered once).
	for (int i = 0; i < CLIENTS; i++)
		for (size_t k = 0; k < blocks.size(); k++)
			cs[i]->send(TestClient::position(TOSERVER_GETBLOCK,
								blocks[(k + i * 7) % blocks.size()]),
					GAME_CHANNEL_BLOCKS);

	std::map<v3s16, std::string> first;
	for (int i = 0; i < CLIENTS; i++) {
		std::map<v3s16, int> count;
		size_t expected = blocks.size() + (i == 0 ? 1 : 0);
		for (size_t k = 0; k < expected; k++) {
			Msg m;
			ASSERT_TRUE(cs[i]->waitFor(TOCLIENT_BLOCKDATA, m)) << "client " << i << ", answer " << k;
			v3s16 p = readV3S16(&m[2]);
			count[p]++;
			if (i == 0 && p == blocks[0] && count[p] == 1)
				cs[0]->send(TestClient::position(TOSERVER_GETBLOCK, blocks[0]),
						GAME_CHANNEL_BLOCKS);
			std::string body(m.begin() + 8, m.end());
			if (first.count(p) == 0)
				first[p] = body;
			EXPECT_EQ(body, first[p]) << "client " << i;
		}
		Msg extra;
		EXPECT_FALSE(cs[i]->waitFor(TOCLIENT_BLOCKDATA, extra, i == 0 ? 0.3 : 0.0));
		for (v3s16 p : blocks)
			EXPECT_EQ(count[p], (i == 0 && p == blocks[0]) ? 2 : 1) << "client " << i;
	}
}

TEST(BlockMaker, PoolSizeFromCoreCount)
{
	const unsigned cases[][2] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {64, 4}};
	for (const auto &c : cases)
		EXPECT_EQ(BlockMaker::threadsForCores(c[0]), c[1]) << c[0] << " cores";
}

TEST(PlayerList, PIChecksum)
{
	struct Case
	{
		std::vector<u16> ids;
		u32 sum;
	} cases[] = {
		{{}, 1},
		{{2}, (1u + 30u) ^ 0x435aafcdu},
		{{2, 3}, (((1u + 30u) ^ 0x435aafcdu) + 400u) ^ 0x435aafcdu},
		{{3, 2}, (((1u + 40u) ^ 0x435aafcdu) + 300u) ^ 0x435aafcdu},
	};
	for (auto &c : cases) {
		core::list<PlayerInfo> l;
		for (u16 id : c.ids) {
			PlayerInfo pi;
			pi.id = id;
			l.push_back(pi);
		}
		EXPECT_EQ(PIChecksum(l), c.sum);
	}
	// Ten entries wrap the factor around 32 bits without trouble.
	core::list<PlayerInfo> l;
	u32 sum = 1, a = 10;
	for (u16 id = 0; id < 12; id++) {
		PlayerInfo pi;
		pi.id = id;
		l.push_back(pi);
		sum = (sum + a * (id + 1u)) ^ 0x435aafcdu;
		a *= 10;
	}
	EXPECT_EQ(PIChecksum(l), sum);
}

TEST(PlayerList, PrintLine)
{
	PlayerInfo def;
	std::ostringstream s0;
	def.PrintLine(&s0);
	EXPECT_EQ(s0.str(), "0: \"\" (0,0,0) 0.0.0.0:0 avg_rtt=0\n");

	PlayerInfo pi;
	pi.id = 3;
	strcpy(pi.name, "a\\b\n\"c");
	pi.position = v3f(1.5, -2, 1e7);
	pi.address = Address(127, 0, 0, 1, 30000);
	pi.avg_rtt = 0.25;
	std::ostringstream s1;
	pi.PrintLine(&s1);
	EXPECT_EQ(s1.str(), "3: \"a\\x5cb\\x0a\"c\" (1.5,-2,1e+07) 127.0.0.1:30000 avg_rtt=0.25\n");
}

} // namespace
