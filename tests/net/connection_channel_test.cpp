// What each arriving packet does to a channel: acknowledgements, in-order
// delivery, held-back packets, reassembly, control messages, refusals.

#include "net_test_util.h"
#include <gtest/gtest.h>

using namespace nettest;
using namespace con;

namespace
{

typedef std::vector<u8> Bytes;

enum Outcome { MESSAGE, HANDLED, REFUSED };

// A server connection with no socket and one peer (id 2, at the address of
// a raw socket that a client test sends to), so that the
// acknowledgements the channel sends are taken as they are made (a socket
// on a loaded machine may deliver them after the check).
class ChannelTest : public ::testing::Test
{
protected:
	ChannelTest() : con(PROTOCOL_ID, 512, 20.0, Connection::Transport::BY_HAND)
	{
		con.Serve(0);
		peer = con.addPeer(2, raw.address());
	}

	Outcome process(const Bytes &packet, u8 channelnum = 0)
	{
		last_error.clear();
		try {
			SharedBuffer<u8> r = peer->channels[channelnum].ProcessPacket(
					buffer(packet), &con, 2, channelnum);
			message = bytes(*r, r.getSize());
			return MESSAGE;
		} catch (ProcessedSilentlyException &e) {
			return HANDLED;
		} catch (InvalidIncomingDataException &e) {
			last_error = e.what();
			return REFUSED;
		}
	}

	// The sequence numbers of the acknowledgements sent since the last call.
	std::vector<u16> acks()
	{
		std::vector<u16> out;
		for (Datagram &sent : con.takeSent()) {
			EXPECT_EQ(sent.address, raw.address());
			Bytes &d = sent.data;
			EXPECT_EQ(d.size(), 11u);
			EXPECT_EQ(d[7], TYPE_CONTROL);
			EXPECT_EQ(d[8], CONTROLTYPE_ACK);
			out.push_back(readU16(&d[9]));
		}
		return out;
	}

	static Bytes reliable(u16 seqnum, Bytes inner)
	{
		Bytes d = {TYPE_RELIABLE, (u8)(seqnum >> 8), (u8)seqnum};
		for (u8 b : inner)
			d.push_back(b);
		return d;
	}
	static Bytes original(Bytes m)
	{
		Bytes d = {TYPE_ORIGINAL};
		for (u8 b : m)
			d.push_back(b);
		return d;
	}
	static Bytes split(u16 seqnum, u16 count, u16 num, Bytes piece)
	{
		Bytes d = {TYPE_SPLIT, (u8)(seqnum >> 8), (u8)seqnum, (u8)(count >> 8), (u8)count,
			(u8)(num >> 8), (u8)num};
		for (u8 b : piece)
			d.push_back(b);
		return d;
	}

