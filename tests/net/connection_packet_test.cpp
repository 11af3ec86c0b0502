// The wire format: the worked byte examples and the packet builders.

#include "net_test_util.h"
#include <gtest/gtest.h>

using namespace nettest;
using namespace con;

namespace
{

// Checks the wire format byte for byte, first on the packet builders and readers alone, then on
// connections talking over a socket. The builder tests copy each packet into a plain byte vector
// and compare it with literal bytes or with sizes worked out by hand. The fixture tests put a raw
// peer at the far end, which captures what a connection sends and feeds it exact datagrams, so
// both directions are held to the same bytes. Multi-byte fields are expected high byte first.
typedef std::vector<u8> Bytes;

std::vector<Bytes> listBytes(core::list<SharedBuffer<u8> > l)
{
	std::vector<Bytes> out;
	for (core::list<SharedBuffer<u8> >::Iterator i = l.begin(); i != l.end(); i++)
		out.push_back(bytes(**i, i->getSize()));
	return out;
}

TEST(PacketFormat, SeqnumHigherAtTheBoundaries)
{
	// A larger number counts as higher, and a smaller one does too once the gap exceeds 32767: 0
	// against 32767 is false, 0 against 32768 true. Pairs further apart than that, such as 0 and
	// 40000, are therefore higher both ways round.
	struct Case
	{
		u16 higher, lower;
		bool expected;
	} cases[] = {
		{17, 16, true}, {16, 17, false}, {16, 16, false}, {3, 65535, true},
		{0, 32767, false}, {0, 32768, true}, {0, 65535, true}, {65535, 0, true},
		{40000, 0, true}, {0, 40000, true}, {32767, 0, true}, {1, 0, true},
	};
	for (auto &c : cases)
		EXPECT_EQ(seqnum_higher(c.higher, c.lower), c.expected)
			<< c.higher << " higher than " << c.lower;
}

TEST(PacketFormat, BuildersAndReaders)
{
	Address a(127, 0, 0, 1, 30000);
	u8 msg[] = {0xAA, 0xBB, 0xCC};
	BufferedPacket p = makePacket(a, msg, 3, PROTOCOL_ID, 2, 1);
	// Seven header bytes precede the payload: four of protocol id, two of sender id, one of
	// channel.
	EXPECT_EQ(bytes(*p.data, p.data.getSize()),
			(Bytes{0x4F, 0x45, 0x74, 0x03, 0x00, 0x02, 0x01, 0xAA, 0xBB, 0xCC}));
	EXPECT_TRUE(p.address == a);
	EXPECT_EQ(p.time, 0.0f);
	EXPECT_EQ(p.totaltime, 0.0f);
	EXPECT_EQ(readPeerId(*p.data), 2);
	EXPECT_EQ(readChannel(*p.data), 1);

	SharedBuffer<u8> m(msg, 3);
	SharedBuffer<u8> o = makeOriginalPacket(m);
	EXPECT_EQ(bytes(*o, o.getSize()), (Bytes{1, 0xAA, 0xBB, 0xCC}));
	SharedBuffer<u8> r = makeReliablePacket(o, 0x1234);
	EXPECT_EQ(bytes(*r, r.getSize()), (Bytes{3, 0x12, 0x34, 1, 0xAA, 0xBB, 0xCC}));
	// An empty message still yields its type byte, so the packet is never empty.
	SharedBuffer<u8> empty(0);
	SharedBuffer<u8> e = makeOriginalPacket(empty);
	EXPECT_EQ(bytes(*e, e.getSize()), (Bytes{1}));
}

TEST(PacketFormat, AutoSplitChoosesOriginalOrSplit)
{
	struct Case
	{
		u32 size;
		u32 chunksize_max;
		// An original packet adds 1 byte and a split chunk 7. With a limit of 502, 501 bytes just
		// fit whole, while 502 become 495 + 7.
		std::vector<u32> piece_sizes; // empty: one original packet
	} cases[] = {
		{501, 502, {}},
		{502, 502, {495, 7}},
		{0, 502, {}},
		{990, 502, {495, 495}}, // an exact multiple: no empty last chunk
		{8201, 502, {495, 495, 495, 495, 495, 495, 495, 495, 495, 495, 495, 495, 495,
				495, 495, 495, 281}},
		{504, 505, {}},
		{505, 505, {498, 7}},
	};
	for (auto &c : cases) {
		Bytes message(c.size);
		// The pattern shifts by 137 from one 495-byte chunk to the next, so swapped or repeated
		// chunks would not join into the same message.
		for (u32 i = 0; i < c.size; i++)
			message[i] = (u8)(i * 7 + 1);
		u16 split_seqnum = 40;
		std::vector<Bytes> packets =
				listBytes(makeAutoSplitPacket(buffer(message), c.chunksize_max, split_seqnum));
		if (c.piece_sizes.empty()) {
			ASSERT_EQ(packets.size(), 1u) << c.size;
			EXPECT_EQ(packets[0].size(), c.size + 1);
			EXPECT_EQ(packets[0][0], TYPE_ORIGINAL);
			EXPECT_EQ(Bytes(packets[0].begin() + 1, packets[0].end()), message);
			// The counter moves only when a split happens; all chunks of one message share the
			// number it held before, here 40.
			EXPECT_EQ(split_seqnum, 40) << c.size;
			continue;
		}
		EXPECT_EQ(split_seqnum, 41) << c.size;
		ASSERT_EQ(packets.size(), c.piece_sizes.size()) << c.size;
		Bytes joined;
		for (size_t i = 0; i < packets.size(); i++) {
			const Bytes &p = packets[i];
			ASSERT_EQ(p.size(), SPLIT_HEADER_SIZE + c.piece_sizes[i]) << c.size << " #" << i;
			EXPECT_LE(p.size(), c.chunksize_max);
			EXPECT_EQ(p[0], TYPE_SPLIT);
			EXPECT_EQ(readU16((u8 *)&p[1]), 40);
			EXPECT_EQ(readU16((u8 *)&p[3]), packets.size());
			EXPECT_EQ(readU16((u8 *)&p[5]), i);
			joined.insert(joined.end(), p.begin() + SPLIT_HEADER_SIZE, p.end());
		}
		EXPECT_EQ(joined, message) << c.size;
	}
}

class WorkedExamples : public ::testing::Test
{
protected:
	// Stands in for the server in one half of a test and for the client in the other.
	RawPeer raw;
};

// A client with id 2 sends AA BB CC reliably on channel 1; the server acks.
TEST_F(WorkedExamples, ReliableMessageAndItsAcknowledgement)
{
	TestConnection client(PROTOCOL_ID, 512, 20.0);
	client.bindAny();
	// Id and peer are set by hand, without a connect packet, so this message takes the channel's
	// first sequence number, 0x0010.
	client.SetPeerID(2);
	client.addPeer(PEER_ID_SERVER, raw.address());
	u8 msg[] = {0xAA, 0xBB, 0xCC};
	client.Send(PEER_ID_SERVER, 1, SharedBuffer<u8>(msg, 3), true);
	std::vector<Bytes> got = raw.receiveAll();
	Bytes datagram = {0x4F, 0x45, 0x74, 0x03, 0x00, 0x02, 0x01, 0x03, 0x00, 0x10, 0x01,
		0xAA, 0xBB, 0xCC};
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], datagram);

	TestConnection server(PROTOCOL_ID, 512, 20.0);
	server.Serve(0);
	server.addPeer(2, raw.address());
	raw.send(server.port(), datagram);
	std::vector<Message> messages = drain(server);
	ASSERT_EQ(messages.size(), 1u);
	EXPECT_EQ(messages[0].peer_id, 2);
	EXPECT_EQ(messages[0].data, (Bytes{0xAA, 0xBB, 0xCC}));
	got = raw.receiveAll();
	ASSERT_EQ(got.size(), 1u);
	// The acknowledgement has no reliable header of its own; it returns on the message's channel
	// and ends with the sequence number it answers.
	EXPECT_EQ(got[0], (Bytes{0x4F, 0x45, 0x74, 0x03, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x10}));
}

