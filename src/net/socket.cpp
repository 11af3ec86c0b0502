#include "socket.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

// Room per read that a run handed over in one piece always fits in.
const u32 COALESCED_ROOM_MIN = 65536;

// Asked for as the receive buffer of every socket.
#define UDP_RECEIVE_BUFFER_BYTES (4 * 1024 * 1024)

bool g_sockets_initialized = false;

void sockets_init()
{
	g_sockets_initialized = true;
}

void sockets_cleanup()
{
	// Nothing to release on this platform.
}

Address::Address() : m_address(0), m_port(0)
{
}

Address::Address(unsigned int address, unsigned short port) :
	m_address(address), m_port(port)
{
}

Address::Address(unsigned int a, unsigned int b, unsigned int c, unsigned int d,
		unsigned short port) :
	m_address((a << 24) | (b << 16) | (c << 8) | d), m_port(port)
{
}

bool Address::operator==(const Address &address) const
{
	return m_address == address.m_address && m_port == address.m_port;
}

void Address::Resolve(const char *name)
{
	struct addrinfo hints;
	memset(&hints, 0, sizeof(hints));
	hints.ai_family = AF_INET;
	struct addrinfo *result = NULL;
	if (getaddrinfo(name, NULL, &hints, &result) != 0 || result == NULL)
		throw ResolveError("");
	struct sockaddr_in *sa = (struct sockaddr_in *)result->ai_addr;
	m_address = ntohl(sa->sin_addr.s_addr);
	freeaddrinfo(result);
}

void Address::print(std::ostream *s) const
{
	(*s) << ((m_address >> 24) & 0xff) << "." << ((m_address >> 16) & 0xff) << "."
		<< ((m_address >> 8) & 0xff) << "." << (m_address & 0xff) << ":" << m_port;
}

void Address::print() const
{
	print(&std::cout);
}

UDPSocket::UDPSocket()
{
	if (!g_sockets_initialized)
		throw SocketException("Sockets not initialized");
	m_handle = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
	if (m_handle < 0)
		throw SocketException("Failed to create socket");
	// A server with dozens of clients gets bursts of acknowledgements and
	// requests while it is busy sending; the default buffer (about 200 KiB)
	// overflows then, and every lost datagram costs a resend time-out. The
	// system caps the request at net.core.rmem_max; a refusal keeps the
	// default, which only costs speed.
	int rcvbuf = UDP_RECEIVE_BUFFER_BYTES;
	setsockopt(m_handle, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
	// A process allowed to administer the network gets it whatever the cap.
	if (receiveBufferBytes() < (u32)rcvbuf)
		setsockopt(m_handle, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf));
	m_timeout_ms = 0;
	m_segmentation = true;
	m_coalescing_asked = false;
	m_coalescing = false;
}

UDPSocket::~UDPSocket()
{
	close(m_handle);
}

u32 UDPSocket::receiveBufferBytes() const
{
	int bytes = 0;
	socklen_t len = sizeof(bytes);
	if (getsockopt(m_handle, SOL_SOCKET, SO_RCVBUF, &bytes, &len) != 0 || bytes < 0)
		return 0;
	return (u32)bytes;
}

void UDPSocket::Bind(unsigned short port, unsigned int local_address)
{
	struct sockaddr_in address;
	memset(&address, 0, sizeof(address));
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(local_address);
	address.sin_port = htons(port);
	if (bind(m_handle, (const struct sockaddr *)&address, sizeof(address)) < 0)
		throw SocketException("Failed to bind socket");
}

static void systemAddress(const Address &a, struct sockaddr_in &address)
{
	memset(&address, 0, sizeof(address));
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(a.getAddress());
	address.sin_port = htons(a.getPort());
}

void UDPSocket::Send(const Address &destination, const void *data, int size)
{
	if (injectedFailure())
		throw SendFailedException("Failed to send packet");
	struct sockaddr_in address;
	systemAddress(destination, address);
	ssize_t sent = sendto(m_handle, data, size, 0, (const struct sockaddr *)&address,
			sizeof(address));
	if (sent != size)
		throw SendFailedException("Failed to send packet");
}

// Datagrams handed to the system per call.
static const u32 SEND_BATCH_MAX = 64;

// Datagrams to one address of one size (the last may be shorter) go as one
// message that the system cuts into them (UDP segmentation offload): one
// pass through the stack instead of one per datagram. Same datagrams on
// the wire.
static const u32 SEGMENTS_MAX = 64;
static const u32 SEGMENTED_BYTES_MAX = 65000;

