// The login against the real server on its socket and threads: our client
// with the right and the wrong password, an account nobody may register, a
// changed server key, messages replayed by another connection, and clients
// without the login.

#include "client.h"
#include "client/client_test_util.h"
#include "knownservers.h"
#include "login.h"
#include "server.h"
#include "server/testclient.h"
#include "tempdir.h"
#include <fstream>
#include <memory>

using namespace clienttest;

namespace
{

Msg msgOf(const SharedBuffer<u8> &b)
{
	return Msg(*b, *b + b.getSize());
}

class ClientLogin : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_dir = makeTempDir("gm_client_login_test");
		m_known = m_dir + "/data/gravelmoor/known_servers";
		m_old_server = dout_server_ptr;
		dout_server_ptr = &dummyout;
		server.reset(new Server(m_dir + "/map"));
		server->setOperators({"alice", "root"});
		server->setAccounts(true);
		EXPECT_EQ(server->addAccount("alice", "wonderland"), "Added the account alice.");
		port = startOnFreePort(*server);
		ASSERT_NE(port, 0);
		device = createDevice(video::EDT_NULL);
		ASSERT_NE(device, nullptr);
	}
	void TearDown() override
	{
		clients.clear();
		server.reset();
		if (device)
			device->drop();
		dout_server_ptr = m_old_server;
		removeTree(m_dir);
	}
	std::string serverName() { return "127.0.0.1:" + std::to_string(port); }
	Client *start(const char *name, const std::string &password)
	{
		clients.emplace_back(new Client(device, materials));
		Client *c = clients.back().get();
		c->getLocalPlayer()->updateName(name);
		c->setLoginServer(serverName(), m_known);
		if (!password.empty())
			c->setPassword(password);
		c->connect(nettest::loopback(port));
		return c;
	}
	// Steps c (and the server) until it is in or sent away; "" when in,
	// else the reason or the text it ended with.
	std::string outcome(Client *c)
	{
		std::string ended;
		bool done = eventually([&]() {
			try {
				c->step(0.05f);
				server->step(0.05f);
				return c->connectedAndInitialized();
			} catch (std::exception &e) {
				ended = e.what();
				return true;
			}
		}, 20.0);
		return done ? ended : "(neither)";
	}
	// A raw connection that announced the login and got its challenge.
	ToClientLoginChallenge rawChallenge(TestClient &t, const char *name)
	{
		ToClientLoginChallenge challenge;
		EXPECT_TRUE(t.connect(port));
		ToServerInit init;
		writePlayerName((u8 *)init.name, name);
		init.features = FEATURE_DISCONNECT_REASON | FEATURE_LOGIN;
		t.send(msgOf(init.encode()));
		Msg m;
		EXPECT_TRUE(t.waitFor(TOCLIENT_LOGIN_CHALLENGE, m, 10.0));
		EXPECT_EQ(challenge.decode(m.data(), m.size()), DECODE_OK);
		return challenge;
	}
	// The reason a raw connection is sent away with, or "".
	std::string rawReason(TestClient &t, double wait_s = 10.0)
	{
		Msg m;
		ToClientDisconnect d;
		if (!t.waitFor(TOCLIENT_DISCONNECT, m, wait_s) || d.decode(m.data(), m.size()) != DECODE_OK)
			return "";
		return d.reason;
	}

	LogCapture log;
	RangeSettings range{16, 16};
	std::string m_dir, m_known;
	std::ostream *m_old_server = nullptr;
	std::unique_ptr<Server> server;
	unsigned short port = 0;
	IrrlichtDevice *device = nullptr;
	video::SMaterial materials[MATERIAL_ID_COUNT];
	std::vector<std::unique_ptr<Client>> clients;
};

// The answers of a wrong password and of an account nobody may register
// are the same; a first join registers, and only its password opens the
// account after.
TEST_F(ClientLogin, RightWrongAndUnknown)
{
	struct Case
	{
		const char *name;
		std::string password;
		std::string outcome; // "" when in
	} cases[] = {
		{"alice", "wonderland", ""},
		{"Alice", "Wonderland", WRONG_LOGIN_REASON},
		{"root", "anything", WRONG_LOGIN_REASON}, // an operator's, no account
		{"newbie", "first", ""},                 // registers
		{"NEWBIE", "second", WRONG_LOGIN_REASON},
		{"newbie", "first", ""},
	};
	for (auto &c : cases) {
		Client *client = start(c.name, c.password);
		EXPECT_EQ(outcome(client), c.outcome) << c.name << " / " << c.password;
		if (c.outcome.empty()) {
			EXPECT_EQ(client->loginState(), Client::LOGIN_ACCEPTED);
			// Then the world: blocks come.
			client->updateCamera(v3f(0, 0, 0), v3f(0, 0, 1));
			EXPECT_TRUE(eventually([&]() {
				client->step(0.05f);
				server->step(0.05f);
				return client->storedBlockCount() > 0;
			}));
			EXPECT_TRUE(client->leave());
		}
		clients.clear();
	}
	std::vector<std::string> accounts = server->accountLines();
	EXPECT_EQ(accounts, std::vector<std::string>({"alice (operator)", "newbie"}));
	// The key was remembered on first use, one line for this server.
	std::ifstream in(m_known);
	std::string line, rest;
	std::getline(in, line);
	EXPECT_EQ(line, serverName() + " " + server->publicKeyHex());
	EXPECT_FALSE(std::getline(in, rest));
}