	RawPeer raw;
	TestConnection con;
	PeerState *peer;
	Bytes message;
	std::string last_error;
};

TEST_F(ChannelTest, EarlyPacketIsHeldBackUntilItsTurn)
{
	EXPECT_EQ(process(reliable(17, original({0x17}))), HANDLED);
	EXPECT_EQ(process(reliable(16, original({0x16}))), MESSAGE);
	EXPECT_EQ(message, Bytes{0x16});
	EXPECT_EQ(acks(), (std::vector<u16>{17, 16}));
	u16 peer_id = 0;
	SharedBuffer<u8> r = peer->channels[0].CheckIncomingBuffers(&con, peer_id);
	EXPECT_EQ(bytes(*r, r.getSize()), Bytes{0x17});
	EXPECT_EQ(peer_id, 2);
	EXPECT_EQ(peer->channels[0].next_incoming_seqnum, 18);
	EXPECT_THROW(peer->channels[0].CheckIncomingBuffers(&con, peer_id), NoIncomingDataException);
}

TEST_F(ChannelTest, DuplicatesAreAcknowledgedAgainAndDeliveredOnce)
{
	EXPECT_EQ(process(reliable(16, original({1}))), MESSAGE);
	EXPECT_EQ(process(reliable(16, original({1}))), REFUSED);
	EXPECT_EQ(last_error, "Got an old reliable packet");
	EXPECT_EQ(process(reliable(18, original({3}))), HANDLED);
	EXPECT_EQ(process(reliable(18, original({3}))), HANDLED);
	EXPECT_EQ(peer->channels[0].incoming_reliables.size(), 1u);
	EXPECT_EQ(acks(), (std::vector<u16>{16, 16, 18, 18}));
}

TEST_F(ChannelTest, MalformedReliableInnerPacketConsumesItsNumber)
{
	EXPECT_EQ(process(reliable(16, {9})), REFUSED);
	EXPECT_EQ(last_error, "Invalid packet type");
	EXPECT_EQ(acks(), std::vector<u16>{16});
	EXPECT_EQ(peer->channels[0].next_incoming_seqnum, 17);
	// A reliable packet inside a reliable packet is refused, nothing sent for it.
	EXPECT_EQ(process(reliable(17, reliable(18, original({1})))), REFUSED);
	EXPECT_EQ(acks(), std::vector<u16>{17});
	EXPECT_EQ(peer->channels[0].next_incoming_seqnum, 18);
}

TEST_F(ChannelTest, RefusesMalformedPackets)
{
	struct Case
	{
		Bytes packet;
		const char *error; // null: the text does not matter
	} cases[] = {
		{{}, "packetdata.getSize() < 1"},
		{{TYPE_CONTROL}, "packetdata.getSize() < 2"},
		{{TYPE_CONTROL, CONTROLTYPE_ACK, 0}, "packetdata.getSize() < 4 (ACK header size)"},
		{{TYPE_CONTROL, CONTROLTYPE_SET_PEER_ID, 0},
			"packetdata.getSize() < 4 (SET_PEER_ID header size)"},
		{{TYPE_CONTROL, 3}, "Invalid control type"},
		{{TYPE_CONTROL, 255, 0, 0}, "Invalid control type"},
		{{TYPE_RELIABLE, 0}, "packetdata.getSize() < RELIABLE_HEADER_SIZE"},
		{{TYPE_SPLIT, 0, 16, 0, 2, 0}, nullptr},
		{{4}, "Invalid packet type"},
		{{200, 1, 2, 3}, "Invalid packet type"},
		{{255}, "Invalid packet type"},
	};
	for (auto &c : cases) {
		EXPECT_EQ(process(c.packet), REFUSED) << testing::PrintToString(c.packet);
		if (c.error) {
			EXPECT_EQ(last_error, c.error);
		}
	}
	EXPECT_TRUE(acks().empty());
	EXPECT_EQ(peer->channels[0].next_incoming_seqnum, SEQNUM_INITIAL);
}

TEST_F(ChannelTest, EveryPacketAndControlTypeOutsideTheFormatIsRefused)
{
	for (int t = 4; t <= 255; t++) {
		EXPECT_EQ(process({(u8)t, 0, 0, 0}), REFUSED);
		EXPECT_EQ(last_error, "Invalid packet type");
	}
	for (int t = 3; t <= 255; t++) {
		EXPECT_EQ(process({TYPE_CONTROL, (u8)t, 0, 0}), REFUSED);
		EXPECT_EQ(last_error, "Invalid control type");
	}
}

TEST_F(ChannelTest, AcknowledgementsUpdateRoundTripAndResendTime)
{
	struct Case
	{
		std::vector<float> rtts;
		float avg_rtt, resend_timeout;
	} cases[] = {
		// Four round trips, down to a floor of 20 ms (no time steps yet).
		{{0.03}, 0.03, 0.12},
		{{0.003}, 0.003, 0.02},
		{{2.0}, 2.0, 5.0},
		{{0.1}, 0.1, 0.4},
		{{0.1, 0.2}, 0.11, 0.44},
	};
	for (auto &c : cases) {
		PeerState *p = con.addPeer(3, raw.address());
		for (float rtt : c.rtts) {
			con.Send(3, 0, SharedBuffer<u8>(1), true);
			u16 seqnum = p->channels[0].next_outgoing_seqnum - 1;
			p->channels[0].outgoing_reliables.incrementTimeouts(rtt);
			try {
				p->channels[0].ProcessPacket(buffer({TYPE_CONTROL, CONTROLTYPE_ACK,
						(u8)(seqnum >> 8), (u8)seqnum}), &con, 3, 0);
				ADD_FAILURE();
			} catch (ProcessedSilentlyException &e) {
			}
		}
		EXPECT_TRUE(p->channels[0].outgoing_reliables.empty());
		EXPECT_NEAR(p->avg_rtt, c.avg_rtt, 1e-5);
		EXPECT_NEAR(p->resend_timeout, c.resend_timeout, 1e-5);
		con.RunTimeouts(100.0); // removes peer 3 (and 2) for the next case
		peer = con.addPeer(2, raw.address());
		con.takeSent();
	}
	// Unknown numbers change nothing.
	EXPECT_EQ(process({TYPE_CONTROL, CONTROLTYPE_ACK, 0, 99}), HANDLED);
	EXPECT_EQ(peer->avg_rtt, -1.0f);
	EXPECT_EQ(peer->resend_timeout, 0.5f);
}

TEST_F(ChannelTest, SetPeerIdChangesOnlyANewId)
{
	TestConnection client(PROTOCOL_ID, 512, 20.0);
	client.bindAny();
	PeerState *server = client.addPeer(PEER_ID_SERVER, raw.address());
	for (u16 id : {2, 3}) {
		try {
			server->channels[0].ProcessPacket(buffer({TYPE_CONTROL, CONTROLTYPE_SET_PEER_ID,
					0, (u8)id}), &client, PEER_ID_SERVER, 0);
		} catch (ProcessedSilentlyException &e) {
		}
		EXPECT_EQ(client.GetPeerID(), 2);
	}
	EXPECT_EQ(process({TYPE_CONTROL, CONTROLTYPE_PING}), HANDLED);
	EXPECT_EQ(process(original({})), MESSAGE);
	EXPECT_TRUE(message.empty());
}

TEST_F(ChannelTest, ReliableSplitMessageCompletesOnItsLastChunkByEitherPath)
{
	// Direct: chunks in order.
	EXPECT_EQ(process(reliable(16, split(16, 3, 0, {1, 2}))), HANDLED);
	EXPECT_EQ(process(reliable(17, split(16, 3, 1, {3}))), HANDLED);
	EXPECT_EQ(process(reliable(18, split(16, 3, 2, {4}))), MESSAGE);
	EXPECT_EQ(message, (Bytes{1, 2, 3, 4}));

	// Held back: the last chunk arrives first and is unbuffered last.
	EXPECT_EQ(process(reliable(21, split(17, 3, 2, {7}))), HANDLED);
	EXPECT_EQ(process(reliable(19, split(17, 3, 0, {5}))), HANDLED);
	EXPECT_EQ(process(reliable(20, split(17, 3, 1, {6}))), HANDLED);
	u16 peer_id = 0;
	SharedBuffer<u8> r = peer->channels[0].CheckIncomingBuffers(&con, peer_id);
	EXPECT_EQ(bytes(*r, r.getSize()), (Bytes{5, 6, 7}));
	EXPECT_EQ(acks(), (std::vector<u16>{16, 17, 18, 21, 19, 20}));

	// Unreliable chunks in any order; a duplicate is ignored.
	EXPECT_EQ(process(split(18, 2, 1, {9})), HANDLED);
	EXPECT_EQ(process(split(18, 2, 1, {9})), HANDLED);
	EXPECT_EQ(process(split(18, 2, 0, {8})), MESSAGE);
	EXPECT_EQ(message, (Bytes{8, 9}));
	EXPECT_TRUE(acks().empty());
}

} // namespace

