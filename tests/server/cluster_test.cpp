// The cluster's membership, messages and leases between real members on a
// real PostgreSQL database (several members in this process, and one in a
// child process where a member must die as a killed server does).

#include "cluster.h"
#include "pgstore.h"
#include "server/pgdatabasetest.h"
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

bool waitFor(const std::function<bool()> &done)
{
	return waitUntilHolds(done, HANG_GUARD_S);
}

class ClusterTest : public PgDatabaseTest
{
protected:
	void SetUp() override
	{
		PgDatabaseTest::SetUp();
	}
	std::unique_ptr<Cluster> join(const std::string &name, u16 port = 30000)
	{
		Cluster::Options o;
		o.conninfo = m_conninfo;
		o.name = name;
		o.address = "127.0.0.1";
		o.port = port;
		return std::unique_ptr<Cluster>(new Cluster(o));
	}
	// Takes messages from c until n came (or the hang guard ran out).
	static std::vector<ClusterMessage> receive(Cluster &c, size_t n)
	{
		std::vector<ClusterMessage> got;
		waitFor([&] {
			c.takeReceived(got);
			return got.size() >= n;
		});
		return got;
	}
};

// A body of every byte value, n bytes long.
std::string body(size_t n, int seed)
{
	std::string s(n, '\0');
	for (size_t i = 0; i < n; i++)
		s[i] = (char)((i * 7 + seed) & 0xff);
	return s;
}

TEST_F(ClusterTest, MessagesTravelBothWaysInOrderWhateverTheirSize)
{
	auto a = join("alpha");
	auto b = join("beta");
	auto c = join("gamma");
	// Small ones share notifications, those over a notification's size go
	// through the payload table: all in the order posted.
	struct Case
	{
		size_t size;
		std::string to; // "" every other member
	};
	const Case cases[] = {{0, ""}, {1, "beta"}, {5000, ""}, {Cluster::NOTIFY_PAYLOAD_MAX, "beta"},
			{100000, ""}, {3, "gamma"}, {70000, "gamma"}, {17, "beta"}};
	int seed = 0;
	for (const Case &k : cases)
		a->post(CLUSTER_EDIT_DONE, k.to, body(k.size, seed++));
	size_t for_beta = 0, for_gamma = 0;
	for (const Case &k : cases) {
		for_beta += k.to.empty() || k.to == "beta";
		for_gamma += k.to.empty() || k.to == "gamma";
	}
	std::vector<ClusterMessage> at_b = receive(*b, for_beta);
	std::vector<ClusterMessage> at_c = receive(*c, for_gamma);
	ASSERT_EQ(at_b.size(), for_beta);
	ASSERT_EQ(at_c.size(), for_gamma);
	size_t ib = 0, ic = 0;
	seed = 0;
	for (const Case &k : cases) {
		std::string expected = body(k.size, seed++);
		if (k.to.empty() || k.to == "beta") {
			EXPECT_EQ(at_b[ib].from, "alpha");
			EXPECT_EQ(at_b[ib].kind, CLUSTER_EDIT_DONE);
			EXPECT_TRUE(at_b[ib].body == expected) << "size " << k.size << " at beta";
			ib++;
		}
		if (k.to.empty() || k.to == "gamma") {
			EXPECT_TRUE(at_c[ic].body == expected) << "size " << k.size << " at gamma";
			ic++;
		}
	}
	// And back: many at once, in order, and none to the sender itself.
	const int many = 3000;
	for (int i = 0; i < many; i++)
		b->post(CLUSTER_CHAT, "alpha", std::to_string(i));
	std::vector<ClusterMessage> at_a = receive(*a, many);
	ASSERT_EQ(at_a.size(), (size_t)many);
	for (int i = 0; i < many; i++) {
		ASSERT_EQ(at_a[i].body, std::to_string(i));
		ASSERT_EQ(at_a[i].from, "beta");
	}
	std::vector<ClusterMessage> none;
	b->takeReceived(none);
	a->takeReceived(none);
	EXPECT_TRUE(none.empty());
}

