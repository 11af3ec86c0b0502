// Two connections on loopback: connecting, ids, delivery, refusals,
// pings and time-outs, and the bounds on what a remote end can make us do.

#include "net_test_util.h"
#include <gtest/gtest.h>
#include <chrono>
#include <set>
#include <sstream>

using namespace nettest;
using namespace con;

namespace
{

typedef std::vector<u8> Bytes;

const float STEP_S = 0.1;

// Captures the connection's trace lines for the lifetime of the object.
class TraceCapture
{
public:
	TraceCapture() : m_saved(dout_con_ptr) { dout_con_ptr = &m_stream; }
	~TraceCapture() { dout_con_ptr = m_saved; }
	int count(const std::string &text)
	{
		std::string s = m_stream.str();
		int n = 0;
		for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1))
			n++;
		return n;
	}

private:
	std::ostringstream m_stream;
	std::ostream *m_saved;
};

class ConnectionTest : public ::testing::Test
{
protected:
	ConnectionTest() : server(PROTOCOL_ID, 512, 20.0)
	{
		server.Serve(0);
	}

	// A client that has connected, with what the server received from it.
	con::Connection *connectClient()
	{
		con::Connection *c = new con::Connection(PROTOCOL_ID, 512, 20.0);
		clients.emplace_back(c);
		c->Connect(loopback(server.port()));
		EXPECT_TRUE(drain(server).empty()); // its id went
		EXPECT_TRUE(drain(*c).empty());
		EXPECT_TRUE(c->Connected());
		std::vector<Message> got = drain(server); // its proof
		EXPECT_EQ(got.size(), 1u);
		EXPECT_TRUE(!got.empty() && got[0].data.empty());
		return c;
	}

	// One step of time on the server and the given clients, and all traffic.
	void step(std::vector<con::Connection *> live, float dtime = STEP_S)
	{
		server.RunTimeouts(dtime);
		for (con::Connection *c : live)
			c->RunTimeouts(dtime);
		for (int i = 0; i < 3; i++) {
			drain(server);
			for (con::Connection *c : live)
				drain(*c);
		}
	}

	TestConnection server;
	std::vector<std::unique_ptr<con::Connection> > clients;
};

// The server keeps nothing of a newcomer until it proves its address: the
// client has its id after one receive on each side, the server its peer
// after one more.
TEST_F(ConnectionTest, ConnectTakesAReceiveOnTheServerTheClientAndTheServer)
{
	con::Connection client(PROTOCOL_ID, 512, 20.0);
	client.Connect(loopback(server.port()));
	EXPECT_FALSE(client.Connected());
	EXPECT_EQ(client.GetPeerID(), PEER_ID_NEW);

	u8 buf[10000];
	u16 peer_id = 0;
	EXPECT_THROW(server.Receive(peer_id, buf, sizeof(buf)), NoIncomingDataException);
	EXPECT_EQ(server.peerCount(), 0u);
	EXPECT_THROW(client.Receive(peer_id, buf, sizeof(buf)), NoIncomingDataException);
	EXPECT_EQ(client.GetPeerID(), 2);
	EXPECT_TRUE(client.Connected());
	EXPECT_EQ(server.Receive(peer_id, buf, sizeof(buf)), 0u);
	EXPECT_EQ(peer_id, 2);
	EXPECT_EQ(server.peerIds(), std::vector<u16>{2});

	// Nothing was held back from the new client: a large answer goes at once.
	drain(server);
	Bytes big(2000);
	for (size_t i = 0; i < big.size(); i++)
		big[i] = (u8)(i * 13);
	server.Send(2, 1, buffer(big), true);
	EXPECT_EQ(server.state(2)->channels[1].outgoing_reliables.size(), 5u); // 495-byte chunks
	std::vector<Message> got = drain(client);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].peer_id, PEER_ID_SERVER);
	EXPECT_EQ(got[0].data, big);
	drain(server);
	EXPECT_TRUE(server.state(2)->channels[1].outgoing_reliables.empty());

	try {
		client.Connect(loopback(server.port()));
		ADD_FAILURE();
	} catch (ConnectionException &e) {
		EXPECT_STREQ(e.what(), "Already connected to a server");
	}
	try {
		server.Send(7, 0, SharedBuffer<u8>(1), true);
		ADD_FAILURE();
	} catch (PeerNotFoundException &e) {
		EXPECT_STREQ(e.what(), "Peer not found (possible timeout)");
	}
	EXPECT_EQ(server.GetPeerNoEx(7), (Peer *)NULL);
}

