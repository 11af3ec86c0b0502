// The connection layer beside ENet on loopback, on the same work, both
// libraries in the same benchmark run one after the other on fresh
// connections, each figure also given as the ratio ours / ENet:
//   Game:  the client keeps 5 requests of 8 bytes in flight, the server
//          answers each with one reliable 8201-byte message (answers/s, and
//          process CPU time per answer).
//   Bulk:  1000 reliable 8201-byte messages one way, sent as fast as the
//          library takes them (messages/s).
//   Both clean and through a relay that drops a share of the datagrams
//   each way (5 %, and 20 % for the game); and through paths like the
//   internet's: 50 ms each way (a 100 ms round trip), clean or with 0.5 % or
//   2 % lost each way, with 64 requests in flight (what such a path needs),
//   also behind a 10 Mbit/s bottleneck whose queue holds 100 datagrams.
//   Shared bottleneck (ours): two bulk flows and a probe of small requests
//   through one such 10 Mbit/s link; the flows' rates and the probe's round
//   trip idle and during the transfer.
//   Ceiling: raw UDP of 512-byte datagrams between two threads, one system
//          call per datagram, batched, and batched with receive offload
//          (datagrams/s); our format needs 34 datagrams per answer.
// Each side runs in its own thread and blocks in its library's own wait (a
// readiness wait on its socket, at most 1 ms, woken by a datagram); ENet
// sends at once (enet_host_flush) and services with no wait, so neither
// sleeps while there is work. A run that makes no progress for
// STALL_LIMIT_S ends as stalled instead of hanging. Medians: run with
// --benchmark_repetitions=3 (or more). A short GM_BENCH_MEASURE_S (below
// 30 s: the test script's smoke run) makes each row a tenth of its work.

#include "connection.h"
#include "net/lossy_relay.h"
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <algorithm>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#ifdef HAVE_ENET
#include <enet/enet.h>
#endif

