// A real server and its players against an off-path forger that knows a
// player's address and port: forged datagrams act for nobody, and no
// address is locked out by them.

#include "lockedstringbuf.h"
#include "net/forger.h"
#include "net/net_test_util.h"
#include "server.h"
#include "tempdir.h"
#include "sinkpeer.h"
#include "testclient.h"
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>

namespace
{

using Clock = std::chrono::steady_clock;
typedef std::vector<u8> Bytes;

// A server with its own network thread and two joined players, the victim
// whose address the forger uses and a watcher who sees what the server
// relays.
class ForgeryFixture : public ::testing::Test
{
protected:
	void SetUp() override
	{
		sockets_init();
		m_old_dout = dout_server_ptr;
		dout_server_ptr = &m_debug;
		m_dir = makeTempDir("gm_forgery_test");
		m_server.reset(new Server(m_dir + "/map"));
		m_port = startOnFreePort(*m_server);
		ASSERT_NE(m_port, 0);
		ASSERT_TRUE(m_victim.connect(m_port));
		ASSERT_EQ(m_victim.handshake(SER_FMT_VER_HIGHEST, "victim"), SER_FMT_VER_HIGHEST);
		ASSERT_TRUE(m_watcher.connect(m_port));
		ASSERT_EQ(m_watcher.handshake(SER_FMT_VER_HIGHEST, "watcher"), SER_FMT_VER_HIGHEST);
		m_victim.send(TestClient::playerPos(VICTIM_AT, v3f(0, 0, 0)), GAME_CHANNEL_MAIN, false);
		m_victim_address = victimInfo().address;
		ASSERT_NE(m_victim_address.getPort(), 0);
	}

	void TearDown() override
	{
		m_server.reset();
		dout_server_ptr = m_old_dout;
		removeTree(m_dir);
	}

	PlayerInfo victimInfo()
	{
		for (PlayerInfo &p : m_server->getPlayerInfo())
			if (std::string(p.name) == "victim")
				return p;
		return PlayerInfo();
	}

	// A block the victim asks for and gets: everything that reached the
	// server's socket before the request has been handled.
	bool probe(v3s16 blockpos)
	{
		m_victim.send(TestClient::position(TOSERVER_GETBLOCK, blockpos), GAME_CHANNEL_BLOCKS);
		Msg m;
		for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;)
			if (m_victim.waitFor(TOCLIENT_BLOCKDATA, m, 0.1) && m.size() >= 8
					&& readV3S16(&m[2]) == blockpos)
				return true;
		return false;
	}

	// A chat line of the victim's own, relayed to the watcher: what the
	// server relayed to the watcher before it has arrived.
	bool chatProbe(const std::string &text)
	{
		m_victim.send(bytesOf(ToServerChatMessage(text).encode()));
		Msg m;
		for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
			if (!m_watcher.waitFor(TOCLIENT_CHAT_MESSAGE, m, 0.1)) {
				m_victim.drain(0.01);
				continue;
			}
			ToClientChatMessage chat;
			if (chat.decode(m.data(), m.size()) == DECODE_OK && chat.text == text)
				return true;
			m_relayed.push_back(chat.text);
		}
		return false;
	}

	static Bytes bytesOf(SharedBuffer<u8> b) { return Bytes(*b, *b + b.getSize()); }

	const v3f VICTIM_AT = v3f(0, 30 * NODE_SIZE, 0);
	LockedStringBuf m_debug_buf;
	std::ostream m_debug{&m_debug_buf};
	std::ostream *m_old_dout = NULL;
	std::string m_dir;
	std::unique_ptr<Server> m_server;
	u16 m_port = 0;
	TestClient m_victim, m_watcher;
	Address m_victim_address;
	std::vector<std::string> m_relayed; // chat the watcher saw besides the probes
};

// Game messages a forger sends in the victim's name with peer id 0, each
// unreliable and reliable (at the channel's next number), and a leave under
// the victim's own id but unreliable (what a forger who has hit the id
// could send without the channel's number): none of them changes anything,
// and the victim plays on.
TEST_F(ForgeryFixture, ForgedMessagesFromAPlayersAddressChangeNothing)
{
	nettest::Forger forger;
	if (!forger.available())
		GTEST_SKIP() << nettest::Forger::why();
	u16 victim_id = m_victim.peerId();
	v3s16 node_at(2, 28, 2);
	u8 stone[2] = {MATERIAL_STONE, 0};
	struct Case
	{
		const char *name;
		Bytes message;
		u16 id;
	} cases[] = {
		{"leave", {0x00, 0x31}, con::PEER_ID_NEW},
		{"addnode", TestClient::addNode(node_at, stone, 2), con::PEER_ID_NEW},
		{"playerpos", TestClient::playerPos(v3f(500, 500, 500), v3f(0, 0, 0)),
				con::PEER_ID_NEW},
		{"chat", bytesOf(ToServerChatMessage("forged").encode()), con::PEER_ID_NEW},
		{"leave under its id, unreliable", {0x00, 0x31}, victim_id},
	};
	Address server(127, 0, 0, 1, m_port);
	// The block of the edits, loaded.
	ASSERT_TRUE(probe(Map::getNodeBlockPos(node_at)));
	int round = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		for (bool reliable : {false, true}) {
			if (reliable && c.id != con::PEER_ID_NEW)
				continue;
			// The victim's channel 0 has taken its connect and init.
			u16 next = 16 + 2;
			Bytes packet = nettest::originalPacket(c.message);
			if (reliable)
				packet = nettest::reliablePacket(next, packet);
			ASSERT_TRUE(forger.send(m_victim_address, server, nettest::datagram(c.id, 0, packet)));
			ASSERT_TRUE(probe(v3s16(1 + round++, 1, 1)));
		}
	}
	ASSERT_TRUE(chatProbe("probe"));
	PlayerInfo victim = victimInfo();
	EXPECT_EQ(victim.id, victim_id);
	EXPECT_EQ(victim.position, VICTIM_AT);
	EXPECT_TRUE(m_relayed.empty()) << m_relayed[0];
	Msg m;
	EXPECT_FALSE(m_watcher.waitFor(TOCLIENT_ADDNODE, m, 0.0));
	EXPECT_EQ(m_debug_buf.text().find("left. Removing its player"), std::string::npos);
	// The victim's own messages still count.
	m_victim.send(TestClient::addNode(node_at, stone, 2));
	EXPECT_TRUE(m_watcher.waitFor(TOCLIENT_ADDNODE, m));
}

