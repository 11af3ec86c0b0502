#ifndef LOSSY_RELAY_HEADER
#define LOSSY_RELAY_HEADER

// An in-process UDP relay on loopback between one client and a server that
// drops (one at a time or in bursts), duplicates, reorders and delays
// datagrams, driven by a seeded generator so that the choices are the same
// every run; optionally through bottlenecks of a fixed rate with a queue of
// their own, which relays may share.

#include "net_test_util.h"
#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

namespace nettest
{

// A link of a fixed rate in front of a queue that holds a fixed number of
// datagrams and drops what comes when it is full. Several relays may send
// through one (their flows then compete for it).
class Bottleneck
{
public:
	typedef std::chrono::steady_clock Clock;
	// Bytes a datagram takes on the link beyond its own: IPv4 and UDP.
	static const u32 OVERHEAD_BYTES = 28;

	Bottleneck(double bytes_per_s, u32 queue_datagrams) :
		m_rate(bytes_per_s), m_queue(queue_datagrams)
	{
	}

	// A datagram of size bytes handed to the link at now: false when the
	// queue is full (dropped), else at is when its last byte has left.
	bool depart(Clock::time_point now, u32 size, Clock::time_point &at)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		while (!m_departures.empty() && m_departures.front() <= now)
			m_departures.pop_front();
		if (m_departures.size() >= m_queue) {
			m_drops++;
			return false;
		}
		Clock::time_point start = m_free_at > now ? m_free_at : now;
		m_free_at = start + std::chrono::nanoseconds(
				(long long)((size + OVERHEAD_BYTES) / m_rate * 1e9));
		m_departures.push_back(m_free_at);
		at = m_free_at;
		return true;
	}
	u32 drops()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_drops;
	}

private:
	// Guards the rest; taken alone, by the relays' threads, never across a
	// wait.
	std::mutex m_mutex;
	double m_rate;
	u32 m_queue;
	Clock::time_point m_free_at;
	std::deque<Clock::time_point> m_departures; // of those queued or on the link
	u32 m_drops = 0;
};

class LossyRelay
{
public:
	struct Counts
	{
		u32 forwarded = 0, dropped = 0, duplicated = 0, delayed = 0, bursts = 0;
		// Bytes of the datagrams passed on (as sent: the connection's headers
		// and what they carry), each way.
		u64 bytes_to_client = 0, bytes_to_server = 0;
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
	// Datagrams towards the server (or the client) go through link first,
	// then the delay.
	void setBottleneck(bool to_server, std::shared_ptr<Bottleneck> link)
	{
		m_link[to_server ? 0 : 1] = link;
	}

	// Where the client connects to.
	unsigned short port() { return boundPort(m_socket.GetHandle()); }

	// Takes in the waiting datagrams (waiting up to wait_ms for the first,
	// at most PUMP_MAX per call) and passes each on at the end of the call,
	// unless it is dropped or held back; held-back ones go out one to three
	// calls later.
	// Returns how many datagrams it took in.
	u32 pump(int wait_ms = 0)
	{
		const u32 PUMP_MAX = 64;
		u32 taken = 0;
		std::vector<Held> due;
		for (Held &h : m_pending) {
			if (h.delay-- <= 1)
				due.push_back(h);
		}
		m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
				[](const Held &h) { return h.delay <= 0; }), m_pending.end());
		int wait = m_pending.empty() && due.empty() ? wait_ms : 0;
		for (const std::deque<Transit> &transit : m_in_transit) {
			if (transit.empty())
				continue;
			double left = seconds(Clock::now(), transit.front().at);
			int left_ms = left > 0 ? (int)(left * 1000) : 0;
			wait = std::min(wait, left_ms);
		}
		// Read in batches (runs in one piece where the system can) and sent
		// in one batch at the end: the relay's own cost per datagram must
		// not be what limits the ends.
		while (taken < PUMP_MAX) {
			if (m_in_next == m_in.count()) {
				m_in_next = 0;
				if (m_socket.receiveBatch(m_in) == 0 && wait > 0 && m_socket.WaitData(wait))
					m_socket.receiveBatch(m_in);
				wait = 0;
				if (m_in.count() == 0)
					break;
			}
			u32 at = m_in_next++;
			if (m_in.cut(at))
				continue;
			const u8 *buf = m_in.data(at);
			int n = m_in.size(at);
			Address sender = m_in.address(at);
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
		// Delayed ones go when their time has come (each way in order).
		Clock::time_point now = Clock::now();
		for (std::deque<Transit> &transit : m_in_transit) {
			while (!transit.empty() && transit.front().at <= now) {
				Transit &t = transit.front();
				send(t.data.data(), t.data.size(), t.to);
				transit.pop_front();
			}
		}
		// An end that has gone away: its datagrams are lost like any other.
		std::vector<OutgoingDatagram> out;
		for (Outgoing &o : m_out)
			out.push_back({o.to, o.data.data(), (u32)o.data.size()});
		m_socket.sendBatch(out.data(), out.size());
		m_out.clear();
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
	struct Outgoing
	{
		std::vector<u8> data;
		Address to;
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
		u32 way = to == m_server ? 0 : 1;
		if (m_delay_s > 0 || m_link[way]) {
			Clock::time_point at = Clock::now();
			if (m_link[way] && !m_link[way]->depart(at, size, at)) {
				m_counts.dropped++;
				return;
			}
			countBytes(way, size);
			m_in_transit[way].push_back({std::vector<u8>(data, data + size), to,
					at + std::chrono::microseconds((long)(m_delay_s * 1e6))});
			m_counts.forwarded++;
			return;
		}
		countBytes(way, size);
		send(data, size, to);
		m_counts.forwarded++;
	}

	// way 0: to the server.
	void countBytes(u32 way, u32 size)
	{
		(way == 0 ? m_counts.bytes_to_server : m_counts.bytes_to_client) += size;
	}

	void send(const u8 *data, u32 size, const Address &to)
	{
		m_out.push_back({std::vector<u8>(data, data + size), to});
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
	// Towards the server and towards the client, each in order of arrival
	// time.
	std::deque<Transit> m_in_transit[2];
	std::shared_ptr<Bottleneck> m_link[2];
	SocketBatch m_in{32, 65536};
	u32 m_in_next = 0; // datagrams of m_in taken so far
	std::vector<Outgoing> m_out; // sent at the end of each pump
	double m_burst_chance = 0;
	u32 m_burst_length = 0;
	u32 m_burst_left = 0;
	double m_delay_s = 0;
	Counts m_counts;
};

} // namespace nettest

#endif