u32 UDPSocket::sendBatch(const OutgoingDatagram *datagrams, u32 count)
{
	u32 refused = 0;
	std::vector<u32> go; // what no injected failure took
	go.reserve(count);
	for (u32 i = 0; i < count; i++) {
		if (injectedFailure())
			refused++;
		else
			go.push_back(i);
	}
	struct sockaddr_in addresses[SEND_BATCH_MAX];
	struct iovec iovs[SEND_BATCH_MAX * SEGMENTS_MAX];
	struct mmsghdr headers[SEND_BATCH_MAX];
	union Control
	{
		char buf[CMSG_SPACE(sizeof(uint16_t))];
		struct cmsghdr align;
	} controls[SEND_BATCH_MAX];
	u32 segments[SEND_BATCH_MAX];
	size_t at = 0;
	while (at < go.size()) {
		u32 n = 0, iov = 0;
		for (; at < go.size() && n < SEND_BATCH_MAX; n++) {
			const OutgoingDatagram &first = datagrams[go[at]];
			u32 k = 1, bytes = first.size;
			if (m_segmentation) {
				while (at + k < go.size() && k < SEGMENTS_MAX) {
					const OutgoingDatagram &d = datagrams[go[at + k]];
					if (!(d.address == first.address) || d.size > first.size
							|| datagrams[go[at + k - 1]].size != first.size
							|| bytes + d.size > SEGMENTED_BYTES_MAX)
						break;
					bytes += d.size;
					k++;
				}
			}
			systemAddress(first.address, addresses[n]);
			memset(&headers[n], 0, sizeof(headers[n]));
			headers[n].msg_hdr.msg_name = &addresses[n];
			headers[n].msg_hdr.msg_namelen = sizeof(addresses[n]);
			headers[n].msg_hdr.msg_iov = &iovs[iov];
			headers[n].msg_hdr.msg_iovlen = k;
			for (u32 j = 0; j < k; j++) {
				const OutgoingDatagram &d = datagrams[go[at + j]];
				iovs[iov + j].iov_base = const_cast<void *>(d.data);
				iovs[iov + j].iov_len = d.size;
			}
			if (k > 1) {
				memset(&controls[n], 0, sizeof(controls[n]));
				headers[n].msg_hdr.msg_control = controls[n].buf;
				headers[n].msg_hdr.msg_controllen = sizeof(controls[n].buf);
				struct cmsghdr *c = CMSG_FIRSTHDR(&headers[n].msg_hdr);
				c->cmsg_level = SOL_UDP;
				c->cmsg_type = UDP_SEGMENT;
				c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
				uint16_t size = first.size;
				memcpy(CMSG_DATA(c), &size, sizeof(size));
			}
			segments[n] = k;
			iov += k;
			at += k;
		}
		// The system stops at the first message it refuses: its datagrams
		// are lost, the call goes on after it. A system without
		// segmentation offload gets the datagrams one by one from then on.
		u32 done = 0;
		while (done < n) {
			int sent = sendmmsg(m_handle, &headers[done], n - done, 0);
			if (sent >= 0) {
				done += sent;
				continue;
			}
			if (errno == EINTR)
				continue;
			if (segments[done] > 1 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT
					|| errno == EOPNOTSUPP)) {
				m_segmentation = false;
				struct msghdr one = headers[done].msg_hdr;
				one.msg_control = NULL;
				one.msg_controllen = 0;
				one.msg_iovlen = 1;
				for (u32 j = 0; j < segments[done]; j++) {
					one.msg_iov = headers[done].msg_hdr.msg_iov + j;
					if (sendmsg(m_handle, &one, 0) < 0)
						refused++;
				}
				done++;
				continue;
			}
			refused += segments[done];
			done++;
		}
	}
	return refused;
}

// The system's message headers of a batch, pointing into its room once.
struct BatchHeaders
{
	std::vector<struct mmsghdr> headers;
	std::vector<struct sockaddr_in> addresses;
	std::vector<struct iovec> iovs;
	union Control
	{
		char buf[CMSG_SPACE(sizeof(int))];
		struct cmsghdr align;
	};
	std::vector<Control> controls;
};

SocketBatch::SocketBatch(u32 capacity, u32 datagram_max) :
	m_capacity(capacity), m_datagram_max(datagram_max),
	m_bytes((size_t)capacity * datagram_max)
{
	BatchHeaders *h = new BatchHeaders();
	h->headers.resize(capacity);
	h->addresses.resize(capacity);
	h->iovs.resize(capacity);
	h->controls.resize(capacity);
	for (u32 i = 0; i < capacity; i++) {
		h->iovs[i].iov_base = &m_bytes[(size_t)i * datagram_max];
		h->iovs[i].iov_len = datagram_max;
		memset(&h->headers[i], 0, sizeof(h->headers[i]));
		h->headers[i].msg_hdr.msg_name = &h->addresses[i];
		h->headers[i].msg_hdr.msg_iov = &h->iovs[i];
		h->headers[i].msg_hdr.msg_iovlen = 1;
	}
	m_entries.reserve(capacity);
	m_system = h;
}

