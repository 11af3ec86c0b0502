// Forged datagrams against a server with accounts, as an attacker sends
// them on a raw socket: nothing a forger sends speaks for an operator.

#include "debug.h"
#include "login.h"
#include "net/forger.h"
#include "net/net_test_util.h"
#include "server.h"
#include "tempdir.h"
#include "testclient.h"
#include <gtest/gtest.h>

namespace
{

Msg msgOf(const SharedBuffer<u8> &b)
{
	return Msg(*b, *b + b.getSize());
}

// Logs t in as name; true when the server accepted it.
bool logIn(TestClient &t, u16 port, const char *name, const std::string &password)
{
	if (!t.connect(port))
		return false;
	ToServerInit init;
	writePlayerName((u8 *)init.name, name);
	init.features = FEATURE_DISCONNECT_REASON | FEATURE_LOGIN;
	t.send(msgOf(init.encode()));
	Msg m;
	ToClientLoginChallenge challenge;
	if (!t.waitFor(TOCLIENT_LOGIN_CHALLENGE, m, 10.0)
			|| challenge.decode(m.data(), m.size()) != DECODE_OK)
		return false;
	ToServerLogin login;
	LoginSession session;
	if (!login.seal(challenge, name, password, session))
		return false;
	t.send(msgOf(login.encode()));
	return t.waitFor(TOCLIENT_LOGIN_ACCEPTED, m, 10.0);
}

// The server's chat lines to t (sender 0) until one starts with prefix.
bool heard(TestClient &t, const std::string &text, double max_s = 10.0)
{
	Msg m;
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds((int)(max_s * 1000));
	while (std::chrono::steady_clock::now() < end) {
		if (!t.waitFor(TOCLIENT_CHAT_MESSAGE, m, 0.1))
			continue;
		ToClientChatMessage chat;
		if (chat.decode(m.data(), m.size()) == DECODE_OK && chat.sender == 0 && chat.text == text)
			return true;
	}
	return false;
}

// An operator's commands forged from another address under the operator's
// id, or from the operator's own address as a newcomer, reliable or not,
// are never run: the player they name stays, unbanned; the operator's own
// command from its own peer is.
TEST(AccountsAttack, ForgedOperatorCommandsChangeNothing)
{
	nettest::Forger forger;
	if (!forger.available())
		GTEST_SKIP() << nettest::Forger::why();
	sockets_init();
	std::ostream *old = dout_server_ptr;
	dout_server_ptr = &dummyout;
	std::string dir = makeTempDir("gm_accounts_attack_test");
	{
		Server server(dir + "/map");
		server.setOperators({"alice"});
		server.setAccounts(true);
		server.addAccount("alice", "wonderland");
		u16 port = startOnFreePort(server);
		ASSERT_NE(port, 0);
		TestClient alice, bob;
		ASSERT_TRUE(logIn(alice, port, "alice", "wonderland"));
		ASSERT_TRUE(logIn(bob, port, "bob", "builder"));
		Address alice_at;
		for (PlayerInfo &p : server.getPlayerInfo())
			if (std::string(p.name) == "alice")
				alice_at = p.address;
		ASSERT_NE(alice_at.getPort(), 0);
		const u16 alice_id = alice.peerId();
		const Address server_at(127, 0, 0, 1, port);

		struct Case
		{
			const char *what;
			Address from;
			u16 id;
			bool reliable;
		} cases[] = {
			{"another address, alice's id", Address(127, 0, 0, 9, alice_at.getPort()), alice_id,
					false},
			{"another port, alice's id", Address(127, 0, 0, 1, alice_at.getPort() + 1), alice_id,
					false},
			{"another address, alice's id, reliable", Address(127, 0, 0, 9, alice_at.getPort()),
					alice_id, true},
			{"alice's address, a newcomer", alice_at, con::PEER_ID_NEW, false},
			{"alice's address, a newcomer, reliable", alice_at, con::PEER_ID_NEW, true},
		};
		for (auto &c : cases) {
			SCOPED_TRACE(c.what);
			for (const char *line : {"/ban bob forged", "/kick bob forged"}) {
				Msg packet = nettest::originalPacket(msgOf(ToServerChatMessage(line).encode()));
				if (c.reliable)
					packet = nettest::reliablePacket(con::SEQNUM_INITIAL + 3, packet);
				ASSERT_TRUE(forger.send(c.from, server_at, nettest::datagram(c.id, 0, packet)));
			}
			// Alice's own question comes after the forged ones: its answer
			// shows what they did.
			alice.send(msgOf(ToServerChatMessage("/who").encode()));
			EXPECT_TRUE(heard(alice, "Players (2): alice, bob"));
		}
		Msg m;
		EXPECT_FALSE(bob.waitFor(TOCLIENT_DISCONNECT, m, 0.0));
		for (const std::string &line : server.accountLines())
			EXPECT_EQ(line.find("(banned)"), std::string::npos) << line;

		// Five lines of alice's were taken within her allowance: time for more.
		server.step(6.0f);
		alice.send(msgOf(ToServerChatMessage("/kick bob").encode()));
		ASSERT_TRUE(bob.waitFor(TOCLIENT_DISCONNECT, m, 10.0));
		ToClientDisconnect told;
		ASSERT_EQ(told.decode(m.data(), m.size()), DECODE_OK);
		EXPECT_EQ(told.reason, KICK_REASON);
	}
	dout_server_ptr = old;
	removeTree(dir);
}

} // namespace
