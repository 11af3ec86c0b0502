// Blocks of a world that two servers run together on one real PostgreSQL
// database: real servers with their pools and network threads, real
// clients over UDP, and a server in a child process where one must die as
// a killed server does.

#include "cluster.h"
#include "clusterblocks.h"
#include "clustersectors.h"
#include "lockedstringbuf.h"
#include "pgstore.h"
#include "server.h"
#include "server/pgdatabasetest.h"
#include "server/testclient.h"
#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

// Generous: a loaded machine (sanitizers, 2 cores) may take long, and a
// wait ends as soon as its condition holds.
const double HANG_GUARD_S = 60.0;

bool waitUntil(const std::function<bool()> &done)
{
	return waitUntilHolds(done, HANG_GUARD_S);
}

// Node index of a block-local position in the block bytes.
unsigned nodeIndex(v3s16 p)
{
	return p.Z * 256 + p.Y * 16 + p.X;
}

// A block message's block bytes (version 1: a flags byte, then 2 bytes a
// node).
std::string blockBytes(const Msg &m)
{
	return std::string(m.begin() + 8, m.end());
}

// The block bytes with node `local` made n.
std::string withNode(std::string bytes, v3s16 local, MapNode n)
{
	n.serialize((u8 *)&bytes[1 + 2 * nodeIndex(local)], 1);
	return bytes;
}

// One server of the cluster: its world on the database, its membership
// under name, listening on a free port.
struct Member
{
	std::unique_ptr<Server> server;
	u16 port = 0;

	Member(const std::string &conninfo, const std::string &name)
	{
		server.reset(new Server(std::unique_ptr<WorldStore>(new PgStore(conninfo, true)), name));
		Cluster::Options o;
		o.conninfo = conninfo;
		o.name = name;
		o.address = "127.0.0.1";
		server->setCluster(std::unique_ptr<Cluster>(new Cluster(o)));
		port = startOnFreePort(*server);
	}
	~Member()
	{
		if (server) {
			server->stop();
			server->saveMapFinal();
		}
	}
};

// A client joined in version 1, standing at block p (its first report is
// taken as given), so that p's area is within its reach.
std::unique_ptr<TestClient> joinedAt(u16 port, const char *name, v3s16 p)
{
	std::unique_ptr<TestClient> c(new TestClient());
	if (!c->connect(port, HANG_GUARD_S) || c->handshake(1, name, HANG_GUARD_S) != 1)
		return nullptr;
	c->send(TestClient::playerPos(Map::intToFloat(p * MAPBLOCK_SIDE), v3f(0, 0, 0)));
	return c;
}

// The block p as the client is sent it; empty when none came.
std::string fetch(TestClient &c, v3s16 p)
{
	c.send(TestClient::position(TOSERVER_GETBLOCK, p), GAME_CHANNEL_BLOCKS);
	for (;;) {
		Msg m;
		if (!c.waitFor(TOCLIENT_BLOCKDATA, m, HANG_GUARD_S))
			return std::string();
		if (m.size() == 8 + 8193 && readV3S16(&m[2]) == p)
			return blockBytes(m);
	}
}

// The client, standing beside node, places stone there; the seq its server
// logged the edit under once it is logged ("" when no answer or no log row
// came).
std::string placeStone(TestClient &c, v3s16 node, PgSession &db)
{
	if (!keepLoggedEdits(db))
		return "";
	c.send(TestClient::playerPos(Map::intToFloat(node + v3s16(2, 0, 0)), v3f(0, 0, 0)));
	u8 stone[2] = {MATERIAL_STONE, 0};
	c.send(TestClient::addNode(node, stone, 2));
	Msg m;
	if (!c.waitFor(TOCLIENT_ADDNODE, m, HANG_GUARD_S))
		return "";
	std::string seq;
	waitUntil([&] {
		seq = db.value("SELECT max(seq) FROM logged_edits WHERE x = " + std::to_string(node.X) +
				" AND y = " + std::to_string(node.Y) + " AND z = " + std::to_string(node.Z));
		return !seq.empty();
	});
	return seq;
}

class ClusterBlocksTest : public PgDatabaseTest
{
protected:
	void SetUp() override
	{
		PgDatabaseTest::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		sockets_init();
		m_old_dout = dout_server_ptr;
		dout_server_ptr = &m_debug;
	}
	void TearDown() override
	{
		if (m_old_dout != NULL)
			dout_server_ptr = m_old_dout;
	}
	// The block record the store holds for p, without its version byte;
	// empty when none.
	std::string storedBlock(v3s16 p)
	{
		PgStore store(m_conninfo, true);
		std::string record;
		if (!store.readBlock(p, record) || record.empty())
			return std::string();
		return record.substr(1);
	}

