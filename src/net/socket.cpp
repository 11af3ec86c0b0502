#include "socket.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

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
	m_timeout_ms = 0;
}

UDPSocket::~UDPSocket()
{
	close(m_handle);
}

void UDPSocket::Bind(unsigned short port)
{
	struct sockaddr_in address;
	memset(&address, 0, sizeof(address));
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_ANY);
	address.sin_port = htons(port);
	if (bind(m_handle, (const struct sockaddr *)&address, sizeof(address)) < 0)
		throw SocketException("Failed to bind socket");
}

void UDPSocket::Send(const Address &destination, const void *data, int size)
{
	struct sockaddr_in address;
	memset(&address, 0, sizeof(address));
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(destination.getAddress());
	address.sin_port = htons(destination.getPort());
	ssize_t sent = sendto(m_handle, data, size, 0, (const struct sockaddr *)&address,
			sizeof(address));
	if (sent != size)
		throw SendFailedException("Failed to send packet");
}

int UDPSocket::Receive(Address &sender, void *data, int size)
{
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

bool UDPSocket::WaitData(int timeout_ms)
{
	fd_set readset;
	FD_ZERO(&readset);
	FD_SET(m_handle, &readset);
	struct timeval tv;
	tv.tv_sec = timeout_ms / 1000;
	tv.tv_usec = (timeout_ms % 1000) * 1000;
	int result = select(m_handle + 1, &readset, NULL, NULL, &tv);
	if (result < 0)
		throw SocketException("Select failed");
	return result > 0 && FD_ISSET(m_handle, &readset);
}