TEST_F(ClusterTest, TheWakeCallbackRunsWhenMessagesArrive)
{
	auto a = join("alpha");
	auto b = join("beta");
	std::atomic<int> wakes{0};
	b->setWake([&] { wakes++; });
	a->post(CLUSTER_CHAT, "", "hello");
	ASSERT_TRUE(waitFor([&] { return wakes.load() > 0; }));
	std::vector<ClusterMessage> got;
	b->takeReceived(got);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].body, "hello");
	b->setWake(nullptr);
}

TEST_F(ClusterTest, MembersHaveTheirOwnSlotsAndSeeEachOther)
{
	auto a = join("alpha", 30001);
	auto b = join("beta", 30002);
	EXPECT_NE(a->slot(), b->slot());
	EXPECT_LT(a->slot(), CLUSTER_SLOTS);
	EXPECT_LT(b->slot(), CLUSTER_SLOTS);
	ASSERT_TRUE(waitFor([&] { return a->members().size() == 2 && b->members().size() == 2; }));
	std::vector<Cluster::Member> m = a->members();
	EXPECT_EQ(m[0].name, "alpha");
	EXPECT_TRUE(m[0].self);
	EXPECT_EQ(m[0].port, 30001);
	EXPECT_EQ(m[1].name, "beta");
	EXPECT_FALSE(m[1].self);
	EXPECT_EQ(m[1].address, "127.0.0.1");
	EXPECT_EQ(m[1].port, 30002);
	EXPECT_EQ(m[1].slot, b->slot());
	EXPECT_TRUE(a->databaseReachable());
	// A second live server of a name is refused (after the time a killed
	// former run's heartbeat takes to go stale).
	std::string refused;
	try {
		join("beta");
	} catch (WorldStoreUnavailable &e) {
		refused = e.what();
	}
	EXPECT_EQ(refused, "A live server named beta is in the cluster already; give this one another"
					   " --name");
	// A member that leaves is gone for the others, and its slot is free.
	u32 b_slot = b->slot();
	b.reset();
	ASSERT_TRUE(waitFor([&] { return a->members().size() == 1; }));
	std::vector<std::string> departed;
	ASSERT_TRUE(waitFor([&] {
		for (auto &d : a->takeDeparted())
			departed.push_back(d);
		return !departed.empty();
	}));
	EXPECT_EQ(departed, std::vector<std::string>{"beta"});
	auto c = join("gamma");
	EXPECT_EQ(c->slot(), b_slot);
}

TEST_F(ClusterTest, ASectorHasOneOwnerAndPassesOnWhenItLeavesOrHandsOver)
{
	auto a = join("alpha");
	auto b = join("beta");
	const v2s16 p(3, -7), q(-100, 200);
	EXPECT_EQ(a->ensureOwner(p), "alpha");
	EXPECT_TRUE(a->holds(p));
	EXPECT_EQ(b->ensureOwner(p), "alpha");
	EXPECT_EQ(b->knownOwner(p), "alpha");
	EXPECT_FALSE(b->holds(p));
	EXPECT_EQ(b->ensureOwner(q), "beta");
	EXPECT_EQ(a->ensureOwner(q), "beta");
	EXPECT_EQ(a->heldSectors(), std::vector<v2s16>{p});
	// Renewed: still alpha's after two leases' time.
	std::this_thread::sleep_for(std::chrono::duration<double>(2 * CLUSTER_LEASE_S));
	EXPECT_EQ(b->ensureOwner(p), "alpha");
	ASSERT_TRUE(waitFor([&] { return a->holds(p); }));
	a->takeLost();

	// Handed over: the giver stops at once, the taker holds it after its
	// next renewal.
	a->handOver(p, "beta");
	EXPECT_FALSE(a->holds(p));
	EXPECT_EQ(a->takeLost(), std::vector<v2s16>{p});
	ASSERT_TRUE(waitFor([&] { return b->holds(p); }));
	EXPECT_EQ(a->ensureOwner(p), "beta");

	// Released: the next to ask takes it.
	b->release(p);
	EXPECT_FALSE(b->holds(p));
	ASSERT_TRUE(waitFor([&] { return a->ensureOwner(p) == "alpha"; }));
	EXPECT_TRUE(b->takeLost().empty());

	// Left: its sectors are free at once.
	a.reset();
	EXPECT_EQ(b->ensureOwner(p), "beta");
}

