#ifndef LOSSY_RELAY_HEADER
#define LOSSY_RELAY_HEADER

// An in-process UDP relay on loopback between one client and a server that
// drops, duplicates and reorders datagrams, driven by a seeded generator so
// that a run is the same every time.

#include "net_test_util.h"
#include <algorithm>
#include <random>
#include <vector>

namespace nettest
{

class LossyRelay
{
public:
	struct Counts
	{
		u32 forwarded = 0, dropped = 0, duplicated = 0, delayed = 0;
	};

	// Fractions of datagrams dropped, sent twice, held back behind later ones.
	LossyRelay(unsigned short server_port, double drop, double duplicate, double reorder,
			u32 seed) :
		m_server(loopback(server_port)),
		m_drop(drop), m_duplicate(duplicate), m_reorder(reorder), m_random(seed)
	{
		m_socket.Bind(0);
	}

	// Where the client connects to.
	unsigned short port() { return boundPort(m_socket.GetHandle()); }

	// Takes in the waiting datagrams (waiting up to wait_ms for the first,
	// at most PUMP_MAX per call) and passes each on at once, unless it is
	// dropped or held back; held-back ones go out one to three calls later.
	// Returns how many datagrams it took in.
	u32 pump(int wait_ms = 0)
	{
		const u32 PUMP_MAX = 64;
		u32 taken = 0;
		u8 buf[65536];
		Address sender;
		std::vector<Held> due;
		for (Held &h : m_pending) {
			if (h.delay-- <= 1)
				due.push_back(h);
		}
		m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
				[](const Held &h) { return h.delay <= 0; }), m_pending.end());
		m_socket.setTimeoutMs(m_pending.empty() && due.empty() ? wait_ms : 0);
		while (taken < PUMP_MAX) {
			int n = m_socket.Receive(sender, buf, sizeof(buf));
			if (n < 0)
				break;
			m_socket.setTimeoutMs(0);
			taken++;
			Address to;
			if (sender == m_server) {
				if (!m_have_client)
					continue;
				to = m_client;
			} else {
				m_client = sender;
				m_have_client = true;
				to = m_server;
			}
			if (chance(m_drop)) {
				m_counts.dropped++;
				continue;
			}
			int copies = chance(m_duplicate) ? 2 : 1;
			if (copies == 2)
				m_counts.duplicated++;
			for (int i = 0; i < copies; i++) {
				if (chance(m_reorder)) {
					m_pending.push_back({std::vector<u8>(buf, buf + n), to,
							1 + (int)(m_random() % 3)});
					m_counts.delayed++;
				} else {
					forward(buf, n, to);
				}
			}
		}
		// Held-back datagrams go after the ones that overtook them.
		for (Held &h : due)
			forward(h.data.data(), h.data.size(), h.to);
		return taken;
	}

	const Counts &counts() { return m_counts; }

private:
	struct Held
	{
		std::vector<u8> data;
		Address to;
		int delay;
	};

	void forward(const u8 *data, u32 size, const Address &to)
	{
		try {
			m_socket.Send(to, data, size);
			m_counts.forwarded++;
		} catch (SendFailedException &e) {
			// An end that has gone away: the datagram is lost like any other.
		}
	}

	bool chance(double p)
	{
		return std::uniform_real_distribution<double>(0.0, 1.0)(m_random) < p;
	}

	UDPSocket m_socket;
	Address m_server;
	Address m_client;
	bool m_have_client = false;
	double m_drop, m_duplicate, m_reorder;
	std::mt19937 m_random;
	std::vector<Held> m_pending;
	Counts m_counts;
};

} // namespace nettest

#endif
