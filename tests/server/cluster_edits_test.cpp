// Node edits across a cluster: real servers on real sockets, each with its
// own Cluster on one real PostgreSQL database, bare clients speaking the
// game's bytes.

#include "server.h"
#include "cluster.h"
#include "clusteredits.h"
#include "debug.h"
#include "map.h"
#include "mapnode.h"
#include "pgstore.h"
#include "server/pgdatabasetest.h"
#include "server/clusterservers.h"
#include "server/testclient.h"
#include "lockedstringbuf.h"
#include "tempdir.h"
#include <atomic>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Generous bounds for what should take moments; a hang fails, never a
// slow machine.
const double HANG_GUARD_S = 30.0;

std::chrono::steady_clock::time_point after(double s)
{
	return std::chrono::steady_clock::now() + std::chrono::microseconds((long long)(s * 1e6));
}

// Node index of a block-local position in version 1 block bytes.
unsigned int nodeIndex(v3s16 p) { return p.Z * 256 + p.Y * 16 + p.X; }

// A way to the database that the test can cut, as a broken link would: a
// Unix socket of its own that relays each session to the database
// server's socket. While cut, every session through it is ended and new
// ones are closed at once.
class DbPath
{
public:
	// conninfo names the server's socket directory (host=DIR port=5432).
	explicit DbPath(const std::string &conninfo) : m_dir(makeTempDir("gm_db_path"))
	{
		std::string host = conninfo.substr(5, conninfo.find(' ') - 5);
		m_rest = conninfo.substr(conninfo.find(' '));
		m_upstream = host + "/.s.PGSQL.5432";
		m_listen = socket(AF_UNIX, SOCK_STREAM, 0);
		sockaddr_un a = address(m_dir + "/.s.PGSQL.5432");
		if (m_listen < 0 || bind(m_listen, (sockaddr *)&a, sizeof(a)) != 0
				|| listen(m_listen, 64) != 0 || pipe(m_stop) != 0)
			throw std::runtime_error("DbPath: cannot listen");
		m_acceptor = std::thread([this] { acceptLoop(); });
	}
	~DbPath()
	{
		cut();
		if (write(m_stop[1], "x", 1) != 1) {
		}
		m_acceptor.join();
		for (std::thread &t : m_relays)
			t.join();
		close(m_listen);
		close(m_stop[0]);
		close(m_stop[1]);
		removeTree(m_dir);
	}
	// The conninfo of the same database through this path.
	std::string conninfo() const { return "host=" + m_dir + m_rest; }
	// Every session through the path ends; new ones are closed at once.
	void cut()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_cut = true;
		for (int fd : m_open)
			shutdown(fd, SHUT_RDWR);
	}
	void restore()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_cut = false;
	}

private:
	static sockaddr_un address(const std::string &path)
	{
		sockaddr_un a;
		memset(&a, 0, sizeof(a));
		a.sun_family = AF_UNIX;
		strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
		return a;
	}
	void acceptLoop()
	{
		for (;;) {
			pollfd p[2] = {{m_listen, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
			if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN))
				return;
			int in = accept(m_listen, NULL, NULL);
			if (in < 0)
				continue;
			int out = socket(AF_UNIX, SOCK_STREAM, 0);
			sockaddr_un a = address(m_upstream);
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_cut || out < 0 || connect(out, (sockaddr *)&a, sizeof(a)) != 0) {
				close(in);
				if (out >= 0)
					close(out);
				continue;
			}
			m_open.push_back(in);
			m_open.push_back(out);
			m_relays.emplace_back([this, in, out] { relay(in, out); });
		}
	}
	// Copies both ways until either side ends (or the path is cut).
	void relay(int a, int b)
	{
		char buf[65536];
		for (bool open = true; open;) {
			pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
			if (poll(p, 2, -1) < 0)
				break;
			for (int i = 0; i < 2 && open; i++) {
				if (p[i].revents == 0)
					continue;
				ssize_t n = read(p[i].fd, buf, sizeof(buf));
				int to = p[i].fd == a ? b : a;
				for (ssize_t done = 0; open && n > 0 && done < n;) {
					// No SIGPIPE for a side that went: the relay just ends.
					ssize_t w = send(to, buf + done, n - done, MSG_NOSIGNAL);
					open = w > 0;
					done += w > 0 ? w : 0;
				}
				open = open && n > 0;
			}
		}
		std::lock_guard<std::mutex> lock(m_mutex);
		m_open.erase(std::remove(m_open.begin(), m_open.end(), a), m_open.end());
		m_open.erase(std::remove(m_open.begin(), m_open.end(), b), m_open.end());
		close(a);
		close(b);
	}

	std::string m_dir, m_rest, m_upstream;
	int m_listen = -1;
	int m_stop[2] = {-1, -1};
	std::thread m_acceptor;
	// Guards m_cut, m_open and m_relays; a leaf, never held across a
	// wait (shutdown and close do not wait).
	std::mutex m_mutex;
	bool m_cut = false;
	std::vector<int> m_open;
	std::vector<std::thread> m_relays;
};

