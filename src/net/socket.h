#ifndef SOCKET_HEADER
#define SOCKET_HEADER

// IPv4 UDP: Address and UDPSocket.

#include "common_irrlicht.h"
#include "exceptions.h"
#include <ostream>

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
	// Port 0 lets the system choose. Throws SocketException.
	void Bind(unsigned short port);
	// One datagram; throws SendFailedException unless all bytes went out.
	void Send(const Address &destination, const void *data, int size);
	// Bytes stored (0 is a valid empty datagram), or -1 when nothing arrived
	// within the wait or the read failed. Longer datagrams are cut to size.
	int Receive(Address &sender, void *data, int size);
	int GetHandle() const { return m_handle; }
	void setTimeoutMs(int timeout_ms) { m_timeout_ms = timeout_ms; }
	// True when readable within timeout_ms; throws SocketException on failure.
	bool WaitData(int timeout_ms);

private:
	int m_handle;
	int m_timeout_ms;
};

#endif
