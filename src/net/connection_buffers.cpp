// The buffers each channel keeps: reliable datagrams ordered by sequence
// number, and split messages being reassembled.

#include "connection_internal.h"
#include <algorithm>
#include <cmath>

namespace con
{

static u16 packetSeqnum(BufferedPacket &p)
{
	return readU16(&(p.data[BASE_HEADER_SIZE + 1]));
}

void ReliablePacketBuffer::print()
{
	for (RPBSearchResult i = m_list.begin(); i != m_list.end(); i++)
		dout_con << packetSeqnum(*i) << " ";
}

RPBSearchResult ReliablePacketBuffer::findPacket(u16 seqnum)
{
	for (RPBSearchResult i = m_list.begin(); i != m_list.end(); i++) {
		if (packetSeqnum(*i) == seqnum)
			return i;
	}
	return m_list.end();
}

u16 ReliablePacketBuffer::getFirstSeqnum()
{
	if (empty())
		throw NotFoundException("Buffer is empty");
	return packetSeqnum(*m_list.begin());
}

BufferedPacket ReliablePacketBuffer::popFirst()
{
	if (empty())
		throw NotFoundException("Buffer is empty");
	RPBSearchResult first = m_list.begin();
	BufferedPacket p = *first;
	m_list.erase(first);
	return p;
}

BufferedPacket ReliablePacketBuffer::popSeqnum(u16 seqnum)
{
	RPBSearchResult r = findPacket(seqnum);
	if (r == notFound()) {
		CON_TRACE("Not found");
		throw NotFoundException("seqnum not found in buffer");
	}
	BufferedPacket p = *r;
	m_list.erase(r);
	return p;
}

void ReliablePacketBuffer::insert(BufferedPacket &p)
{
	ASSERT(p.data.getSize() >= BASE_HEADER_SIZE + 3);
	ASSERT(p.data[BASE_HEADER_SIZE] == TYPE_RELIABLE);
	u16 seqnum = packetSeqnum(p);

	// Packets mostly come in rising order. While the buffer is known to be
	// plainly increasing within half the number space, a number above the
	// last that stays within that half would be appended by the walk from
	// the front as well: append it at once.
	if (m_list.empty()) {
		m_list.push_back(p);
		m_plain_order = true;
		return;
	}
	u16 first = packetSeqnum(*m_list.begin());
	u16 last = packetSeqnum(*m_list.getLast());
	if (m_plain_order && seqnum > last && seqnum - first <= 32767) {
		m_list.push_back(p);
		return;
	}

	bool inserted = false;
	for (RPBSearchResult i = m_list.begin(); i != m_list.end(); i++) {
		u16 s = packetSeqnum(*i);
		if (s == seqnum)
			throw AlreadyExistsException("Same seqnum in list");
		if (seqnum_higher(s, seqnum)) {
			m_list.insert_before(i, p);
			inserted = true;
			break;
		}
	}
	if (!inserted)
		m_list.push_back(p);
	updatePlainOrder();
}

void ReliablePacketBuffer::updatePlainOrder()
{
	m_plain_order = true;
	if (m_list.empty())
		return;
	u16 first = packetSeqnum(*m_list.begin());
	u16 previous = first;
	for (RPBSearchResult i = m_list.begin() + 1; i != m_list.end(); i++) {
		u16 s = packetSeqnum(*i);
		if (s <= previous || s - first > 32767) {
			m_plain_order = false;
			return;
		}
		previous = s;
	}
}

// Queued packets follow the sent ones (both in number order): the walks
// over sent packets end at the first queued one.

void ReliablePacketBuffer::incrementTimeouts(float dtime)
{
	for (RPBSearchResult i = m_list.begin(); i != m_list.end() && !i->queued; i++) {
		i->time += dtime;
		i->totaltime += dtime;
	}
}

void ReliablePacketBuffer::resetTimedOuts(float timeout)
{
	for (RPBSearchResult i = m_list.begin(); i != m_list.end() && !i->queued; i++) {
		if (i->time >= timeout)
			i->time = 0.0;
	}
}

bool ReliablePacketBuffer::anyTotaltimeReached(float timeout)
{
	for (RPBSearchResult i = m_list.begin(); i != m_list.end() && !i->queued; i++) {
		if (i->totaltime >= timeout)
			return true;
	}
	return false;
}

core::list<BufferedPacket> ReliablePacketBuffer::getTimedOuts(float timeout)
{
	core::list<BufferedPacket> timed_outs;
	for (RPBSearchResult i = m_list.begin(); i != m_list.end() && !i->queued; i++) {
		if (i->time >= timeout)
			timed_outs.push_back(*i);
	}
	return timed_outs;
}

// The packet goes out again now.
static void markResent(BufferedPacket &p, u32 &send_order, double now)
{
	p.time = 0.0;
	p.sent_at = now;
	p.resends++;
	p.later_acks = 0;
	p.send_order = ++send_order;
}

core::list<BufferedPacket> ReliablePacketBuffer::takeTimedOuts(float timeout, u32 max,
		float timeout_max, u32 &send_order, double now)
{
	core::list<BufferedPacket> out;
	for (RPBSearchResult i = m_list.begin();
			i != m_list.end() && !i->queued && out.size() < max; i++) {
		float wait = timeout;
		for (u8 k = 2; k <= i->timeouts && wait < timeout_max; k++)
			wait *= 2;
		if (wait > timeout_max && timeout_max > timeout)
			wait = timeout_max;
		if (i->time < wait)
			continue;
		markResent(*i, send_order, now);
		if (i->timeouts < 255)
			i->timeouts++;
		i->fast_resent = false;
		out.push_back(*i);
	}
	return out;
}

core::list<BufferedPacket> ReliablePacketBuffer::countLaterAck(u16 seqnum, u32 acked_order,
		u8 threshold, u32 &send_order, double now)
{
	core::list<BufferedPacket> out;
	for (RPBSearchResult i = m_list.begin(); i != m_list.end() && !i->queued; i++) {
		if (!seqnum_higher(seqnum, packetSeqnum(*i)))
			break;
		// Sent again after the acknowledged one: not overtaken by it. A
		// resend that later sendings overtook was lost as well: once more.
		if (i->send_order > acked_order)
			continue;
		if (++i->later_acks < threshold)
			continue;
		markResent(*i, send_order, now);
		i->fast_resent = true;
		out.push_back(*i);
	}
	return out;
}

double ReliablePacketBuffer::oldestSentAt()
{
	RPBSearchResult first = m_list.begin();
	if (first == m_list.end() || first->queued)
		return HUGE_VAL;
	return first->sent_at;
}

core::list<BufferedPacket> ReliablePacketBuffer::takeProbe(double now, double age,
		u32 &send_order)
{
	core::list<BufferedPacket> out;
	RPBSearchResult first = m_list.begin();
	if (first == m_list.end() || first->queued || now - first->sent_at < age)
		return out;
	for (RPBSearchResult i = first; i != m_list.end() && !i->queued; i++) {
		// Overtaken and still unanswered after a few round trips: lost
		// rather than late.
		if (i != first && (i->later_acks == 0 || now - i->sent_at < age))
			continue;
		markResent(*i, send_order, now);
		i->fast_resent = true;
		out.push_back(*i);
	}
	return out;
}

core::list<BufferedPacket> ReliablePacketBuffer::takeQueued(u32 max, u32 &send_order,
		double now, const std::function<void(BufferedPacket &)> &on_send)
{
	core::list<BufferedPacket> out;
	// Queued packets are the newest (each is numbered when it is queued,
	// and they go oldest first): found from the end, past none of the
	// packets in flight.
	RPBSearchResult i = m_list.end();
	for (RPBSearchResult j = m_list.getLast(); j != m_list.end() && j->queued; j--)
		i = j;
	for (; i != m_list.end() && out.size() < max; i++) {
		i->queued = false;
		i->send_order = ++send_order;
		i->sent_at = now;
		if (on_send)
			on_send(*i);
		out.push_back(*i);
	}
	return out;
}

IncomingSplitBuffer::IncomingSplitBuffer()
{
	std::fill(std::begin(m_completed), std::end(m_completed), 0x10000);
}

IncomingSplitBuffer::~IncomingSplitBuffer()
{
	clear();
}

void IncomingSplitBuffer::clear()
{
	for (core::map<u16, IncomingSplitPacket *>::Iterator i = m_buf.getIterator();
			!i.atEnd(); i++)
		delete i->getValue();
	m_buf.clear();
	m_bytes = 0;
}

void IncomingSplitBuffer::remove(core::map<u16, IncomingSplitPacket *>::Node *n)
{
	IncomingSplitPacket *sp = n->getValue();
	for (core::map<u16, SharedBuffer<u8> >::Iterator i = sp->chunks.getIterator();
			!i.atEnd(); i++)
		m_bytes -= i->getValue().getSize() + HELD_ITEM_OVERHEAD_BYTES;
	delete sp;
	m_buf.remove(n);
}

void IncomingSplitBuffer::insert(BufferedPacket &p, bool reliable)
{
	ASSERT(p.data.getSize() >= BASE_HEADER_SIZE + SPLIT_HEADER_SIZE);
	ASSERT(p.data[BASE_HEADER_SIZE] == TYPE_SPLIT);
	u8 *d = *p.data;
	u16 seqnum = readU16(&d[BASE_HEADER_SIZE + 1]);
	u16 chunk_count = readU16(&d[BASE_HEADER_SIZE + 3]);
	u16 chunk_num = readU16(&d[BASE_HEADER_SIZE + 5]);
	u32 header_size = BASE_HEADER_SIZE + SPLIT_HEADER_SIZE;
	u32 payload_size = p.data.getSize() - header_size;

	core::map<u16, IncomingSplitPacket *>::Node *n = m_buf.find(seqnum);
	IncomingSplitPacket *sp = n ? n->getValue() : NULL;
	u32 count = sp ? sp->chunk_count : chunk_count;
	// A copy of a chunk of a message already delivered (the link copied
	// every chunk of it) must not make it again.
	if (sp == NULL
			&& std::find(std::begin(m_completed), std::end(m_completed), seqnum)
					!= std::end(m_completed))
		throw AlreadyExistsException("Chunk of a message already delivered");

	// Nothing is stored for a chunk that cannot be part of a message we
	// would keep; a new message may push out the stalest unreliable one.
	if (count == 0 || chunk_num >= count)
		throw InvalidIncomingDataException("Chunk number out of range");
	if (count > SPLIT_CHUNK_COUNT_MAX
			|| (u64)count * payload_size > SPLIT_MESSAGE_SIZE_MAX)
		throw InvalidIncomingDataException("Split message too large");
	if (sp == NULL && m_buf.size() >= SPLIT_INCOMPLETE_MAX) {
		core::map<u16, IncomingSplitPacket *>::Node *stalest = NULL;
		for (core::map<u16, IncomingSplitPacket *>::Iterator i = m_buf.getIterator();
				!i.atEnd(); i++) {
			IncomingSplitPacket *e = i->getValue();
			if (!e->reliable && (stalest == NULL || e->time > stalest->getValue()->time))
				stalest = &(*i);
		}
		if (stalest == NULL)
			throw InvalidIncomingDataException("Too many incomplete split messages");
		CON_TRACE("NOTE: Dropping stalest unreliable split packet to make room");
		remove(stalest);
	}

	if (sp == NULL) {
		sp = new IncomingSplitPacket();
		sp->chunk_count = chunk_count;
		sp->reliable = reliable;
		m_buf.insert(seqnum, sp);
	}

	if (chunk_count != sp->chunk_count)
		CON_TRACE("WARNING: chunk_count=" << chunk_count
			<< " != sp->chunk_count=" << sp->chunk_count);
	if (reliable != sp->reliable)
		CON_TRACE("WARNING: reliable=" << reliable << " != sp->reliable=" << sp->reliable);

	if (sp->chunks.find(chunk_num) != NULL)
		throw AlreadyExistsException("Chunk already in buffer");

	sp->chunks.insert(chunk_num, SharedBuffer<u8>(&d[header_size], payload_size));
	m_bytes += payload_size + HELD_ITEM_OVERHEAD_BYTES;

	if (!sp->allReceived())
		return;

	u32 totalsize = 0;
	for (core::map<u16, SharedBuffer<u8> >::Iterator i = sp->chunks.getIterator();
			!i.atEnd(); i++)
		totalsize += i->getValue().getSize();
	SharedBuffer<u8> fulldata(totalsize);
	u32 start = 0;
	// Chunk numbers are all below chunk_count and distinct, so a full count
	// means 0 .. chunk_count - 1 are all there; the map visits them in order.
	for (core::map<u16, SharedBuffer<u8> >::Iterator i = sp->chunks.getIterator();
			!i.atEnd(); i++) {
		SharedBuffer<u8> &chunk = i->getValue();
		if (chunk.getSize() > 0)
			memcpy(&fulldata[start], *chunk, chunk.getSize());
		start += chunk.getSize();
	}
	remove(m_buf.find(seqnum));
	m_completed[m_completed_next] = seqnum;
	m_completed_next = (m_completed_next + 1) % SPLIT_COMPLETED_KEPT;
	throw GotSplitPacketException(fulldata);
}

void IncomingSplitBuffer::removeUnreliableTimedOuts(float dtime, float timeout)
{
	core::list<u16> remove_queue;
	for (core::map<u16, IncomingSplitPacket *>::Iterator i = m_buf.getIterator();
			!i.atEnd(); i++) {
		IncomingSplitPacket *p = i->getValue();
		if (p->reliable)
			continue;
		p->time += dtime;
		if (p->time >= timeout)
			remove_queue.push_back(i->getKey());
	}
	for (core::list<u16>::Iterator j = remove_queue.begin(); j != remove_queue.end(); j++) {
		CON_TRACE("NOTE: Removing timed out unreliable split packet");
		remove(m_buf.find(*j));
	}
}

void ReliablePacketBuffer::setSenderId(u16 id)
{
	for (core::list<BufferedPacket>::Iterator i = m_list.begin(); i != m_list.end(); i++)
		writeU16(&i->data[4], id);
}

} // namespace con