// A password typed later (the window's prompt) completes the login; a
// second login to an account takes over from the first.
TEST_F(ClientLogin, APasswordGivenLaterAndASecondLoginThatTakesOver)
{
	Client *first = start("alice", "");
	ASSERT_TRUE(eventually([&]() {
		first->step(0.05f);
		server->step(0.05f);
		return first->loginState() == Client::LOGIN_NEEDS_PASSWORD;
	}));
	EXPECT_FALSE(first->connectedAndInitialized());
	first->setPassword("wonderland");
	EXPECT_EQ(outcome(first), "");

	Client *second = start("ALICE", "wonderland");
	EXPECT_EQ(outcome(second), "");
	EXPECT_EQ(outcome(first), TAKEN_OVER_REASON);
	std::string name;
	EXPECT_TRUE(eventually([&]() {
		core::list<PlayerInfo> l = server->getPlayerInfo();
		name = l.size() == 1 ? l.begin()->name : "";
		return name == "alice";
	}));
}

// A key other than the one remembered: our client refuses it and sends no
// password.
TEST_F(ClientLogin, AChangedServerKeyIsRefused)
{
	std::string warning;
	ServerKey other = ServerKey::generate();
	ASSERT_EQ(checkServerKey(m_known, serverName(), other.publicHex(), warning), KEY_NEW);
	ASSERT_EQ(warning, "");
	Client *c = start("mallory", "secret");
	EXPECT_EQ(outcome(c), "The server's key has changed: remove its line from " + m_known
					+ " if you trust it.");
	EXPECT_NE(c->loginState(), Client::LOGIN_SENT);
	// No account was made with the password.
	server->step(1.0f);
	EXPECT_TRUE(server->accountLines() == std::vector<std::string>({"alice (operator)"}));
}

// Another connection replaying a login it saw is refused: its challenge is
// not the one sealed. The same login again on the peer that made it
// changes nothing.
TEST_F(ClientLogin, ReplayedLoginsAreRefused)
{
	TestClient ada;
	ToClientLoginChallenge challenge = rawChallenge(ada, "alice");
	ToServerLogin login;
	LoginSession session;
	ASSERT_TRUE(login.seal(challenge, "alice", "wonderland", session));
	Msg sealed = msgOf(login.encode());
	ada.send(sealed);
	Msg m;
	ASSERT_TRUE(ada.waitFor(TOCLIENT_LOGIN_ACCEPTED, m, 10.0));
	ToClientLoginAccepted accepted;
	ASSERT_EQ(accepted.decode(m.data(), m.size()), DECODE_OK);
	EXPECT_TRUE(accepted.opensTo(session, challenge.challenge));

	TestClient eve;
	rawChallenge(eve, "alice");
	eve.send(sealed);
	EXPECT_EQ(rawReason(eve), WRONG_LOGIN_REASON);

	ada.send(sealed);
	EXPECT_FALSE(ada.waitFor(TOCLIENT_LOGIN_ACCEPTED, m, 1.0));
	EXPECT_FALSE(ada.waitFor(TOCLIENT_DISCONNECT, m, 0.1));
	EXPECT_EQ(server->getPlayerInfo().size(), 1u);
}

// Before its login a peer gets nothing of the world, whatever it asks and
// whatever the others do; a client without the login is told (if it takes
// a reason) and forgotten.
TEST_F(ClientLogin, NothingOfTheWorldBeforeTheLogin)
{
	TestClient waiting;
	rawChallenge(waiting, "bob");
	waiting.forget();
	Client *alice = start("alice", "wonderland");
	ASSERT_EQ(outcome(alice), "");
	alice->sendChatMessage("hello");
	waiting.send(TestClient::position(TOSERVER_GETBLOCK, v3s16(0, 0, 0)), GAME_CHANNEL_BLOCKS);
	waiting.send(msgOf(ToServerChatMessage("let me in").encode()));
	waiting.send(TestClient::playerPos(v3f(0, 0, 0), v3f(0, 0, 0)), GAME_CHANNEL_MAIN, false);
	// Positions go out every 0.2 s and names with every change.
	for (int i = 0; i < 30; i++) {
		alice->step(0.05f);
		server->step(0.05f);
		waiting.drain(0.02);
	}
	Msg m;
	for (u16 command : {TOCLIENT_BLOCKDATA, TOCLIENT_PLAYERPOS, TOCLIENT_PLAYERINFO,
				 TOCLIENT_CHAT_MESSAGE, TOCLIENT_ADDNODE})
		EXPECT_FALSE(waiting.waitFor(command, m, 0.0)) << command;

	struct Case
	{
		const char *what;
		bool has_mask;
		u32 features;
		std::string reason;
	} cases[] = {
		{"takes a reason", true, FEATURE_DISCONNECT_REASON, NEEDS_ACCOUNT_REASON},
		{"knows no features", false, 0, ""},
	};
	for (auto &c : cases) {
		TestClient old;
		ASSERT_TRUE(old.connect(port));
		ToServerInit init;
		writePlayerName((u8 *)init.name, "old");
		init.has_features = c.has_mask;
		init.features = c.features;
		old.send(msgOf(init.encode()));
		EXPECT_EQ(rawReason(old, 2.0), c.reason) << c.what;
		EXPECT_FALSE(old.waitFor(TOCLIENT_INIT, m, 0.0)) << c.what;
		// Forgotten: what it asks goes unanswered.
		old.send(msgOf(init.encode()));
		old.send(TestClient::position(TOSERVER_GETBLOCK, v3s16(0, 0, 0)), GAME_CHANNEL_BLOCKS);
		EXPECT_FALSE(old.waitFor(TOCLIENT_INIT, m, 1.0)) << c.what;
		EXPECT_FALSE(old.waitFor(TOCLIENT_BLOCKDATA, m, 0.0)) << c.what;
	}
}

} // namespace