TEST_F(ConnectionTest, IdsAreRandomFreeAndValidAndDepartedOnesAreRefused)
{
	server.lowest_free_ids = false;
	std::vector<con::Connection *> live;
	std::set<u16> ids;
	for (int i = 0; i < 8; i++) {
		live.push_back(connectClient());
		u16 id = live.back()->GetPeerID();
		EXPECT_GE(id, 2);
		ids.insert(id);
	}
	EXPECT_EQ(ids.size(), 8u);
	// Counting up from 2 would give exactly these.
	EXPECT_NE(ids, (std::set<u16>{2, 3, 4, 5, 6, 7, 8, 9}));
	std::vector<u16> table = server.peerIds();
	EXPECT_EQ(std::set<u16>(table.begin(), table.end()), ids);

	// The first goes silent and is removed; its datagrams are refused.
	con::Connection *gone = live.front();
	live.erase(live.begin());
	for (int i = 0; i < 250; i++)
		step(live);
	EXPECT_EQ(server.peerCount(), 7u);
	EXPECT_EQ(server.GetPeerNoEx(gone->GetPeerID()), (Peer *)NULL);
	gone->Send(PEER_ID_SERVER, 0, SharedBuffer<u8>(3), false);
	EXPECT_TRUE(drain(server).empty());
}

TEST_F(ConnectionTest, PingsKeepIdlePeersAndSilenceRemovesThem)
{
	con::Connection *a = connectClient();
	TraceCapture trace;
	for (int i = 0; i < 600; i++) // a minute of nothing but pings
		step({a});
	EXPECT_TRUE(a->Connected());
	EXPECT_EQ(server.peerIds(), std::vector<u16>{2});
	EXPECT_GE(trace.count("PING"), 2 * 11);

	// The client stops answering: gone in the first call after more than
	// 20 s without a datagram from it.
	float silent = server.GetPeer(2)->timeout_counter;
	int calls = 0;
	while (server.GetPeerNoEx(2) != NULL && calls < 1000) {
		server.RunTimeouts(STEP_S);
		calls++;
		silent += STEP_S;
		if (server.GetPeerNoEx(2) != NULL) {
			EXPECT_LE(silent, 20.0 + 1e-3);
		}
	}
	EXPECT_GT(silent, 20.0 - 1e-3);
	EXPECT_EQ(trace.count("RunTimeouts(): Removing peer 2"), 1);

	// And the client sees the server go.
	for (int i = 0; i < 202; i++)
		a->RunTimeouts(STEP_S);
	EXPECT_FALSE(a->Connected());
}

TEST_F(ConnectionTest, UnacknowledgedPacketsOnTwoChannelsRemoveThePeerOnce)
{
	con::Connection *a = connectClient();
	TraceCapture trace;
	server.Send(2, 0, SharedBuffer<u8>(10), true);
	server.Send(2, 2, SharedBuffer<u8>(10), true);
	// The client receives, but its acknowledgements never come back: keep
	// the peer's time-out counter fresh with unreliable traffic only.
	for (int i = 0; i < 210 && server.GetPeerNoEx(2); i++) {
		server.RunTimeouts(STEP_S);
		a->Send(PEER_ID_SERVER, 0, SharedBuffer<u8>(1), false);
		drain(server);
	}
	EXPECT_EQ(server.GetPeerNoEx(2), (Peer *)NULL);
	EXPECT_EQ(trace.count("(source=reliable packet totaltime)"), 2);
	EXPECT_EQ(trace.count("RunTimeouts(): Removing peer 2"), 1);
}

