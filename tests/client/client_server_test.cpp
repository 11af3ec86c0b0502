// Two game clients and the real server in one process: the map update
// thread fetches the blocks around the camera through the request throttle,
// and each client sees the other as a remote player and its edits.

#include "client.h"
#include "client/client_test_util.h"
#include "clientmap.h"
#include "server.h"
#include "server/testclient.h"
#include "tempdir.h"
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace clienttest;

namespace
{

class ClientServerTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_dir = makeTempDir("gm_client_server_test");
		m_old_server = dout_server_ptr;
		dout_server_ptr = &dummyout;
		server.reset(new Server(m_dir + "/map"));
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
		if (m_dir.size() > 5)
			removeTree(m_dir);
	}

	Client *join(const char *name)
	{
		clients.emplace_back(new Client(device, materials));
		Client *c = clients.back().get();
		c->getLocalPlayer()->updateName(name);
		c->connect(nettest::loopback(port));
		EXPECT_TRUE(stepUntil([&]() { return c->connectedAndInitialized(); }));
		return c;
	}
	// Steps everything as the game loop does, with short real pauses so
	// that the server thread and the clients' threads run.
	template <class F> bool stepUntil(F done, double limit_s = 10.0)
	{
		return eventually([&]() {
			for (auto &c : clients)
				c->step(0.05f);
			server->step(0.05f);
			return done();
		}, limit_s);
	}
	// As stepUntil, for clients of which some were sent away.
	template <class F> bool stepUntilQuiet(F done, double limit_s = 10.0)
	{
		return eventually([&]() {
			for (auto &c : clients) {
				try {
					c->step(0.05f);
				} catch (ServerDisconnectedException &) {
				}
			}
			server->step(0.05f);
			return done();
		}, limit_s);
	}
	static bool loaded(Client *c, v3s16 blockpos)
	{
		try {
			c->getNode(blockpos * MAPBLOCK_SIDE);
			return true;
		} catch (InvalidPositionException &) {
			return false;
		}
	}

	LogCapture log; // outlives the clients
	RangeSettings range{16, 16}; // the 27 blocks around the camera's
	std::string m_dir;
	std::ostream *m_old_server = nullptr;
	std::unique_ptr<Server> server;
	unsigned short port = 0;
	IrrlichtDevice *device = nullptr;
	video::SMaterial materials[MATERIAL_ID_COUNT];
	std::vector<std::unique_ptr<Client> > clients;
};

TEST_F(ClientServerTest, TheUpdateThreadLoadsTheBlocksAroundTheCamera)
{
	Client *a = join("Ada");
	a->updateCamera(v3f(0, 0, 0), v3f(0, 0, 1));
	std::vector<v3s16> cube;
	for (s16 x = -1; x <= 1; x++)
		for (s16 y = -1; y <= 1; y++)
			for (s16 z = -1; z <= 1; z++)
				cube.push_back(v3s16(x, y, z));
	ASSERT_TRUE(stepUntil([&]() {
		for (v3s16 p : cube)
			if (!loaded(a, p))
				return false;
		return true;
	}));
	// Each was stored once: one message per block, no repeats.
	std::string text = log.text();
	for (v3s16 p : cube) {
		std::ostringstream line;
		line << "Client: Thread: BLOCKDATA for (" << p.X << "," << p.Y << "," << p.Z << ")\n";
		size_t first = text.find(line.str());
		ASSERT_NE(first, std::string::npos) << line.str();
		EXPECT_EQ(text.find(line.str(), first + 1), std::string::npos) << line.str();
	}
	// And all relit and meshed: no block waits for the update thread.
	EXPECT_TRUE(stepUntil([&]() {
		JMutexAutoLock lock(a->getEnvMutex());
		for (v3s16 p : cube)
			if (a->getMap().getBlockNoCreate(p)->getChangedFlag())
				return false;
		return true;
	}));
	EXPECT_FALSE(a->isFetchingBlocks());
}

