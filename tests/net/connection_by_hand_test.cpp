// A connection driven by hand: datagrams in through processDatagram, out
// through takeSent, with no socket and no waiting; and the bytes it sends.

#include "net_test_util.h"
#include <gtest/gtest.h>
#include <deque>
#include <functional>
#include <random>
#include <algorithm>
#include <memory>

using namespace nettest;
using namespace con;

namespace
{

typedef std::vector<u8> Bytes;
typedef Connection::Transport Transport;

const Address CLIENT_ADDRESS(10, 0, 0, 2, 30000);
const Address SERVER_ADDRESS(10, 0, 0, 1, 30000);

// A server and a client with nothing between them but this code.
struct HandLink
{
	HandLink() :
		server(PROTOCOL_ID, 512, 20.0, Transport::BY_HAND),
		client(PROTOCOL_ID, 512, 20.0, Transport::BY_HAND)
	{
		server.Serve(30000);
	}

	// Passes what each side sent to the other; drop decides each datagram.
	void pass(std::function<bool()> drop = nullptr)
	{
		for (Datagram &d : client.takeSent()) {
			EXPECT_TRUE(d.address == SERVER_ADDRESS);
			if (!drop || !drop())
				server.processDatagram(CLIENT_ADDRESS, d.data.data(), d.data.size());
		}
		for (Datagram &d : server.takeSent()) {
			EXPECT_TRUE(d.address == CLIENT_ADDRESS);
			if (!drop || !drop())
				client.processDatagram(SERVER_ADDRESS, d.data.data(), d.data.size());
		}
	}

	TestConnection server; // gives the lowest free id, so bytes can be written ahead
	Connection client;
};

TEST(ConnectionByHand, ConnectsAndSendsTheWireBytes)
{
	HandLink link;
	link.client.Connect(SERVER_ADDRESS);
	std::vector<Datagram> sent = link.client.takeSent();
	ASSERT_EQ(sent.size(), 1u);
	// Protocol id, peer id 0, channel 0, reliable 16, original, no bytes.
	EXPECT_EQ(sent[0].data, (Bytes{0x4F, 0x45, 0x74, 0x03, 0, 0, 0, 3, 0, 16, 1}));
	link.server.processDatagram(CLIENT_ADDRESS, sent[0].data.data(), sent[0].data.size());

	// The new id (reliable on channel 0), then the acknowledgement; nothing
	// kept yet.
	EXPECT_TRUE(drain(link.server).empty());
	std::vector<Datagram> answer = link.server.takeSent();
	ASSERT_EQ(answer.size(), 2u);
	std::vector<Bytes> answers = {answer[0].data, answer[1].data};
	EXPECT_EQ(answers, (std::vector<Bytes>{
			{0x4F, 0x45, 0x74, 0x03, 0, 1, 0, 3, 0, 16, 0, 1, 0, 2},
			{0x4F, 0x45, 0x74, 0x03, 0, 1, 0, 0, 0, 0, 16}})); // ack of 16
	for (Datagram &d : answer)
		link.client.processDatagram(SERVER_ADDRESS, d.data.data(), d.data.size());
	EXPECT_TRUE(drain(link.client).empty());
	EXPECT_TRUE(link.client.Connected());
	EXPECT_EQ(link.client.GetPeerID(), 2);
	// Its acknowledgement, under id 0 and again under its id: the second
	// proves it, the connect message comes and a ping goes (the first round
	// trip measured).
	sent = link.client.takeSent();
	std::vector<Bytes> acks;
	for (Datagram &d : sent)
		acks.push_back(d.data);
	EXPECT_EQ(acks, (std::vector<Bytes>{
			{0x4F, 0x45, 0x74, 0x03, 0, 0, 0, 0, 0, 0, 16},
			{0x4F, 0x45, 0x74, 0x03, 0, 2, 0, 0, 0, 0, 16}}));
	link.server.processDatagram(CLIENT_ADDRESS, sent[1].data.data(), sent[1].data.size());
	std::vector<Message> got = drain(link.server);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].peer_id, 2);
	EXPECT_TRUE(got[0].data.empty());
	answer = link.server.takeSent();
	ASSERT_EQ(answer.size(), 1u);
	EXPECT_EQ(answer[0].data, (Bytes{0x4F, 0x45, 0x74, 0x03, 0, 1, 0, 3, 0, 17, 0, 2}));

	// Nothing arrived: no wait, no socket.
	u16 peer_id;
	u8 buf[16];
	EXPECT_THROW(link.client.Receive(peer_id, buf, sizeof(buf)), NoIncomingDataException);
	u32 size = 99;
	EXPECT_FALSE(link.server.pollMessage(peer_id, buf, sizeof(buf), size));
	EXPECT_EQ(size, 99u);
}

