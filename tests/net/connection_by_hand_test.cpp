// A connection driven by hand: datagrams in through processDatagram, out
// through takeSent, with no socket and no waiting; and the bytes it sends.

#include "net_test_util.h"
#include <gtest/gtest.h>
#include <deque>
#include <random>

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

	std::vector<Message> got = drain(link.server);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].peer_id, 2);
	EXPECT_TRUE(got[0].data.empty());
	// The new id (reliable on channel 0), then the acknowledgement.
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

	// Nothing arrived: no wait, no socket.
	u16 peer_id;
	u8 buf[16];
	EXPECT_THROW(link.client.Receive(peer_id, buf, sizeof(buf)), NoIncomingDataException);
	u32 size = 99;
	EXPECT_FALSE(link.server.pollMessage(peer_id, buf, sizeof(buf), size));
	EXPECT_EQ(size, 99u);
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

// A lossless link with delay, stepped as a game steps its connection: no
// reliable packet is ever sent twice.
TEST(ConnectionByHand, LosslessLinkSeesNoResends)
{
	struct Case
	{
		double delay, step; // s, each way; s between RunTimeouts calls
	};
	const Case cases[] = {{0.0, 0.01}, {0.025, 0.01}, {0.001, 0.1}, {0.05, 0.033},
		{0.2, 0.016}};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "delay " << c.delay << " step " << c.step);
		HandLink link;
		struct InTransit
		{
			double at;
			bool to_server;
			Datagram d;
		};
		std::deque<InTransit> transit;
		double now = 0;
		auto carry = [&]() {
			for (Datagram &d : link.client.takeSent())
				transit.push_back({now + c.delay, true, d});
			for (Datagram &d : link.server.takeSent())
				transit.push_back({now + c.delay, false, d});
		};
		link.client.Connect(SERVER_ADDRESS);
		Bytes block(8201, 1);
		u32 sent = 0, received = 0;
		for (int tick = 0; tick < 20000 && received < 200; tick++) {
			carry();
			now += c.step;
			while (!transit.empty() && transit.front().at <= now) {
				InTransit t = transit.front();
				transit.pop_front();
				Connection &to = t.to_server ? link.server : link.client;
				to.processDatagram(t.to_server ? CLIENT_ADDRESS : SERVER_ADDRESS,
						t.d.data.data(), t.d.data.size());
			}
			drain(link.server);
			received += drain(link.client).size();
			if (link.server.GetPeerNoEx(2) != NULL) {
				for (; sent < 200 && sent < received + 5; sent++)
					link.server.Send(2, 1, buffer(block), true);
			}
			link.server.RunTimeouts(c.step);
			link.client.RunTimeouts(c.step);
		}
		EXPECT_EQ(received, 200u);
		EXPECT_EQ(link.server.stats().resends, 0u);
		EXPECT_EQ(link.server.stats().fast_resends, 0u);
		EXPECT_EQ(link.client.stats().resends, 0u);
	}
}

} // namespace