TEST_F(ClientServerTest, ClientsSeeEachOtherAndEachOthersEdits)
{
	Client *a = join("Ada");
	Client *b = join("Bob");
	ASSERT_TRUE(stepUntil([&]() { return loaded(a, v3s16(0, 0, 0)) && loaded(b, v3s16(0, 0, 0)); }));

	// A's position reaches B through the server; the name follows within
	// 10 s of server time.
	a->getLocalPlayer()->setPosition(v3f(33, 64, 55));
	u16 a_id = a->getLocalPlayer()->peer_id;
	Player *seen = nullptr;
	ASSERT_TRUE(stepUntil([&]() {
		a->getLocalPlayer()->setPosition(v3f(33, 64, 55));
		a->getLocalPlayer()->speed = v3f(0, 0, 0);
		for (Player *p : b->getPlayers())
			if (!p->isLocal() && p->peer_id == a_id && std::string(p->getName()) == "Ada")
				seen = p;
		return seen != nullptr && std::fabs(seen->getPosition().X - 33) < 1.0f;
	}));
	EXPECT_NE(a_id, 0);
	EXPECT_EQ(b->getPlayers().size(), 2u);

	// A places a torch in the camera's block, below itself; B's map gets it.
	v3s16 p(3, 4, 5);
	a->addNode(p, MapNode(MATERIAL_TORCH));
	ASSERT_TRUE(stepUntil([&]() { return b->getNode(p).d == MATERIAL_TORCH; }));
	// B digs it from beside A: wherever B started, it stands within reach
	// once the server has heard so (A sees it there).
	u16 b_id = b->getLocalPlayer()->peer_id;
	ASSERT_TRUE(stepUntil([&]() {
		a->getLocalPlayer()->setPosition(v3f(33, 64, 55));
		b->getLocalPlayer()->setPosition(v3f(53, 64, 55));
		b->getLocalPlayer()->speed = v3f(0, 0, 0);
		for (Player *q : a->getPlayers())
			if (!q->isLocal() && q->peer_id == b_id && std::fabs(q->getPosition().X - 53) < 1.0f)
				return true;
		return false;
	}));
	b->removeNode(p);
	ASSERT_TRUE(stepUntil([&]() {
		return a->getNode(p).d == MATERIAL_AIR && b->getNode(p).d == MATERIAL_AIR;
	}));
}

// A player who quits in order goes from the other client at once (well
// within a second of step time); one who vanishes goes with its peer's
// time-out, from the server's full lists.
TEST_F(ClientServerTest, APlayerWhoLeavesGoesFromTheOtherClient)
{
	struct Case
	{
		const char *what;
		bool in_order;
		float least_s, most_s; // of step time until it is gone
	} cases[] = {
		{"leaves in order", true, 0.0f, 1.0f},
		{"vanishes", false, GAME_PEER_TIMEOUT_S, GAME_PEER_TIMEOUT_S + 10.0f},
	};
	Client *b = join("Bob");
	auto sees = [&](u16 id) {
		for (Player *p : b->getPlayers())
			if (!p->isLocal() && p->peer_id == id)
				return true;
		return false;
	};
	for (auto &c : cases) {
		Client *a = join("Ada");
		u16 a_id = 0;
		ASSERT_TRUE(stepUntil([&]() {
			a_id = a->getLocalPlayer()->peer_id;
			return a_id != 0 && sees(a_id);
		})) << c.what;
		if (c.in_order) {
			EXPECT_TRUE(a->leave()) << c.what; // acknowledged
		}
		for (auto i = clients.begin(); i != clients.end(); i++)
			if (i->get() == a) {
				clients.erase(i);
				break;
			}
		// Counted in steps: 400 float additions of 0.05 come to 19.99998,
		// short of the 20 s the server's own count has passed.
		int steps = 0;
		double stepped = 0;
		EXPECT_TRUE(stepUntil([&]() {
			stepped = ++steps * 0.05;
			return !sees(a_id) || stepped > c.most_s;
		}, 120.0)) << c.what;
		EXPECT_FALSE(sees(a_id)) << c.what;
		std::cout << c.what << ": gone from the other client after " << stepped
				  << " s of step time" << std::endl;
		EXPECT_GE(stepped, c.least_s) << c.what;
		EXPECT_LE(stepped, c.most_s) << c.what;
		EXPECT_EQ(server->getPlayerInfo().size(), 1u) << c.what;
	}
}

// Sets the loopback interface of this process's network namespace up;
// false on failure.
bool setLoopbackUp()
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0)
		return false;
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
	bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
	if (ok) {
		ifr.ifr_flags |= IFF_UP;
		ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
	}
	close(fd);
	return ok;
}

// Takes the loopback address away: from then on every send to it fails
// ("Network is unreachable"), also on sockets that sent before.
bool removeLoopbackAddress()
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0)
		return false;
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
	sockaddr_in *a = (sockaddr_in *)&ifr.ifr_addr;
	a->sin_family = AF_INET;
	a->sin_addr.s_addr = htonl(INADDR_ANY);
	bool ok = ioctl(fd, SIOCSIFADDR, &ifr) == 0;
	close(fd);
	return ok;
}

// Exit codes of the child below.
enum SendFailureOutcome
{
	SF_GAVE_UP = 0,       // every send failed, the client gave the server up
	SF_NO_NAMESPACE = 10, // not allowed to make a network namespace
	SF_NOT_JOINED = 11,
	SF_NO_FAILED_SEND = 12,
	SF_NEVER_GAVE_UP = 13,
	SF_OTHER_ERROR = 14,
};

