#ifndef FORGER_HEADER
#define FORGER_HEADER

// UDP datagrams with any source address in 127.0.0.0/8, written with our
// own IP and UDP headers on a raw socket, as an attacker forges them. Needs
// root (CI runs as root); available() says whether it can.

#include "socket.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <vector>

namespace nettest
{

class Forger
{
public:
	Forger() : m_fd(geteuid() == 0 ? socket(AF_INET, SOCK_RAW, IPPROTO_RAW) : -1) {}
	~Forger()
	{
		if (m_fd >= 0)
			close(m_fd);
	}
	Forger(const Forger &) = delete;
	Forger &operator=(const Forger &) = delete;
	bool available() const { return m_fd >= 0; }
	static const char *why() { return "forging source addresses needs a raw socket (root)"; }

	// One datagram from source to destination (both on loopback); false
	// when the system refused it (a full send buffer under a flood).
	bool send(const Address &source, const Address &destination, const u8 *data, size_t size)
	{
		u8 packet[sizeof(iphdr) + sizeof(udphdr) + 1500];
		if (size > 1500)
			return false;
		iphdr *ip = (iphdr *)packet;
		memset(ip, 0, sizeof(*ip));
		ip->version = 4;
		ip->ihl = 5;
		ip->ttl = 64;
		ip->protocol = IPPROTO_UDP;
		ip->saddr = htonl(source.getAddress());
		ip->daddr = htonl(destination.getAddress());
		ip->tot_len = htons(sizeof(iphdr) + sizeof(udphdr) + size);
		// The system fills in the header checksum and the packet id; a UDP
		// checksum of 0 means none.
		udphdr *udp = (udphdr *)(packet + sizeof(iphdr));
		udp->source = htons(source.getPort());
		udp->dest = htons(destination.getPort());
		udp->len = htons(sizeof(udphdr) + size);
		udp->check = 0;
		memcpy(packet + sizeof(iphdr) + sizeof(udphdr), data, size);
		sockaddr_in to;
		memset(&to, 0, sizeof(to));
		to.sin_family = AF_INET;
		to.sin_addr.s_addr = ip->daddr;
		size_t total = sizeof(iphdr) + sizeof(udphdr) + size;
		return sendto(m_fd, packet, total, 0, (sockaddr *)&to, sizeof(to)) == (ssize_t)total;
	}
	bool send(const Address &source, const Address &destination, const std::vector<u8> &d)
	{
		return send(source, destination, d.data(), d.size());
	}

private:
	int m_fd;
};

// A socket at a chosen loopback address that only counts what reaches it:
// the victim whose address is forged, which never answers.
class Victim
{
public:
	explicit Victim(u32 ip)
	{
		m_fd = socket(AF_INET, SOCK_DGRAM, 0);
		sockaddr_in a;
		memset(&a, 0, sizeof(a));
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(ip);
		bind(m_fd, (sockaddr *)&a, sizeof(a));
		socklen_t len = sizeof(a);
		getsockname(m_fd, (sockaddr *)&a, &len);
		m_address = Address(ip, ntohs(a.sin_port));
	}
	~Victim() { close(m_fd); }
	Victim(const Victim &) = delete;
	Victim &operator=(const Victim &) = delete;
	Address address() const { return m_address; }
	// Bytes of UDP payload that arrived since the last call.
	size_t receivedBytes()
	{
		size_t total = 0;
		u8 buf[65536];
		for (;;) {
			ssize_t n = recv(m_fd, buf, sizeof(buf), MSG_DONTWAIT);
			if (n < 0)
				return total;
			total += n;
		}
	}

private:
	int m_fd;
	Address m_address;
};

} // namespace nettest

#endif
