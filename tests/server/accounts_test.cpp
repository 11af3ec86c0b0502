#include "accounts.h"
#include "loginchecker.h"
#include "server.h"
#include "server/farplayers.h"
#include "server/pgtestserver.h"
#include "debug.h"
#include "tempdir.h"
#include <gtest/gtest.h>

using namespace farplayers;

namespace
{

// Look-alike names are one account: the case fold of the NFKC form.
TEST(Accounts, NamesFoldToOneFormOfLookAlikes)
{
	struct Case
	{
		std::string a, b;
		bool same;
	} cases[] = {
		{"Ada", "ada", true},
		{"ADA", "ada", true},
		{"\xef\xbc\xa1\x64\x61", "ada", true},       // fullwidth A
		{"Stra\xc3\x9f" "e", "STRASSE", true},        // sharp s folds to ss
		{"Cafe\xcc\x81", "caf\xc3\xa9", true},        // combining acute, composed
		{"\xe2\x84\xab", "\xc3\xa5", true},           // angstrom sign, a with ring
		{"Ada", "Ada2", false},
		{"Ada", "Ad a", false},
	};
	for (auto &c : cases) {
		std::string fa, fb;
		ASSERT_TRUE(foldName(c.a, fa)) << c.a;
		ASSERT_TRUE(foldName(c.b, fb)) << c.b;
		EXPECT_EQ(fa == fb, c.same) << c.a << " / " << c.b << ": " << fa << " / " << fb;
	}
	for (const std::string &bad : {std::string(""), std::string("a\xff"), std::string("\xc3")}) {
		std::string f = "x";
		EXPECT_FALSE(foldName(bad, f)) << bad;
		EXPECT_EQ(f, "");
	}
}

TEST(Accounts, VerifiersMatchOnlyTheirPassword)
{
	std::string v = makeVerifier("wonderland");
	ASSERT_EQ(v.compare(0, 10, "$argon2id$"), 0) << v;
	EXPECT_TRUE(verifierMatches(v, "wonderland"));
	EXPECT_FALSE(verifierMatches(v, "Wonderland"));
	EXPECT_FALSE(verifierMatches(v, ""));
	EXPECT_FALSE(verifierMatches("", "wonderland"));
	// Each verifier has its own salt.
	EXPECT_NE(makeVerifier("wonderland"), v);
}

// Failed logins are rationed per account, and loosely per address: one
// player's mistakes lock neither the others behind its address out nor its
// own account for ever.
TEST(Accounts, FailedLoginsAreRationedPerAccountAndLooselyPerAddress)
{
	LoginLimiter limiter;
	const u32 home = 0x7f000001, nat = 0x0a000001;
	double t = 100;
	for (int i = 0; i < 5; i++) {
		EXPECT_TRUE(limiter.allowed("ada", home, t)) << i;
		limiter.failed("ada", home, t);
	}
	struct Case
	{
		std::string account;
		u32 address;
		double at;
		bool allowed;
	} cases[] = {
		{"ada", home, t, false},          // five failures at once
		{"ada", nat, t, false},           // from anywhere
		{"bob", home, t, true},           // another account from the same address
		{"ada", home, t + 11.0, false},   // not refilled yet
		{"ada", home, t + 12.5, true},    // one more after 12 s
	};
	for (auto &c : cases)
		EXPECT_EQ(limiter.allowed(c.account, c.address, c.at), c.allowed)
				<< c.account << " at " << c.at;

	// Many accounts guessed from one address: that address waits, others not.
	LoginLimiter l;
	for (int i = 0; i < 60; i++)
		l.failed("name" + std::to_string(i), nat, t);
	EXPECT_FALSE(l.allowed("carol", nat, t));
	EXPECT_TRUE(l.allowed("carol", home, t));
	EXPECT_TRUE(l.allowed("carol", nat, t + 1.5));
	// The tables stay bounded however many names are tried.
	for (int i = 0; i < 5000; i++)
		l.failed("guess" + std::to_string(i), 0x0b000000 + i, t + i * 0.001);
	EXPECT_TRUE(l.allowed("guess4999", home, t + 20));
}

const char *kindName(WorldStoreKind k)
{
	return k == WORLD_STORE_DIR ? "dir" : k == WORLD_STORE_SQLITE ? "sqlite" : "postgresql";
}

// Bans, accounts, operators and the server's key are the world's: a server
// started again on the same store has them all.
class AccountsOutlastARestart : public ::testing::TestWithParam<WorldStoreKind>
{
protected:
	void SetUp() override
	{
		m_old = dout_server_ptr;
		dout_server_ptr = &dummyout;
		m_dir = makeTempDir("gm_accounts_test");
		if (GetParam() == WORLD_STORE_POSTGRESQL) {
			PgTestServer &pg = PgTestServer::get();
			if (!pg.running())
				GTEST_SKIP() << "no PostgreSQL server: " << pg.error();
			m_conninfo = pg.newDatabase();
			ASSERT_FALSE(m_conninfo.empty());
		}
	}
	void TearDown() override
	{
		dout_server_ptr = m_old;
		removeTree(m_dir);
	}
	std::unique_ptr<Server> start(bool accounts)
	{
		std::unique_ptr<Server> s(new Server(openWorldStore(GetParam(), m_dir + "/map", m_conninfo),
				m_dir, con::Connection::Transport::BY_HAND));
		s->setAccounts(accounts);
		return s;
	}
	std::ostream *m_old = nullptr;
	std::string m_dir, m_conninfo;
};

TEST_P(AccountsOutlastARestart, ABanAndTheAccountsHoldAfterARestart)
{
	std::string key;
	{
		// Without accounts: a ban of a name and the address it plays from.
		std::unique_ptr<Server> s = start(false);
		FarPlayers p(*s);
		p.join("Bob", 2);
		EXPECT_EQ(s->ban("Bob", "griefing"), "Banned Bob.");
		p.pumpAll();
		EXPECT_EQ(p.fars[0]->reason(), "You are banned: griefing");
	}
	{
		std::unique_ptr<Server> s = start(true);
		key = s->publicKeyHex();
		FarPlayers p(*s);
		EXPECT_EQ(p.join("bob", 3).reason(), "You are banned: griefing");
		EXPECT_EQ(p.join("Carol", 2).reason(), "You are banned: griefing");
		bool ok = false;
		p.joinAndLogIn("Dora", "explorer", ok, 4);
		EXPECT_TRUE(ok);
		EXPECT_EQ(s->setOperator("Dora", true), "Dora is an operator now.");
		s->stop();
		s->saveMapFinal();
	}
	{
		std::unique_ptr<Server> s = start(true);
		EXPECT_EQ(s->publicKeyHex(), key) << "one key per world";
		FarPlayers p(*s);
		bool ok = true;
		p.joinAndLogIn("dora", "wrong", ok, 4);
		EXPECT_FALSE(ok);
		p.joinAndLogIn("DORA", "explorer", ok, 4);
		EXPECT_TRUE(ok);
		EXPECT_EQ(p.join("Bob", 3).reason(), "You are banned: griefing");
		std::vector<std::string> lines = s->accountLines();
		ASSERT_EQ(lines.size(), 1u);
		EXPECT_EQ(lines[0], "Dora (operator)");
		EXPECT_EQ(s->unban("Bob"), "Unbanned Bob.");
	}
	{
		std::unique_ptr<Server> s = start(false);
		FarPlayers p(*s);
		EXPECT_TRUE(p.join("Bob", 2).gotInit());
	}
}

INSTANTIATE_TEST_SUITE_P(Stores, AccountsOutlastARestart,
		::testing::Values(WORLD_STORE_DIR, WORLD_STORE_SQLITE, WORLD_STORE_POSTGRESQL),
		[](const testing::TestParamInfo<WorldStoreKind> &info) {
			return std::string(kindName(info.param));
		});

} // namespace
