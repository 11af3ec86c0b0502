// The connection layer's wire format: building and reading datagrams.

#include "connection_internal.h"

namespace con
{

BufferedPacket::BufferedPacket(u8 *a_data, u32 a_size) :
	data(a_data, a_size), time(0.0), totaltime(0.0), queued(false), resends(0),
	later_acks(0), timeouts(0), send_order(0), fast_resent(false),
	sent_at(0.0)
{
}

// Takes the size of the whole datagram, base header included; the caller fills in the bytes, as
// makePacket does.
BufferedPacket::BufferedPacket(u32 a_size) :
	data(a_size), time(0.0), totaltime(0.0), queued(false), resends(0), later_acks(0),
	timeouts(0), send_order(0), fast_resent(false),
	sent_at(0.0)
{
}

BufferedPacket makePacket(Address &address, u8 *data, u32 datasize,
		u32 protocol_id, u16 sender_peer_id, u8 channel)
{
	BufferedPacket p(BASE_HEADER_SIZE + datasize);
	p.address = address;
	u8 *d = *p.data;
	writeU32(&d[0], protocol_id);
	writeU16(&d[4], sender_peer_id);
	writeU8(&d[6], channel);
	// An empty payload may come with a null pointer, which memcpy must not get even for zero
	// bytes.
	if (datasize > 0)
		memcpy(&d[BASE_HEADER_SIZE], data, datasize);
	return p;
}

BufferedPacket makePacket(Address &address, SharedBuffer<u8> &data,
		u32 protocol_id, u16 sender_peer_id, u8 channel)
{
	return makePacket(address, *data, data.getSize(), protocol_id, sender_peer_id, channel);
}

SharedBuffer<u8> makeOriginalPacket(SharedBuffer<u8> data)
{
	SharedBuffer<u8> b(ORIGINAL_HEADER_SIZE + data.getSize());
	writeU8(&b[0], TYPE_ORIGINAL);
	if (data.getSize() > 0)
		memcpy(&(*b)[ORIGINAL_HEADER_SIZE], *data, data.getSize());
	return b;
}

// Once makePacket puts its 7 bytes in front, the number lands at bytes 8-9 of the datagram, where
// ReliablePacketBuffer expects it.
SharedBuffer<u8> makeReliablePacket(SharedBuffer<u8> data, u16 seqnum)
{
	SharedBuffer<u8> b(RELIABLE_HEADER_SIZE + data.getSize());
	writeU8(&b[0], TYPE_RELIABLE);
	writeU16(&b[1], seqnum);
	if (data.getSize() > 0)
		memcpy(&(*b)[RELIABLE_HEADER_SIZE], *data, data.getSize());
	return b;
}

core::list<SharedBuffer<u8> > makeSplitPacket(SharedBuffer<u8> data,
		u32 chunksize_max, u16 seqnum)
{
	// With no room beyond the header a piece would be empty and the loop below would never
	// advance.
	ASSERT(chunksize_max > SPLIT_HEADER_SIZE);
	u32 piece_max = chunksize_max - SPLIT_HEADER_SIZE;
	// The chunk count is a u16 on the wire.
	ASSERT(data.getSize() / piece_max < 65535);
	core::list<SharedBuffer<u8> > chunks;
	u32 start = 0;
	// Cannot wrap: the quotient above is at most 65534, and a remainder adds one more chunk.
	u16 chunk_num = 0;
	// Runs at least once, so an empty message still gives one chunk, a bare header.
	do {
		u32 piece = data.getSize() - start;
		if (piece > piece_max)
			piece = piece_max;
		SharedBuffer<u8> chunk(SPLIT_HEADER_SIZE + piece);
		writeU8(&chunk[0], TYPE_SPLIT);
		writeU16(&chunk[1], seqnum);
		// chunk count at [3] is written below, once known
		writeU16(&chunk[5], chunk_num);
		if (piece > 0)
			memcpy(&(*chunk)[SPLIT_HEADER_SIZE], &(*data)[start], piece);
		chunks.push_back(chunk);
		start += piece;
		chunk_num++;
	} while (start < data.getSize());

	u16 chunk_count = chunk_num;
	for (core::list<SharedBuffer<u8> >::Iterator i = chunks.begin(); i != chunks.end(); i++)
		writeU16(&(*i)[3], chunk_count);
	return chunks;
}

core::list<SharedBuffer<u8> > makeAutoSplitPacket(SharedBuffer<u8> data,
		u32 chunksize_max, u16 &split_seqnum)
{
	// With chunksize_max 500, 499 bytes still go as one original packet; 500 bytes become split
	// pieces of 493 and 7.
	if (data.getSize() + ORIGINAL_HEADER_SIZE <= chunksize_max) {
		core::list<SharedBuffer<u8> > list;
		list.push_back(makeOriginalPacket(data));
		return list;
	}
	core::list<SharedBuffer<u8> > list = makeSplitPacket(data, chunksize_max, split_seqnum);
	split_seqnum++;
	return list;
}

// No length comes with the pointer: the caller must already know that the base header is complete.
u16 readPeerId(u8 *packetdata)
{
	return readU16(&packetdata[4]);
}

u8 readChannel(u8 *packetdata)
{
	return readU8(&packetdata[6]);
}

bool seqnum_higher(u16 higher, u16 lower)
{
	// Wrap-around: 2 counts as higher than 65534, since 65532 exceeds 32767. Equal numbers give
	// false.
	if (lower > higher && lower - higher > 32767)
		return true;
	return higher > lower;
}

} // namespace con