namespace
{

const u32 REQUEST_SIZE = 8;
const u32 ANSWER_SIZE = 8201; // the largest message the game sends
const int REQUESTS_IN_FLIGHT = 5;
// The share of each row's work done: all of it, or a tenth in a smoke run.
int workDivisor()
{
	const char *v = getenv("GM_BENCH_MEASURE_S");
	double measure = v ? atof(v) : 0;
	return measure > 0 && measure < 30 ? 10 : 1;
}
const int BULK_MESSAGES = 1000 / workDivisor();
const u8 REQUEST_CHANNEL = 0;
const u8 ANSWER_CHANNEL = 1;
const int WAIT_MS = 1;
const int GAME_ANSWERS = 400 / workDivisor(); // per library and run
const double GAME_LIMIT_S = 20.0;     // per library and run, however slow
const double STALL_LIMIT_S = 11.0;    // two of the longest resend times, 5 s
const double TRANSFER_LIMIT_S = 30.0; // one bulk transfer, however slow
const double TIMEOUTS_INTERVAL_S = 0.01; // how often RunTimeouts runs
const u32 RAW_DATAGRAM_SIZE = 512;
const u32 MAX_PACKET_SIZE = 512; // as the game uses it
const float PEER_TIMEOUT_S = 20.0;
const int DATAGRAMS_PER_ANSWER = 34; // 17 chunks and 17 acknowledgements

typedef std::chrono::steady_clock Clock;

double seconds(Clock::time_point a, Clock::time_point b)
{
	return std::chrono::duration<double>(b - a).count();
}

// CPU time of the whole process (every thread), s.
double processCpuS()
{
	struct timespec t;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
	return t.tv_sec + t.tv_nsec * 1e-9;
}

// One end of a link, of either library, used by one thread only.
class End
{
public:
	virtual ~End() {}
	// Waits up to wait_ms for one message; true if one arrived.
	virtual bool receive(std::vector<u8> &message, int wait_ms = WAIT_MS) = 0;
	virtual void send(u8 channel, const u8 *data, u32 size, bool reliable) = 0;
	// Timers and whatever else the library wants regularly.
	virtual void service() = 0;
	virtual bool connected() = 0;
};

class OursEnd : public End
{
public:
	OursEnd() : m_con(con::PROTOCOL_ID, MAX_PACKET_SIZE, PEER_TIMEOUT_S), m_buf(10000), m_last(Clock::now())
	{
	}
	void serve() { m_con.Serve(0); }
	unsigned short port() { return m_con.port(); }
	void connect(unsigned short port) { m_con.Connect(nettest::loopback(port)); }
	bool receive(std::vector<u8> &message, int wait_ms = WAIT_MS) override
	{
		u16 peer_id;
		u32 n;
		m_con.setTimeoutMs(wait_ms);
		if (!m_con.pollMessage(peer_id, m_buf.data(), m_buf.size(), n))
			return false;
		m_peer = peer_id;
		message.assign(m_buf.data(), m_buf.data() + n);
		return true;
	}
	void send(u8 channel, const u8 *data, u32 size, bool reliable) override
	{
		try {
			m_con.Send(m_peer, channel, SharedBuffer<u8>(data, size), reliable);
		} catch (con::PeerNotFoundException &e) {
			// Given up on by the time-outs; the caller sees no more progress.
		}
	}
	void service() override
	{
		Clock::time_point now = Clock::now();
		double dtime = seconds(m_last, now);
		if (dtime < TIMEOUTS_INTERVAL_S)
			return;
		m_last = now;
		m_con.RunTimeouts(dtime);
	}
	bool connected() override
	{
		return m_con.GetPeerID() == con::PEER_ID_SERVER ? m_peer != 0 : m_con.Connected();
	}
	bool lost() { return m_con.GetPeerNoEx(m_peer) == NULL; }
	const con::ConnectionStats &stats() { return m_con.stats(); }
	float resendTimeout()
	{
		con::Peer *p = m_con.GetPeerNoEx(m_peer);
		return p ? p->resend_timeout : 0;
	}

private:
	nettest::TestConnection m_con;
	std::vector<u8> m_buf;
	Clock::time_point m_last;
	u16 m_peer = con::PEER_ID_SERVER;
};

#ifdef HAVE_ENET
class EnetEnd : public End
{
public:
	// A server listens on a free port; a client connects to one.
	explicit EnetEnd(bool server)
	{
		if (server) {
			ENetAddress address;
			address.host = ENET_HOST_ANY;
			address.port = 0;
			m_host = enet_host_create(&address, 4, 3, 0, 0);
		} else {
			m_host = enet_host_create(NULL, 1, 3, 0, 0);
		}
	}
	~EnetEnd() override
	{
		for (ENetPacket *p : m_messages)
			enet_packet_destroy(p);
		if (m_host)
			enet_host_destroy(m_host);
	}
	bool ok() { return m_host != NULL; }
	unsigned short port()
	{
		ENetAddress a;
		enet_socket_get_address(m_host->socket, &a);
		return a.port;
	}
	void connect(unsigned short port)
	{
		ENetAddress a;
		enet_address_set_host(&a, "127.0.0.1");
		a.port = port;
		m_peer = enet_host_connect(m_host, &a, 3, 0);
	}
	bool receive(std::vector<u8> &message, int wait_ms = WAIT_MS) override
	{
		serviceNoWait();
		if (m_messages.empty() && wait_ms > 0) {
			// Blocks in the socket's own wait; a datagram ends it.
			struct pollfd pfd = {(int)m_host->socket, POLLIN, 0};
			poll(&pfd, 1, wait_ms);
			serviceNoWait();
		}
		if (m_messages.empty())
			return false;
		ENetPacket *p = m_messages.front();
		m_messages.pop_front();
		message.assign(p->data, p->data + p->dataLength);
		enet_packet_destroy(p);
		return true;
	}
	void send(u8 channel, const u8 *data, u32 size, bool reliable) override
	{
		ENetPacket *p = enet_packet_create(data, size, reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
		enet_peer_send(m_peer, channel, p);
		enet_host_flush(m_host);
	}
	void service() override { serviceNoWait(); }
	bool connected() override { return m_connected; }
	bool lost() { return m_lost; }

private:
	// Every event ENet has now, with no wait.
	void serviceNoWait()
	{
		ENetEvent event;
		while (enet_host_service(m_host, &event, 0) > 0) {
			if (event.type == ENET_EVENT_TYPE_CONNECT) {
				m_peer = event.peer;
				m_connected = true;
			} else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
				m_connected = false;
				m_lost = true;
			} else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
				m_messages.push_back(event.packet);
			}
		}
	}