class ClusterEdits : public PgDatabaseTest
{
protected:
	void SetUp() override
	{
		sockets_init();
		m_old_dout = dout_server_ptr;
		dout_server_ptr = &m_debug;
		PgDatabaseTest::SetUp();
	}
	void TearDown() override
	{
		m_clients.clear();
		for (auto &m : m_servers)
			stopClusterMember(m, m_stepper);
		m_servers.clear();
		m_path.reset();
		dout_server_ptr = m_old_dout;
	}

	typedef ClusterMember Member;
	Member &startServer(const std::string &name)
	{
		return startServerOn(m_conninfo, name);
	}
	// One whose way to the database is conninfo (the same database).
	Member &startServerOn(const std::string &conninfo, const std::string &name)
	{
		m_servers.push_back(startClusterMember(conninfo, name, m_stepper));
		PgSession db(m_conninfo);
		EXPECT_TRUE(keepLoggedEdits(db));
		return *m_servers.back();
	}

	// A client through its handshake (version 1) on member m, standing two
	// nodes beside node p so that p is within reach and nobody is in it.
	TestClient *join(Member &m, const char *name, v3s16 p)
	{
		TestClient *c = new TestClient();
		m_clients.emplace_back(c);
		EXPECT_TRUE(c->connect(m.port));
		EXPECT_EQ(c->handshake(1, name), 1);
		c->send(TestClient::playerPos(Map::intToFloat(p + v3s16(2, 0, 0)), v3f(0, 0, 0)));
		return c;
	}

	// The block at blockpos as c gets it; its version 1 bytes.
	std::string fetch(TestClient *c, v3s16 blockpos)
	{
		c->send(TestClient::position(TOSERVER_GETBLOCK, blockpos), GAME_CHANNEL_BLOCKS);
		Msg m;
		for (auto end = after(HANG_GUARD_S); std::chrono::steady_clock::now() < end;) {
			if (!c->waitFor(TOCLIENT_BLOCKDATA, m, 1.0))
				continue;
			if (readV3S16(&m[2]) == blockpos)
				return std::string(m.begin() + 8, m.end());
		}
		ADD_FAILURE() << "block never came";
		return "";
	}

	// The next TOCLIENT_ADDNODE (or REMOVENODE) at p that c gets.
	bool waitForEdit(TestClient *c, u16 command, v3s16 p, Msg &out)
	{
		for (auto end = after(HANG_GUARD_S); std::chrono::steady_clock::now() < end;)
			if (c->waitFor(command, out, 0.5) && readV3S16(&out[2]) == p)
				return true;
		return false;
	}

	// Waits until pred holds, up to the hang guard.
	template <typename Pred> bool waitUntil(Pred pred) { return ::waitUntil(pred, HANG_GUARD_S); }

	// m takes sector (the way its block pool does before making a block).
	void take(Member &m, v2s16 sector)
	{
		ASSERT_EQ(m.cluster->ensureOwner(sector), m.cluster->name());
		ASSERT_TRUE(waitUntil([&]() { return m.cluster->holds(sector); }));
	}

	static Msg addNode(v3s16 p, u8 material)
	{
		u8 n[2] = {material, 0};
		return TestClient::addNode(p, n, 2);
	}

