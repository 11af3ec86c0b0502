// Attacks on the peer table as they come from outside: forged source
// addresses, guessed ids, newcomer floods and peers that make us hold
// memory. Each shows the bound and that a real client beside the attack is
// served as usual.

#include "forger.h"
#include "net_test_util.h"
#include <gtest/gtest.h>
#include <array>
#include <random>
#include <set>

using namespace nettest;
using namespace con;

namespace
{

typedef std::vector<u8> Bytes;

const float STEP_S = 0.1;

// A raw socket that joins as a correct client does: connect datagram, then
// the acknowledgement of its id under that id. Returns the id.
u16 joinRaw(RawPeer &peer, TestConnection &server)
{
	peer.send(server.port(), connectDatagram());
	drain(server);
	u16 id = assignedId(peer.receiveAll());
	peer.send(server.port(), datagram(id, 0, ackPacket(SEQNUM_INITIAL)));
	drain(server);
	return id;
}

// A real client beside the attack: it connects, then sends one message a
// step, and the server's "game" answers each with 2000 bytes.
struct BystanderClient
{
	BystanderClient(TestConnection &server) : con(PROTOCOL_ID, 512, 20.0)
	{
		con.Connect(loopback(server.port()));
	}
	void step(float dtime)
	{
		con.RunTimeouts(dtime);
		if (con.Connected())
			con.Send(PEER_ID_SERVER, 0, SharedBuffer<u8>(10), true);
		for (Message &m : drain(con))
			if (m.data.size() == 2000)
				answers++;
	}
	con::Connection con;
	int answers = 0;
};

// The server side of the game in short: every non-empty message gets a
// block-sized answer, everyone gets a small reliable broadcast each second.
void serveStep(TestConnection &server, int step)
{
	for (Message &m : drain(server))
		if (!m.data.empty() && server.GetPeerNoEx(m.peer_id))
			server.Send(m.peer_id, 1, SharedBuffer<u8>(2000), true);
	if (step % 10 == 0)
		server.SendToAll(0, SharedBuffer<u8>(100), true);
	server.RunTimeouts(STEP_S);
}

// What a blind attacker sends from the victim's address at one step of 0.1 s.
typedef std::vector<Bytes> (*Attack)(int step, std::mt19937 &rng);

std::vector<Bytes> twoDatagramsThenRequests(int step, std::mt19937 &rng)
{
	// The old proof was a second datagram; then requests, with id 0 and
	// with guessed ids, as fast as the step allows.
	std::vector<Bytes> out;
	if (step == 0)
		return {connectDatagram(), connectDatagram()};
	for (int i = 0; i < 5; i++) {
		Bytes request = reliablePacket(SEQNUM_INITIAL + step, originalPacket({0, 0x20, 0, 1, 0, 2, 0, 3}));
		out.push_back(datagram(PEER_ID_NEW, 1, request));
		out.push_back(datagram(2 + rng() % 65534, 1, request));
	}
	return out;
}

std::vector<Bytes> blindAcknowledgements(int step, std::mt19937 &)
{
	std::vector<Bytes> out = {connectDatagram()};
	for (u16 s = 0; s < 20; s++)
		for (u8 ch = 0; ch < CHANNEL_COUNT; ch++)
			out.push_back(datagram(PEER_ID_NEW, ch, ackPacket(SEQNUM_INITIAL + s + step / 5)));
	out.push_back(datagram(PEER_ID_NEW, 0, {TYPE_CONTROL, CONTROLTYPE_PING}));
	return out;
}

std::vector<Bytes> sweepOfIds(int step, std::mt19937 &)
{
	// Every id in turn, a new connect between the guesses.
	std::vector<Bytes> out;
	for (int i = 0; i < 100; i++) {
		u16 id = 2 + (step * 100 + i) % 65534;
		if (i % 10 == 0)
			out.push_back(connectDatagram());
		out.push_back(datagram(id, 1, reliablePacket(SEQNUM_INITIAL, originalPacket({1, 2, 3}))));
	}
	return out;
}

std::vector<Bytes> stormOfConnects(int, std::mt19937 &)
{
	return std::vector<Bytes>(50, connectDatagram());
}

TEST(ConnectionForgery, AnAddressThatNeverReceivesGetsAtMostThreeTimesItsBytes)
{
	Forger forger;
	if (!forger.available())
		GTEST_SKIP() << Forger::why();
	struct Case
	{
		const char *name;
		Attack attack;
	} cases[] = {
		{"two datagrams, then requests", twoDatagramsThenRequests},
		{"blind acknowledgements", blindAcknowledgements},
		{"sweep of ids", sweepOfIds},
		{"storm of connects", stormOfConnects},
	};
	for (auto &c : cases) {
		TestConnection server(PROTOCOL_ID, 512, 20.0);
		server.lowest_free_ids = false;
		server.Serve(0);
		Victim victim(0x7f000002); // 127.0.0.2
		BystanderClient bystander(server);
		std::mt19937 rng(7);
		size_t forged = 0, drawn = 0;
		for (int step = 0; step < 600; step++) { // 60 s
			for (Bytes &d : c.attack(step, rng)) {
				if (forger.send(victim.address(), loopback(server.port()), d))
					forged += d.size();
			}
			serveStep(server, step);
			bystander.step(STEP_S);
			drawn += victim.receivedBytes();
		}
		EXPECT_GT(forged, 0u) << c.name;
		EXPECT_LE(drawn, 3 * forged) << c.name;
		// Every step's request of the real client was answered but the last few.
		EXPECT_GE(bystander.answers, 590) << c.name;
		std::cout << "[ figures ] " << c.name << ": " << forged << " bytes forged, " << drawn
				  << " bytes to the victim (" << (double)drawn / forged << " per byte)"
				  << std::endl;
	}
}

// Newcomers without proof cost nothing however many come: each datagram
// gets its id once and nothing is kept. A real newcomer's proof is good
// however many forged newcomers came between its id and its proof (a server
// far behind its socket), and until the period after the one of its id ends.
TEST(ConnectionForgery, NewcomersWithoutProofLeaveNothingAndARealOneProvesLate)
{
	Forger forger;
	if (!forger.available())
		GTEST_SKIP() << Forger::why();
	const u32 FORGED = 40000; // far more than any table of newcomers would keep
	struct Case
	{
		u32 addresses; // distinct IPv4 addresses, from 127.1.0.0 on
		u32 ports;     // per address
		float late_s;  // from the real newcomer's id to its proof
		bool proved;
	} cases[] = {
		{1, 200, 0.0, true},
		{FORGED, 1, 0.0, true},
		{FORGED, 1, NEWCOMER_EPOCH_S, true},
		{100, 1, 2 * NEWCOMER_EPOCH_S, false},
	};
	for (auto &c : cases) {
		TestConnection server(PROTOCOL_ID, 512, 100.0);
		server.lowest_free_ids = false;
		server.Serve(0);
		RawPeer proved;
		u16 proved_id = joinRaw(proved, server);
		ASSERT_NE(proved_id, 0);
		// A forged source that is also listened at: its answers are counted.
		Address watched(0x7f010000, 2000);
		UDPSocket watch;
		watch.Bind(2000, watched.getAddress());
		RawPeer real;
		real.send(server.port(), connectDatagram());
		drain(server);
		u16 real_id = assignedId(real.receiveAll());
		ASSERT_NE(real_id, 0);
		for (u32 i = 0; i < c.addresses * c.ports; i++) {
			Address from(0x7f010000 + i / c.ports, 2000 + i % c.ports);
			forger.send(from, loopback(server.port()), connectDatagram());
			if (i % 64 == 63)
				drain(server);
		}
		drain(server);
		EXPECT_EQ(server.peerIds(), std::vector<u16>{proved_id});
		int answers = 0;
		u8 buf[100];
		Address sender;
		while (watch.Receive(sender, buf, sizeof(buf)) > 0)
			answers++;
		EXPECT_EQ(answers, 2) << c.addresses << " addresses"; // its id and the acknowledgement

		server.RunTimeouts(c.late_s);
		real.send(server.port(), datagram(real_id, 0, ackPacket(SEQNUM_INITIAL)));
		// Its connect packet again, under its id: delivered as the connect.
		real.send(server.port(), datagram(real_id, 0, reliablePacket(SEQNUM_INITIAL,
				originalPacket({}))));
		std::vector<Message> got = drain(server);
		if (!c.proved) {
			EXPECT_TRUE(got.empty());
			EXPECT_EQ(server.GetPeerNoEx(real_id), (Peer *)NULL);
			continue;
		}
		ASSERT_EQ(got.size(), 1u) << c.addresses << " addresses, " << c.late_s << " s late";
		EXPECT_EQ(got[0].peer_id, real_id);
		EXPECT_TRUE(got[0].data.empty());
		EXPECT_EQ(server.peerCount(), 2u);
	}
}

// The challenge in what the server sent a peer on probation, or 0.
u16 challengeIn(const std::vector<Bytes> &datagrams)
{
	for (const Bytes &d : datagrams)
		if (d.size() == 12 && d[6] == CHALLENGE_CHANNEL && d[7] == TYPE_RELIABLE
				&& d[10] == TYPE_CONTROL && d[11] == CONTROLTYPE_PING)
			return (u16)(d[8] << 8 | d[9]);
	return 0;
}

// Reliable packets to a peer on one channel not yet acknowledged.
u32 unacknowledgedOn(con::Connection &c, u16 peer_id, u8 channelnum)
{
	ChannelBacklog b;
	return c.channelBacklog(peer_id, channelnum, b) ? b.unacknowledged : 0;
}

// Wrong ids from senders without a peer, each from an address and port of
// its own, as a blind forger sweeps them.
void guessAtNewcomers(TestConnection &server, int count)
{
	for (int i = 0; i < count; i++) {
		Address forged(127, 3, (u8)(i >> 8), (u8)i, 40000 + i);
		Bytes d = datagram(2 + i * 7 % 65534, 0, ackPacket(SEQNUM_INITIAL));
		server.processDatagram(forged, d.data(), d.size());
	}
}

// Wrong ids never lock a newcomer out. A few are nothing; many (the
// newcomers' budget spent) make every proof answer a challenge first, a
// number only the receiver of our datagrams knows: the right answer admits
// it, a wrong one or none removes it. The same wrong id again and again
// from one address and port (a client of an earlier run still sending)
// counts once.
TEST(ConnectionGuesses, WrongIdsNeverLockANewcomerOut)
{
	struct Case
	{
		const char *name;
		int guesses;       // wrong ids from others before the newcomer proves
		int repeats;       // one stale id repeated from one address and port
		enum { RIGHT, WRONG, NONE } answer;
		bool challenged;
		bool admitted;
	} cases[] = {
		{"a few guesses", 7, 0, Case::RIGHT, false, true},
		{"a stale id repeated", 0, 1000, Case::RIGHT, false, true},
		{"budget spent, right answer", (int)ALARM_GUESS_BURST + 1, 0, Case::RIGHT, true, true},
		{"budget spent, wrong answer", (int)ALARM_GUESS_BURST + 1, 0, Case::WRONG, true, false},
		{"budget spent, no answer", (int)ALARM_GUESS_BURST + 1, 0, Case::NONE, true, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestConnection server(PROTOCOL_ID, 512, 100.0);
		server.lowest_free_ids = false;
		server.Serve(0);
		guessAtNewcomers(server, c.guesses);
		RawPeer stale;
		for (int i = 0; i < c.repeats; i++)
			stale.send(server.port(), datagram(777, 0, ackPacket(SEQNUM_INITIAL + 3)));
		drain(server);
		RawPeer newcomer;
		newcomer.send(server.port(), connectDatagram());
		Bytes init = originalPacket({0, 0x10, 1});
		newcomer.send(server.port(), datagram(PEER_ID_NEW, 0, init));
		EXPECT_TRUE(drain(server).empty());
		u16 id = assignedId(newcomer.receiveAll());
		ASSERT_NE(id, 0);
		newcomer.send(server.port(), datagram(id, 0, ackPacket(SEQNUM_INITIAL)));
		std::vector<Message> got = drain(server);
		u16 challenge = challengeIn(newcomer.receiveAll());
		EXPECT_EQ(challenge != 0, c.challenged);
		if (c.challenged) {
			EXPECT_TRUE(got.empty());
			// Nothing it sends counts before its answer (its init again is
			// held as the first one was).
			newcomer.send(server.port(), datagram(id, 0, init));
			EXPECT_TRUE(drain(server).empty());
			// Its challenge again, for a lost one.
			server.RunTimeouts(CHALLENGE_RESEND_S);
			newcomer.send(server.port(), datagram(id, 0, ackPacket(SEQNUM_INITIAL)));
			drain(server);
			EXPECT_EQ(challengeIn(newcomer.receiveAll()), challenge);
			if (c.answer == Case::NONE)
				server.RunTimeouts(PROBATION_S);
			else
				newcomer.send(server.port(), datagram(id, CHALLENGE_CHANNEL,
						ackPacket(c.answer == Case::RIGHT ? challenge : challenge + 1)));
			got = drain(server);
		}
		if (!c.admitted) {
			EXPECT_TRUE(got.empty());
			EXPECT_EQ(server.peerCount(), 0u);
			continue;
		}
		// The connect message, then its first unreliable message.
		ASSERT_EQ(got.size(), 2u);
		EXPECT_EQ(got[0].peer_id, id);
		EXPECT_TRUE(got[0].data.empty());
		EXPECT_EQ(got[1].data, (Bytes{0, 0x10, 1}));
		EXPECT_EQ(server.peerCount(), 1u);
	}
}

// Guesses at a peer's id from its own address and port have a budget of
// their own. While it is spent, the id alone speaks for nothing: of that
// peer's datagrams only an acknowledgement of the oldest packet in flight,
// a reliable packet that is due (or old) and an unreliable one now and then
// are taken, so the peer stays connected while a forged one is not taken.
// Guesses from its other ports or from other peers touch nothing of it.
TEST(ConnectionGuesses, GuessesAtAPeersIdFromItsAddressAreRationed)
{
	struct Case
	{
		const char *name;
		int guesses;      // wrong ids from the peer's address and port first
		bool from_itself; // ... or from another port of its host
		bool guarded;
	} cases[] = {
		{"no guesses", 0, true, false},
		{"within the budget", (int)PEER_GUESS_BURST - 1, true, false},
		{"over the budget", (int)PEER_GUESS_BURST, true, true},
		{"from another port", 100, false, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestConnection server(PROTOCOL_ID, 512, 100.0);
		server.lowest_free_ids = false; // no guess hits the next newcomer's id
		server.Serve(0);
		RawPeer peer;
		u16 id = joinRaw(peer, server);
		ASSERT_NE(id, 0);
		drain(server);
		// Two reliable packets in flight to it.
		server.Send(id, 1, SharedBuffer<u8>(5), true);
		server.Send(id, 1, SharedBuffer<u8>(5), true);
		peer.receiveAll();
		RawPeer other_port;
		for (int i = 0; i < c.guesses; i++) {
			Bytes d = datagram(id + 1 + i, 1, originalPacket({0, 0x66}));
			if (c.from_itself)
				server.processDatagram(peer.address(), d.data(), d.size());
			else
				other_port.send(server.port(), d);
		}
		drain(server);
		Bytes unreliable = originalPacket({0, 0x77});
		peer.send(server.port(), datagram(id, 1, unreliable));
		peer.send(server.port(), datagram(id, 1, unreliable));
		peer.send(server.port(), datagram(id, 1, reliablePacket(SEQNUM_INITIAL + 1,
				originalPacket({0, 0x88}))));
		peer.send(server.port(), datagram(id, 1, reliablePacket(SEQNUM_INITIAL,
				originalPacket({0, 0x99}))));
		std::vector<Message> got = drain(server);
		// Unreliable: once only while guarded. Reliable: the later one
		// waits until the one due has come.
		std::vector<Bytes> expected = {{0, 0x77}, {0, 0x77}, {0, 0x99}, {0, 0x88}};
		if (c.guarded)
			expected = {{0, 0x77}, {0, 0x99}};
		std::vector<Bytes> data;
		for (Message &m : got)
			data.push_back(m.data);
		EXPECT_EQ(data, expected);
		// Acknowledgements: the later packet's first, then the oldest.
		peer.send(server.port(), datagram(id, 1, ackPacket(SEQNUM_INITIAL + 1)));
		drain(server);
		EXPECT_EQ(unacknowledgedOn(server, id, 1), c.guarded ? 2u : 1u);
		peer.send(server.port(), datagram(id, 1, ackPacket(SEQNUM_INITIAL)));
		drain(server);
		EXPECT_EQ(unacknowledgedOn(server, id, 1), c.guarded ? 1u : 0u);
		// The budget refills.
		server.RunTimeouts(PEER_GUESS_BURST / PEER_GUESS_REFILL_PER_S);
		peer.send(server.port(), datagram(id, 1, unreliable));
		peer.send(server.port(), datagram(id, 1, unreliable));
		EXPECT_EQ(drain(server).size(), 2u);
		EXPECT_EQ(server.peerCount(), 1u);
	}
}

// Whatever arrives with PEER_ID_NEW from a peer's address and port is not
// that peer's: its messages, reliable or not, and its acknowledgements are
// dropped, and nothing answers them but the connect packet (which a client
// resends under the id it had when it sent it first) with its
// acknowledgement.
TEST(ConnectionForgery, IdZeroFromAPeersAddressIsNotItsOwn)
{
	TestConnection server(PROTOCOL_ID, 512, 100.0);
	server.Serve(0);
	RawPeer peer;
	u16 id = joinRaw(peer, server);
	ASSERT_NE(id, 0);
	drain(server);
	server.Send(id, 0, SharedBuffer<u8>(5), true);
	peer.receiveAll();
	u32 unacknowledged_before = unacknowledged(server, id);
	std::vector<Bytes> forged = {
		datagram(PEER_ID_NEW, 0, originalPacket({0, 0x31})),
		datagram(PEER_ID_NEW, 0, reliablePacket(SEQNUM_INITIAL + 1, originalPacket({0, 0x31}))),
		datagram(PEER_ID_NEW, 0, ackPacket(SEQNUM_INITIAL + 1)),
		datagram(PEER_ID_NEW, 0, ackPacket(SEQNUM_INITIAL + 2)),
	};
	for (const Bytes &d : forged)
		server.processDatagram(peer.address(), d.data(), d.size());
	EXPECT_TRUE(drain(server).empty());
	EXPECT_TRUE(peer.receiveAll().empty());
	EXPECT_EQ(unacknowledged(server, id), unacknowledged_before);
	server.processDatagram(peer.address(), connectDatagram().data(), connectDatagram().size());
	EXPECT_TRUE(drain(server).empty());
	Bytes ack = {0x4F, 0x45, 0x74, 0x03, 0x00, 0x01, 0x00, TYPE_CONTROL, CONTROLTYPE_ACK, 0x00,
			0x10};
	EXPECT_EQ(peer.receiveAll(), std::vector<Bytes>{ack});
	// Its own datagrams are still its own.
	peer.send(server.port(), datagram(id, 0, reliablePacket(SEQNUM_INITIAL + 1,
			originalPacket({0, 0x31}))));
	std::vector<Message> got = drain(server);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].peer_id, id);
}

// Before its proof nothing a newcomer sends is delivered or acknowledged
// (its connect packet excepted, which every client sends first): each
// datagram only gets its id. The proof delivers the connect message, then
// its last unreliable message from before (a client's first init goes
// before its id comes), and the newcomer's reliable packets, sent again, in
// order.
TEST(ConnectionGuesses, NothingOfANewcomerIsTakenBeforeItsProof)
{
	TestConnection server(PROTOCOL_ID, 512, 20.0);
	server.Serve(0);
	RawPeer client;
	std::vector<Bytes> sent = {
		connectDatagram(),
		datagram(PEER_ID_NEW, 0, reliablePacket(SEQNUM_INITIAL + 1, originalPacket({0, 0x10, 1}))),
		datagram(PEER_ID_NEW, 1, originalPacket({0, 0x10, 2})),
	};
	for (Bytes &d : sent)
		client.send(server.port(), d);
	EXPECT_TRUE(drain(server).empty());
	Bytes id = {0x4F, 0x45, 0x74, 0x03, 0x00, 0x01, 0x00, TYPE_RELIABLE, 0x00, 0x10,
			TYPE_CONTROL, CONTROLTYPE_SET_PEER_ID, 0x00, 0x02};
	Bytes ack = {0x4F, 0x45, 0x74, 0x03, 0x00, 0x01, 0x00, TYPE_CONTROL, CONTROLTYPE_ACK, 0x00,
			0x10};
	EXPECT_EQ(client.receiveAll(), (std::vector<Bytes>{id, ack, id, id}));
	// The proof; then the reliable one again and the connect packet again.
	client.send(server.port(), datagram(2, 0, ackPacket(SEQNUM_INITIAL)));
	client.send(server.port(), datagram(2, 0, reliablePacket(SEQNUM_INITIAL + 1,
			originalPacket({0, 0x10, 1}))));
	client.send(server.port(), sent[0]);
	std::vector<Message> got = drain(server);
	ASSERT_EQ(got.size(), 3u);
	EXPECT_TRUE(got[0].data.empty());
	EXPECT_EQ(got[1].data, (Bytes{0, 0x10, 2}));
	EXPECT_EQ(got[2].data, (Bytes{0, 0x10, 1}));
	for (Message &m : got)
		EXPECT_EQ(m.peer_id, 2);
}

// The unreliable message a newcomer sent before its proof is taken once,
// only from its own address and port, and only while it is fresh; a
// datagram too large to keep is not kept.
TEST(ConnectionGuesses, ANewcomersEarlyUnreliableMessageIsTakenOnceAtItsProof)
{
	struct Case
	{
		const char *name;
		u32 size;       // of the early message
		float late_s;   // from it to the proof
		bool other_port; // the early message came from another port
		bool delivered;
	} cases[] = {
		{"at once", 23, 0.0, false, true},
		{"late but fresh", 23, NEWCOMER_HELD_S - 1, false, true},
		{"stale", 23, NEWCOMER_HELD_S + 1, false, false},
		{"from another port", 23, 0.0, true, false},
		{"too large to keep", NEWCOMER_HELD_MAX_SIZE + 1, 0.0, false, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestConnection server(PROTOCOL_ID, 512, 100.0);
		server.Serve(0);
		RawPeer client, neighbour;
		client.send(server.port(), connectDatagram());
		Bytes early(c.size - BASE_HEADER_SIZE - ORIGINAL_HEADER_SIZE, 0x5a);
		(c.other_port ? neighbour : client).send(server.port(),
				datagram(PEER_ID_NEW, 0, originalPacket(early)));
		EXPECT_TRUE(drain(server).empty());
		u16 id = assignedId(client.receiveAll());
		ASSERT_NE(id, 0);
		server.RunTimeouts(c.late_s);
		client.send(server.port(), datagram(id, 0, ackPacket(SEQNUM_INITIAL)));
		std::vector<Message> got = drain(server);
		ASSERT_EQ(got.size(), c.delivered ? 2u : 1u);
		EXPECT_TRUE(got[0].data.empty()); // the connect message
		if (c.delivered) {
			EXPECT_EQ(got[1].data, early);
		}
		// Once only: the next datagram under its id is just its own.
		client.send(server.port(), datagram(id, 0, ackPacket(SEQNUM_INITIAL)));
		EXPECT_TRUE(drain(server).empty());
	}
}

// A client whose own share is full of packets that wait behind a lost one:
// the lost one, a chunk of the message that is due, still gets in when it
// comes again, and every message follows in order (it used to be refused
// each time, and the channel stalled for good).
TEST(ConnectionMemory, AChunkDueGetsInWhenPacketsAheadFillThePeersShare)
{
	TestConnection server(PROTOCOL_ID, 512, 20.0);
	server.Serve(0);
	RawPeer client;
	u16 id = joinRaw(client, server);
	ASSERT_NE(id, 0);
	const u8 ch = 1;
	const int CHUNKS = 17;
	const size_t PIECE = 480;
	// Beyond the peer's share in all.
	const int MESSAGES = HELD_PEER_MAX_BYTES / (CHUNKS * PIECE) * 3 / 2;
	auto send = [&](int i) {
		int m = i / CHUNKS, c = i % CHUNKS;
		Bytes inner = {TYPE_SPLIT, (u8)(m >> 8), (u8)m, 0, (u8)CHUNKS, 0, (u8)c};
		inner.insert(inner.end(), PIECE, (u8)m);
		client.send(server.port(),
				datagram(id, ch, reliablePacket((u16)(SEQNUM_INITIAL + i), inner)));
	};
	std::vector<Message> got;
	// In batches the socket's buffer takes whole.
	auto sendRange = [&](int from, int to) {
		for (int i = from; i < to; i++) {
			send(i);
			if (i % 32 == 31 || i == to - 1) {
				for (Message &m : drain(server))
					got.push_back(m);
				client.receiveAll();
			}
		}
	};
	sendRange(1, MESSAGES * CHUNKS);
	EXPECT_TRUE(got.empty()); // everything waits for the first
	EXPECT_LE(server.state(id)->held_bytes, HELD_PEER_MAX_BYTES);
	// The lost one comes again, then whatever was dropped unacknowledged.
	for (int round = 0; round < 3 && got.size() < (size_t)MESSAGES; round++)
		sendRange(0, MESSAGES * CHUNKS);
	ASSERT_EQ(got.size(), (size_t)MESSAGES);
	for (int m = 0; m < MESSAGES; m++)
		EXPECT_EQ(got[m].data, Bytes(PIECE * CHUNKS, (u8)m)) << m;
}

// 100 proved peers that make the server hold what they can: future
// reliables and incomplete split messages on every channel. All together
// never hold more than the total; a real client's large messages still
// arrive.
TEST(ConnectionMemory, HostilePeersHoldAtMostTheirOwnAndTheTotal)
{
	// More than the total holds at each one's most.
	const size_t HOSTILE = HELD_TOTAL_MAX_BYTES / HELD_PEER_MAX_BYTES * 5 / 4;
	TestConnection server(PROTOCOL_ID, 512, 20.0);
	server.Serve(0);
	con::Connection good(PROTOCOL_ID, 512, 20.0);
	good.Connect(loopback(server.port()));
	drain(server);
	drain(good);
	drain(server);
	std::vector<std::unique_ptr<RawPeer> > hostile;
	std::vector<u16> ids;
	for (size_t i = 0; i < HOSTILE; i++) {
		hostile.emplace_back(new RawPeer());
		ids.push_back(joinRaw(*hostile.back(), server));
		ASSERT_NE(ids.back(), 0);
	}
	Bytes piece(480, 0xEE);
	u32 most_one = 0;
	// Per peer and channel: the next reliable number due, and chunks sent.
	std::vector<std::array<u16, CHANNEL_COUNT> > due(hostile.size());
	std::vector<std::array<u32, CHANNEL_COUNT> > chunks(hostile.size());
	for (auto &d : due)
		d.fill(SEQNUM_INITIAL);
	for (auto &c : chunks)
		c.fill(0);
	u64 most = 0;
	int delivered = 0;
	const int ROUNDS = 30;
	for (int round = 0; round < ROUNDS; round++) {
		for (size_t h = 0; h < hostile.size(); h++) {
			for (int k = 0; k < 50; k++) {
				u8 ch = k % CHANNEL_COUNT;
				Bytes inner;
				u16 seqnum;
				if (k % 2) {
					// A reliable far ahead of its turn.
					seqnum = due[h][ch] + 1000 + round * 50 + k;
					inner = originalPacket(piece);
				} else {
					// A chunk (never chunk 0) of one of 16 split messages of
					// 100 chunks each, which are never completed.
					u32 c = chunks[h][ch]++;
					u16 split = c / 99 % SPLIT_INCOMPLETE_MAX;
					inner = {TYPE_SPLIT, (u8)(split >> 8), (u8)split, 0, 100, 0, (u8)(1 + c % 99)};
					for (u8 b : piece)
						inner.push_back(b);
					seqnum = due[h][ch]++;
				}
				hostile[h]->send(server.port(), datagram(ids[h], ch, reliablePacket(seqnum, inner)));
			}
			drain(server);
			most = std::max(most, server.heldBytes());
			if (PeerState *p = server.state(ids[h]))
				most_one = std::max(most_one, p->held_bytes);
			hostile[h]->receiveAll();
		}
		Bytes m(8201, (u8)round);
		good.Send(PEER_ID_SERVER, 1, buffer(m), true);
		for (int i = 0; i < 20; i++) {
			for (Message &got : drain(server))
				if (got.data == m)
					delivered++;
			drain(good);
		}
		server.RunTimeouts(STEP_S);
		good.RunTimeouts(STEP_S);
	}
	EXPECT_LE(most, HELD_TOTAL_MAX_BYTES);
	EXPECT_GT(most, HELD_TOTAL_MAX_BYTES / 2); // the attack did fill it
	EXPECT_LE(most_one, HELD_PEER_MAX_BYTES);
	EXPECT_GT(most_one, HELD_PEER_MAX_BYTES / 2);
	EXPECT_EQ(delivered, ROUNDS);
	EXPECT_TRUE(good.Connected());
}

} // namespace

// Reliable data queued and unacknowledged is shared fairly under the send
// budget: a peer that acknowledges nothing may queue until its share
// (budget over the peers with some, never below its path's worth: for one
// that acknowledged nothing, the first window and a quarter) is reached, and no
// more until it acknowledges; a peer that acknowledges nothing for the
// time-out is dropped, and what it held is accounted no more.
TEST(ConnectionSendBudget, APeerOverItsShareMayQueueNothingUntilItAcknowledges)
{
	// A path's worth of a peer that has acknowledged nothing.
	const u64 PATH_FLOOR = CongestionController::INITIAL_WINDOW_BYTES * 5 / 4;
	struct Case
	{
		u64 budget;
		int peers; // all of them sending, none acknowledging
		bool in_turns; // else each fills what it may before the next begins
		u64 share;     // what each holds in the end, in turns
	} cases[] = {
		{4 << 20, 1, true, 4 << 20},
		{4 << 20, 4, true, 1 << 20},
		{1 << 20, 8, true, 1 << 17},
		{256 << 10, 8, true, PATH_FLOOR},
		{4 << 20, 8, false, 0},
	};
	const u32 MESSAGE = 8201; // a block's answer
	for (const Case &c : cases) {
		SCOPED_TRACE(c.peers);
		TestConnection server(PROTOCOL_ID, 512, 20.0);
		server.lowest_free_ids = false;
		server.setSendBudget(c.budget);
		server.Serve(0);
		std::vector<std::unique_ptr<RawPeer> > peers;
		std::vector<u16> ids;
		for (int i = 0; i < c.peers; i++) {
			peers.emplace_back(new RawPeer());
			ids.push_back(joinRaw(*peers.back(), server));
			ASSERT_NE(ids.back(), 0);
		}
		drain(server);
		// Each queues while it may, in turns (as a server answers requests
		// of all), or one after another.
		std::vector<bool> full(c.peers, false);
		for (int round = 0; std::count(full.begin(), full.end(), false) > 0; round++) {
			ASSERT_LT(round, 100000);
			for (int i = 0; i < c.peers; i++) {
				if (!c.in_turns && i > 0 && !full[i - 1])
					break;
				if (!server.mayQueue(ids[i])) {
					full[i] = true;
					continue;
				}
				server.Send(ids[i], 1, SharedBuffer<u8>(MESSAGE), true);
			}
			for (auto &p : peers)
				p->receiveAll();
		}
		for (int i = 0; i < c.peers; i++) {
			// Every one a path's worth; in turns, an equal share (within a
			// message, the total having stopped some).
			EXPECT_GE(server.outgoingBytes(ids[i]), PATH_FLOOR);
			if (c.in_turns) {
				EXPECT_GT(server.outgoingBytes(ids[i]), c.share - 2 * MESSAGE);
				EXPECT_LT(server.outgoingBytes(ids[i]), c.share + 2 * MESSAGE);
			}
		}
		// What the first ones got is not taken back: the total holds.
		EXPECT_LE(server.outgoingBytes(), std::max(c.budget, c.peers * PATH_FLOOR)
				+ c.peers * 2 * MESSAGE);
		// Acknowledgements of what it got make room again.
		u64 held = server.outgoingBytes(ids[0]);
		for (u16 s = 0; s < 1000; s++)
			peers[0]->send(server.port(), datagram(ids[0], 1, ackPacket(SEQNUM_INITIAL + s)));
		drain(server);
		EXPECT_TRUE(server.mayQueue(ids[0]));
		EXPECT_LT(server.outgoingBytes(ids[0]), held);
		// Acknowledging nothing else while it keeps sending, it is dropped
		// at the time-out; the others likewise.
		for (int t = 0; t < 25; t++) {
			for (int i = 0; i < c.peers; i++)
				peers[i]->send(server.port(), datagram(ids[i], 0, {TYPE_CONTROL, CONTROLTYPE_PING}));
			drain(server);
			server.RunTimeouts(1.0);
		}
		EXPECT_EQ(server.peerCount(), 0u);
		EXPECT_EQ(server.outgoingBytes(), 0u);
	}
}
