// The chat's commands and the bans, against a server driven by hand: each
// player is a plain connection at an address of its own.

#include "server/farplayers.h"
#include "clientserver.h"
#include "debug.h"
#include "server.h"
#include "tempdir.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace farplayers;

class ServerCommands : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_old = dout_server_ptr;
		dout_server_ptr = getenv("GM_DEBUG") ? &std::cout : &dummyout;
		dir = makeTempDir("gm_server_commands_test");
		server.reset(new Server(dir + "/map", con::Connection::Transport::BY_HAND));
		p.reset(new FarPlayers(*server));
	}
	void TearDown() override
	{
		p.reset();
		server.reset();
		dout_server_ptr = m_old;
		removeTree(dir);
	}
	void pumpAll() { p->pumpAll(); }
	Far &join(const char *name, u8 host = 1) { return p->join(name, host); }
	void say(Far &f, const std::string &text) { p->say(f, text); }
	size_t players() { return server->getPlayerInfo().size(); }

	std::ostream *m_old = nullptr;
	std::string dir;
	std::unique_ptr<Server> server;
	std::unique_ptr<FarPlayers> p;
};

// Without accounts a name proves nothing: everyone has /help, /who and /me
// and nobody the operators' commands. A command is answered to its sender
// alone and never relayed as chat.
TEST_F(ServerCommands, WithoutAccountsEveryoneHasTheCommonCommandsAndNoOneMore)
{
	Far &ada = join("Ada");
	Far &bob = join("Bob");
	ada.serverLines();
	bob.serverLines();
	struct Case
	{
		std::string line;
		std::vector<std::string> to_sender;
		std::vector<std::string> to_other; // every chat line the other player gets
	} cases[] = {
		{"/help", {"Commands: /help, /who, /me TEXT"}, {}},
		{"/who", {"Players (2): Ada, Bob"}, {}},
		{"/me waves", {"* Ada waves"}, {"* Ada waves"}},
		{"/me", {"Usage: /me TEXT"}, {}},
		{"/x", {"Unknown command: /x"}, {}},
		{"/who?", {"Unknown command: /who?"}, {}},
		{"/kick Bob", {"You may not use /kick."}, {}},
		{"/ban Bob cheating", {"You may not use /ban."}, {}},
		{"/unban Bob", {"You may not use /unban."}, {}},
		{"/op Ada", {"You may not use /op."}, {}},
		{"/deop Ada", {"You may not use /deop."}, {}},
		{"/say hi", {"You may not use /say."}, {}},
		{"hello /who", {}, {"hello /who"}},
	};
	for (auto &c : cases) {
		say(ada, c.line);
		std::vector<std::string> to_sender = ada.serverLines();
		std::vector<std::string> to_other = bob.chatLines();
		ada.chatLines(); // the sender's own relayed line, if any
		EXPECT_EQ(to_sender, c.to_sender) << c.line;
		EXPECT_EQ(to_other, c.to_other) << c.line;
		// Five messages per 5 s: the next case's step time.
		server->step(1.1f);
		server->AsyncRunStep();
		pumpAll();
	}
	EXPECT_EQ(players(), 2u);
	EXPECT_EQ(bob.reason(), "");
}

// The console's ban holds a name and the address it plays from; both keep
// newcomers out with the ban's reason until unbanned, and an address ban
// alone sends away everyone from there.
TEST_F(ServerCommands, BansByNameAndAddressKeepNewcomersOutUntilLifted)
{
	Far &bob = join("Bob", 2);
	join("Ada", 1);
	ASSERT_EQ(players(), 2u);
	EXPECT_EQ(server->ban("bob", "griefing"), "Banned bob.");
	pumpAll();
	EXPECT_EQ(bob.reason(), "You are banned: griefing");
	EXPECT_EQ(players(), 1u);

	struct Case
	{
		const char *name;
		u8 host;
		std::string reason; // "" when admitted
	} cases[] = {
		{"Bob", 3, "You are banned: griefing"},  // the name, from elsewhere
		{"BOB", 3, "You are banned: griefing"},  // folded alike
		{"Carol", 2, "You are banned: griefing"}, // Bob's address
		{"Carol", 3, ""},
	};
	for (auto &c : cases) {
		Far &f = join(c.name, c.host);
		EXPECT_EQ(f.reason(), c.reason) << c.name << " from " << (int)c.host;
		EXPECT_EQ(f.gotInit(), c.reason.empty()) << c.name;
	}
	EXPECT_EQ(players(), 2u);

	EXPECT_EQ(server->unban("Bob"), "Unbanned Bob.");
	EXPECT_EQ(server->unban("Bob"), "Bob is not banned.");
	Far &back = join("Bob", 2);
	EXPECT_TRUE(back.gotInit());
	EXPECT_EQ(back.reason(), "");

	// An address alone: who plays from there goes, with the default reason.
	EXPECT_EQ(server->ban("127.0.0.3", ""), "Banned 127.0.0.3.");
	pumpAll();
	EXPECT_EQ(p->fars[5]->reason(), "You are banned: no reason given.");
	Far &again = join("Dora", 3);
	EXPECT_EQ(again.reason(), "You are banned: no reason given.");
	EXPECT_EQ(server->unban("127.0.0.3"), "Unbanned 127.0.0.3.");
	EXPECT_TRUE(join("Dora", 3).gotInit());
}