class RawSenderTest : public ::testing::Test
{
protected:
	RawSenderTest() : server(PROTOCOL_ID, 512, 20.0)
	{
		server.Serve(0);
		server.addPeer(2, raw.address());
	}
	static Bytes datagram(u32 protocol, u16 peer, u8 channel, Bytes packet)
	{
		Bytes d = {(u8)(protocol >> 24), (u8)(protocol >> 16), (u8)(protocol >> 8),
			(u8)protocol, (u8)(peer >> 8), (u8)peer, channel};
		for (u8 b : packet)
			d.push_back(b);
		return d;
	}
	static Bytes reliableOriginal(u16 seqnum, Bytes m)
	{
		Bytes d = {TYPE_RELIABLE, (u8)(seqnum >> 8), (u8)seqnum, TYPE_ORIGINAL};
		for (u8 b : m)
			d.push_back(b);
		return d;
	}
	RawPeer raw;
	TestConnection server;
};

TEST_F(RawSenderTest, LostAcknowledgementMeansTheSameBytesAgain)
{
	server.Send(2, 1, SharedBuffer<u8>(5), true);
	std::vector<Bytes> sent = raw.receiveAll();
	ASSERT_EQ(sent.size(), 1u);
	PeerState *p = server.state(2);
	server.RunTimeouts(p->resend_timeout - 0.01);
	EXPECT_TRUE(raw.receiveAll().empty());
	server.RunTimeouts(0.01);
	EXPECT_EQ(raw.receiveAll(), sent);
	server.RunTimeouts(p->resend_timeout);
	EXPECT_EQ(raw.receiveAll(), sent);
	raw.send(server.port(), datagram(PROTOCOL_ID, 2, 1, {TYPE_CONTROL, CONTROLTYPE_ACK, 0, 16}));
	EXPECT_TRUE(drain(server).empty());
	EXPECT_TRUE(p->channels[1].outgoing_reliables.empty());
	// The acknowledgement may answer any of the three sendings: no round
	// trip is measured from it.
	EXPECT_LT(p->avg_rtt, 0.0f);
	server.RunTimeouts(2.0);
	EXPECT_TRUE(raw.receiveAll().empty());
}

TEST_F(RawSenderTest, DuplicateInTheMiddleIsDeliveredOnce)
{
	raw.send(server.port(), datagram(PROTOCOL_ID, 2, 0, reliableOriginal(17, {17})));
	raw.send(server.port(), datagram(PROTOCOL_ID, 2, 0, reliableOriginal(16, {16})));
	raw.send(server.port(), datagram(PROTOCOL_ID, 2, 0, reliableOriginal(17, {17})));
	u8 buf[10000];
	u16 peer_id;
	std::vector<Bytes> got;
	for (int i = 0; i < 2; i++) {
		u32 n = server.Receive(peer_id, buf, sizeof(buf));
		got.push_back(bytes(buf, n));
	}
	EXPECT_EQ(got, (std::vector<Bytes>{{16}, {17}}));
	EXPECT_THROW(server.Receive(peer_id, buf, sizeof(buf)), NoIncomingDataException);
	EXPECT_EQ(raw.receiveAll().size(), 3u); // every one acknowledged
}

TEST_F(RawSenderTest, MalformedDatagramsAreDroppedAndReceiveGoesOn)
{
	RawPeer stranger;
	raw.send(server.port(), datagram(0x4F457404, 2, 0, {TYPE_ORIGINAL, 1}));
	raw.send(server.port(), Bytes{0x4F, 0x45, 0x74, 0x03, 0x00, 0x02});
	raw.send(server.port(), datagram(PROTOCOL_ID, 2, 3, {TYPE_ORIGINAL, 1}));
	raw.send(server.port(), datagram(PROTOCOL_ID, 9, 0, {TYPE_ORIGINAL, 1}));
	// Peer 2's id from another address.
	stranger.send(server.port(), datagram(PROTOCOL_ID, 2, 0, {TYPE_ORIGINAL, 1}));
	raw.send(server.port(), datagram(PROTOCOL_ID, 2, 0, {TYPE_ORIGINAL, 0x42}));
	u8 buf[10000];
	u16 peer_id = 0;
	EXPECT_EQ(server.Receive(peer_id, buf, sizeof(buf)), 1u);
	EXPECT_EQ(buf[0], 0x42);
	EXPECT_EQ(peer_id, 2);
	EXPECT_EQ(server.peerIds(), std::vector<u16>{2});
	EXPECT_TRUE(raw.receiveAll().empty());
	EXPECT_TRUE(stranger.receiveAll().empty());
}