TEST_F(WorkedExamples, ConnectAndTheAssignedId)
{
	con::Connection client(PROTOCOL_ID, 512, 20.0);
	client.Connect(raw.address());
	std::vector<Bytes> got = raw.receiveAll();
	Bytes first = {0x4F, 0x45, 0x74, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x10, 0x01};
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], first);

	TestConnection server(PROTOCOL_ID, 512, 20.0);
	server.Serve(0);
	raw.send(server.port(), first);
	// The connect packet is answered but not handed to the caller as a message.
	EXPECT_TRUE(drain(server).empty());
	got = raw.receiveAll();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0], (Bytes{0x4F, 0x45, 0x74, 0x03, 0x00, 0x01, 0x00, 0x03, 0x00, 0x10, 0x00,
			0x01, 0x00, 0x02}));
	EXPECT_EQ(got[1], (Bytes{0x4F, 0x45, 0x74, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10}));
	// The acknowledgement of the id under it proves the address: the peer
	// is made, its connect message delivered, and a ping goes to it.
	raw.send(server.port(), {0x4F, 0x45, 0x74, 0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x10});
	std::vector<Message> messages = drain(server);
	ASSERT_EQ(messages.size(), 1u);
	EXPECT_EQ(messages[0].peer_id, 2);
	EXPECT_TRUE(messages[0].data.empty());
	got = raw.receiveAll();
	ASSERT_EQ(got.size(), 1u);
	// The ping carries 0x11 because the packet assigning the id already used 0x10 on this channel.
	EXPECT_EQ(got[0], (Bytes{0x4F, 0x45, 0x74, 0x03, 0x00, 0x01, 0x00, 0x03, 0x00, 0x11, 0x00,
			0x02}));
}

TEST_F(WorkedExamples, PingIsTwelveBytes)
{
	TestConnection server(PROTOCOL_ID, 512, 20.0);
	server.Serve(0);
	server.addPeer(2, raw.address());
	server.RunTimeouts(5.0);
	std::vector<Bytes> got = raw.receiveAll();
	ASSERT_EQ(got.size(), 1u);
	// 7 header bytes, 3 reliable and 2 control make twelve.
	EXPECT_EQ(got[0], (Bytes{0x4F, 0x45, 0x74, 0x03, 0x00, 0x01, 0x00, 0x03, 0x00, 0x10, 0x00,
			0x02}));
}

} // namespace