// With accounts, who may run what: the operators of --operators and those
// made with /op have the operators' commands, and they act on the others.
TEST_F(ServerCommands, WithAccountsOperatorsActOnTheOthers)
{
	server->setOperators({"alice"});
	server->setAccounts(true);
	EXPECT_EQ(server->addAccount("alice", "wonderland"), "Added the account alice.");
	bool ok = false;
	Far &alice = p->joinAndLogIn("Alice", "wonderland", ok, 1);
	ASSERT_TRUE(ok);
	Far &bob = p->joinAndLogIn("bob", "builder", ok, 2);
	ASSERT_TRUE(ok);
	Far &carol = p->joinAndLogIn("carol", "singer", ok, 3);
	ASSERT_TRUE(ok);
	ASSERT_EQ(players(), 3u);
	Far *who[] = {&alice, &bob, &carol};
	for (Far *f : who)
		f->chatLines();

	const std::string all = "Commands: /help, /who, /me TEXT, /kick NAME [REASON], "
							"/ban NAME [REASON], /unban NAME, /op NAME, /deop NAME, /say TEXT";
	struct Case
	{
		Far *sender;
		std::string line;
		std::string answer;      // to the sender alone; "" for none
		Far *other;              // another player and what it hears, if any
		std::string other_hears; // a chat line, or the reason it is sent away with
	} cases[] = {
		{&bob, "/help", "Commands: /help, /who, /me TEXT", NULL, ""},
		{&alice, "/help", all, NULL, ""},
		{&alice, "/who", "Players (3): alice, bob, carol", NULL, ""},
		{&bob, "/kick carol", "You may not use /kick.", NULL, ""},
		{&bob, "/say hi", "You may not use /say.", NULL, ""},
		{&alice, "/say Hello all", "Hello all", &carol, "Hello all"},
		{&alice, "/op bob", "bob is an operator now.", NULL, ""},
		{&bob, "/kick nobody", "No player named nobody.", NULL, ""},
		{&bob, "/kick CAROL Be nice.", "Kicked CAROL.", &carol, "Be nice."},
		{&alice, "/deop bob", "bob is no longer an operator.", NULL, ""},
		{&alice, "/deop alice", "alice stays an operator: --operators names it.", NULL, ""},
		{&bob, "/ban alice", "You may not use /ban.", NULL, ""},
		{&alice, "/ban bob spamming", "Banned bob.", &bob, "You are banned: spamming"},
	};
	for (auto &c : cases) {
		say(*c.sender, c.line);
		std::vector<std::string> answer = c.sender->serverLines();
		std::vector<std::string> want;
		if (!c.answer.empty())
			want.push_back(c.answer);
		EXPECT_EQ(answer, want) << c.line;
		if (c.other != NULL) {
			std::string reason = c.other->reason();
			std::vector<std::string> heard = c.other->chatLines();
			EXPECT_TRUE(reason == c.other_hears
						|| (!heard.empty() && heard.back() == c.other_hears))
					<< c.line << ": " << reason;
		}
		server->step(1.1f);
		server->AsyncRunStep();
		pumpAll();
		for (Far *f : who)
			f->chatLines();
	}
	EXPECT_EQ(players(), 1u);

	// The banned one cannot come back; the kicked one can.
	Far &again = p->join("Bob", 4, FEATURE_DISCONNECT_REASON | FEATURE_LOGIN);
	EXPECT_EQ(again.reason(), "You are banned: spamming");
	EXPECT_FALSE(p->login(again, "builder"));
	Far &back = p->joinAndLogIn("carol", "singer", ok, 3);
	EXPECT_TRUE(ok) << back.reason();
	EXPECT_EQ(players(), 2u);
}

} // namespace