	ENetHost *m_host = NULL;
	ENetPeer *m_peer = NULL;
	bool m_connected = false;
	bool m_lost = false;
	std::deque<ENetPacket *> m_messages;
};
#endif

// A thread that runs a function until stopped.
class Runner
{
public:
	template <typename F>
	explicit Runner(F f) : m_thread([this, f]() {
			while (!m_stop.load(std::memory_order_relaxed))
				f();
		})
	{
	}
	~Runner()
	{
		m_stop = true;
		m_thread.join();
	}

private:
	std::atomic<bool> m_stop{false};
	std::thread m_thread;
};

// What lies between the two ends.
struct Path
{
	double loss = 0;         // share dropped each way
	double delay_s = 0;      // each way
	double rate = 0;         // bytes/s each way; 0: no bottleneck
	u32 queue = 0;           // datagrams the bottleneck holds
	int in_flight = REQUESTS_IN_FLIGHT; // the game's requests
};

const double WAN_DELAY_S = 0.05;
const double WAN_RATE = 1250000; // 10 Mbit/s
const u32 WAN_QUEUE = 100;
const int WAN_IN_FLIGHT = 64;

std::unique_ptr<nettest::LossyRelay> makeRelay(unsigned short server_port, const Path &path)
{
	if (path.loss <= 0 && path.delay_s <= 0 && path.rate <= 0)
		return nullptr;
	std::unique_ptr<nettest::LossyRelay> relay(
			new nettest::LossyRelay(server_port, path.loss, 0.0, 0.0, 4242));
	relay->setDelay(path.delay_s);
	if (path.rate > 0) {
		for (bool to_server : {true, false})
			relay->setBottleneck(to_server,
					std::make_shared<nettest::Bottleneck>(path.rate, path.queue));
	}
	return relay;
}

// Brings a client to connected while the server runs in its thread.
bool waitConnected(End &client)
{
	std::vector<u8> m;
	Clock::time_point start = Clock::now();
	while (!client.connected()) {
		client.receive(m);
		client.service();
		if (seconds(start, Clock::now()) > STALL_LIMIT_S)
			return false;
	}
	return true;
}

// What one library did in one run.
struct Figures
{
	double per_s = 0;  // answers or messages
	double cpu_us = 0; // process CPU per answer or message
	bool stalled = false;
};

// A server end and a client end of one library, connected through an
// optional lossy relay.
struct Pair
{
	std::unique_ptr<End> server, client;
	unsigned short port = 0;
	std::function<void(End &, unsigned short)> connect;
	std::function<bool()> lost; // the client has given the server up
};

// The server side of the game pattern: answer every request.
void answerRequests(End &server)
{
	static thread_local std::vector<u8> answer(ANSWER_SIZE, 0x5A);
	std::vector<u8> m;
	if (server.receive(m) && m.size() == REQUEST_SIZE)
		server.send(ANSWER_CHANNEL, answer.data(), answer.size(), true);
	server.service();
}

Figures gamePattern(Pair &pair, const Path &path)
{
	Figures f;
	std::unique_ptr<nettest::LossyRelay> relay = makeRelay(pair.port, path);
	std::unique_ptr<Runner> relay_thread;
	if (relay)
		relay_thread.reset(new Runner([&]() { relay->pump(WAIT_MS); }));
	End &server = *pair.server, &client = *pair.client;
	Runner server_thread([&]() { answerRequests(server); });
	pair.connect(client, relay ? relay->port() : pair.port);
	if (!waitConnected(client)) {
		f.stalled = true;
		return f;
	}

	u8 request[REQUEST_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8};
	for (int i = 0; i < path.in_flight; i++)
		client.send(REQUEST_CHANNEL, request, REQUEST_SIZE, true);
	std::vector<u8> m;
	Clock::time_point start = Clock::now(), last = start;
	double cpu_start = processCpuS();
	int answers = 0;
	while (answers < GAME_ANSWERS) {
		Clock::time_point now = Clock::now();
		if (seconds(start, now) > GAME_LIMIT_S)
			break;
		if (seconds(last, now) > STALL_LIMIT_S) {
			f.stalled = true;
			break;
		}
		bool got = client.receive(m);
		client.service();
		if (got && m.size() == ANSWER_SIZE) {
			answers++;
			last = Clock::now();
			client.send(REQUEST_CHANNEL, request, REQUEST_SIZE, true);
		}
	}
	double wall = seconds(start, Clock::now());
	f.per_s = answers / wall;
	f.cpu_us = answers ? (processCpuS() - cpu_start) / answers * 1e6 : 0;
	return f;
}