// The server keeps nothing of a newcomer, so it never sends a lost id
// again: a client whose connect packet was acknowledged but whose id was
// lost asks again within a fraction of a second, not with its next ping.
TEST(ConnectionByHand, ALostIdIsAskedForAgainSoon)
{
	HandLink link;
	link.client.Connect(SERVER_ADDRESS);
	for (Datagram &d : link.client.takeSent())
		link.server.processDatagram(CLIENT_ADDRESS, d.data.data(), d.data.size());
	std::vector<Datagram> answer = link.server.takeSent();
	ASSERT_EQ(answer.size(), 2u);
	// The id is lost, its acknowledgement of the connect packet comes.
	link.client.processDatagram(SERVER_ADDRESS, answer[1].data.data(), answer[1].data.size());
	EXPECT_TRUE(drain(link.client).empty());
	EXPECT_FALSE(link.client.Connected());

	float waited = 0;
	while (!link.client.Connected() && waited < 1.0f) {
		link.client.RunTimeouts(0.05f);
		link.server.RunTimeouts(0.05f);
		waited += 0.05f;
		link.pass();
		drain(link.client);
	}
	EXPECT_TRUE(link.client.Connected());
	EXPECT_LE(waited, 0.5f);
	link.pass();
	std::vector<Message> got = drain(link.server);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_TRUE(got[0].data.empty()); // the connect message, once proved
}

TEST(ConnectionByHand, LossyLinkDeliversEveryReliableMessageInOrder)
{
	struct Case
	{
		double drop;
		u32 seed;
	};
	const Case cases[] = {{0.0, 1}, {0.1, 2}, {0.2, 3}, {0.3, 4}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.drop);
		HandLink link;
		std::mt19937 random(c.seed);
		auto drop = [&]() {
			return std::uniform_real_distribution<double>(0, 1)(random) < c.drop;
		};
		link.client.Connect(SERVER_ADDRESS);
		std::vector<Bytes> sent, received;
		for (int round = 0; round < 2000 && received.size() < 41; round++) {
			link.pass(drop);
			for (Message &m : drain(link.server))
				received.push_back(m.data);
			drain(link.client);
			if (link.client.Connected() && sent.size() < 40 && round % 3 == 0) {
				Bytes m(1 + (sent.size() * 997) % 9000, (u8)sent.size());
				sent.push_back(m);
				link.client.Send(PEER_ID_SERVER, sent.size() % CHANNEL_COUNT, buffer(m), true);
			}
			link.client.RunTimeouts(0.1);
			link.server.RunTimeouts(0.1);
		}
		ASSERT_EQ(received.size(), 41u);
		EXPECT_TRUE(received[0].empty()); // the connect message
		received.erase(received.begin());
		// One channel per message index modulo 3: order within each.
		for (u8 ch = 0; ch < CHANNEL_COUNT; ch++) {
			std::vector<Bytes> want, have;
			for (size_t i = 0; i < sent.size(); i++)
				if ((i + 1) % CHANNEL_COUNT == ch)
					want.push_back(sent[i]);
			for (Bytes &m : received)
				if (!m.empty() && ((m[0] + 1) % CHANNEL_COUNT) == ch)
					have.push_back(m);
			EXPECT_EQ(have, want) << "channel " << (int)ch;
		}
	}
}

TEST(ConnectionByHand, DatagramsThatAreNotOursChangeNothing)
{
	HandLink link;
	const Bytes cases[] = {
		{},
		{0x4F, 0x45, 0x74},                   // shorter than a header
		{0x4F, 0x45, 0x74, 0x04, 0, 0, 0, 1}, // another protocol
		{0x4F, 0x45, 0x74, 0x03, 0, 0, 3, 1}, // no such channel
		{0x4F, 0x45, 0x74, 0x03, 0, 9, 0, 1}, // no such peer
	};
	for (const Bytes &d : cases)
		link.server.processDatagram(CLIENT_ADDRESS, d.data(), d.size());
	EXPECT_TRUE(drain(link.server).empty());
	EXPECT_TRUE(link.server.takeSent().empty());
	EXPECT_EQ(link.server.GetPeerNoEx(2), (Peer *)NULL);
}

