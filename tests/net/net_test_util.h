#ifndef NET_TEST_UTIL_HEADER
#define NET_TEST_UTIL_HEADER

// Helpers shared by the connection tests and benchmarks: free ports,
// loopback addresses, draining a connection, and a test view of Connection.

#include "connection_internal.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <string>
#include <vector>

namespace nettest
{

// Every user of these helpers has sockets to make.
inline const bool g_sockets_ready = (sockets_init(), true);

inline unsigned short boundPort(int handle)
{
	struct sockaddr_in a;
	socklen_t len = sizeof(a);
	getsockname(handle, (struct sockaddr *)&a, &len);
	return ntohs(a.sin_port);
}

// A port that was free a moment ago (the system picks it).
inline unsigned short freePort()
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a.sin_port = 0;
	bind(s, (struct sockaddr *)&a, sizeof(a));
	unsigned short port = boundPort(s);
	close(s);
	return port;
}

inline Address loopback(unsigned short port)
{
	return Address(127, 0, 0, 1, port);
}

inline std::vector<u8> bytes(const u8 *d, u32 n)
{
	return std::vector<u8>(d, d + n);
}

inline SharedBuffer<u8> buffer(const std::vector<u8> &v)
{
	return SharedBuffer<u8>(v.data(), v.size());
}

// Access to what a connection keeps inside, for tests that need a peer at a
// chosen address or id.
class TestConnection : public con::Connection
{
public:
	using con::Connection::Connection;
	// A peer as if we had contacted it.
	con::PeerState *addPeer(u16 id, const Address &address)
	{
		con::PeerState *peer = new con::PeerState();
		peer->id = id;
		peer->address = address;
		AddPeer(peer);
		return peer;
	}
	// Newcomers get the lowest free id (2, 3, ...) instead of their keyed
	// one, and it proves, so that tests can write their datagrams ahead.
	bool lowest_free_ids = true;
	u16 newcomerId(const Address &sender) override
	{
		if (!lowest_free_ids)
			return con::Connection::newcomerId(sender);
		for (u32 id = 2; id <= 65535; id++)
			if (findPeer(id) == NULL)
				return id;
		return con::PEER_ID_NEW;
	}
	bool givenToNewcomer(const Address &sender, u16 id) override
	{
		if (!lowest_free_ids)
			return con::Connection::givenToNewcomer(sender, id);
		return id == newcomerId(sender);
	}
	u32 peerCount() { return m_peers.size(); }
	// Every peer in ascending order.
	std::vector<u16> peerIds()
	{
		std::vector<u16> ids;
		for (core::map<u16, con::PeerState *>::Iterator i = m_peers.getIterator(); !i.atEnd(); i++)
			ids.push_back(i->getKey());
		return ids;
	}
	// The connection's own state of a peer, or NULL.
	con::PeerState *state(u16 id) { return findPeer(id); }
	unsigned short port() { return boundPort(m_socket->GetHandle()); }
	void bindAny() { m_socket->Bind(0); }
	UDPSocket &socket() { return *m_socket; }
};

// Reliable datagrams sent to a peer (or due to be) and not yet acknowledged.
inline u32 unacknowledged(con::Connection &c, u16 peer_id)
{
	u32 n = 0;
	con::ChannelBacklog b;
	for (u8 ch = 0; ch < con::CHANNEL_COUNT; ch++) {
		if (c.channelBacklog(peer_id, ch, b))
			n += b.unacknowledged;
	}
	return n;
}

// Datagrams written byte by byte, as a remote end of any kind sends them.
inline std::vector<u8> datagram(u16 peer, u8 channel, const std::vector<u8> &packet)
{
	std::vector<u8> d = {0x4F, 0x45, 0x74, 0x03, (u8)(peer >> 8), (u8)peer, channel};
	for (u8 b : packet) // (insert draws a false bounds warning from g++ 12)
		d.push_back(b);
	return d;
}
inline std::vector<u8> reliablePacket(u16 seqnum, const std::vector<u8> &inner)
{
	std::vector<u8> d = {con::TYPE_RELIABLE, (u8)(seqnum >> 8), (u8)seqnum};
	for (u8 b : inner)
		d.push_back(b);
	return d;
}
inline std::vector<u8> originalPacket(const std::vector<u8> &m)
{
	std::vector<u8> d = {con::TYPE_ORIGINAL};
	for (u8 b : m)
		d.push_back(b);
	return d;
}
inline std::vector<u8> ackPacket(u16 seqnum)
{
	return {con::TYPE_CONTROL, con::CONTROLTYPE_ACK, (u8)(seqnum >> 8), (u8)seqnum};
}
// The opening datagram of a client: an empty message, reliably, id 0.
inline std::vector<u8> connectDatagram()
{
	return datagram(con::PEER_ID_NEW, 0, reliablePacket(con::SEQNUM_INITIAL, originalPacket({})));
}
// The id in a set-peer-id datagram among these, or 0.
inline u16 assignedId(const std::vector<std::vector<u8> > &datagrams)
{
	for (const std::vector<u8> &d : datagrams)
		if (d.size() == 14 && d[7] == con::TYPE_RELIABLE && d[10] == con::TYPE_CONTROL
				&& d[11] == con::CONTROLTYPE_SET_PEER_ID)
			return (u16)(d[12] << 8 | d[13]);
	return 0;
}

struct Message
{
	u16 peer_id;
	std::vector<u8> data;
};

// Every message the connection can deliver right now (with no wait).
inline std::vector<Message> drain(con::Connection &c, u32 datasize = 10000)
{
	std::vector<Message> out;
	std::vector<u8> buf(datasize);
	for (int guard = 0; guard < 100000; guard++) {
		u16 peer_id = 0;
		try {
			u32 n = c.Receive(peer_id, buf.data(), datasize);
			out.push_back({peer_id, bytes(buf.data(), n)});
		} catch (con::NoIncomingDataException &e) {
			break;
		}
	}
	return out;
}

// A plain UDP socket on loopback standing in for a remote end whose bytes a
// test writes and reads itself.
class RawPeer
{
public:
	RawPeer() { m_socket.Bind(0); }
	Address address() { return loopback(boundPort(m_socket.GetHandle())); }
	void send(unsigned short port, const std::vector<u8> &d)
	{
		m_socket.Send(loopback(port), d.data(), d.size());
	}
	// Every datagram waiting, oldest first.
	std::vector<std::vector<u8> > receiveAll()
	{
		std::vector<std::vector<u8> > out;
		u8 buf[65536];
		Address sender;
		for (;;) {
			int n = m_socket.Receive(sender, buf, sizeof(buf));
			if (n < 0)
				break;
			out.push_back(bytes(buf, n));
		}
		return out;
	}

private:
	UDPSocket m_socket;
};

} // namespace nettest

#endif