Figures bulkPattern(Pair &pair, const Path &path)
{
	Figures f;
	std::unique_ptr<nettest::LossyRelay> relay = makeRelay(pair.port, path);
	std::unique_ptr<Runner> relay_thread;
	if (relay)
		relay_thread.reset(new Runner([&]() { relay->pump(WAIT_MS); }));
	End &receiver = *pair.server, &sender = *pair.client;
	std::atomic<int> received{0};
	Runner receiver_thread([&]() {
		std::vector<u8> m;
		if (receiver.receive(m) && m.size() == ANSWER_SIZE)
			received++;
		receiver.service();
	});
	pair.connect(sender, relay ? relay->port() : pair.port);
	if (!waitConnected(sender)) {
		f.stalled = true;
		return f;
	}

	std::vector<u8> message(ANSWER_SIZE, 0xA5);
	std::vector<u8> m;
	Clock::time_point start = Clock::now();
	double cpu_start = processCpuS();
	for (int i = 0; i < BULK_MESSAGES; i++) {
		sender.send(ANSWER_CHANNEL, message.data(), message.size(), true);
		// Whatever has come back (acknowledgements) is taken in between.
		while (sender.receive(m, 0)) {
		}
		sender.service();
	}
	Clock::time_point last_progress = Clock::now();
	int seen = received.load();
	while (received.load() < BULK_MESSAGES) {
		if (seconds(start, Clock::now()) > TRANSFER_LIMIT_S
				|| seconds(last_progress, Clock::now()) > STALL_LIMIT_S) {
			f.stalled = true;
			break;
		}
		sender.receive(m);
		sender.service();
		int now = received.load();
		if (now != seen) {
			seen = now;
			last_progress = Clock::now();
		}
	}
	double wall = seconds(start, Clock::now());
	f.per_s = received.load() / wall;
	f.cpu_us = received.load() ? (processCpuS() - cpu_start) / received.load() * 1e6 : 0;
	return f;
}

Pair oursPair()
{
	Pair p;
	OursEnd *server = new OursEnd(), *client = new OursEnd();
	p.server.reset(server);
	p.client.reset(client);
	server->serve();
	p.port = server->port();
	p.connect = [](End &e, unsigned short port) { static_cast<OursEnd &>(e).connect(port); };
	p.lost = [client]() { return client->lost(); };
	return p;
}

#ifdef HAVE_ENET
Pair enetPair()
{
	Pair p;
	EnetEnd *server = new EnetEnd(true), *client = new EnetEnd(false);
	p.server.reset(server);
	p.client.reset(client);
	if (!server->ok() || !client->ok())
		return p;
	p.port = server->port();
	p.connect = [](End &e, unsigned short port) { static_cast<EnetEnd &>(e).connect(port); };
	p.lost = [client]() { return client->lost(); };
	return p;
}
#endif