// A peer that acknowledges nothing gets no more than its share of the send
// budget queued: its requests wait for its acknowledgements, a player
// beside it is served as usual, and once it acknowledges every request it
// made is answered (none was dropped).
TEST_F(ForgeryFixture, APeerThatAcknowledgesNothingWaitsWithinItsShare)
{
	const u64 BUDGET = 1 << 20;
	m_server->setSendMemoryBudget(BUDGET);
	Sink sink(m_port);
	ASSERT_TRUE(sink.join(VICTIM_AT));
	std::vector<v3s16> asked;
	for (s16 x = -3; x <= 3; x++)
		for (s16 y = -2; y <= 4; y++)
			for (s16 z = -3; z <= 3; z++)
				asked.push_back(v3s16(x, y, z));
	for (v3s16 p : asked)
		sink.ask(p);
	// Its share fills: a third of the budget at least (three peers may
	// have something queued), all of it at most.
	u64 most = 0;
	for (auto end = Clock::now() + std::chrono::seconds(20);
			most < BUDGET / 3 && Clock::now() < end;) {
		sink.take(false);
		most = std::max(most, m_server->sendQueuedBytes());
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	EXPECT_GE(most, BUDGET / 3);
	// The player beside it is served.
	for (s16 x = 4; x < 8; x++)
		ASSERT_TRUE(probe(v3s16(x, 1, 0)));
	for (int i = 0; i < 100; i++) {
		sink.take(false);
		most = std::max(most, m_server->sendQueuedBytes());
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	EXPECT_LE(most, BUDGET + 2 * 8201 + 64 * 1024);
	EXPECT_LT(sink.blocks.size(), asked.size());
	// A player leaves: the others get the list of players at once; the
	// sink, over its share, is owed it (unacknowledged lists piled up).
	size_t lists = sink.player_lists.size();
	{
		TestClient leaver;
		ASSERT_TRUE(leaver.connect(m_port));
		ASSERT_EQ(leaver.handshake(SER_FMT_VER_HIGHEST, "leaver"), SER_FMT_VER_HIGHEST);
		m_watcher.forget();
		leaver.send({0x00, 0x31});
		leaver.drain(0.2);
	}
	Msg list;
	ASSERT_TRUE(m_watcher.waitFor(TOCLIENT_PLAYERINFO, list, 20.0));
	for (int i = 0; i < 50; i++) {
		sink.take(false);
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	EXPECT_EQ(sink.player_lists.size(), lists);
	// It acknowledges: every block it asked for comes, and the list.
	sink.acknowledgeAll();
	for (auto end = Clock::now() + std::chrono::seconds(30);
			(sink.blocks.size() < asked.size() || sink.player_lists.size() == lists)
			&& Clock::now() < end;) {
		sink.take(true);
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	EXPECT_EQ(sink.blocks.size(), asked.size());
	EXPECT_GT(sink.player_lists.size(), lists);
	EXPECT_EQ(m_debug_buf.text().find("Dropping TOSERVER_GETBLOCK"), std::string::npos);
}

// A client that asks for a whole view at once under a budget far below it
// gets every block while it stands still: what waited for its
// acknowledgements is served as they come. It was charged for each when it
// asked, and a queued request waited for an allowance as well, which one
// standing still no longer has once its view is made (a few hundred blocks
// came, then nothing).
TEST_F(ForgeryFixture, AClientOverASmallBudgetGetsItsWholeViewStandingStill)
{
	const u64 BUDGET = 1 << 20;
	// A view is made and sent within seconds; a hang guard.
	const auto GUARD = std::chrono::seconds(60);
	m_server->setSendMemoryBudget(BUDGET);
	std::set<v3s16> asked, got;
	const v3s16 at(0, 1, 0); // VICTIM_AT's block
	const s16 r = PeerLimits::VIEW_RADIUS_BLOCKS;
	for (s16 x = -r; x <= r; x++)
		for (s16 y = -r; y <= r; y++)
			for (s16 z = -r; z <= r; z++)
				asked.insert(at + v3s16(x, y, z));
	for (v3s16 p : asked)
		m_victim.send(TestClient::position(TOSERVER_GETBLOCK, p), GAME_CHANNEL_BLOCKS);
	for (auto end = Clock::now() + GUARD; got.size() < asked.size() && Clock::now() < end;) {
		Msg m;
		if (m_victim.poll(m) && msgCommand(m) == TOCLIENT_BLOCKDATA && m.size() >= 8)
			got.insert(readV3S16(&m[2]));
	}
	EXPECT_EQ(got, asked);
	EXPECT_EQ(m_debug_buf.text().find("Dropping TOSERVER_GETBLOCK"), std::string::npos);
}

} // namespace
