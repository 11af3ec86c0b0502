#ifndef LOSSY_RELAY_HEADER
#define LOSSY_RELAY_HEADER

// An in-process UDP relay on loopback between one client and a server that
// drops (one at a time or in bursts), duplicates, reorders and delays
// datagrams, driven by a seeded generator so that the choices are the same
// every run.

#include "net_test_util.h"
#include <algorithm>
#include <chrono>
#include <deque>
#include <random>
#include <vector>

namespace nettest
{

class LossyRelay
{
public:
	struct Counts
	{
		u32 forwarded = 0, dropped = 0, duplicated = 0, delayed = 0, bursts = 0;
	};

	// Fractions of datagrams dropped, sent twice, held back behind later ones.
	LossyRelay(unsigned short server_port, double drop, double duplicate, double reorder,
			u32 seed) :
		m_server(loopback(server_port)),
		m_drop(drop), m_duplicate(duplicate), m_reorder(reorder), m_random(seed)
	{
		m_socket.Bind(0);
	}

	// Each datagram starts a burst with this chance: it and the next
	// length - 1 datagrams (either way) are dropped.
	void setBursts(double chance, u32 length)
	{
		m_burst_chance = chance;
		m_burst_length = length;
	}
	// Every datagram passed on reaches its end this much later (each way).
	void setDelay(double seconds) { m_delay_s = seconds; }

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
		int wait = m_pending.empty() && due.empty() ? wait_ms : 0;
		if (!m_in_transit.empty()) {
			double left = seconds(Clock::now(), m_in_transit.front().at);
			int left_ms = left > 0 ? (int)(left * 1000) : 0;
			wait = std::min(wait, left_ms);
		}
		m_socket.setTimeoutMs(wait);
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
			if (m_burst_left == 0 && chance(m_burst_chance)) {
				m_burst_left = m_burst_length;
				m_counts.bursts++;
			}
			if (m_burst_left > 0) {
				m_burst_left--;
				m_counts.dropped++;
				continue;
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
		// Delayed ones go when their time has come.
		Clock::time_point now = Clock::now();
		while (!m_in_transit.empty() && m_in_transit.front().at <= now) {
			Transit &t = m_in_transit.front();
			send(t.data.data(), t.data.size(), t.to);
			m_in_transit.pop_front();
		}
		return taken;
	}

	const Counts &counts() { return m_counts; }

private:
	typedef std::chrono::steady_clock Clock;
	struct Held
	{
		std::vector<u8> data;
		Address to;
		int delay;
	};
	struct Transit
	{
		std::vector<u8> data;
		Address to;
		Clock::time_point at;
	};

	static double seconds(Clock::time_point a, Clock::time_point b)
	{
		return std::chrono::duration<double>(b - a).count();
	}

	void forward(const u8 *data, u32 size, const Address &to)
	{
		if (m_delay_s > 0) {
			m_in_transit.push_back({std::vector<u8>(data, data + size), to,
					Clock::now() + std::chrono::microseconds((long)(m_delay_s * 1e6))});
			m_counts.forwarded++;
			return;
		}
		send(data, size, to);
		m_counts.forwarded++;
	}

	void send(const u8 *data, u32 size, const Address &to)
	{
		try {
			m_socket.Send(to, data, size);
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
	std::deque<Transit> m_in_transit; // in order of arrival time
	double m_burst_chance = 0;
	u32 m_burst_length = 0;
	u32 m_burst_left = 0;
	double m_delay_s = 0;
	Counts m_counts;
};

} // namespace nettest

#endif
