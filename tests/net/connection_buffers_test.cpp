// Reliable packet buffer ordering and timers; split-message reassembly and
// the limits on what a remote peer can make us hold.

#include "net_test_util.h"
#include <gtest/gtest.h>

using namespace nettest;
using namespace con;

namespace
{

typedef std::vector<u8> Bytes;

BufferedPacket reliablePacket(u16 seqnum)
{
	Address a;
	u8 inner[] = {TYPE_RELIABLE, (u8)(seqnum >> 8), (u8)(seqnum & 0xff), TYPE_ORIGINAL, 42};
	return makePacket(a, inner, sizeof(inner), PROTOCOL_ID, 2, 0);
}

std::vector<u16> order(ReliablePacketBuffer &b)
{
	std::vector<u16> out;
	while (!b.empty())
		out.push_back(readU16(&b.popFirst().data[8]));
	return out;
}

TEST(ReliablePacketBuffer, InsertOrders)
{
	struct Case
	{
		std::vector<u16> inserted;
		std::vector<u16> expected;
	} cases[] = {
		{{18, 16, 17}, {16, 17, 18}},
		{{65535, 3}, {3, 65535}},       // 65535 counts as higher than 3
		{{16, 17, 18, 19, 20}, {16, 17, 18, 19, 20}},
		{{20, 19, 18}, {18, 19, 20}},
		{{100, 200, 150, 300}, {100, 150, 200, 300}},
		{{0, 40000}, {40000, 0}},       // 32768 or more apart: higher both ways
		{{16, 40000, 17}, {17, 40000, 16}}, // each new one goes before the first "higher"
	};
	for (auto &c : cases) {
		ReliablePacketBuffer b;
		for (u16 s : c.inserted) {
			BufferedPacket p = reliablePacket(s);
			b.insert(p);
		}
		EXPECT_EQ(order(b), c.expected);
	}
}

TEST(ReliablePacketBuffer, DuplicatesAndLookups)
{
	ReliablePacketBuffer b;
	EXPECT_THROW(b.getFirstSeqnum(), NotFoundException);
	EXPECT_THROW(b.popFirst(), NotFoundException);
	for (u16 s : {18, 16, 17}) {
		BufferedPacket p = reliablePacket(s);
		b.insert(p);
	}
	for (u16 s : {17, 16, 18}) {
		BufferedPacket p = reliablePacket(s);
		try {
			b.insert(p);
			ADD_FAILURE() << "duplicate " << s << " accepted";
		} catch (AlreadyExistsException &e) {
			EXPECT_STREQ(e.what(), "Same seqnum in list");
		}
	}
	EXPECT_EQ(b.size(), 3u);
	EXPECT_EQ(b.getFirstSeqnum(), 16);
	EXPECT_FALSE(b.findPacket(17) == b.notFound());
	EXPECT_TRUE(b.findPacket(19) == b.notFound());
	try {
		b.popSeqnum(19);
		ADD_FAILURE();
	} catch (NotFoundException &e) {
		EXPECT_STREQ(e.what(), "seqnum not found in buffer");
	}
	EXPECT_EQ(readU16(&b.popSeqnum(17).data[8]), 17);
	EXPECT_EQ(order(b), (std::vector<u16>{16, 18}));
}

TEST(ReliablePacketBuffer, ResendAndGiveUpTimers)
{
	ReliablePacketBuffer b;
	for (u16 s : {16, 17}) {
		BufferedPacket p = reliablePacket(s);
		b.insert(p);
	}
	b.incrementTimeouts(0.3);
	EXPECT_EQ(b.getTimedOuts(0.5).size(), 0u);
	b.incrementTimeouts(0.3);
	core::list<BufferedPacket> t = b.getTimedOuts(0.5);
	EXPECT_EQ(t.size(), 2u);
	b.resetTimedOuts(0.5);
	EXPECT_EQ(b.getTimedOuts(0.0001).size(), 0u);
	EXPECT_FALSE(b.anyTotaltimeReached(0.61));
	EXPECT_TRUE(b.anyTotaltimeReached(0.6));
	BufferedPacket first = b.popFirst();
	EXPECT_EQ(first.time, 0.0f);
	EXPECT_FLOAT_EQ(first.totaltime, 0.6f);
	// The copies handed out share the bytes of the buffered packets.
	EXPECT_EQ(*t.begin()->data, *first.data);

	ReliablePacketBuffer c;
	BufferedPacket p = reliablePacket(16);
	c.insert(p);
	for (int i = 0; i < 199; i++)
		c.incrementTimeouts(0.1);
	EXPECT_FALSE(c.anyTotaltimeReached(20.0));
	c.incrementTimeouts(0.1 + 1e-4);
	EXPECT_TRUE(c.anyTotaltimeReached(20.0));
}

// A whole datagram carrying one split chunk.
BufferedPacket chunk(u16 seqnum, u16 count, u16 num, const Bytes &piece)
{
	Bytes d = {TYPE_SPLIT, (u8)(seqnum >> 8), (u8)seqnum, (u8)(count >> 8), (u8)count,
		(u8)(num >> 8), (u8)num};
	for (u8 b : piece)
		d.push_back(b);
	Address a;
	return makePacket(a, d.data(), d.size(), PROTOCOL_ID, 2, 0);
}

void insertRaw(IncomingSplitBuffer &b, BufferedPacket p, bool reliable)
{
	b.insert(p, reliable);
}

// Inserts; returns the message when it completes, or nothing.
bool insertChunk(IncomingSplitBuffer &b, BufferedPacket p, bool reliable, Bytes *message)
{
	try {
		b.insert(p, reliable);
	} catch (GotSplitPacketException &e) {
		SharedBuffer<u8> d = e.getData();
		*message = bytes(*d, d.getSize());
		return true;
	}
	return false;
}

TEST(IncomingSplitBuffer, CompletesOnTheLastMissingChunkInChunkOrder)
{
	IncomingSplitBuffer b;
	Bytes m;
	EXPECT_FALSE(insertChunk(b, chunk(16, 3, 2, {5, 6}), true, &m));
	EXPECT_FALSE(insertChunk(b, chunk(16, 3, 0, {1, 2}), true, &m));
	try {
		insertRaw(b, chunk(16, 3, 0, {9, 9}), true);
		ADD_FAILURE() << "duplicate chunk accepted";
	} catch (AlreadyExistsException &e) {
		EXPECT_STREQ(e.what(), "Chunk already in buffer");
	}
	EXPECT_EQ(b.size(), 1u);
	// A differing count is counted against the first chunk's count.
	EXPECT_TRUE(insertChunk(b, chunk(16, 7, 1, {3, 4}), true, &m));
	EXPECT_EQ(m, (Bytes{1, 2, 3, 4, 5, 6}));
	EXPECT_EQ(b.size(), 0u);
	// Copies of its chunks (a link that copied every one of them) make
	// nothing again, reliable or not.
	for (bool reliable : {true, false}) {
		EXPECT_THROW(insertRaw(b, chunk(16, 3, 1, {3, 4}), reliable), AlreadyExistsException);
		EXPECT_EQ(b.size(), 0u);
	}
	// Once enough later messages completed, the number starts a new one (as
	// when the sender's count wraps).
	for (u16 s = 17; s < 17 + SPLIT_COMPLETED_KEPT; s++)
		EXPECT_TRUE(insertChunk(b, chunk(s, 1, 0, {(u8)s}), false, &m));
	EXPECT_FALSE(insertChunk(b, chunk(16, 2, 0, {1}), true, &m));
	EXPECT_EQ(b.size(), 1u);
}

TEST(IncomingSplitBuffer, OnlyUnreliableMessagesTimeOut)
{
	IncomingSplitBuffer b;
	Bytes m;
	insertChunk(b, chunk(16, 2, 0, {1}), false, &m);
	insertChunk(b, chunk(17, 2, 0, {1}), true, &m);
	b.removeUnreliableTimedOuts(10.0, 20.0);
	// A duplicate does not refresh it.
	EXPECT_THROW(insertRaw(b, chunk(16, 2, 0, {1}), false), AlreadyExistsException);
	EXPECT_EQ(b.size(), 2u);
	b.removeUnreliableTimedOuts(10.0, 20.0);
	EXPECT_EQ(b.size(), 1u);
	b.removeUnreliableTimedOuts(1000.0, 20.0);
	EXPECT_EQ(b.size(), 1u);
	EXPECT_TRUE(insertChunk(b, chunk(17, 2, 1, {2}), true, &m));
	EXPECT_EQ(m, (Bytes{1, 2}));
}

TEST(IncomingSplitBuffer, RefusesChunksThatCannotBelongToAMessageItKeeps)
{
	struct Case
	{
		const char *name;
		u16 count, num;
		u32 piece;
	} cases[] = {
		{"chunk count 0", 0, 0, 10},
		{"chunk number equal to the count", 3, 3, 10},
		{"chunk number above the count", 3, 60000, 10},
		{"announces more than 64 KiB", 200, 0, 495},
		{"announces more chunks than a message may have", 65535, 1, 1},
	};
	for (auto &c : cases) {
		IncomingSplitBuffer b;
		EXPECT_THROW(insertRaw(b, chunk(16, c.count, c.num, Bytes(c.piece, 7)), true),
				InvalidIncomingDataException) << c.name;
		EXPECT_EQ(b.size(), 0u) << c.name;
	}
	// Against an entry's count: a later chunk beyond the first one's count.
	IncomingSplitBuffer b;
	Bytes m;
	insertChunk(b, chunk(16, 2, 0, {1}), true, &m);
	EXPECT_THROW(insertRaw(b, chunk(16, 5, 4, {1}), true), InvalidIncomingDataException);
	EXPECT_TRUE(insertChunk(b, chunk(16, 2, 1, {2}), true, &m));
	// The largest message the game sends stays well inside the limits.
	EXPECT_FALSE(insertChunk(b, chunk(17, 17, 0, Bytes(495, 1)), true, &m));
}

TEST(IncomingSplitBuffer, KeepsABoundedNumberOfIncompleteMessages)
{
	IncomingSplitBuffer b;
	Bytes m;
	// Unreliable ones make room by dropping the stalest.
	for (u32 s = 0; s < 1000; s++) {
		insertChunk(b, chunk(s, 17, 0, Bytes(495, 1)), false, &m);
		b.removeUnreliableTimedOuts(0.001, 20.0);
	}
	EXPECT_EQ(b.size(), SPLIT_INCOMPLETE_MAX);
	// The newest survives.
	EXPECT_THROW(insertRaw(b, chunk(999, 17, 0, {1}), false), AlreadyExistsException);

	// Reliable ones never expire, so a full buffer of them refuses new ones.
	IncomingSplitBuffer r;
	u32 refused = 0;
	for (u32 s = 0; s < 1000; s++) {
		try {
			insertChunk(r, chunk(s, 17, 0, Bytes(495, 1)), true, &m);
		} catch (InvalidIncomingDataException &e) {
			refused++;
		}
	}
	EXPECT_EQ(r.size(), SPLIT_INCOMPLETE_MAX);
	EXPECT_EQ(refused, 1000 - SPLIT_INCOMPLETE_MAX);
}

} // namespace