// The reliable number in a datagram of ours (reliable packets only).
u16 seqnumOf(const Datagram &d)
{
	return readU16(const_cast<u8 *>(&d.data[8]));
}

// A connected pair, time never advanced: only acknowledgements move.
void connectByHand(HandLink &link)
{
	link.client.Connect(SERVER_ADDRESS);
	for (int i = 0; i < 3; i++) {
		link.pass();
		drain(link.server);
		drain(link.client);
	}
	ASSERT_TRUE(link.client.Connected());
}

TEST(ConnectionByHand, PacketOvertakenByThreeAcknowledgementsIsResentBeforeItsTimer)
{
	struct Case
	{
		Connection::SendRules rules;
		bool resends_at_third;
	};
	const Case cases[] = {
		{Connection::SendRules::ADAPTIVE, true},
		{Connection::SendRules::PLAIN, false}, // waits for its time-out
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.resends_at_third);
		HandLink link;
		link.client.setSendRules(c.rules);
		connectByHand(link);
		for (u8 i = 0; i < 6; i++)
			link.client.Send(PEER_ID_SERVER, 0, buffer({i}), true);
		std::vector<Datagram> sent = link.client.takeSent();
		ASSERT_EQ(sent.size(), 6u);
		std::vector<Datagram> resent;
		EXPECT_EQ(seqnumOf(sent[0]), 17); // 16 was the connect message
		// The first is lost; each later one is acknowledged in turn.
		for (size_t i = 1; i < sent.size(); i++) {
			link.server.processDatagram(CLIENT_ADDRESS, sent[i].data.data(), sent[i].data.size());
			EXPECT_TRUE(drain(link.server).empty()); // held back behind the gap
			for (Datagram &ack : link.server.takeSent())
				link.client.processDatagram(SERVER_ADDRESS, ack.data.data(), ack.data.size());
			std::vector<Datagram> again = link.client.takeSent();
			if (c.resends_at_third && i == 3) {
				// The same bytes again, once.
				ASSERT_EQ(again.size(), 1u) << i;
				EXPECT_EQ(again[0].data, sent[0].data);
				resent = again;
			} else {
				EXPECT_TRUE(again.empty()) << i;
			}
		}
		EXPECT_EQ(link.client.stats().fast_resends, c.resends_at_third ? 1u : 0u);
		EXPECT_EQ(link.client.stats().resends, 0u);
		// What the plain rules do instead: resend at the time-out.
		if (!c.resends_at_third) {
			link.client.RunTimeouts(link.client.GetPeer(PEER_ID_SERVER)->resend_timeout);
			resent = link.client.takeSent();
			ASSERT_EQ(resent.size(), 1u);
			EXPECT_EQ(resent[0].data, sent[0].data);
		}
		link.server.processDatagram(CLIENT_ADDRESS, resent[0].data.data(), resent[0].data.size());
		std::vector<Message> got = drain(link.server);
		ASSERT_EQ(got.size(), 6u);
		for (u8 i = 0; i < 6; i++)
			EXPECT_EQ(got[i].data, Bytes{i});
	}
}