	LockedStringBuf m_debug_buf;
	std::ostream m_debug{&m_debug_buf};
	std::ostream *m_old_dout = NULL;
	ServerStepper m_stepper;
	std::vector<std::unique_ptr<Member>> m_servers;
	std::vector<std::unique_ptr<TestClient>> m_clients;
	// A way to the database that goes after the servers using it.
	std::unique_ptr<DbPath> m_path;
};

const v3s16 BLOCK(0, 0, 0);
const v2s16 SECTOR(0, 0);

// An edit reaches every server's clients from whichever server its player
// is on, the owner applies and logs it, and a block fetched afterwards from
// the other server shows it.
TEST_F(ClusterEdits, AnEditIsSeenOnEveryServerWhereverItWasMade)
{
	struct Case
	{
		const char *what;
		int editor; // 0: the owner's client edits, 1: the other server's
		v3s16 p;
		u8 material;
	};
	const Case cases[] = {
		{"a client of the owner", 0, v3s16(4, 5, 6), MATERIAL_WATER},
		{"a client of the other server", 1, v3s16(7, 8, 9), MATERIAL_TORCH},
	};
	Member &a = startServer("alpha");
	Member &b = startServer("beta");
	take(a, SECTOR);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		TestClient *ca = join(a, "ann", c.p);
		TestClient *cb = join(b, "bob", c.p);
		std::string before = fetch(ca, BLOCK);
		fetch(cb, BLOCK);
		ASSERT_EQ(before.size(), 8193u);
		ASSERT_NE((u8)before[1 + 2 * nodeIndex(c.p)], c.material);
		(c.editor == 0 ? ca : cb)->send(addNode(c.p, c.material));
		Msg ma, mb;
		ASSERT_TRUE(waitForEdit(ca, TOCLIENT_ADDNODE, c.p, ma));
		ASSERT_TRUE(waitForEdit(cb, TOCLIENT_ADDNODE, c.p, mb));
		EXPECT_EQ(ma[8], c.material);
		EXPECT_EQ(mb[8], c.material);
		// The owner logged it, once.
		PgSession db(m_conninfo);
		EXPECT_EQ(db.value("SELECT count(*) FROM logged_edits WHERE x = " + std::to_string(c.p.X)
						  + " AND y = " + std::to_string(c.p.Y) + " AND z = "
						  + std::to_string(c.p.Z) + " AND owner = 'alpha'"),
				"1");
		// A newcomer on the other server gets the block with it.
		TestClient *late = join(b, "cyd", c.p);
		std::string block = fetch(late, BLOCK);
		ASSERT_EQ(block.size(), 8193u);
		EXPECT_EQ((u8)block[1 + 2 * nodeIndex(c.p)], c.material);
		m_clients.clear();
	}
}

// The owner saves an edited block soon (its stored record and its seq), so
// the edit outlasts every server: a cluster started again has it.
TEST_F(ClusterEdits, AnnouncedEditsAreInTheWorldAfterARestart)
{
	v3s16 p(3, 4, 5);
	std::string seq;
	{
		Member &a = startServer("alpha");
		Member &b = startServer("beta");
		take(a, SECTOR);
		// The owner has the block in memory or not (its pool reads or
		// makes it for the edit).
		TestClient *cb = join(b, "bob", p);
		std::string before = fetch(cb, BLOCK);
		ASSERT_EQ(before.size(), 8193u);
		ASSERT_NE((u8)before[1 + 2 * nodeIndex(p)], MATERIAL_WATER);
		cb->send(addNode(p, MATERIAL_WATER));
		Msg m;
		ASSERT_TRUE(waitForEdit(cb, TOCLIENT_ADDNODE, p, m));
		PgSession db(m_conninfo);
		seq = db.value("SELECT max(seq) FROM logged_edits");
		ASSERT_FALSE(seq.empty());
		// Saved by the owner with the seq it holds, without a stop.
		ASSERT_TRUE(waitUntil([&]() {
			return db.value("SELECT seq FROM cluster_block_seq WHERE x = 0 AND y = 0 AND z = 0")
					== seq;
		}));
		m_clients.clear();
		for (auto &s : m_servers)
			stopClusterMember(s, m_stepper);
		m_servers.clear();
	}
	Member &c = startServer("gamma");
	TestClient *cc = join(c, "cyd", p);
	std::string block = fetch(cc, BLOCK);
	ASSERT_EQ(block.size(), 8193u);
	EXPECT_EQ((u8)block[1 + 2 * nodeIndex(p)], MATERIAL_WATER);
}