SocketBatch::~SocketBatch()
{
	delete (BatchHeaders *)m_system;
}

u32 UDPSocket::receiveBatch(SocketBatch &batch)
{
	// A run in one piece needs room for the longest a datagram can be.
	bool room = batch.m_datagram_max >= COALESCED_ROOM_MIN;
	if (room && !m_coalescing_asked) {
		m_coalescing_asked = true;
		int on = 1;
		m_coalescing = setsockopt(m_handle, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
	} else if (!room && m_coalescing) {
		int off = 0;
		setsockopt(m_handle, SOL_UDP, UDP_GRO, &off, sizeof(off));
		m_coalescing = false;
		m_coalescing_asked = false;
	}
	BatchHeaders *h = (BatchHeaders *)batch.m_system;
	const u32 n = batch.m_capacity;
	for (u32 i = 0; i < n; i++) {
		struct msghdr &m = h->headers[i].msg_hdr;
		m.msg_namelen = sizeof(struct sockaddr_in);
		m.msg_flags = 0;
		m.msg_control = m_coalescing ? h->controls[i].buf : NULL;
		m.msg_controllen = m_coalescing ? sizeof(h->controls[i].buf) : 0;
	}
	int got;
	do {
		got = recvmmsg(m_handle, h->headers.data(), n, MSG_DONTWAIT, NULL);
	} while (got < 0 && errno == EINTR);
	batch.m_entries.clear();
	for (int i = 0; i < got; i++) {
		struct msghdr &m = h->headers[i].msg_hdr;
		Address from(ntohl(h->addresses[i].sin_addr.s_addr), ntohs(h->addresses[i].sin_port));
		u32 len = h->headers[i].msg_len;
		bool cut = (m.msg_flags & MSG_TRUNC) != 0;
		// A run handed over in one piece: every datagram of it has the
		// size the system reports, the last one what remains.
		u32 each = 0;
		if (m_coalescing) {
			for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c != NULL; c = CMSG_NXTHDR(&m, c)) {
				if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
					int size;
					memcpy(&size, CMSG_DATA(c), sizeof(size));
					each = size > 0 ? (u32)size : 0;
				}
			}
		}
		size_t offset = (size_t)i * batch.m_datagram_max;
		if (each == 0 || each >= len) {
			batch.m_entries.push_back({offset, len, cut, from});
			continue;
		}
		for (u32 at = 0; at < len; at += each) {
			u32 size = len - at < each ? len - at : each;
			batch.m_entries.push_back({offset + at, size, cut && at + size >= len, from});
		}
	}
	return batch.m_entries.size();
}

int UDPSocket::Receive(Address &sender, void *data, int size)
{
	if (m_coalescing) {
		int off = 0;
		setsockopt(m_handle, SOL_UDP, UDP_GRO, &off, sizeof(off));
		m_coalescing = false;
		m_coalescing_asked = false;
	}
	struct sockaddr_in address;
	socklen_t address_len = sizeof(address);
	// A datagram already waiting needs no readiness wait; the read never
	// blocks either way.
	ssize_t received = recvfrom(m_handle, data, size, MSG_DONTWAIT,
			(struct sockaddr *)&address, &address_len);
	if (received < 0) {
		if (errno != EAGAIN && errno != EWOULDBLOCK)
			return -1;
		if (!WaitData(m_timeout_ms))
			return -1;
		address_len = sizeof(address);
		received = recvfrom(m_handle, data, size, MSG_DONTWAIT,
				(struct sockaddr *)&address, &address_len);
		if (received < 0)
			return -1;
	}
	sender = Address(ntohl(address.sin_addr.s_addr), ntohs(address.sin_port));
	return (int)received;
}

static s64 monotonicMs()
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (s64)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

bool UDPSocket::WaitData(int timeout_ms, int wake_fd)
{
	struct pollfd pfd[2];
	pfd[0].fd = m_handle;
	pfd[0].events = POLLIN;
	pfd[1].fd = wake_fd;
	pfd[1].events = POLLIN;
	nfds_t count = wake_fd >= 0 ? 2 : 1;
	s64 deadline = monotonicMs() + (timeout_ms > 0 ? timeout_ms : 0);
	int wait = timeout_ms > 0 ? timeout_ms : 0;
	for (;;) {
		pfd[0].revents = 0;
		pfd[1].revents = 0;
		int result = poll(pfd, count, wait);
		if (result >= 0)
			return result > 0 && (pfd[0].revents & (POLLIN | POLLERR)) != 0;
		if (errno != EINTR)
			throw SocketException("Select failed");
		s64 left = deadline - monotonicMs();
		wait = left > 0 ? (int)left : 0;
	}
}