	LockedStringBuf m_debug_buf;
	std::ostream m_debug{&m_debug_buf};
	std::ostream *m_old_dout = NULL;
};

// A client of B gets the blocks of A's sector as A has them: a block A
// made and never stored is asked of A; a block A stored before an edit was
// logged is read from the store with the edit replayed.
TEST_F(ClusterBlocksTest, AClientOfTheOtherServerGetsTheOwnersBlocks)
{
	const v3s16 unstored(5, -1, 2), stored(5, 0, 2);
	const v3s16 edited_node(5 * 16 + 3, 0 * 16 + 4, 2 * 16 + 5);
	Member a(m_conninfo, "a");
	ASSERT_NE(a.port, 0);
	auto ca = joinedAt(a.port, "alice", stored);
	ASSERT_TRUE(ca);
	std::string a_stored = fetch(*ca, stored);
	ASSERT_FALSE(a_stored.empty());
	ASSERT_EQ(a.server->cluster()->knownOwner(v2s16(5, 2)), "a");
	a.server->saveMap();
	ASSERT_EQ(storedBlock(stored), a_stored);
	std::string a_unstored = fetch(*ca, unstored);
	ASSERT_FALSE(a_unstored.empty());

	// The edit as the owner logs it after applying it.
	MapNode torch(MATERIAL_TORCH, LIGHT_NONE, 3);
	a.server->clusterSectors()->store().logEdit(edited_node, &torch, "a");

	Member b(m_conninfo, "b");
	ASSERT_NE(b.port, 0);
	auto cb = joinedAt(b.port, "bob", stored);
	ASSERT_TRUE(cb);
	struct Case
	{
		const char *what;
		v3s16 p;
		std::string expected;
	};
	const Case cases[] = {
		{"made by A, never stored: asked of A", unstored, a_unstored},
		{"stored by A before a logged edit: read and replayed", stored,
				withNode(a_stored, edited_node - stored * MAPBLOCK_SIDE, torch)},
	};
	for (const Case &c : cases) {
		std::string got = fetch(*cb, c.p);
		ASSERT_EQ(got.size(), c.expected.size()) << c.what;
		EXPECT_TRUE(got == c.expected) << c.what;
	}
	// B never took A's sector, nor wrote it.
	EXPECT_EQ(b.server->cluster()->knownOwner(v2s16(5, 2)), "a");
	EXPECT_FALSE(b.server->cluster()->holds(v2s16(5, 2)));
}

// A sector handed over with changes its old owner did not save is not
// written by it any more: its saves leave the sector to the new owner,
// which has the change from the edit log.
TEST_F(ClusterBlocksTest, ASectorThatMovedIsNotWrittenByItsFormerOwner)
{
	const v3s16 p(-4, 0, 7);
	const v2s16 sp(-4, 7);
	Member a(m_conninfo, "a");
	Member b(m_conninfo, "b");
	ASSERT_NE(a.port, 0);
	ASSERT_NE(b.port, 0);
	auto ca = joinedAt(a.port, "alice", p);
	ASSERT_TRUE(ca);
	std::string before = fetch(*ca, p);
	ASSERT_FALSE(before.empty());
	a.server->saveMap();
	ASSERT_EQ(storedBlock(p), before);

	// A changes the block, then the sector moves to B before A saves.
	v3s16 node = p * MAPBLOCK_SIDE + v3s16(1, 2, 3);
	PgSession db(m_conninfo);
	ASSERT_NE(placeStone(*ca, node, db), "");
	a.server->cluster()->handOver(sp, "b");
	ASSERT_TRUE(waitUntil([&] { return b.server->cluster()->ensureOwner(sp) == "b"; }));
	ASSERT_FALSE(a.server->cluster()->holds(sp));
	a.server->saveMap();
	EXPECT_EQ(storedBlock(p), before) << "the former owner wrote the sector";
	// The new owner reads it fresh, with the logged edit.
	auto cb = joinedAt(b.port, "bob", p);
	ASSERT_TRUE(cb);
	EXPECT_EQ(fetch(*cb, p), withNode(before, v3s16(1, 2, 3), MapNode(MATERIAL_STONE)));
}

