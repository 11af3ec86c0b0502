// The cluster's accounts table on a real PostgreSQL server: several servers
// write it at once, and none loses what another wrote.

#include "clusteraccounts.h"
#include "server/pgdatabasetest.h"
#include "worldstore.h"
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <thread>

namespace
{

class ClusterAccountsTable : public PgDatabaseTest
{
protected:
	void SetUp() override
	{
		PgDatabaseTest::SetUp();
	}
	PGconn *connect()
	{
		PGconn *c = PQconnectdb(m_conninfo.c_str());
		EXPECT_EQ(PQstatus(c), CONNECTION_OK);
		PQsetNoticeProcessor(c, [](void *, const char *) {}, NULL);
		m_conns.push_back(c);
		return c;
	}
	void TearDown() override
	{
		for (PGconn *c : m_conns)
			PQfinish(c);
	}
	std::vector<PGconn *> m_conns;
};

// The first member's world fills the table; a later member's own record
// (written by a single server long ago, say) counts for nothing.
TEST_F(ClusterAccountsTable, TheFirstMemberFillsItOnceAndEveryoneReadsTheSame)
{
	PGconn *a = connect(), *b = connect();
	AccountEntries first = {{"account.ada", "v1\nAda\n10.0.0.1"}, {"ban.eve", "\ngriefing"},
			{"server_key", "00ff"}, {"op.ada", "Ada"}};
	AccountEntries second = {{"account.bob", "v2\nBob\n10.0.0.2"}, {"server_key", "abcd"}};
	EXPECT_EQ(loadClusterAccounts(a, first), first);
	EXPECT_EQ(loadClusterAccounts(b, second), first);
	// Bytes of every kind survive (the keys and values are binary).
	std::string odd("ban_address.\x01\n\\ \xc3\xa9", 19);
	writeClusterAccounts(b, {{odd, false, std::string("x\0y", 3), false}});
	EXPECT_EQ(readClusterAccounts(a, {odd, "account.nobody"}),
			(AccountEntries{{odd, std::string("x\0y", 3)}}));
}

// Servers write their own changes at the same moment: every one of them is
// kept (the metadata record, written whole by each, would keep only the
// last writer's), a removal removes only its key, and of two first joins
// of one name the first registration stays.
TEST_F(ClusterAccountsTable, ChangesOfSeveralServersAtOnceAreAllKept)
{
	loadClusterAccounts(connect(), {{"account.gone", "v\nGone\n"}, {"op.keep", "Keep"}});
	const int servers = 4, changes_each = 50;
	std::vector<PGconn *> conns;
	for (int s = 0; s < servers; s++)
		conns.push_back(connect());
	std::vector<std::thread> threads;
	std::vector<std::string> failures(servers);
	for (int s = 0; s < servers; s++) {
		threads.emplace_back([&, s]() {
			try {
				for (int k = 0; k < changes_each; k++) {
					std::string n = std::to_string(s) + "_" + std::to_string(k);
					std::vector<AccountChange> c = {
						{"account.p" + n, false, "v\nP" + n + "\n", true},
						// Every server registers "same" at once: one wins.
						{"account.same", false, "server " + std::to_string(s), true},
						{"ban.b" + n, false, "\nreason", false},
					};
					if (s == 0 && k == 0)
						c.push_back({"account.gone", true, "", false});
					writeClusterAccounts(conns[s], c);
				}
			} catch (WorldStoreError &e) {
				failures[s] = e.what();
			}
		});
	}
	for (std::thread &t : threads)
		t.join();
	for (const std::string &f : failures)
		EXPECT_EQ(f, "");
	AccountEntries all = loadClusterAccounts(connect(), {});
	EXPECT_EQ(all.count("account.gone"), 0u);
	EXPECT_EQ(all["op.keep"], "Keep");
	for (int s = 0; s < servers; s++)
		for (int k = 0; k < changes_each; k++) {
			std::string n = std::to_string(s) + "_" + std::to_string(k);
			EXPECT_EQ(all["account.p" + n], "v\nP" + n + "\n");
			EXPECT_EQ(all["ban.b" + n], "\nreason");
		}
	// Whoever came first: it was never overwritten by a later one.
	std::string winner = all["account.same"];
	ASSERT_EQ(winner.compare(0, 7, "server "), 0);
	writeClusterAccounts(conns[0], {{"account.same", false, "late", true}});
	EXPECT_EQ(readClusterAccounts(conns[1], {"account.same"})["account.same"], winner);
	EXPECT_EQ(all.size(), 2u + 2u * servers * changes_each);
}

// A write that fails changes nothing and says so (the server writes those
// keys again later).
TEST_F(ClusterAccountsTable, AWriteThatFailsIsReportedAndWritesNothing)
{
	PGconn *a = connect();
	loadClusterAccounts(a, {});
	PGconn *killer = connect();
	std::string pid = std::to_string(PQbackendPID(a));
	PQclear(PQexec(killer, ("SELECT pg_terminate_backend(" + pid + ")").c_str()));
	EXPECT_THROW(writeClusterAccounts(a, {{"account.x", false, "v", true}}), WorldStoreError);
	EXPECT_EQ(readClusterAccounts(killer, {"account.x"}).size(), 0u);
}

} // namespace
