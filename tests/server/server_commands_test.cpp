// The chat's commands and the bans, against a server driven by hand: each
// player is a plain connection at an address of its own.

#include "byhand.h"
#include "clientserver.h"
#include "debug.h"
#include "server.h"
#include "tempdir.h"
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace
{

const Address SERVER_ADDRESS(127, 0, 0, 1, 30000);

typedef std::vector<u8> Msg;

u16 commandOf(const Msg &m)
{
	return m.size() >= 2 ? (u16)(m[0] << 8 | m[1]) : 0xffff;
}

// One player's end: its connection, its address and what it received.
struct Far
{
	Far(const Address &address) : address(address) {}
	con::Connection con{con::PROTOCOL_ID, GAME_MAX_PACKET_SIZE, GAME_PEER_TIMEOUT_S,
			con::Connection::Transport::BY_HAND};
	Address address;
	std::vector<Msg> got;

	// The chat texts received so far from the server itself, taken away.
	std::vector<std::string> serverLines()
	{
		std::vector<std::string> lines;
		std::vector<Msg> rest;
		for (const Msg &m : got) {
			ToClientChatMessage c;
			if (commandOf(m) == TOCLIENT_CHAT_MESSAGE
					&& c.decode((u8 *)m.data(), m.size()) == DECODE_OK && c.sender == 0)
				lines.push_back(c.text);
			else
				rest.push_back(m);
		}
		got = rest;
		return lines;
	}
	// The texts of every chat message, whoever sent it, taken away.
	std::vector<std::string> chatLines()
	{
		std::vector<std::string> lines;
		std::vector<Msg> rest;
		for (const Msg &m : got) {
			ToClientChatMessage c;
			if (commandOf(m) == TOCLIENT_CHAT_MESSAGE
					&& c.decode((u8 *)m.data(), m.size()) == DECODE_OK)
				lines.push_back(c.text);
			else
				rest.push_back(m);
		}
		got = rest;
		return lines;
	}
	// The reason of a TOCLIENT_DISCONNECT received, or "".
	std::string reason()
	{
		for (const Msg &m : got) {
			ToClientDisconnect d;
			if (commandOf(m) == TOCLIENT_DISCONNECT
					&& d.decode((u8 *)m.data(), m.size()) == DECODE_OK)
				return d.reason;
		}
		return "";
	}
	bool gotInit()
	{
		for (const Msg &m : got)
			if (commandOf(m) == TOCLIENT_INIT)
				return true;
		return false;
	}
};

class ServerCommands : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_old = dout_server_ptr;
		dout_server_ptr = &dummyout;
		dir = makeTempDir("gm_server_commands_test");
		server.reset(new Server(dir + "/map", con::Connection::Transport::BY_HAND));
	}
	void TearDown() override
	{
		fars.clear();
		server.reset();
		dout_server_ptr = m_old;
		removeTree(dir);
	}
	// Moves datagrams both ways until all are quiet, each of the server's
	// to the end it is addressed to.
	void pumpAll()
	{
		static u8 buf[10000];
		for (int round = 0; round < byhand::PUMP_ROUNDS_MAX; round++) {
			bool moved = false;
			for (auto &f : fars) {
				for (auto &d : f->con.takeSent()) {
					server->receiveDatagram(f->address, d.data.data(), d.data.size());
					moved = true;
				}
			}
			for (auto &d : server->takeSent()) {
				moved = true;
				for (auto &f : fars)
					if (f->address == d.address)
						f->con.processDatagram(SERVER_ADDRESS, d.data.data(), d.data.size());
			}
			for (auto &f : fars) {
				u16 peer_id;
				u32 size;
				while (f->con.pollMessage(peer_id, buf, sizeof(buf), size))
					f->got.push_back(Msg(buf, buf + size));
			}
			if (!moved)
				return;
		}
	}
	// A player that sent its init with the disconnect reason announced,
	// from host 127.0.0.host (port 40000 + the count so far).
	Far &join(const char *name, u8 host = 1)
	{
		fars.emplace_back(new Far(Address(127, 0, 0, host, 40000 + fars.size())));
		Far &f = *fars.back();
		f.con.Connect(SERVER_ADDRESS);
		pumpAll();
		ToServerInit init;
		writePlayerName((u8 *)init.name, name);
		init.features = FEATURE_DISCONNECT_REASON;
		f.con.Send(con::PEER_ID_SERVER, GAME_CHANNEL_MAIN, init.encode(), true);
		pumpAll();
		return f;
	}
	void say(Far &f, const std::string &text)
	{
		f.con.Send(con::PEER_ID_SERVER, GAME_CHANNEL_MAIN, ToServerChatMessage(text).encode(),
				true);
		pumpAll();
	}
	size_t players() { return server->getPlayerInfo().size(); }

	std::ostream *m_old = nullptr;
	std::string dir;
	std::unique_ptr<Server> server;
	std::vector<std::unique_ptr<Far>> fars;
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
	EXPECT_EQ(fars[5]->reason(), "You are banned: no reason given.");
	Far &again = join("Dora", 3);
	EXPECT_EQ(again.reason(), "You are banned: no reason given.");
	EXPECT_EQ(server->unban("127.0.0.3"), "Unbanned 127.0.0.3.");
	EXPECT_TRUE(join("Dora", 3).gotInit());
}

} // namespace