// Both libraries on the same pattern, ours first, each on a fresh pair.
void sideBySide(benchmark::State &state, std::function<Figures(Pair &, const Path &)> pattern,
		const Path &path)
{
	Figures ours, enet;
	int ours_dropped = 0, enet_dropped = 0;
	double resend_timeout = 0;
	u64 resends = 0, fast_resends = 0, probes = 0;
	for (auto _ : state) {
		{
			Pair p = oursPair();
			ours = pattern(p, path);
			OursEnd &client = static_cast<OursEnd &>(*p.client);
			resend_timeout = client.resendTimeout();
			OursEnd &server = static_cast<OursEnd &>(*p.server);
			resends = client.stats().resends + server.stats().resends;
			fast_resends = client.stats().fast_resends + server.stats().fast_resends;
			probes = client.stats().probes + server.stats().probes;
			ours_dropped += p.lost() || ours.stalled;
		}
#ifdef HAVE_ENET
		{
			Pair p = enetPair();
			if (!p.server) {
				state.SkipWithError("enet_host_create failed");
				return;
			}
			enet = pattern(p, path);
			enet_dropped += p.lost() || enet.stalled;
		}
#endif
		state.SetIterationTime(ours.per_s > 0 ? 1.0 / ours.per_s : 0);
	}
	state.counters["ours_per_s"] = ours.per_s;
	state.counters["ours_cpu_us"] = ours.cpu_us;
	state.counters["ours_dropped"] = ours_dropped;
	state.counters["ours_resend_timeout_s"] = resend_timeout;
	state.counters["ours_resends"] = resends;
	state.counters["ours_fast_resends"] = fast_resends;
	state.counters["ours_probes"] = probes;
#ifdef HAVE_ENET
	state.counters["enet_per_s"] = enet.per_s;
	state.counters["enet_cpu_us"] = enet.cpu_us;
	state.counters["enet_dropped"] = enet_dropped;
	state.counters["ratio"] = enet.per_s > 0 ? ours.per_s / enet.per_s : 0;
	state.counters["cpu_ratio"] = enet.cpu_us > 0 ? ours.cpu_us / enet.cpu_us : 0;
#endif
	// Figures of the answers: the datagram rate the format needs for them.
	state.counters["ours_datagrams_per_s"] = ours.per_s * DATAGRAMS_PER_ANSWER;
}

Path lossy(double loss)
{
	Path p;
	p.loss = loss;
	return p;
}

// 50 ms each way with loss each way; rate 0: no bottleneck.
Path wan(double loss, double rate)
{
	Path p;
	p.loss = loss;
	p.delay_s = WAN_DELAY_S;
	p.rate = rate;
	p.queue = WAN_QUEUE;
	p.in_flight = WAN_IN_FLIGHT;
	return p;
}

void BM_Game(benchmark::State &state, Path path)
{
	sideBySide(state, gamePattern, path);
}

void BM_Bulk(benchmark::State &state, Path path)
{
	sideBySide(state, bulkPattern, path);
}

// Two bulk flows of ours and a probe of small requests, each pair through a
// relay of its own with 50 ms each way, all through one 10 Mbit/s
// bottleneck each way whose queue holds 100 datagrams: what each flow gets
// while both run, and the probe's round trip idle and during the transfer.
const int SHARED_MESSAGES = 1200 / workDivisor(); // per flow, about 9 s each at half the link
const double PROBE_IDLE_S = 1.5 / workDivisor();
// Both flows past their start-up and settled.
const double SHARED_WARMUP_S = 3.0 / workDivisor();