TEST_F(RawSenderTest, MessageLongerThanTheBufferIsDropped)
{
	con::Connection client(PROTOCOL_ID, 512, 20.0);
	client.Connect(loopback(server.port()));
	drain(server);
	drain(client);
	drain(server);
	Bytes big(10001, 7), next(10000, 8);
	client.Send(PEER_ID_SERVER, 1, buffer(big), true);
	client.Send(PEER_ID_SERVER, 1, buffer(next), true);
	client.Send(PEER_ID_SERVER, 2, buffer(big), false);
	std::vector<Message> got = drain(server, 10000);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].data, next);
}

TEST_F(RawSenderTest, NoFreeIdRefusesNewcomersAndTheLastFreeOneIsGiven)
{
	// Ids from 2 (the fixture's) to 65535 in use by peers at made-up
	// addresses, in the second case all but 65535.
	struct Case
	{
		bool one_free;
	} cases[] = {{false}, {true}};
	for (auto &c : cases) {
		TestConnection full(PROTOCOL_ID, 512, 20.0);
		full.Serve(0);
		full.addPeer(2, raw.address());
		for (u32 id = 3; id <= (c.one_free ? 65534u : 65535u); id++)
			full.addPeer(id, Address(0x7f100000 + id, 1000));
		TraceCapture trace;
		RawPeer newcomer;
		Bytes connect = datagram(PROTOCOL_ID, PEER_ID_NEW, 0, reliableOriginal(16, {}));
		newcomer.send(full.port(), connect);
		EXPECT_TRUE(drain(full).empty());
		EXPECT_EQ(trace.count("no peer id is free"), c.one_free ? 0 : 1);
		std::vector<Bytes> answers = newcomer.receiveAll();
		EXPECT_EQ(answers.size(), c.one_free ? 2u : 0u); // its id and the acknowledgement
		if (c.one_free) {
			EXPECT_EQ(answers[0], (Bytes{0x4F, 0x45, 0x74, 0x03, 0x00, 0x01, 0x00, 0x03, 0x00,
					0x10, 0x00, 0x01, 0xFF, 0xFF}));
			newcomer.send(full.port(), datagram(PROTOCOL_ID, 65535, 0, {0x00, 0x00, 0x00, 0x10}));
			newcomer.send(full.port(), connect);
			std::vector<Message> got = drain(full);
			ASSERT_EQ(got.size(), 1u);
			EXPECT_EQ(got[0].peer_id, 65535);
			EXPECT_EQ(full.GetPeer(65535)->address, newcomer.address());
		}
		EXPECT_EQ(full.peerCount(), c.one_free ? 65534u : 65534u);

		// The peers present are served either way.
		raw.send(full.port(), datagram(PROTOCOL_ID, 2, 1, reliableOriginal(16, {5})));
		std::vector<Message> got = drain(full);
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].peer_id, 2);
		EXPECT_EQ(got[0].data, Bytes{5});
		raw.receiveAll();
	}
}

TEST(ConnectionConstruction, RefusesPacketSizesWithoutRoomForHeaders)
{
	struct Case
	{
		u32 size;
		bool refused;
	} cases[] = {{0, true}, {7, true}, {17, true}, {18, false}, {512, false}};
	for (auto &c : cases) {
		bool refused = false;
		try {
			con::Connection x(PROTOCOL_ID, c.size, 20.0);
		} catch (ConnectionException &e) {
			refused = true;
		}
		EXPECT_EQ(refused, c.refused) << c.size;
	}
	// The smallest accepted size still carries a large message.
	TestConnection server(PROTOCOL_ID, 18, 20.0);
	server.Serve(0);
	con::Connection client(PROTOCOL_ID, 18, 20.0);
	client.Connect(loopback(server.port()));
	drain(server);
	drain(client);
	drain(server);
	Bytes m(100); // 100 one-byte chunks
	for (size_t i = 0; i < m.size(); i++)
		m[i] = (u8)i;
	client.Send(PEER_ID_SERVER, 0, buffer(m), true);
	std::vector<Message> got;
	for (int i = 0; i < 10 && got.empty(); i++) {
		got = drain(server);
		drain(client);
	}
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].data, m);
}

