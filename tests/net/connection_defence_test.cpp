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

// A datagram with an id that is not the sender's peer's is a guess; a few
// guesses from an address spend its budget, and then it gets no id and even
// the right one proves nothing, until the budget refills. The same id again
// and again from one address and port (a client of an earlier run still
// sending) counts once.
TEST(ConnectionGuesses, GuessesAreRationedPerAddress)
{
	TestConnection server(PROTOCOL_ID, 512, 100.0);
	server.lowest_free_ids = false;
	server.Serve(0);
	RawPeer stale;
	for (int i = 0; i < 100; i++)
		stale.send(server.port(), datagram(777, 0, ackPacket(SEQNUM_INITIAL + 3)));
	drain(server);
	RawPeer guesser;
	guesser.send(server.port(), connectDatagram());
	drain(server);
	u16 id = assignedId(guesser.receiveAll());
	ASSERT_NE(id, 0);
	for (int i = 0; i < (int)GUESS_BURST - 1; i++) {
		u16 wrong = 2 + (id + 1 + i) % 65534;
		guesser.send(server.port(), datagram(wrong, 0, ackPacket(SEQNUM_INITIAL)));
	}
	drain(server);
	guesser.send(server.port(), datagram(id, 0, ackPacket(SEQNUM_INITIAL)));
	EXPECT_TRUE(drain(server).empty());
	EXPECT_EQ(server.peerCount(), 0u);
	// Another port of the same host: no id.
	RawPeer neighbour;
	neighbour.send(server.port(), connectDatagram());
	drain(server);
	EXPECT_EQ(assignedId(neighbour.receiveAll()), 0);

	server.RunTimeouts(2 / GUESS_REFILL_PER_S);
	RawPeer later;
	u16 later_id = joinRaw(later, server);
	EXPECT_NE(later_id, 0);
	EXPECT_TRUE(server.GetPeerNoEx(later_id) != NULL);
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
		if (c.delivered)
			EXPECT_EQ(got[1].data, early);
		// Once only: the next datagram under its id is just its own.
		client.send(server.port(), datagram(id, 0, ackPacket(SEQNUM_INITIAL)));
		EXPECT_TRUE(drain(server).empty());
	}
}

// 100 proved peers that make the server hold what they can: future
// reliables and incomplete split messages on every channel. All together
// never hold more than the total; a real client's large messages still
// arrive.
TEST(ConnectionMemory, HundredHostilePeersHoldAtMostTheTotal)
{
	TestConnection server(PROTOCOL_ID, 512, 20.0);
	server.Serve(0);
	con::Connection good(PROTOCOL_ID, 512, 20.0);
	good.Connect(loopback(server.port()));
	drain(server);
	drain(good);
	drain(server);
	std::vector<std::unique_ptr<RawPeer> > hostile;
	std::vector<u16> ids;
	for (int i = 0; i < 100; i++) {
		hostile.emplace_back(new RawPeer());
		ids.push_back(joinRaw(*hostile.back(), server));
		ASSERT_NE(ids.back(), 0);
	}
	Bytes piece(480, 0xEE);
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
	EXPECT_EQ(delivered, ROUNDS);
	EXPECT_TRUE(good.Connected());
}

} // namespace