TEST_F(ClusterTest, AKilledMembersSectorsAreTakenOnceItsLeaseExpired)
{
	const v2s16 p(12, 34);
	int ready[2];
	ASSERT_EQ(pipe(ready), 0);
	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		// A server that takes p and then is killed: no leaving.
		close(ready[0]);
		char ok = 'n';
		try {
			Cluster::Options o;
			o.conninfo = m_conninfo;
			o.name = "doomed";
			o.address = "127.0.0.1";
			o.port = 30005;
			Cluster *c = new Cluster(o);
			if (c->ensureOwner(p) == "doomed")
				ok = 'y';
		} catch (...) {
		}
		(void)!write(ready[1], &ok, 1);
		for (;;)
			pause();
	}
	close(ready[1]);
	char ok = 0;
	ASSERT_EQ(read(ready[0], &ok, 1), 1);
	close(ready[0]);
	auto b = join("beta");
	std::string owner_before = b->ensureOwner(p);
	kill(child, SIGKILL);
	waitpid(child, NULL, 0);
	ASSERT_EQ(ok, 'y');
	EXPECT_EQ(owner_before, "doomed");
	// Nobody takes it before the lease ran out by the database's clock;
	// then the first to ask does.
	ASSERT_TRUE(waitFor([&] { return b->ensureOwner(p) == "beta"; }));
	EXPECT_TRUE(b->holds(p));
	std::vector<std::string> departed;
	ASSERT_TRUE(waitFor([&] {
		for (auto &d : b->takeDeparted())
			departed.push_back(d);
		return !departed.empty();
	}));
	EXPECT_EQ(departed, std::vector<std::string>{"doomed"});
	// Its slot stays its own for a while: another newcomer gets another,
	// and it gets its own back when started again under its name (as a
	// new run).
	auto other = join("other");
	EXPECT_EQ(b->slot(), 1u);
	EXPECT_EQ(other->slot(), 2u);
	auto again = join("doomed");
	EXPECT_EQ(again->slot(), 0u);
	EXPECT_EQ(again->ensureOwner(p), "beta");
}

// A member cut off from the database (its sessions ended, none let in)
// stops holding its sectors by itself, keeps what it posts, and after the
// database lets it in again joins again (epoch up), sends what waited and
// finds its sector taken by the member that asked meanwhile.
TEST_F(ClusterTest, AMemberCutOffStopsChangingAndComesBack)
{
	const std::string conninfo = m_conninfo;
	m_conninfo = conninfo + " application_name=cut_off";
	auto a = join("alpha");
	m_conninfo = conninfo;
	auto b = join("beta");
	const v2s16 p(-5, 9);
	ASSERT_EQ(a->ensureOwner(p), "alpha");
	EXPECT_EQ(a->epoch(), 1u);
	std::string db = PgSession(conninfo).value("SELECT current_database()");
	// A database cannot shut itself: another one's session does.
	PgSession admin(conninfo + " dbname=postgres");
	ASSERT_TRUE(admin.run("ALTER DATABASE " + db + " ALLOW_CONNECTIONS false"));
	ASSERT_EQ(admin.value("SELECT count(pg_terminate_backend(pid)) > 0 FROM pg_stat_activity"
						  " WHERE application_name = 'cut_off'"),
			"t");
	a->post(CLUSTER_CHAT, "beta", "written while cut off");
	a->post(CLUSTER_BLOCK_REPLY, "beta", body(3 * Cluster::NOTIFY_PAYLOAD_MAX, 5));
	ASSERT_TRUE(waitFor([&] { return !a->holds(p); }));
	std::vector<v2s16> lost;
	ASSERT_TRUE(waitFor([&] {
		for (v2s16 l : a->takeLost())
			lost.push_back(l);
		return !lost.empty();
	}));
	EXPECT_EQ(lost, std::vector<v2s16>{p});
	ASSERT_TRUE(waitFor([&] { return !a->databaseReachable(); }));
	EXPECT_EQ(a->ensureOwner(p), "");
	// The lease ran out by the database's clock: the next to ask takes it.
	ASSERT_TRUE(waitFor([&] { return b->ensureOwner(p) == "beta"; }));

	ASSERT_TRUE(admin.run("ALTER DATABASE " + db + " ALLOW_CONNECTIONS true"));
	ASSERT_TRUE(waitFor([&] { return a->epoch() == 2 && a->databaseReachable(); }));
	std::vector<ClusterMessage> got = receive(*b, 2);
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].body, "written while cut off");
	EXPECT_TRUE(got[1].body == body(3 * Cluster::NOTIFY_PAYLOAD_MAX, 5));
	EXPECT_EQ(a->ensureOwner(p), "beta");
	EXPECT_FALSE(a->holds(p));
	EXPECT_EQ(a->slot(), 0u);
	ASSERT_TRUE(waitFor([&] { return b->members().size() == 2; }));
}