// While the owner cannot renew its lease (the database holds its
// statements), edits there are refused: the player is told, once, and is
// sent the node as it is; nobody else sees a change. Once the database
// answers again, edits go through.
TEST_F(ClusterEdits, EditsAreRefusedWhileTheLeaseIsLost)
{
	Member &a = startServer("alpha");
	Member &b = startServer("beta");
	take(a, SECTOR);
	v3s16 p(6, 6, 6), q(6, 7, 6);
	TestClient *ca = join(a, "ann", p);
	TestClient *cb = join(b, "bob", p);
	std::string block = fetch(ca, BLOCK);
	fetch(cb, BLOCK);
	ASSERT_EQ(block.size(), 8193u);
	u8 before = block[1 + 2 * nodeIndex(p)];
	ASSERT_NE(before, MATERIAL_TORCH);

	// A session of the test's own holds the sectors' table: renewals and
	// inserts wait behind it, as behind a database that does not answer.
	PgSession blocker(m_conninfo);
	ASSERT_TRUE(blocker.run("BEGIN"));
	ASSERT_TRUE(blocker.run("LOCK TABLE cluster_sectors IN ACCESS EXCLUSIVE MODE"));
	ASSERT_TRUE(waitUntil([&]() { return !a.cluster->holds(SECTOR); }));

	ca->send(addNode(p, MATERIAL_TORCH));
	ca->send(addNode(q, MATERIAL_TORCH));
	Msg m;
	std::vector<std::string> notices;
	for (auto end = after(HANG_GUARD_S); notices.empty() && std::chrono::steady_clock::now() < end;)
		if (ca->waitFor(TOCLIENT_CHAT_MESSAGE, m, 0.5))
			notices.push_back(std::string(m.begin() + 6, m.end()));
	ASSERT_EQ(notices.size(), 1u);
	EXPECT_EQ(notices[0], "This part of the world cannot be changed now; try again in a moment.");
	// The node as it is, for each edit.
	u16 as_it_is = before == MATERIAL_AIR ? TOCLIENT_REMOVENODE : TOCLIENT_ADDNODE;
	ASSERT_TRUE(waitForEdit(ca, as_it_is, p, m));
	if (as_it_is == TOCLIENT_ADDNODE) {
		EXPECT_EQ(m[8], before);
	}
	// One notice for both: the second came within the throttle.
	ca->drain(0.5);
	EXPECT_FALSE(ca->waitFor(TOCLIENT_CHAT_MESSAGE, m, 0.0));
	EXPECT_FALSE(cb->waitFor(TOCLIENT_ADDNODE, m, 0.0));

	ASSERT_TRUE(blocker.run("COMMIT"));
	ASSERT_TRUE(waitUntil([&]() { return a.cluster->databaseReachable(); }));
	ca->send(addNode(p, MATERIAL_TORCH));
	ASSERT_TRUE(waitForEdit(cb, TOCLIENT_ADDNODE, p, m));
	EXPECT_EQ(m[8], MATERIAL_TORCH);
	PgSession db(m_conninfo);
	EXPECT_EQ(db.value("SELECT count(*) FROM logged_edits"), "1");
}