// One forged datagram must not make the server send its source much more.
TEST(ConnectionAmplification, ForgedNewcomerGetsAtMostThreeTimesItsBytes)
{
	TestConnection server(PROTOCOL_ID, 512, 20.0);
	server.Serve(0);
	RawPeer victim;
	Bytes connect = {0x4F, 0x45, 0x74, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x10, 0x01};
	victim.send(server.port(), connect);
	size_t received = 0;
	for (int i = 0; i < 250; i++) {
		drain(server);
		server.RunTimeouts(STEP_S);
		for (Bytes &d : victim.receiveAll())
			received += d.size();
		// The game layer answers what it got, as a server would.
		if (server.GetPeerNoEx(2) && i % 10 == 0)
			server.Send(2, 0, SharedBuffer<u8>(100), true);
	}
	EXPECT_GT(received, 0u);
	EXPECT_LE(received, 3 * connect.size());
	EXPECT_EQ(server.peerCount(), 0u);
}

// A real client whose id got lost speaks again by itself (its resent connect
// packet); that gets it the same id again, and its answer under that id
// makes it a peer.
TEST(ConnectionAmplification, RealClientWhoseIdWasLostStillConnects)
{
	TestConnection server(PROTOCOL_ID, 512, 20.0);
	server.Serve(0);
	RawPeer client;
	Bytes connect = {0x4F, 0x45, 0x74, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x10, 0x01};
	Bytes id = {0x4F, 0x45, 0x74, 0x03, 0x00, 0x01, 0x00, 0x03, 0x00, 0x10, 0x00, 0x01, 0x00, 0x02};
	client.send(server.port(), connect);
	drain(server);
	std::vector<Bytes> lost = client.receiveAll(); // lost on the way
	ASSERT_EQ(lost.size(), 2u);
	EXPECT_EQ(lost[0], id);
	EXPECT_EQ(server.peerCount(), 0u);

	// Its resend of the connect packet: the same id again, and this time it
	// arrives.
	server.RunTimeouts(0.5);
	client.send(server.port(), connect);
	drain(server);
	std::vector<Bytes> again = client.receiveAll();
	ASSERT_EQ(again.size(), 2u);
	EXPECT_EQ(again[0], id);
	// The client's acknowledgement carries the id: proof. Its next resend
	// of the connect packet (still with id 0) is its own.
	client.send(server.port(), {0x4F, 0x45, 0x74, 0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x10});
	client.send(server.port(), connect);
	std::vector<Message> got = drain(server);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].peer_id, 2);
	EXPECT_TRUE(got[0].data.empty());
	server.Send(2, 1, SharedBuffer<u8>(2000), true);
	size_t chunks = 0;
	for (Bytes &d : client.receiveAll())
		if (d.size() > 7 && d[6] == 1 && d[7] == TYPE_RELIABLE && d[10] == TYPE_SPLIT)
			chunks++;
	EXPECT_EQ(chunks, 5u);
}