int sendFailureChild()
{
	if (unshare(CLONE_NEWNET) != 0 || !setLoopbackUp())
		return SF_NO_NAMESPACE;
	LogCapture log;
	RangeSettings range{32, 32};
	std::string dir = makeTempDir("gm_send_failure_test");
	std::ostringstream server_out;
	dout_server_ptr = &server_out;
	int outcome = SF_OTHER_ERROR;
	IrrlichtDevice *device = createDevice(video::EDT_NULL);
	try {
		video::SMaterial materials[MATERIAL_ID_COUNT];
		Server server(dir + "/map");
		unsigned short port = nettest::freePort();
		server.start(port);
		Client client(device, materials);
		client.getLocalPlayer()->updateName("Ada");
		client.connect(nettest::loopback(port));
		for (int i = 0; i < 400 && !client.connectedAndInitialized(); i++) {
			client.step(0.05f);
			server.step(0.05f);
			usleep(10000);
		}
		if (!client.connectedAndInitialized())
			throw SF_NOT_JOINED;
		client.updateCamera(v3f(0, 0, 0), v3f(0, 0, 1));
		// From here every datagram of both sides fails to go out, while the
		// map update thread keeps asking for blocks.
		if (!removeLoopbackAddress())
			throw SF_NO_NAMESPACE;
		// The system now refuses sends to the server (the connection takes
		// each refusal as a lost datagram and says nothing).
		try {
			UDPSocket probe;
			probe.Send(nettest::loopback(port), "x", 1);
			throw SF_NO_FAILED_SEND;
		} catch (SendFailedException &) {
		}
		outcome = SF_NEVER_GAVE_UP;
		for (int i = 0; i < 200; i++) {
			client.updateCamera(v3f(i * 160.0f, 0, 0), v3f(0, 0, 1));
			client.step(0.5f);
			usleep(10000);
			if (!client.connectedAndInitialized()) {
				outcome = SF_GAVE_UP;
				break;
			}
		}
	} catch (con::PeerNotFoundException &) {
		outcome = SF_GAVE_UP;
	} catch (SendFailureOutcome o) {
		outcome = o;
	} catch (std::exception &e) {
		fprintf(stderr, "child: %s\n", e.what());
		outcome = SF_OTHER_ERROR;
	}
	if (device)
		device->drop();
	removeTree(dir);
	return outcome;
}

// Sends that fail (an unreachable network: loopback down in a network
// namespace of the test's own) are loss on every client thread: the game
// never aborts, and an unreachable server is given up by its time-out.
TEST(ClientSendFailure, FailedSendsAreLossAndTheServerIsGivenUp)
{
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0)
		_exit(sendFailureChild());
	int status = 0;
	for (int i = 0; i < 1200 && waitpid(pid, &status, WNOHANG) == 0; i++)
		usleep(50000);
	if (waitpid(pid, &status, WNOHANG) == 0) {
		kill(pid, SIGKILL);
		waitpid(pid, &status, 0);
		FAIL() << "the client did not end within 60 s";
	}
	ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
	if (WEXITSTATUS(status) == SF_NO_NAMESPACE)
		GTEST_SKIP() << "no network namespace of our own (not root)";
	EXPECT_EQ(WEXITSTATUS(status), SF_GAVE_UP);
}

// Every disconnect the server makes on purpose reaches our client with its
// reason: step() ends the game with it instead of a time-out, and the
// server forgets the peer once the reason is acknowledged.
TEST_F(ClientServerTest, EveryDisconnectOnPurposeCarriesItsReason)
{
	struct Case
	{
		const char *what;
		std::function<void(Server &)> act; // after Ada joined
		bool second_client; // the reason goes to a newcomer, not Ada
		std::string reason;
	} cases[] = {
		{"kick", [](Server &s) { s.kickPlayer("Ada"); }, false,
				KICK_REASON},
		{"kick with a reason", [](Server &s) { s.kickPlayer("Ada", "Go home."); },
				false, "Go home."},
		{"full", [](Server &s) { s.setMaxPlayers(1); }, true, FULL_REASON},
		{"shutdown", [](Server &s) { s.stop(); }, false, SHUTDOWN_REASON},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		clients.clear();
		server.reset(new Server(m_dir + "/map"));
		server->setMaxPlayers(0);
		port = startOnFreePort(*server);
		ASSERT_NE(port, 0);
		Client *ada = join("Ada");
		c.act(*server);
		Client *target = ada;
		if (c.second_client) {
			clients.emplace_back(new Client(device, materials));
			target = clients.back().get();
			target->getLocalPlayer()->updateName("Bob");
			target->connect(nettest::loopback(port));
		}
		std::string got;
		EXPECT_TRUE(eventually([&]() {
			try {
				target->step(0.05f);
				if (server)
					server->step(0.05f);
			} catch (ServerDisconnectedException &e) {
				got = e.what();
				return true;
			}
			return false;
		}));
		EXPECT_EQ(got, c.reason);
		EXPECT_EQ(target->disconnectReason(), c.reason);
		// Told once, and from then on at every step.
		EXPECT_THROW(target->step(0.05f), ServerDisconnectedException);
		EXPECT_FALSE(target->connectedAndInitialized() && c.second_client);
		// The server forgets the peer once it acknowledged: the player list
		// holds Ada alone (a refused newcomer) or nobody.
		EXPECT_TRUE(stepUntilQuiet([&]() {
			return server->getPlayerInfo().size() == (c.second_client ? 1u : 0u);
		}));
	}
}

} // namespace