// An announcement lost with a connection to the database is read again
// from the log once the server listens again.
TEST_F(ClusterEdits, EditsLostWithTheConnectionAreReadAgainFromTheLog)
{
	Member &a = startServer("alpha");
	Member &b = startServer("beta");
	take(a, SECTOR);
	v3s16 p(9, 3, 2), q(9, 4, 2);
	TestClient *ca = join(a, "ann", p);
	TestClient *cb = join(b, "bob", p);
	fetch(ca, BLOCK);
	std::string before = fetch(cb, BLOCK);
	ASSERT_EQ(before.size(), 8193u);
	ASSERT_NE((u8)before[1 + 2 * nodeIndex(q)], MATERIAL_TORCH);
	// One that arrives, so the other server has heard from the owner.
	ca->send(addNode(p, MATERIAL_WATER));
	Msg m;
	ASSERT_TRUE(waitForEdit(cb, TOCLIENT_ADDNODE, p, m));
	// And one whose announcement never came: in the log only.
	PgSession db(m_conninfo);
	ASSERT_TRUE(db.run("INSERT INTO cluster_edits (bx, \"by\", bz, x, y, z, node, owner) VALUES"
					   " (0, 0, 0, 9, 4, 2, '\\x0300', 'alpha')"));
	u64 epoch = b.cluster->epoch();
	// Every other session of the database ends, as at a restart of the
	// database or a broken link.
	ASSERT_TRUE(db.run("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname ="
					   " current_database() AND pid <> pg_backend_pid()"));
	ASSERT_TRUE(waitUntil([&]() { return b.cluster->epoch() != epoch; }));
	ASSERT_TRUE(waitForEdit(cb, TOCLIENT_ADDNODE, q, m));
	EXPECT_EQ(m[8], MATERIAL_TORCH);
	// And a block fetched from that server afterwards shows it.
	TestClient *late = join(b, "cyd", q);
	std::string block = fetch(late, BLOCK);
	ASSERT_EQ(block.size(), 8193u);
	EXPECT_EQ((u8)block[1 + 2 * nodeIndex(q)], MATERIAL_TORCH);
}

// The owner deletes a block's rows of the log once the block is stored
// with them; a server cut off from the database meanwhile missed their
// announcements and finds no row of them when it reads the log again, so
// it reads the blocks stored since from the store: its client is sent the
// block with the edit, and a block fetched from it afterwards shows it.
TEST_F(ClusterEdits, TheLogLosesStoredRowsAndAServerCutOffMeanwhileReadsTheBlocks)
{
	m_path.reset(new DbPath(m_conninfo));
	DbPath &path = *m_path;
	Member &a = startServer("alpha");
	Member &b = startServerOn(path.conninfo(), "beta");
	take(a, SECTOR);
	v3s16 p(4, 5, 6), q(4, 6, 6);
	TestClient *ca = join(a, "ann", p);
	TestClient *cb = join(b, "bob", p);
	fetch(ca, BLOCK);
	std::string before = fetch(cb, BLOCK);
	ASSERT_EQ(before.size(), 8193u);
	ASSERT_NE((u8)before[1 + 2 * nodeIndex(q)], MATERIAL_TORCH);
	PgSession db(m_conninfo);
	auto storedWithoutRows = [&](const std::string &seq) {
		return waitUntil([&]() {
			return db.value("SELECT seq FROM cluster_block_seq WHERE x = 0 AND y = 0 AND z = 0")
					== seq
					&& db.value("SELECT count(*) FROM cluster_edits") == "0";
		});
	};
	// One edit that the other server hears.
	ca->send(addNode(p, MATERIAL_WATER));
	Msg m;
	ASSERT_TRUE(waitForEdit(cb, TOCLIENT_ADDNODE, p, m));
	ASSERT_TRUE(storedWithoutRows(db.value("SELECT max(seq) FROM logged_edits")));

	u64 epoch = b.cluster->epoch();
	path.cut();
	ca->send(addNode(q, MATERIAL_TORCH));
	ASSERT_TRUE(waitForEdit(ca, TOCLIENT_ADDNODE, q, m));
	ASSERT_TRUE(waitUntil([&]() { return db.value("SELECT count(*) FROM logged_edits") == "2"; }));
	ASSERT_TRUE(storedWithoutRows(db.value("SELECT max(seq) FROM logged_edits")));
	path.restore();
	ASSERT_TRUE(waitUntil([&]() { return b.cluster->epoch() != epoch; }));

	// The client of the cut-off server has the torch.
	bool torch = false;
	for (auto end = after(HANG_GUARD_S); !torch && std::chrono::steady_clock::now() < end;)
		if (cb->waitFor(TOCLIENT_BLOCKDATA, m, 0.5) && readV3S16(&m[2]) == BLOCK)
			torch = (u8)m[8 + 1 + 2 * nodeIndex(q)] == MATERIAL_TORCH;
	EXPECT_TRUE(torch);
	TestClient *late = join(b, "cyd", q);
	std::string block = fetch(late, BLOCK);
	ASSERT_EQ(block.size(), 8193u);
	EXPECT_EQ((u8)block[1 + 2 * nodeIndex(q)], MATERIAL_TORCH);
	EXPECT_EQ((u8)block[1 + 2 * nodeIndex(p)], MATERIAL_WATER);
}