// A sector goes to the server whose players are near it, saved first: the
// new owner reads what the old one changed from the store.
TEST_F(ClusterBlocksTest, ASectorMovesToWhereItsPlayersAreAfterItsSave)
{
	const v3s16 p(7, 0, -3);
	const v2s16 sp(7, -3);
	const v3s16 node = p * MAPBLOCK_SIDE + v3s16(4, 5, 6);
	Member a(m_conninfo, "a");
	Member b(m_conninfo, "b");
	ASSERT_NE(a.port, 0);
	ASSERT_NE(b.port, 0);
	auto ca = joinedAt(a.port, "alice", p);
	ASSERT_TRUE(ca);
	std::string before = fetch(*ca, p);
	ASSERT_FALSE(before.empty());
	PgSession db(m_conninfo);
	std::string logged = placeStone(*ca, node, db);
	ASSERT_NE(logged, "");
	ASSERT_TRUE(a.server->cluster()->holds(sp));
	// Alice leaves; Bob stands in the sector on the other server.
	Msg leave(TOSERVER_LEAVE_SIZE);
	writeU16(&leave[0], TOSERVER_LEAVE);
	ca->send(leave);
	ASSERT_TRUE(waitUntil([&] { return a.server->getPlayerInfo().getSize() == 0; }));
	auto cb = joinedAt(b.port, "bob", p);
	ASSERT_TRUE(cb);
	// Step time drives the servers' periodic work (a little faster than
	// the wall clock); Bob's client keeps answering meanwhile.
	ASSERT_TRUE(waitUntil([&] {
		a.server->step(0.02f);
		b.server->step(0.02f);
		cb->drain(0.001);
		return b.server->cluster()->holds(sp);
	}));
	EXPECT_FALSE(a.server->cluster()->holds(sp));
	std::string changed = withNode(before, node - p * MAPBLOCK_SIDE, MapNode(MATERIAL_STONE));
	EXPECT_TRUE(storedBlock(p) == changed) << "moved before its save";
	// Stored with the seq of the edit it holds: no reader replays it again.
	EXPECT_EQ(db.value("SELECT seq FROM cluster_block_seq WHERE x = " + std::to_string(p.X) +
					  " AND y = " + std::to_string(p.Y) + " AND z = " + std::to_string(p.Z)),
			logged);
	EXPECT_TRUE(fetch(*cb, p) == changed);
}

// A server that looked at a sector while nobody had stored it, and holds
// the blocks its owner sent, takes the sector over after the owner stored
// it with an edit and left: it reads the stored blocks (never makes them
// anew over the owner's) and keeps the edit when it saves them.
TEST_F(ClusterBlocksTest, ATakenSectorIsReadFromTheStoreItsOwnerWroteAfterALook)
{
	const v3s16 p(3, 0, 11), other(3, 1, 11);
	const v2s16 sp(3, 11);
	const v3s16 node = p * MAPBLOCK_SIDE + v3s16(6, 7, 8);
	std::unique_ptr<Member> a(new Member(m_conninfo, "a"));
	Member b(m_conninfo, "b");
	ASSERT_NE(a->port, 0);
	ASSERT_NE(b.port, 0);
	auto ca = joinedAt(a->port, "alice", p);
	ASSERT_TRUE(ca);
	std::string before = fetch(*ca, p);
	ASSERT_FALSE(before.empty());
	ASSERT_TRUE(storedBlock(p).empty());
	// B looks while the store has nothing of the sector: A sends the block.
	auto cb = joinedAt(b.port, "bob", p);
	ASSERT_TRUE(cb);
	ASSERT_TRUE(fetch(*cb, p) == before);
	ASSERT_EQ(b.server->cluster()->knownOwner(sp), "a");

	PgSession db(m_conninfo);
	std::string logged = placeStone(*ca, node, db);
	ASSERT_NE(logged, "");
	const std::string changed = withNode(before, node - p * MAPBLOCK_SIDE, MapNode(MATERIAL_STONE));
	a->server->saveMap();
	ASSERT_TRUE(storedBlock(p) == changed);
	ca.reset();
	a.reset(); // leaves the cluster: its leases end with it

	// A block B never had makes it take the sector; the one it had is then
	// read from the store as A left it.
	ASSERT_FALSE(fetch(*cb, other).empty());
	ASSERT_TRUE(b.server->cluster()->holds(sp));
	auto cc = joinedAt(b.port, "carol", p);
	ASSERT_TRUE(cc);
	EXPECT_TRUE(fetch(*cc, p) == changed) << "the block was made anew";
	b.server->saveMap();
	EXPECT_TRUE(storedBlock(p) == changed) << "the owner's stored block was written over";
}