namespace
{

// A peer that sends far ahead of the packet that is due cannot make the
// channel hold more than its cap; what is dropped is not acknowledged, so a
// correct sender resends it, and delivery goes on in order.
TEST_F(ChannelTest, HeldBackReliablesAreBoundedAndDeliveryGoesOn)
{
	Channel &ch = peer->channels[0];
	const u16 first = ch.next_incoming_seqnum;
	Bytes big(60000, 0xab);
	std::vector<u16> held;
	u16 dropped = 0;
	bool found_drop = false;
	for (u16 i = 1; i < 400 && !found_drop; i++) {
		u16 seq = first + i;
		big[0] = (u8)i;
		ASSERT_EQ(process(reliable(seq, original(big))), HANDLED);
		std::vector<u16> a = acks();
		if (a.empty()) {
			dropped = seq;
			found_drop = true;
		} else {
			EXPECT_EQ(a, std::vector<u16>{seq});
			held.push_back(seq);
		}
	}
	ASSERT_TRUE(found_drop) << "no cap on held-back packets";
	EXPECT_LE(ch.incoming_reliables_bytes, INCOMING_RELIABLES_MAX_BYTES);
	EXPECT_EQ(ch.incoming_reliables.size(), held.size());

	// The packet that is due is still taken and everything held follows.
	EXPECT_EQ(process(reliable(first, original({0x01}))), MESSAGE);
	EXPECT_EQ(acks(), std::vector<u16>{first});
	u16 peer_id = 0;
	for (u16 seq : held) {
		SharedBuffer<u8> r = ch.CheckIncomingBuffers(&con, peer_id);
		ASSERT_EQ(r.getSize(), big.size());
		EXPECT_EQ(r[0], (u8)(seq - first));
	}
	EXPECT_EQ(ch.incoming_reliables_bytes, 0u);
	// The dropped one, resent, is now due and delivered.
	big[0] = (u8)(dropped - first);
	EXPECT_EQ(process(reliable(dropped, original(big))), MESSAGE);
	EXPECT_EQ(message[0], (u8)(dropped - first));
	EXPECT_EQ(acks(), std::vector<u16>{dropped});
}

} // namespace