// Nobody is walled in: the owner drops a node placed into another
// server's player (at the position that server last reported) without a
// notice, and the player who placed it is sent the node as it is.
TEST_F(ClusterEdits, ANodeIsNotPlacedIntoAnotherServersPlayer)
{
	Member &a = startServer("alpha");
	Member &b = startServer("beta");
	take(a, SECTOR);
	v3s16 q(8, 5, 8);
	TestClient *ca = join(a, "ann", q);
	std::string block = fetch(ca, BLOCK);
	ASSERT_EQ(block.size(), 8193u);
	u8 before = block[1 + 2 * nodeIndex(q)];
	if (before != MATERIAL_AIR) {
		// Each database's world has its own terrain seed: where q is
		// solid, it is dug out first so that bob can stand in it.
		ca->send(TestClient::position(TOSERVER_REMOVENODE, q));
		Msg m;
		ASSERT_TRUE(waitForEdit(ca, TOCLIENT_REMOVENODE, q, m));
		before = MATERIAL_AIR;
	}
	TestClient *cb = new TestClient();
	m_clients.emplace_back(cb);
	ASSERT_TRUE(cb->connect(b.port));
	ASSERT_EQ(cb->handshake(1, "bob"), 1);
	v3f feet = Map::intToFloat(q);
	cb->send(TestClient::playerPos(feet, v3f(0, 0, 0)));
	// The owner knows where bob stands (the world's weight may have moved
	// his feet within the node) once its client lists him there.
	bool listed = waitUntil([&]() {
		Msg m;
		if (!ca->waitFor(TOCLIENT_PLAYERPOS, m, 0.2))
			return false;
		for (size_t at = 2; at + 26 <= m.size(); at += 26) {
			v3f pos(readS32(&m[at + 2]) / 100.0f, readS32(&m[at + 6]) / 100.0f,
					readS32(&m[at + 10]) / 100.0f);
			if (readU16(&m[at]) != ca->peerId() && nodeMeetsPlayer(q, pos))
				return true;
		}
		return false;
	});
	ASSERT_TRUE(listed);
	ca->send(addNode(q, MATERIAL_STONE));
	Msg m;
	u16 as_it_is = before == MATERIAL_AIR ? TOCLIENT_REMOVENODE : TOCLIENT_ADDNODE;
	ASSERT_TRUE(waitForEdit(ca, as_it_is, q, m));
	if (as_it_is == TOCLIENT_ADDNODE) {
		EXPECT_EQ(m[8], before);
	}
	ca->drain(0.5);
	EXPECT_FALSE(ca->waitFor(TOCLIENT_CHAT_MESSAGE, m, 0.0));
	EXPECT_FALSE(cb->waitFor(TOCLIENT_ADDNODE, m, 0.0));
	// Nothing set was logged (a removal that dug q out may be).
	PgSession db(m_conninfo);
	EXPECT_EQ(db.value("SELECT count(*) FROM logged_edits WHERE length(node) > 0"), "0");
}