// A flood of bogus chunks from one peer: bounded buffers, others served.
TEST(ConnectionMemory, FloodOfBogusChunksStaysBounded)
{
	TestConnection server(PROTOCOL_ID, 512, 20.0);
	server.Serve(0);
	con::Connection good(PROTOCOL_ID, 512, 20.0);
	good.Connect(loopback(server.port()));
	drain(server);
	drain(good);

	RawPeer attacker;
	Bytes connect = {0x4F, 0x45, 0x74, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x10, 0x01};
	attacker.send(server.port(), connect);
	drain(server);
	u16 reliable_seqnum = 16;
	for (u32 s = 0; s < 3000; s++) {
		for (u8 ch = 0; ch < CHANNEL_COUNT; ch++) {
			bool reliable = s % 2;
			u16 count = (s % 3 == 0) ? 65535 : 17;
			Bytes d = {0x4F, 0x45, 0x74, 0x03, 0x00, 0x03, ch};
			if (reliable) {
				d.push_back(TYPE_RELIABLE);
				d.push_back(reliable_seqnum >> 8);
				d.push_back(reliable_seqnum & 0xff);
			}
			Bytes split = {TYPE_SPLIT, (u8)(s >> 8), (u8)s, (u8)(count >> 8), (u8)count, 0, 0};
			for (u8 b : split)
				d.push_back(b);
			for (int i = 0; i < 495; i++)
				d.push_back(0xEE);
			attacker.send(server.port(), d);
		}
		if (s % 2)
			reliable_seqnum++;
		if (s % 16 == 15) {
			drain(server);
			attacker.receiveAll();
		}
	}
	drain(server);
	PeerState *p = server.state(3);
	for (u8 ch = 0; ch < CHANNEL_COUNT; ch++) {
		EXPECT_LE(p->channels[ch].incoming_splits.size(), SPLIT_INCOMPLETE_MAX);
		EXPECT_GT(p->channels[ch].incoming_splits.size(), 0u);
	}

	Bytes m(8201, 3);
	good.Send(PEER_ID_SERVER, 1, buffer(m), true);
	std::vector<Message> got = drain(server);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].peer_id, 2);
	EXPECT_EQ(got[0].data, m);
}

} // namespace

// A whole view of block answers queued at once is far more packets than
// half the circle of sequence numbers: they are numbered as the oldest ones
// are acknowledged, and every message arrives whole and in order (numbered
// all at once, the later ones went first, the receiver took them as old
// and nothing more was delivered after a few).
TEST(ConnectionOrder, AWholeViewOfBlockAnswersQueuedAtOnceArrivesInOrder)
{
	const u32 BLOCK_ANSWER_BYTES = 8201;
	// Hang guard: a view comes within a second or two.
	const double GUARD_S = 60.0;
	for (u32 messages : {100u, 2000u, 3375u}) {
		SCOPED_TRACE(messages);
		sockets_init();
		TestConnection server(PROTOCOL_ID, 512, 20.0);
		server.Serve(0);
		server.setTimeoutMs(1);
		Connection client(PROTOCOL_ID, 512, 20.0);
		client.setTimeoutMs(1);
		client.Connect(loopback(server.port()));
		u16 id = 0;
		for (int i = 0; i < 1000 && id == 0; i++) {
			for (Message &m : drain(server))
				if (m.data.empty())
					id = m.peer_id;
			drain(client);
		}
		ASSERT_NE(id, 0);
		for (u32 i = 0; i < messages; i++)
			server.Send(id, 1, buffer(std::vector<u8>(BLOCK_ANSWER_BYTES, (u8)i)), true);
		u64 queued = server.outgoingBytes(id);
		EXPECT_GT(queued, (u64)messages * BLOCK_ANSWER_BYTES);
		u32 got = 0;
		std::vector<u8> buf(2 * BLOCK_ANSWER_BYTES);
		typedef std::chrono::steady_clock Clock;
		Clock::time_point start = Clock::now(), last = start;
		while (got < messages && Clock::now() - start < std::chrono::duration<double>(GUARD_S)) {
			u16 from;
			u32 size;
			if (client.pollMessage(from, buf.data(), buf.size(), size)) {
				ASSERT_EQ(size, BLOCK_ANSWER_BYTES) << got;
				ASSERT_EQ(buf[0], (u8)got) << got;
				ASSERT_EQ(buf[size - 1], (u8)got) << got;
				got++;
			}
			Clock::time_point now = Clock::now();
			float dtime = std::chrono::duration<float>(now - last).count();
			last = now;
			server.RunTimeouts(dtime);
			client.RunTimeouts(dtime);
			drain(server);
		}
		EXPECT_EQ(got, messages);
		for (int i = 0; i < 100 && server.outgoingBytes(id) > 0; i++) {
			drain(client);
			drain(server);
		}
		EXPECT_EQ(server.outgoingBytes(id), 0u);
	}
}