double median(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

void BM_SharedBottleneck(benchmark::State &state)
{
	auto up = std::make_shared<nettest::Bottleneck>(WAN_RATE, WAN_QUEUE);
	auto down = std::make_shared<nettest::Bottleneck>(WAN_RATE, WAN_QUEUE);
	struct Leg
	{
		Pair pair;
		std::unique_ptr<nettest::LossyRelay> relay;
		std::unique_ptr<Runner> relay_thread;
	};
	auto makeLeg = [&](u32 seed) {
		std::unique_ptr<Leg> leg(new Leg());
		leg->pair = oursPair();
		leg->relay.reset(new nettest::LossyRelay(leg->pair.port, 0.0, 0.0, 0.0, seed));
		leg->relay->setDelay(WAN_DELAY_S);
		leg->relay->setBottleneck(true, up);
		leg->relay->setBottleneck(false, down);
		nettest::LossyRelay *relay = leg->relay.get();
		leg->relay_thread.reset(new Runner([relay]() { relay->pump(WAIT_MS); }));
		return leg;
	};
	double a_per_s = 0, b_per_s = 0, idle_ms = 0, busy_ms = 0;
	bool stalled = false;
	for (auto _ : state) {
		std::unique_ptr<Leg> probe = makeLeg(1), a = makeLeg(2), b = makeLeg(3);
		// The probe: one request of 8 bytes in flight, answered with 8 bytes.
		End &probe_server = *probe->pair.server;
		Runner probe_answers([&probe_server]() {
			std::vector<u8> m;
			if (probe_server.receive(m) && m.size() == REQUEST_SIZE)
				probe_server.send(REQUEST_CHANNEL, m.data(), m.size(), true);
			probe_server.service();
		});
		std::atomic<bool> flows_started{false}, done{false};
		std::mutex rtt_mutex; // guards the samples; never held across a wait
		std::vector<double> idle_rtts, busy_rtts;
		std::atomic<double> busy_from{1e300}, busy_until{1e300};
		Clock::time_point origin = Clock::now();
		auto since = [origin]() { return seconds(origin, Clock::now()); };
		std::thread prober([&]() {
			End &client = *probe->pair.client;
			probe->pair.connect(client, probe->relay->port());
			if (!waitConnected(client))
				return;
			u8 request[REQUEST_SIZE] = {9, 9, 9, 9, 9, 9, 9, 9};
			std::vector<u8> m;
			while (!done) {
				double sent = since();
				client.send(REQUEST_CHANNEL, request, REQUEST_SIZE, true);
				while (!done && !(client.receive(m) && m.size() == REQUEST_SIZE))
					client.service();
				client.service();
				double now = since(), rtt = now - sent;
				std::lock_guard<std::mutex> lock(rtt_mutex);
				if (!flows_started)
					idle_rtts.push_back(rtt);
				else if (sent >= busy_from && now <= busy_until)
					busy_rtts.push_back(rtt);
			}
		});
		std::this_thread::sleep_for(std::chrono::duration<double>(PROBE_IDLE_S));
		// The flows: each sends its messages as fast as its connection takes
		// them; counts arrive at its receiver.
		std::atomic<int> got_a{0}, got_b{0};
		auto receiverOf = [](End &end, std::atomic<int> &got) {
			return [&end, &got]() {
				std::vector<u8> m;
				if (end.receive(m) && m.size() == ANSWER_SIZE)
					got++;
				end.service();
			};
		};
		Runner receive_a(receiverOf(*a->pair.server, got_a));
		Runner receive_b(receiverOf(*b->pair.server, got_b));
		auto sender = [&](Leg &leg, std::atomic<int> &got) {
			End &end = *leg.pair.client;
			leg.pair.connect(end, leg.relay->port());
			if (!waitConnected(end))
				return;
			std::vector<u8> message(ANSWER_SIZE, 0xA5), m;
			for (int i = 0; i < SHARED_MESSAGES; i++)
				end.send(ANSWER_CHANNEL, message.data(), message.size(), true);
			Clock::time_point start = Clock::now();
			while (got < SHARED_MESSAGES && seconds(start, Clock::now()) < TRANSFER_LIMIT_S) {
				end.receive(m);
				end.service();
			}
		};
		flows_started = true;
		double start = since();
		busy_from = start + SHARED_WARMUP_S;
		int a_at_warm = 0, b_at_warm = 0;
		std::thread send_a([&]() { sender(*a, got_a); });
		std::thread send_b([&]() { sender(*b, got_b); });
		// Counts when both are past their start and when the first is done.
		while (since() < busy_from)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		a_at_warm = got_a;
		b_at_warm = got_b;
		while (got_a < SHARED_MESSAGES && got_b < SHARED_MESSAGES
				&& since() - start < TRANSFER_LIMIT_S)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		double end_s = since();
		busy_until = end_s;
		int a_at_end = got_a, b_at_end = got_b;
		send_a.join();
		send_b.join();
		done = true;
		prober.join();
		stalled = end_s - start >= TRANSFER_LIMIT_S;
		double span = end_s - busy_from;
		a_per_s = span > 0 ? (a_at_end - a_at_warm) / span : 0;
		b_per_s = span > 0 ? (b_at_end - b_at_warm) / span : 0;
		std::lock_guard<std::mutex> lock(rtt_mutex);
		idle_ms = median(idle_rtts) * 1000;
		busy_ms = median(busy_rtts) * 1000;
		state.SetIterationTime(end_s - start);
	}
	state.counters["flow_a_per_s"] = a_per_s;
	state.counters["flow_b_per_s"] = b_per_s;
	state.counters["share_ratio"] = std::max(a_per_s, b_per_s) > 0
			? std::min(a_per_s, b_per_s) / std::max(a_per_s, b_per_s) : 0;
	state.counters["probe_rtt_idle_ms"] = idle_ms;
	state.counters["probe_rtt_busy_ms"] = busy_ms;
	state.counters["rtt_ratio"] = idle_ms > 0 ? busy_ms / idle_ms : 0;
	state.counters["queue_drops"] = up->drops() + down->drops();
	state.counters["stalled"] = stalled;
}

// The format's own ceiling: plain datagrams between two threads, as many as
// the receiving side takes in. Items are datagrams; divide by 34 for answers.
// batch 0: one system call per datagram each way; else that many per call.
// offload 1: reads with room for runs handed over in one piece (the
// sender's runs of 32 go as one segmented message).
void BM_Ceiling_RawDatagrams(benchmark::State &state)
{
	const u32 batch = state.range(0);
	const bool offload = state.range(1) != 0;
	UDPSocket receiver, sender;
	receiver.Bind(0);
	Address to = nettest::loopback(nettest::boundPort(receiver.GetHandle()));
	Runner sending([&]() {
		static thread_local u8 d[RAW_DATAGRAM_SIZE] = {0};
		if (batch == 0) {
			try {
				sender.Send(to, d, sizeof(d));
			} catch (SendFailedException &e) {
				// A full buffer on the way: the next one goes.
			}
			return;
		}
		std::vector<OutgoingDatagram> out(batch, OutgoingDatagram{to, d, RAW_DATAGRAM_SIZE});
		sender.sendBatch(out.data(), out.size());
	});
	u8 buf[RAW_DATAGRAM_SIZE];
	SocketBatch in(batch ? batch : 1, offload ? 65536 : RAW_DATAGRAM_SIZE);
	struct pollfd pfd = {receiver.GetHandle(), POLLIN, 0};
	u64 datagrams = 0;
	for (auto _ : state) {
		if (poll(&pfd, 1, 1000) <= 0) {
			state.SkipWithError("no datagrams");
			return;
		}
		if (batch == 0) {
			benchmark::DoNotOptimize(recvfrom(receiver.GetHandle(), buf, sizeof(buf), 0, NULL, NULL));
			datagrams++;
		} else {
			datagrams += receiver.receiveBatch(in);
		}
	}
	state.SetItemsProcessed(datagrams);
	state.SetBytesProcessed(datagrams * RAW_DATAGRAM_SIZE);
	state.counters["answers_ceiling"] = benchmark::Counter(
			(double)datagrams / DATAGRAMS_PER_ANSWER, benchmark::Counter::kIsRate);
}

struct Init
{
	Init()
	{
		sockets_init();
#ifdef HAVE_ENET
		enet_initialize();
#endif
	}
} g_init;

} // namespace

BENCHMARK(BM_Ceiling_RawDatagrams)
		->Args({0, 0})
		->Args({32, 0})
		->Args({32, 1})
		->ArgNames({"batch", "offload"})
		->UseRealTime();
BENCHMARK_CAPTURE(BM_Game, clean, lossy(0.0))->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Game, loss5, lossy(0.05))->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Game, loss20, lossy(0.20))->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Bulk, clean, lossy(0.0))->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Bulk, loss5, lossy(0.05))->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Game, rtt100_clean, wan(0.0, 0))->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Game, rtt100_loss0_5, wan(0.005, 0))->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Game, rtt100_loss2, wan(0.02, 0))->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Game, rtt100_10mbit_clean, wan(0.0, WAN_RATE))->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Game, rtt100_10mbit_loss2, wan(0.02, WAN_RATE))->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Bulk, rtt100_10mbit_clean, wan(0.0, WAN_RATE))->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Bulk, rtt100_10mbit_loss2, wan(0.02, WAN_RATE))->Iterations(1)->UseManualTime();
BENCHMARK(BM_SharedBottleneck)->Iterations(1)->UseManualTime();

BENCHMARK_MAIN();
