// The players of a cluster: real servers sharing a real PostgreSQL database,
// each with the game's own clients on real sockets, see each other's
// players, hear each other's chat and act on each other's bans.

#include "client.h"
#include "cluster.h"
#include "clusterplayers.h"
#include "debug.h"
#include "pgstore.h"
#include "player.h"
#include "server.h"
#include "server/pgdatabasetest.h"
#include "server/testclient.h"
#include "tempdir.h"
#include <gtest/gtest.h>
#include <irrlicht.h>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace
{

// Generous: a loaded machine (sanitizers, 2 cores) may take long, and a
// wait ends as soon as its condition holds.
const double HANG_GUARD_S = 60.0;
// Step time handed to servers and clients per round, s.
const float STEP_S = 0.05f;

struct Joined
{
	std::unique_ptr<Client> client;
	std::vector<Client::ChatMessage> heard;
	std::string gone; // the reason it was sent away with
};

class ClusterPlayers : public PgDatabaseTest
{
protected:
	void SetUp() override
	{
		PgDatabaseTest::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		sockets_init();
		m_old_server = dout_server_ptr;
		m_old_client = dout_client_ptr;
		dout_server_ptr = &dummyout;
		dout_client_ptr = &dummyout;
		m_device = createDevice(video::EDT_NULL);
		ASSERT_NE(m_device, nullptr);
	}
	void TearDown() override
	{
		m_clients.clear();
		m_servers.clear();
		if (m_device)
			m_device->drop();
		if (!m_known.empty())
			removeTree(m_known.substr(0, m_known.rfind('/')));
		if (m_old_server != NULL) {
			dout_server_ptr = m_old_server;
			dout_client_ptr = m_old_client;
		}
	}

	Cluster::Options options(const std::string &name, u16 port)
	{
		Cluster::Options o;
		o.conninfo = m_conninfo;
		o.name = name;
		o.address = "127.0.0.1";
		o.port = port;
		return o;
	}
	// A member server on a port that was free a moment ago; its port.
	u16 startServer(const std::string &name, bool accounts = false)
	{
		for (int attempt = 0; attempt < 5; attempt++) {
			u16 port = pickFreeUdpPort();
			std::unique_ptr<Server> s(new Server(
					std::unique_ptr<WorldStore>(new PgStore(m_conninfo, true)), name));
			s->setCluster(std::unique_ptr<Cluster>(new Cluster(options(name, port))));
			// As the dedicated server's start does: options after the cluster.
			s->setAccounts(accounts);
			try {
				s->start(port);
			} catch (SocketException &) {
				continue; // taken since it was picked
			}
			m_servers.push_back(std::move(s));
			return port;
		}
		ADD_FAILURE() << "no free port";
		return 0;
	}
	Server &server(size_t i) { return *m_servers[i]; }
	Joined &join(u16 port, const char *name, const std::string &password = "")
	{
		m_clients.emplace_back(new Joined());
		Joined &j = *m_clients.back();
		j.client.reset(new Client(m_device, m_materials));
		j.client->getLocalPlayer()->updateName(name);
		if (!password.empty()) {
			if (m_known.empty())
				m_known = makeTempDir("gm_cluster_players_test") + "/known_servers";
			j.client->setLoginServer("127.0.0.1:" + std::to_string(port), m_known);
			j.client->setPassword(password);
		}
		j.client->connect(Address(127, 0, 0, 1, port));
		return j;
	}
	// One round: every server and client a step, and a pause in which the
	// servers' threads work.
	void step()
	{
		for (std::unique_ptr<Server> &s : m_servers)
			s->step(STEP_S);
		for (std::unique_ptr<Joined> &j : m_clients) {
			if (!j->gone.empty())
				continue;
			try {
				j->client->step(STEP_S);
			} catch (ServerDisconnectedException &e) {
				j->gone = j->client->disconnectReason();
			}
			for (Client::ChatMessage &m : j->client->takeChatMessages())
				j->heard.push_back(m);
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	bool stepUntil(const std::function<bool()> &done, const std::function<void()> &each = nullptr)
	{
		auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(HANG_GUARD_S);
		while (!done()) {
			if (std::chrono::steady_clock::now() > end)
				return false;
			if (each)
				each();
			step();
		}
		return true;
	}
	// The client's own peer id (0 before it has one).
	static u16 ownId(Client &c) { return c.connectedPlayerIds()[0]; }
	// The id of the remote player named name as c knows it, 0 if none.
	static u16 idOf(Client &c, const std::string &name)
	{
		for (u16 id : c.connectedPlayerIds())
			if (id != ownId(c) && c.playerName(id) == name)
				return id;
		return 0;
	}
	static Player *remote(Client &c, u16 id)
	{
		core::list<Player *> players = c.getPlayers();
		for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++)
			if (!(*i)->isLocal() && (*i)->peer_id == id)
				return *i;
		return NULL;
	}
	// What a failed wait shows: the players c lists, what j heard.
	static std::string seen(Client &c)
	{
		std::string s;
		for (u16 id : c.connectedPlayerIds())
			s += std::to_string(id) + "=" + c.playerName(id) + " ";
		return s;
	}
	static std::string said(const Joined &j)
	{
		std::string s;
		for (const Client::ChatMessage &m : j.heard)
			s += std::to_string(m.sender) + ":" + m.text + " | ";
		return s;
	}
	static bool heard(const Joined &j, u16 sender, const std::string &text)
	{
		for (const Client::ChatMessage &m : j.heard)
			if (m.sender == sender && m.text == text)
				return true;
		return false;
	}
	bool ready(Joined &j)
	{
		return stepUntil([&] { return j.client->connectedAndInitialized(); });
	}

	static bool listed(Server &s, const std::string &line)
	{
		for (const std::string &l : s.accountLines())
			if (l == line)
				return true;
		return false;
	}

	std::string m_known;
	std::ostream *m_old_server = NULL, *m_old_client = NULL;
	IrrlichtDevice *m_device = NULL;
	video::SMaterial m_materials[MATERIAL_ID_COUNT];
	// Clients go before the servers they play on.
	std::vector<std::unique_ptr<Server>> m_servers;
	std::vector<std::unique_ptr<Joined>> m_clients;
};

// Two servers, a player on each: each sees the other by name and where it
// goes, hears its chat (and the servers' own lines), a second "Ada" on B
// takes the suffix as on one server, a day's length set on one is the
// cluster's, and a player who leaves is gone from the other server's lists.
TEST_F(ClusterPlayers, NamesPositionsChatAndDeparturesCrossTheServers)
{
	u16 a = startServer("A");
	u16 b = startServer("B");
	Joined &ada = join(a, "Ada");
	Joined &bob = join(b, "Bob");
	ASSERT_TRUE(ready(ada));
	ASSERT_TRUE(ready(bob));
	ASSERT_TRUE(stepUntil([&] { return idOf(*bob.client, "Ada") != 0 && idOf(*ada.client, "Bob") != 0; }))
			<< seen(*ada.client) << "/ " << seen(*bob.client);
	u16 ada_id = ownId(*ada.client), bob_id = ownId(*bob.client);
	// Ids of two slots: never the same, each in its server's range.
	EXPECT_EQ(idOf(*bob.client, "Ada"), ada_id);
	EXPECT_EQ(idOf(*ada.client, "Bob"), bob_id);
	EXPECT_NE(ada_id / CLUSTER_IDS_PER_SLOT, bob_id / CLUSTER_IDS_PER_SLOT);

	// Ada walks two nodes; Bob sees her where A has her (the terrain may
	// hold her a little off the spot her client aims at).
	v3f start = ada.client->getLocalPlayer()->getPosition();
	v3f target = start + v3f(20, 0, 0);
	ASSERT_TRUE(stepUntil(
			[&] {
				core::list<PlayerInfo> on_a = server(0).getPlayerInfo();
				Player *p = remote(*bob.client, ada_id);
				return p != NULL && !on_a.empty() && on_a.begin()->position.X > start.X + 15
						&& p->getPosition().getDistanceFrom(on_a.begin()->position) < 2.0f;
			},
			[&] {
				ada.client->getLocalPlayer()->setPosition(target);
				ada.client->getLocalPlayer()->speed = v3f(0, 0, 0);
			}))
			<< seen(*bob.client);

	// Chat, the console's say and /me, each way.
	bob.client->sendChatMessage("hello from B");
	ada.client->sendChatMessage("/me waves");
	server(0).sayToAll("A speaks");
	ASSERT_TRUE(stepUntil([&] {
		return heard(ada, bob_id, "hello from B") && heard(bob, bob_id, "hello from B")
				&& heard(bob, 0, "* Ada waves") && heard(bob, 0, "A speaks")
				&& heard(ada, 0, "A speaks");
	})) << said(ada) << "/ " << said(bob);
	EXPECT_EQ(ada.client->playerName(bob_id), "Bob");

	// A name taken on A gets its suffix on B; both servers' clients see it.
	Joined &ada2 = join(b, "Ada");
	ASSERT_TRUE(ready(ada2));
	ASSERT_TRUE(stepUntil([&] {
		return idOf(*ada.client, "Ada (2)") != 0 && idOf(*bob.client, "Ada (2)") != 0
				&& idOf(*bob.client, "Ada") == ada_id;
	})) << seen(*ada.client) << "/ " << seen(*bob.client);

	// B's operator sets the day's length; A, the clock's keeper, takes it.
	server(1).setDayLength(1);
	ASSERT_TRUE(stepUntil([&] { return server(0).dayLengthS() == 60; }))
			<< server(0).dayLengthS() << " " << server(1).dayLengthS();

	// Ada leaves: gone from B's clients, and from the servers' /who.
	// Acknowledged within its wait or not (a slow server under a sanitizer
	// may answer later), she goes: at once, or with the time-out.
	ada.client->leave();
	ada.gone = "left";
	ASSERT_TRUE(stepUntil([&] {
		return remote(*bob.client, ada_id) == NULL && idOf(*ada2.client, "Ada") == 0;
	})) << seen(*bob.client) << "/ " << seen(*ada2.client);
	bob.client->sendChatMessage("/who");
	ASSERT_TRUE(stepUntil([&] { return heard(bob, 0, "Players (2): Bob, Ada (2)"); })) << said(bob);
}

// An operator on A acts on B's players: a kick sends one away, a ban another
// and refuses it when it comes again to B.
TEST_F(ClusterPlayers, KicksAndBansOnOneServerActOnAnother)
{
	u16 a = startServer("A");
	u16 b = startServer("B");
	Joined &watch = join(a, "Watch");
	Joined &eve = join(b, "Eve");
	Joined &mal = join(b, "Mal");
	ASSERT_TRUE(ready(watch));
	ASSERT_TRUE(ready(eve));
	ASSERT_TRUE(ready(mal));
	ASSERT_TRUE(stepUntil([&] {
		return idOf(*watch.client, "Eve") != 0 && idOf(*watch.client, "Mal") != 0;
	}));

	std::vector<std::pair<u16, std::string>> kicked = server(0).kickPlayer("mal");
	ASSERT_EQ(kicked.size(), 1u);
	EXPECT_EQ(kicked[0].second, "Mal");
	EXPECT_EQ(server(0).ban("Eve", "griefing"), "Banned Eve.");
	ASSERT_TRUE(stepUntil([&] { return !mal.gone.empty() && !eve.gone.empty(); }));
	EXPECT_EQ(mal.gone, KICK_REASON);
	EXPECT_EQ(eve.gone, std::string(BANNED_PREFIX) + "griefing");

	// Whether B has the ban when it comes or takes it a moment later, Eve
	// does not stay.
	Joined &again = join(b, "Eve");
	ASSERT_TRUE(stepUntil([&] { return !again.gone.empty(); }));
	EXPECT_EQ(again.gone, std::string(BANNED_PREFIX) + "griefing");
	ASSERT_TRUE(stepUntil([&] { return idOf(*watch.client, "Eve") == 0 && idOf(*watch.client, "Mal") == 0; }));
}

// A cluster of many players: a client's lists name the 300 players nearest
// to it (its own among them; a longer list would pass 10000 bytes), follow
// them as they move, and a server that leaves takes its players with it.
TEST_F(ClusterPlayers, TheListsNameTheNearest300AndAServerThatLeavesTakesItsPlayers)
{
	u16 a = startServer("A");
	Joined &ada = join(a, "Ada");
	ASSERT_TRUE(ready(ada));
	v3f at;
	ASSERT_TRUE(stepUntil([&] {
		core::list<PlayerInfo> players = server(0).getPlayerInfo();
		if (players.empty())
			return false;
		at = players.begin()->position;
		return true;
	}));
	// Another member with 350 players on a line away from Ada.
	std::unique_ptr<Cluster> c(new Cluster(options("C", 1)));
	const u16 count = 350, first = CLUSTER_ID_BASE + c->slot() * CLUSTER_IDS_PER_SLOT;
	std::vector<std::pair<u16, std::string>> names;
	ToClientPlayerInfo roster;
	for (u16 i = 0; i < count; i++) {
		ToClientPlayerInfo::Record r;
		r.peer_id = first + i;
		writePlayerName((u8 *)r.name, ("p" + std::to_string(i)).c_str());
		roster.records.push_back(r);
	}
	auto bytes = [](SharedBuffer<u8> b) { return std::string((const char *)*b, b.getSize()); };
	auto place = [&](bool reversed) {
		ToClientPlayerPos positions;
		for (u16 i = 0; i < count; i++) {
			float distance = 20.0f * (reversed ? count - i : i + 1);
			positions.records.push_back({(u16)(first + i), at + v3f(distance, 0, 0), v3f(0, 0, 0)});
		}
		// As a server does, again and again.
		c->post(CLUSTER_ROSTER, "", bytes(roster.encode()));
		c->post(CLUSTER_POSITIONS, "", bytes(positions.encode()));
	};
	// The ones it lists, by their index, and whether each has its name.
	auto listed = [&](std::vector<u16> &indices) {
		indices.clear();
		for (u16 id : ada.client->connectedPlayerIds()) {
			if (id == ownId(*ada.client))
				continue;
			if (id < first || id >= first + count
					|| ada.client->playerName(id) != "p" + std::to_string(id - first))
				return false;
			indices.push_back(id - first);
		}
		std::sort(indices.begin(), indices.end());
		return true;
	};
	std::vector<u16> nearest, farthest;
	for (u16 i = 0; i < PLAYER_LIST_MOST - 1; i++) {
		nearest.push_back(i);
		farthest.push_back(count - (PLAYER_LIST_MOST - 1) + i);
	}
	std::vector<u16> shown;
	auto passes = 0;
	ASSERT_TRUE(stepUntil([&] { return listed(shown) && shown == nearest; },
			[&] {
				if (passes++ % 4 == 0)
					place(false);

			}));
	ASSERT_TRUE(stepUntil([&] { return listed(shown) && shown == farthest; },
			[&] {
				if (passes++ % 4 == 0)
					place(true);
			}));
	// C leaves (once A has seen it live): its players go from Ada's lists.
	ASSERT_TRUE(stepUntil([&] { return server(0).cluster()->members().size() == 2; }));
	c.reset();
	ASSERT_TRUE(stepUntil([&] { return ada.client->connectedPlayerIds().size() == 1; }));
}

// Accounts, operators and the login key are the cluster's: an account made
// on A logs in on B with its password only, a first join on B registers
// its name for A too, an operator made on B is one on A, a login on A takes
// over the same account's player on B, and both servers have one login key
// (made by the first, before the second starts).
TEST_F(ClusterPlayers, AccountsAndOperatorsAreTheClusters)
{
	u16 a = startServer("A", true);
	u16 b = startServer("B", true);
	EXPECT_EQ(server(0).publicKeyHex(), server(1).publicKeyHex());
	EXPECT_EQ(server(0).addAccount("Ada", "secret"), "Added the account Ada.");
	ASSERT_TRUE(stepUntil([&] { return listed(server(1), "Ada"); }));

	Joined &wrong = join(b, "Ada", "guess");
	ASSERT_TRUE(stepUntil([&] { return !wrong.gone.empty(); }));
	EXPECT_EQ(wrong.gone, WRONG_LOGIN_REASON);
	Joined &right = join(b, "Ada", "secret");
	ASSERT_TRUE(ready(right));
	EXPECT_EQ(right.gone, "");

	Joined &cy = join(b, "Cy", "first");
	ASSERT_TRUE(ready(cy));
	ASSERT_TRUE(stepUntil([&] { return listed(server(0), "Cy"); }));
	EXPECT_EQ(server(1).setOperator("Cy", true), "Cy is an operator now.");
	ASSERT_TRUE(stepUntil([&] { return listed(server(0), "Cy (operator)"); }));

	// Cy on A now, with the password of its first join: in, and Cy on B
	// was taken over.
	Joined &cy_a = join(a, "Cy", "first");
	ASSERT_TRUE(ready(cy_a));
	ASSERT_TRUE(stepUntil([&] { return !cy.gone.empty(); }));
	EXPECT_EQ(cy.gone, TAKEN_OVER_REASON);
}

// Newcomers of every server start at the one spawn spot: a newcomer on B
// is put beside A's player standing there, not into it.
TEST_F(ClusterPlayers, ANewcomerStartsBesideAnotherServersPlayer)
{
	u16 a = startServer("A");
	u16 b = startServer("B");
	Joined &ada = join(a, "Ada");
	ASSERT_TRUE(ready(ada));
	Joined &watch = join(b, "Watch");
	ASSERT_TRUE(ready(watch));
	auto on = [](Server &s, const std::string &name, v3f &at) {
		for (PlayerInfo &p : s.getPlayerInfo())
			if (name == p.name) {
				at = p.position;
				return true;
			}
		return false;
	};
	v3f ada_at, watch_at;
	ASSERT_TRUE(stepUntil([&] { return on(server(0), "Ada", ada_at); }));
	// Watch walks three nodes off the spot, and sees Ada (B has her place).
	v3f away = ada_at + v3f(35, 5, 0);
	auto apart = [](v3f p, v3f q) { return v3f(p.X - q.X, 0, p.Z - q.Z).getLength(); };
	ASSERT_TRUE(stepUntil(
			[&] {
				return on(server(1), "Watch", watch_at) && apart(watch_at, ada_at) > 25
						&& remote(*watch.client, ownId(*ada.client)) != NULL;
			},
			[&] {
				watch.client->getLocalPlayer()->setPosition(away);
				watch.client->getLocalPlayer()->speed = v3f(0, 0, 0);
			}))
			<< watch_at.X << "," << watch_at.Y << "," << watch_at.Z << " / " << ada_at.X << ","
			<< ada_at.Y << "," << ada_at.Z;
	Joined &cat = join(b, "Cat");
	ASSERT_TRUE(ready(cat));
	v3f cat_at;
	ASSERT_TRUE(on(server(1), "Cat", cat_at));
	ASSERT_TRUE(on(server(0), "Ada", ada_at));
	EXPECT_GE(apart(cat_at, ada_at), NODE_SIZE * 0.9f) << cat_at.X << "," << cat_at.Z << " / "
												   << ada_at.X << "," << ada_at.Z;
}

} // namespace