// The database ends every session of the store (as a restart does): the
// next reads and writes of the blocks' seqs are made on new connections,
// not failed on the old ones each time.
TEST_F(ClusterBlocksTest, TheBlockStoreConnectsAgainAfterItsSessionsEnded)
{
	const v3s16 p(-7, 2, 5);
	const v3s16 node = p * MAPBLOCK_SIDE + v3s16(1, 1, 1);
	ClusterBlockStore store(m_conninfo);
	MapNode torch(MATERIAL_TORCH, LIGHT_NONE, 3);
	u64 seq = store.logEdit(node, &torch, "a");
	PgSession db(m_conninfo);
	auto storedSeq = [&] {
		return db.value("SELECT seq FROM cluster_block_seq WHERE x = " + std::to_string(p.X) +
				" AND y = " + std::to_string(p.Y) + " AND z = " + std::to_string(p.Z));
	};
	struct Case
	{
		const char *what;
		std::function<void()> call;
		std::function<bool()> done;
	};
	SectorReplay replay;
	const Case cases[] = {
		{"the seqs written", [&] { store.writeSeqs({{p, seq}}); },
				[&] { return storedSeq() == std::to_string(seq); }},
		{"the log read",
				[&] {
					replay = SectorReplay();
					store.readReplay(v2s16(p.X, p.Z), replay);
				},
				[&] { return replay.seqs.count(p.Y) == 1 && replay.seqs[p.Y] == seq; }},
	};
	for (const Case &c : cases) {
		// Its connection is idle in the store, then ended by the database
		// (the call waits until the session is gone).
		ASSERT_NO_THROW(c.call()) << c.what;
		ASSERT_EQ(db.value("SELECT count(pg_terminate_backend(pid, 60000)) FROM pg_stat_activity"
						   " WHERE datname = current_database() AND pid <> pg_backend_pid()"),
				"1")
				<< c.what;
		EXPECT_NO_THROW(c.call()) << c.what;
		EXPECT_TRUE(c.done()) << c.what;
	}
}

// Servers that make a new world at once agree on one seed: the first to
// come puts its own in the world's record, the others take it.
TEST_F(ClusterBlocksTest, ServersStartingTogetherAgreeOnTheTerrainSeed)
{
	const unsigned servers = 6;
	{
		PgStore tables(m_conninfo, true);
	}
	std::vector<uint64_t> agreed(servers, 0);
	std::vector<std::thread> starts;
	for (unsigned i = 0; i < servers; i++)
		starts.emplace_back([&, i] {
			EXPECT_TRUE(ClusterBlockStore::agreeTerrainSeed(m_conninfo, 1000 + i, agreed[i]));
		});
	for (std::thread &t : starts)
		t.join();
	for (unsigned i = 0; i < servers; i++)
		EXPECT_EQ(agreed[i], agreed[0]) << i;
	EXPECT_GE(agreed[0], 1000u);
	EXPECT_LT(agreed[0], 1000u + servers);
	// A map opened on the world makes its terrain from it.
	PgStore store(m_conninfo, true);
	std::string bytes;
	ASSERT_TRUE(store.readMetadata(bytes));
	WorldMetadata meta;
	ASSERT_TRUE(WorldMetadata::deserialize(bytes, meta));
	EXPECT_EQ(meta.get(TERRAIN_SEED_KEY), std::to_string(agreed[0]));
	uint64_t later = 0;
	ASSERT_TRUE(ClusterBlockStore::agreeTerrainSeed(m_conninfo, 5, later));
	EXPECT_EQ(later, agreed[0]);
}

// The owner dies (SIGKILL) after making and editing a block it never
// stored: the other server's client waits while the dead owner's lease
// runs, then that server takes the sector and serves the block with the
// logged edit.
TEST_F(ClusterBlocksTest, ADeadOwnersSectorIsTakenOnceItsLeaseRanOut)
{
	const v3s16 p(9, 1, -6);
	const v3s16 edited_node = p * MAPBLOCK_SIDE + v3s16(7, 8, 9);
	MapNode water(MATERIAL_WATER, LIGHT_NONE, 0);
	int report[2];
	ASSERT_EQ(pipe(report), 0);
	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		// The doomed owner: the block as its client got it, through the
		// pipe, then nothing until it is killed.
		close(report[0]);
		std::string got;
		try {
			Member a(m_conninfo, "doomed");
			auto ca = joinedAt(a.port, "alice", p);
			if (ca) {
				got = fetch(*ca, p);
				a.server->clusterSectors()->store().logEdit(edited_node, &water, "doomed");
			}
			(void)!write(report[1], got.data(), got.size());
			close(report[1]);
			for (;;)
				pause();
		} catch (...) {
		}
		_exit(1);
	}
	close(report[1]);
	std::string made;
	char buf[4096];
	for (;;) {
		ssize_t n = read(report[0], buf, sizeof(buf));
		if (n <= 0)
			break;
		made.append(buf, n);
	}
	close(report[0]);
	kill(child, SIGKILL);
	waitpid(child, NULL, 0);
	ASSERT_EQ(made.size(), 8193u);

	Member b(m_conninfo, "b");
	ASSERT_NE(b.port, 0);
	auto cb = joinedAt(b.port, "bob", p);
	ASSERT_TRUE(cb);
	std::string got = fetch(*cb, p);
	ASSERT_EQ(got.size(), made.size());
	EXPECT_TRUE(got == withNode(made, edited_node - p * MAPBLOCK_SIDE, water));
	EXPECT_TRUE(b.server->cluster()->holds(v2s16(p.X, p.Z)));
}

} // namespace