// A fast resend that is lost too: acknowledgements of packets sent before it
// say nothing of it, three of packets sent after it make it go once more.
TEST(ConnectionByHand, LostFastResendGoesAgainWhenLaterSendingsOvertakeIt)
{
	HandLink link;
	connectByHand(link);
	for (u8 i = 0; i < 6; i++)
		link.client.Send(PEER_ID_SERVER, 0, buffer({i}), true);
	std::vector<Datagram> sent = link.client.takeSent();
	ASSERT_EQ(sent.size(), 6u);
	// Carries one datagram to the server and its acknowledgement back;
	// returns what the client sent in answer.
	auto deliver = [&](const Datagram &d) {
		link.server.processDatagram(CLIENT_ADDRESS, d.data.data(), d.data.size());
		for (Datagram &ack : link.server.takeSent())
			link.client.processDatagram(SERVER_ADDRESS, ack.data.data(), ack.data.size());
		return link.client.takeSent();
	};
	// The first is lost; the third later acknowledgement resends it.
	EXPECT_TRUE(deliver(sent[1]).empty());
	EXPECT_TRUE(deliver(sent[2]).empty());
	std::vector<Datagram> again = deliver(sent[3]);
	ASSERT_EQ(again.size(), 1u);
	EXPECT_EQ(again[0].data, sent[0].data);
	// That resend is lost as well. The rest of the first sendings overtake
	// nothing sent after it.
	EXPECT_TRUE(deliver(sent[4]).empty());
	EXPECT_TRUE(deliver(sent[5]).empty());
	for (u8 i = 6; i < 9; i++)
		link.client.Send(PEER_ID_SERVER, 0, buffer({i}), true);
	std::vector<Datagram> later = link.client.takeSent();
	ASSERT_EQ(later.size(), 3u);
	EXPECT_TRUE(deliver(later[0]).empty());
	EXPECT_TRUE(deliver(later[1]).empty());
	std::vector<Datagram> third = deliver(later[2]);
	ASSERT_EQ(third.size(), 1u);
	EXPECT_EQ(third[0].data, sent[0].data);
	EXPECT_EQ(link.client.stats().fast_resends, 2u);
	EXPECT_EQ(link.client.stats().resends, 0u);
	EXPECT_TRUE(deliver(third[0]).empty());
	std::vector<Message> got = drain(link.server);
	ASSERT_EQ(got.size(), 9u);
	for (u8 i = 0; i < 9; i++)
		EXPECT_EQ(got[i].data, Bytes{i});
}

// A link with a fixed delay each way, stepped as a game steps its
// connections: each tick carries what both sides sent, moves time on by a
// step, delivers what has arrived (unless drop says otherwise) and runs both
// sides' timers. The connections' clocks are the sum of the steps.
struct TimedLink : HandLink
{
	TimedLink(double a_delay, double a_step) : delay(a_delay), step(a_step) {}

	// What arrived, per side, in this tick.
	struct Arrivals
	{
		std::vector<Message> at_server, at_client;
	};
	Arrivals tick(std::function<bool(bool to_server, const Datagram &)> drop = nullptr)
	{
		for (Datagram &d : client.takeSent())
			carry(true, d);
		for (Datagram &d : server.takeSent())
			carry(false, d);
		now += step;
		while (!transit.empty() && transit.front().at <= now) {
			InTransit t = transit.front();
			transit.pop_front();
			if (drop && drop(t.to_server, t.d))
				continue;
			Connection &to = t.to_server ? (Connection &)server : client;
			to.processDatagram(t.to_server ? CLIENT_ADDRESS : SERVER_ADDRESS,
					t.d.data.data(), t.d.data.size());
		}
		Arrivals a;
		a.at_server = drain(server);
		a.at_client = drain(client);
		server.RunTimeouts(step);
		client.RunTimeouts(step);
		return a;
	}

	void carry(bool to_server, const Datagram &d)
	{
		if (on_send)
			on_send(to_server, d);
		transit.push_back({now + delay, to_server, d});
	}

	struct InTransit
	{
		double at;
		bool to_server;
		Datagram d;
	};
	std::function<void(bool to_server, const Datagram &)> on_send; // sees each sending
	double delay, step; // s
	double now = 0;     // s
	std::deque<InTransit> transit;
};

// A lossless link with delay, stepped as a game steps its connection: no
// reliable packet is ever sent twice.
TEST(ConnectionByHand, LosslessLinkSeesNoResends)
{
	struct Case
	{
		double delay, step; // s, each way; s between RunTimeouts calls
	};
	const Case cases[] = {{0.0, 0.01}, {0.025, 0.01}, {0.001, 0.1}, {0.05, 0.033},
		{0.2, 0.016}, {0.0, 0.001}, {0.003, 0.001}};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "delay " << c.delay << " step " << c.step);
		TimedLink link(c.delay, c.step);
		link.client.Connect(SERVER_ADDRESS);
		Bytes block(8201, 1);
		u32 sent = 0, received = 0;
		for (int tick = 0; tick < 20000 && received < 200; tick++) {
			received += link.tick().at_client.size();
			if (link.server.GetPeerNoEx(2) != NULL) {
				for (; sent < 200 && sent < received + 5; sent++)
					link.server.Send(2, 1, buffer(block), true);
			}
		}
		EXPECT_EQ(received, 200u);
		for (Connection *side : {(Connection *)&link.server, &link.client}) {
			EXPECT_EQ(side->stats().resends, 0u);
			EXPECT_EQ(side->stats().fast_resends, 0u);
			EXPECT_EQ(side->stats().probes, 0u) << (side == &link.client ? "client" : "server");
		}
	}
}