// The database restarts under a running cluster: both members go on as
// members (nobody departs), join again, hold what they held, and messages
// travel again.
TEST_F(ClusterTest, ADatabaseRestartLosesNoMember)
{
	auto a = join("alpha");
	auto b = join("beta");
	const v2s16 p(1, 1);
	ASSERT_EQ(a->ensureOwner(p), "alpha");
	ASSERT_TRUE(waitFor([&] { return a->members().size() == 2 && b->members().size() == 2; }));
	EXPECT_TRUE(a->takeDeparted().empty());
	EXPECT_TRUE(b->takeDeparted().empty());
	ASSERT_TRUE(PgTestServer::get().restart(true));
	ASSERT_TRUE(waitFor([&] { return a->epoch() == 2 && b->epoch() == 2; }));
	a->post(CLUSTER_CHAT, "", "after");
	b->post(CLUSTER_CHAT, "", "after");
	EXPECT_EQ(receive(*a, 1).size(), 1u);
	EXPECT_EQ(receive(*b, 1).size(), 1u);
	ASSERT_TRUE(waitFor([&] { return a->holds(p); }));
	EXPECT_EQ(b->ensureOwner(p), "alpha");
	// Both beat again within the grace after their own reconnection.
	std::this_thread::sleep_for(std::chrono::duration<double>(2 * CLUSTER_MEMBER_TIMEOUT_S));
	EXPECT_TRUE(a->takeDeparted().empty());
	EXPECT_TRUE(b->takeDeparted().empty());
	EXPECT_EQ(b->members().size(), 2u);
}

TEST_F(ClusterTest, WorkOnTheDatabaseRunsInOrderOnItsOwnConnection)
{
	auto a = join("alpha");
	std::vector<std::string> seen;
	std::mutex seen_mutex; // guards seen; leaf
	std::atomic<int> done{0};
	for (int i = 0; i < 20; i++)
		a->runOnDatabase([&, i](pg_conn *conn) {
			PGresult *r = PQexec(conn, ("SELECT " + std::to_string(i) + "::text").c_str());
			std::lock_guard<std::mutex> lock(seen_mutex);
			seen.push_back(PQresultStatus(r) == PGRES_TUPLES_OK ? PQgetvalue(r, 0, 0) : "?");
			PQclear(r);
			done++;
		});
	ASSERT_TRUE(waitFor([&] { return done.load() == 20; }));
	std::lock_guard<std::mutex> lock(seen_mutex);
	for (int i = 0; i < 20; i++)
		EXPECT_EQ(seen[i], std::to_string(i));
}

// A server alone and the servers of a cluster keep each other off the same
// world, each told which case it is.
TEST_F(ClusterTest, TheWorldsLockRefusesEachWay)
{
	struct Case
	{
		bool first_cluster, second_cluster;
		const char *refusal; // nullptr: both open
	} cases[] = {
			{false, false, "is held by another server"},
			{false, true, "is held by a server that runs without --cluster"},
			{true, false, "is used by a cluster of servers; start this server with --cluster"},
			{true, true, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.first_cluster) + " then " + std::to_string(c.second_cluster));
		std::string conninfo = PgTestServer::get().newDatabase();
		PgStore first(conninfo, c.first_cluster);
		std::string refused;
		try {
			PgStore second(conninfo, c.second_cluster);
		} catch (WorldStoreUnavailable &e) {
			refused = e.what();
		}
		if (c.refusal == nullptr)
			EXPECT_EQ(refused, "");
		else
			EXPECT_NE(refused.find(c.refusal), std::string::npos) << refused;
	}
}

} // namespace
