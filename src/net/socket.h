#ifndef SOCKET_HEADER
#define SOCKET_HEADER

// IPv4 UDP: Address and UDPSocket.

#include "common_irrlicht.h"
#include "exceptions.h"
#include <functional>
#include <ostream>
#include <vector>

GM_DEFINE_EXCEPTION(SocketException);
GM_DEFINE_EXCEPTION(ResolveError);
GM_DEFINE_EXCEPTION(SendFailedException);

// Set by sockets_init(); no socket may be created before.
extern bool g_sockets_initialized;
void sockets_init();
void sockets_cleanup();

// An IPv4 address (host order, first dotted number in the top byte) and a
// UDP port. Equal when both are equal.
class Address
{
public:
	Address();
	Address(unsigned int address, unsigned short port);
	Address(unsigned int a, unsigned int b, unsigned int c, unsigned int d,
			unsigned short port);
	bool operator==(const Address &address) const;
	bool operator!=(const Address &address) const { return !(*this == address); }
	// Looks the name up (host name or dotted text, IPv4 only) and keeps the
	// first result's address; the port is left as it was. Throws ResolveError.
	void Resolve(const char *name);
	unsigned int getAddress() const { return m_address; }
	unsigned short getPort() const { return m_port; }
	void setAddress(unsigned int address) { m_address = address; }
	void setPort(unsigned short port) { m_port = port; }
	// "a.b.c.d:port", no line end.
	void print(std::ostream *s) const;
	void print() const;

private:
	unsigned int m_address;
	unsigned short m_port;
};

// One datagram to send in a batch; data stays the caller's.
struct OutgoingDatagram
{
	Address address;
	const void *data;
	u32 size;
};

// Room for datagrams read in one system call; reused from call to call.
class SocketBatch
{
public:
	SocketBatch(u32 capacity, u32 datagram_max);
	~SocketBatch();
	SocketBatch(const SocketBatch &) = delete;
	SocketBatch &operator=(const SocketBatch &) = delete;
	u32 capacity() const { return m_capacity; } // reads per call
	// Datagrams filled by the last read: more than the capacity when the
	// system handed over runs of them in one piece.
	u32 count() const { return m_entries.size(); }
	const u8 *data(u32 i) const { return &m_bytes[m_entries[i].offset]; }
	// Bytes of datagram i; a datagram longer than the room is cut to it and
	// flagged.
	u32 size(u32 i) const { return m_entries[i].size; }
	bool cut(u32 i) const { return m_entries[i].cut; }
	const Address &address(u32 i) const { return m_entries[i].address; }

private:
	friend class UDPSocket;
	struct Entry
	{
		size_t offset;
		u32 size;
		bool cut;
		Address address;
	};
	u32 m_capacity;
	u32 m_datagram_max;
	std::vector<u8> m_bytes;
	std::vector<Entry> m_entries;
	void *m_system; // the system's message headers
};

// One blocking IPv4 UDP socket; Receive waits at most m_timeout_ms for a
// datagram with a readiness wait, never with a blocking read. Owns the
// descriptor. Not locked: its connection's user serializes every call.
class UDPSocket
{
public:
	UDPSocket(); // throws SocketException
	~UDPSocket();
	UDPSocket(const UDPSocket &) = delete;
	UDPSocket &operator=(const UDPSocket &) = delete;
	// Port 0 lets the system choose; address in host order, 0 for every
	// local address. Throws SocketException.
	void Bind(unsigned short port, unsigned int address = 0);
	// One datagram; throws SendFailedException unless all bytes went out.
	void Send(const Address &destination, const void *data, int size);
	// Datagrams in as few system calls as the system allows, in order; one
	// the system refuses is lost and the rest still go. Returns how many were
	// refused.
	u32 sendBatch(const OutgoingDatagram *datagrams, u32 count);
	// As many waiting datagrams as the batch holds, with no wait; the count
	// is 0 when none is waiting or the read failed. With room for 64 KiB
	// per read, the system is asked to hand over runs of same-size datagrams
	// from one sender in one piece where it can (receive offload); they are
	// cut apart again here into the very datagrams that were sent.
	u32 receiveBatch(SocketBatch &batch);
	// Tests: called before each datagram is handed to the system; true makes
	// that send fail as a refused one does (EPERM). Empty: none fails.
	void setSendFailure(std::function<bool()> fail) { m_send_failure = fail; }
	// Bytes stored (0 is a valid empty datagram), or -1 when nothing arrived
	// within the wait or the read failed. Longer datagrams are cut to size.
	// Not for a socket that receiveBatch reads: it turns the receive offload
	// off again, and runs already waiting would come as one.
	int Receive(Address &sender, void *data, int size);
	int GetHandle() const { return m_handle; }
	// The receive buffer the system gave the socket, bytes.
	u32 receiveBufferBytes() const;
	void setTimeoutMs(int timeout_ms) { m_timeout_ms = timeout_ms; }
	// True when readable within timeout_ms; a wait a signal interrupts goes
	// on for the time that remains. Throws SocketException on failure.
	// With wake_fd >= 0 the wait also ends, returning false, as soon as
	// that descriptor is readable (the owner's wake-up; not read here).
	bool WaitData(int timeout_ms, int wake_fd = -1);

private:
	bool injectedFailure() { return m_send_failure && m_send_failure(); }

	int m_handle;
	int m_timeout_ms;
	std::function<bool()> m_send_failure;
	bool m_segmentation; // the system cuts one message into datagrams
	// Receive offload: asked for by the first receiveBatch, and on.
	bool m_coalescing_asked;
	bool m_coalescing;
};

#endif