// The last packet of a burst has no later ones whose acknowledgements would
// show its loss: the channel whose acknowledgements stop sends it again after
// a few round trips, well before its resend time-out, and once.
TEST(ConnectionByHand, LostLastPacketOfABurstIsProbedBeforeItsTimeout)
{
	struct Case
	{
		const char *name;
		Connection::SendRules rules;
		bool lose_ack; // else the packet itself is lost
		bool probed;
	};
	const Case cases[] = {
		{"lost packet", Connection::SendRules::ADAPTIVE, false, true},
		{"lost acknowledgement", Connection::SendRules::ADAPTIVE, true, true},
		{"plain rules", Connection::SendRules::PLAIN, false, false}, // its time-out
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TimedLink link(0.005, 0.001);
		link.server.setSendRules(c.rules);
		link.client.Connect(SERVER_ADDRESS);
		// Round trips measured first, one message at a time.
		u32 received = 0;
		for (int tick = 0; tick < 2000 && received < 30; tick++) {
			if (link.server.GetPeerNoEx(2) != NULL && tick % 20 == 0)
				link.server.Send(2, 1, buffer({0}), true);
			received += link.tick().at_client.size();
		}
		ASSERT_EQ(received, 30u);
		for (int tick = 0; tick < 100; tick++)
			link.tick();
		ChannelBacklog backlog;
		ASSERT_TRUE(link.server.channelBacklog(2, 1, backlog));
		ASSERT_EQ(backlog.unacknowledged, 0u);
		float resend_timeout = link.server.GetPeer(2)->resend_timeout;
		float rtt = link.server.GetPeer(2)->avg_rtt;
		ASSERT_GT(rtt, 0.008f); // the delay each way, less a tick

		const u8 BURST = 4;
		for (u8 i = 1; i <= BURST; i++)
			link.server.Send(2, 1, buffer({i}), true);
		std::vector<Datagram> burst = link.server.takeSent();
		ASSERT_EQ(burst.size(), BURST);
		const Datagram last = burst.back();
		double sent_at = link.now, resent_at = -1;
		for (Datagram &d : burst)
			link.carry(false, d);
		link.on_send = [&](bool to_server, const Datagram &d) {
			if (!to_server && d.data == last.data && resent_at < 0)
				resent_at = link.now;
		};
		bool lost = false;
		auto drop = [&](bool to_server, const Datagram &d) {
			if (lost)
				return false;
			// The acknowledgement of the last: control, ack, its number.
			bool hit = c.lose_ack ? to_server && d.data.size() == 11 && d.data[7] == 0
							&& d.data[8] == 0 && d.data[9] == last.data[8]
							&& d.data[10] == last.data[9]
					: !to_server && d.data == last.data;
			lost = hit;
			return hit;
		};
		std::vector<Bytes> got;
		for (int tick = 0; tick < 3000; tick++) {
			for (Message &m : link.tick(drop).at_client)
				got.push_back(m.data);
			link.server.channelBacklog(2, 1, backlog);
			if (backlog.unacknowledged == 0 && got.size() == BURST)
				break;
		}
		EXPECT_TRUE(lost);
		// Each once, in order.
		EXPECT_EQ(got, (std::vector<Bytes>{{1}, {2}, {3}, {4}}));
		ASSERT_GE(resent_at, 0);
		double after = resent_at - sent_at;
		if (c.probed) {
			EXPECT_LT(after, 0.75 * resend_timeout) << "round trip " << rtt;
			EXPECT_GE(after, 1.5 * rtt);
			EXPECT_EQ(link.server.stats().probes, 1u);
			EXPECT_EQ(link.server.stats().resends, 0u);
		} else {
			EXPECT_GE(after, resend_timeout - link.step / 2); // steps add up in floats
			EXPECT_EQ(link.server.stats().probes, 0u);
			EXPECT_EQ(link.server.stats().resends, 1u);
		}
		EXPECT_EQ(link.server.stats().fast_resends, 0u);
	}
}

} // namespace