// An edit applied while the owner held the sector but logged only after
// its lease went to another (by the database's clock) is refused by the
// database: nobody else learns of it, and the owner puts the node back and
// tells its clients.
TEST_F(ClusterEdits, AnEditLoggedAfterTheLeaseWentIsPutBack)
{
	Member &a = startServer("alpha");
	Member &b = startServer("beta");
	take(a, SECTOR);
	v3s16 p(2, 9, 12);
	TestClient *ca = join(a, "ann", p);
	TestClient *cb = join(b, "bob", p);
	std::string block = fetch(ca, BLOCK);
	fetch(cb, BLOCK);
	ASSERT_EQ(block.size(), 8193u);
	u8 before = block[1 + 2 * nodeIndex(p)];
	ASSERT_NE(before, MATERIAL_TORCH);

	// The log's insert waits behind a session of the test's own.
	PgSession blocker(m_conninfo);
	ASSERT_TRUE(blocker.run("BEGIN"));
	ASSERT_TRUE(blocker.run("LOCK TABLE cluster_edits IN ACCESS EXCLUSIVE MODE"));
	ca->send(addNode(p, MATERIAL_TORCH));
	Msg m;
	ASSERT_TRUE(waitForEdit(ca, TOCLIENT_ADDNODE, p, m));
	EXPECT_EQ(m[8], MATERIAL_TORCH);
	// Meanwhile the sector is another's by the database.
	PgSession db(m_conninfo);
	ASSERT_TRUE(db.run("UPDATE cluster_sectors SET owner = 'beta', expires = now() + interval"
					   " '1 hour' WHERE x = 0 AND z = 0"));
	ASSERT_TRUE(waitUntil([&]() { return !a.cluster->holds(SECTOR); }));
	ASSERT_TRUE(blocker.run("COMMIT"));

	u16 as_it_was = before == MATERIAL_AIR ? TOCLIENT_REMOVENODE : TOCLIENT_ADDNODE;
	ASSERT_TRUE(waitForEdit(ca, as_it_was, p, m));
	if (as_it_was == TOCLIENT_ADDNODE) {
		EXPECT_EQ(m[8], before);
	}
	EXPECT_EQ(db.value("SELECT count(*) FROM logged_edits"), "0");
	cb->drain(0.5);
	EXPECT_FALSE(cb->waitFor(TOCLIENT_ADDNODE, m, 0.0));
}

// The servers' edit messages: their bytes, and bodies that are not exactly
// one edit (cut, longer, an unknown kind, a set node of the unknown
// material) refused whole.
TEST(ClusterEditMessages, BytesAndRefusals)
{
	ClusterEdit set;
	set.p = v3s16(-2, 300, 7);
	set.n = MapNode(MATERIAL_TORCH);
	set.n.param = 5;
	ClusterEdit removed;
	removed.p = v3s16(1, -1, 0);
	removed.removed = true;
	const std::string set_edit("\xff\xfe\x01\x2c\x00\x07\x01\x03\x05", 9);
	const std::string removed_edit("\x00\x01\xff\xff\x00\x00\x00", 7);
	EXPECT_EQ(encodeEditRequest(0x1234, set), std::string("\x12\x34", 2) + set_edit);
	EXPECT_EQ(encodeEditDone(0x0102030405LL, removed),
			std::string("\x00\x00\x00\x01\x02\x03\x04\x05", 8) + removed_edit);
	EXPECT_EQ(encodeEditRefused(9, EDIT_REFUSED_RULES, set), std::string("\x00\x09\x01", 3) + set_edit);

	u16 peer;
	s64 seq;
	ClusterEditRefusal reason;
	ClusterEdit e;
	ASSERT_TRUE(decodeEditRequest(encodeEditRequest(7, set), peer, e));
	EXPECT_EQ(peer, 7);
	EXPECT_EQ(e.p, set.p);
	EXPECT_FALSE(e.removed);
	EXPECT_EQ(e.n.d, MATERIAL_TORCH);
	EXPECT_EQ(e.n.param, 5);
	ASSERT_TRUE(decodeEditDone(encodeEditDone(42, removed), seq, e));
	EXPECT_EQ(seq, 42);
	EXPECT_TRUE(e.removed);
	ASSERT_TRUE(decodeEditRefused(encodeEditRefused(3, EDIT_REFUSED_NOT_HELD, removed), peer, reason, e));
	EXPECT_EQ(reason, EDIT_REFUSED_NOT_HELD);

	struct Case
	{
		const char *what;
		std::string body; // a DONE body
	};
	const std::string seq1("\x00\x00\x00\x00\x00\x00\x00\x01", 8);
	const Case bad[] = {
		{"cut in the seq", seq1.substr(0, 5)},
		{"no edit", seq1},
		{"cut in the node", seq1 + set_edit.substr(0, 8)},
		{"a byte more", seq1 + set_edit + "x"},
		{"a removal with a node", seq1 + removed_edit + std::string("\x00\x00", 2)},
		{"a kind of 2", seq1 + set_edit.substr(0, 6) + "\x02" + set_edit.substr(7)},
		{"the unknown material", seq1 + set_edit.substr(0, 7) + "\xff\x00"},
		{"a seq of 0", std::string(8, '\0') + set_edit},
	};
	for (const Case &c : bad)
		EXPECT_FALSE(decodeEditDone(c.body, seq, e)) << c.what;
}

} // namespace