// A client that ends without a word leaves its peer on the server until the
// time-out, and what the server still sends it goes to the address and port.
// A new client given the same port by its system must take none of it: the
// earlier peer's packets carry the numbers its own peer's will carry, so one
// it holds comes to it as its own server's message, or in the place of one
// (a real client's init answer was lost so, and its handshake never ended).
TEST(ConnectionByHand, ANewClientOnAnEarlierClientsPortTakesOnlyItsOwnPeersPackets)
{
	const float STEP_S = 0.1f;
	HandLink link;
	link.client.Connect(SERVER_ADDRESS);
	u16 first = 0;
	for (int step = 0; step < 100 && first == 0; step++) {
		link.pass();
		for (Message &m : drain(link.server))
			if (m.data.empty())
				first = m.peer_id;
		drain(link.client);
		link.client.RunTimeouts(STEP_S);
		link.server.RunTimeouts(STEP_S);
	}
	ASSERT_NE(first, 0);
	link.server.Send(first, 0, buffer({1}), true);
	link.pass();
	link.pass();
	ASSERT_EQ(drain(link.client).size(), 1u);
	// The first client is gone: these are never acknowledged, and the
	// server sends them again for a while.
	for (u8 i = 0; i < 4; i++)
		link.server.Send(first, 0, buffer({2, i}), true);
	link.server.takeSent();
	for (int step = 0; step < 50; step++)
		link.server.RunTimeouts(STEP_S);
	link.server.takeSent();

	Connection second(PROTOCOL_ID, 512, 20.0, Transport::BY_HAND);
	second.Connect(SERVER_ADDRESS);
	u16 id = 0;
	std::vector<Bytes> got;
	auto step = [&]() {
		for (Datagram &d : second.takeSent())
			link.server.processDatagram(CLIENT_ADDRESS, d.data.data(), d.data.size());
		for (Datagram &d : link.server.takeSent())
			second.processDatagram(SERVER_ADDRESS, d.data.data(), d.data.size());
		for (Message &m : drain(link.server))
			if (m.data.empty() && id == 0) {
				id = m.peer_id;
				for (u8 i = 0; i < 4; i++)
					link.server.Send(id, 0, buffer({3, i}), true);
			}
		for (Message &m : drain(second))
			got.push_back(m.data);
		second.RunTimeouts(STEP_S);
		link.server.RunTimeouts(STEP_S);
	};
	// The earlier peer times out within 20 s; a hang guard of 60 s, then
	// two more seconds for anything else.
	for (int n = 0; n < 600 && got.size() < 4; n++)
		step();
	for (int n = 0; n < 20; n++)
		step();
	EXPECT_TRUE(second.Connected());
	EXPECT_NE(id, 0);
	EXPECT_EQ(got, (std::vector<Bytes>{{3, 0}, {3, 1}, {3, 2}, {3, 3}}));
}

// The servers of a cluster each give ids from a range of their own, and
// never one another server's player holds: a newcomer whose keyed ids fall
// on such ids gets a later one, never a collision.
TEST(ConnectionByHand, NewcomersGetIdsOnlyFromTheRangeAndNeverOnesTakenElsewhere)
{
	struct Case
	{
		u16 first, last;
		u32 taken_elsewhere; // ids of the range others hold: first ... first + n - 1
	};
	const Case cases[] = {
		{2, 2049, 0},         // slot 0 of a cluster
		{59394, 61441, 0},    // slot 29, the last
		{4098, 4110, 9},      // a range nearly full of others' players
	};
	for (const Case &c : cases) {
		SCOPED_TRACE("range " + std::to_string(c.first) + "..." + std::to_string(c.last));
		Connection server(PROTOCOL_ID, 512, 20.0, Transport::BY_HAND);
		server.Serve(30000);
		server.setPeerIdRange(c.first, c.last);
		server.setIdsTakenElsewhere([&](u16 id) {
			return id >= c.first && id < c.first + c.taken_elsewhere;
		});
		std::vector<u16> given;
		const int newcomers = 4;
		std::vector<std::unique_ptr<Connection>> clients;
		for (int k = 0; k < newcomers; k++) {
			Address at(10, 0, 1, 1 + k, 30000);
			clients.emplace_back(new Connection(PROTOCOL_ID, 512, 20.0, Transport::BY_HAND));
			Connection &client = *clients.back();
			client.Connect(SERVER_ADDRESS);
			// Connect, id, its acknowledgement under the id: a few rounds.
			for (int round = 0; round < 4; round++) {
				for (Datagram &d : client.takeSent())
					server.processDatagram(at, d.data.data(), d.data.size());
				for (Datagram &d : server.takeSent())
					if (d.address == at)
						client.processDatagram(SERVER_ADDRESS, d.data.data(), d.data.size());
				drain(server);
				drain(client);
			}
			// A full range refuses rather than collides.
			if (!client.Connected())
				continue;
			u16 id = client.GetPeerID();
			EXPECT_GE(id, c.first + c.taken_elsewhere);
			EXPECT_LE(id, c.last);
			EXPECT_NE(server.GetPeerNoEx(id), (con::Peer *)NULL);
			given.push_back(id);
		}
		std::sort(given.begin(), given.end());
		EXPECT_EQ(std::unique(given.begin(), given.end()), given.end());
		// Four keyed tries each: with 4 of 13 free some may be refused,
		// with a whole slot's 2048 none is.
		if (c.taken_elsewhere == 0) {
			EXPECT_EQ(given.size(), (size_t)newcomers);
		}
	}
	Connection server(PROTOCOL_ID, 512, 20.0, Transport::BY_HAND);
	EXPECT_THROW(server.setPeerIdRange(1, 100), ConnectionException);
	EXPECT_THROW(server.setPeerIdRange(100, 99), ConnectionException);
}

// A crowd of clients behind one address (bots, a school's router) that all
// ask before any has proved its id: keyed ids of a few hundred newcomers in
// a cluster server's 2048 meet in nearly every such crowd, and a client
// keeps the first id it is given, so one id given twice would leave the
// later of the two outside for good. Every one gets in, each with its own.
TEST(ConnectionByHand, ACrowdAskingAtOnceFromOneAddressAllGetIn)
{
	struct Case
	{
		u16 first, last;
		int crowd;
	};
	const Case cases[] = {
		{2, 2049, 300},      // slot 0 of a cluster: ~22 meetings expected
		{4098, 6145, 300},   // slot 2
		{2, 65535, 300},     // one server alone
	};
	for (const Case &c : cases) {
		SCOPED_TRACE("range " + std::to_string(c.first) + "..." + std::to_string(c.last));
		Connection server(PROTOCOL_ID, 512, 20.0, Transport::BY_HAND);
		server.Serve(30000);
		server.setPeerIdRange(c.first, c.last);
		std::vector<std::unique_ptr<Connection>> clients;
		std::vector<Address> at;
		for (int k = 0; k < c.crowd; k++) {
			at.push_back(Address(10, 80, 0, 2, 40000 + k));
			clients.emplace_back(new Connection(PROTOCOL_ID, 512, 20.0, Transport::BY_HAND));
			clients.back()->Connect(SERVER_ADDRESS);
		}
		// Each asks and has its answer; what they send under their ids waits.
		for (int k = 0; k < c.crowd; k++)
			for (Datagram &d : clients[k]->takeSent())
				server.processDatagram(at[k], d.data.data(), d.data.size());
		auto answer = [&]() {
			for (Datagram &d : server.takeSent())
				for (int k = 0; k < c.crowd; k++)
					if (d.address == at[k])
						clients[k]->processDatagram(SERVER_ADDRESS, d.data.data(), d.data.size());
		};
		answer();
		// Then everything both ways, a few rounds.
		for (int round = 0; round < 4; round++) {
			for (int k = 0; k < c.crowd; k++)
				for (Datagram &d : clients[k]->takeSent())
					server.processDatagram(at[k], d.data.data(), d.data.size());
			answer();
			drain(server);
			for (std::unique_ptr<Connection> &client : clients)
				drain(*client);
		}
		std::vector<u16> ids;
		int outside = 0;
		for (int k = 0; k < c.crowd; k++) {
			u16 id = clients[k]->GetPeerID();
			con::Peer *peer = server.GetPeerNoEx(id);
			if (peer == NULL || !(peer->address == at[k])) {
				outside++;
				continue;
			}
			EXPECT_GE(id, c.first);
			EXPECT_LE(id, c.last);
			ids.push_back(id);
		}
		EXPECT_EQ(outside, 0);
		std::sort(ids.begin(), ids.end());
		EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
	}
}
