// The connection layer beside ENet on loopback, on the same work:
//   Game:  the client keeps 5 requests of 8 bytes in flight, the server
//          answers each with one reliable 8201-byte message (answers/s).
//   Bulk:  1000 reliable 8201-byte messages one way, sent as fast as the
//          layer takes them (bytes/s).
//   Both again through a relay that drops 5 % of datagrams.
//   Ceiling: raw sendto/recvfrom of 512-byte datagrams between two threads
//          (datagrams/s); our format needs 34 per answer.
// Each side runs in its own thread and waits on its socket at most 1 ms, so
// nothing sleeps while there is work. A run that makes no progress for
// STALL_LIMIT_S ends with an error instead of hanging.

#include "connection.h"
#include "net/lossy_relay.h"
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <poll.h>
#include <thread>
#ifdef HAVE_ENET
#include <enet/enet.h>
#endif

namespace
{

const u32 REQUEST_SIZE = 8;
const u32 ANSWER_SIZE = 8201; // the largest message the game sends
const int REQUESTS_IN_FLIGHT = 5;
const int BULK_MESSAGES = 1000;
const u8 REQUEST_CHANNEL = 0;
const u8 ANSWER_CHANNEL = 1;
const double LOSS = 0.05;
const int WAIT_MS = 1;
const double STALL_LIMIT_S = 11.0;    // two of the longest resend times, 5 s
const double TRANSFER_LIMIT_S = 60.0; // one bulk transfer, however slow
const double TIMEOUTS_INTERVAL_S = 0.01; // how often RunTimeouts runs
const u32 RAW_DATAGRAM_SIZE = 512;
const u32 MAX_PACKET_SIZE = 512; // as the game uses it
const float PEER_TIMEOUT_S = 20.0;
const u32 SENDER_WINDOW = 64; // datagrams: a socket buffer holds about 90 of 512 bytes
const int DATAGRAMS_PER_ANSWER = 34; // 17 chunks and 17 acknowledgements

typedef std::chrono::steady_clock Clock;

double seconds(Clock::time_point a, Clock::time_point b)
{
	return std::chrono::duration<double>(b - a).count();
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
		m_con.setTimeoutMs(wait_ms);
		try {
			u32 n = m_con.Receive(peer_id, m_buf.data(), m_buf.size());
			m_peer = peer_id;
			message.assign(m_buf.data(), m_buf.data() + n);
			return true;
		} catch (con::NoIncomingDataException &e) {
			return false;
		}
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
	// Reliable datagrams sent to the peer and not yet acknowledged.
	u32 unacknowledged()
	{
		return nettest::unacknowledged(m_con, m_peer);
	}
	// The resend timer the acknowledgements have set, for the report.
	void reportTimers(benchmark::State &state)
	{
		con::Peer *p = m_con.GetPeerNoEx(m_peer);
		if (p == NULL)
			return;
		state.counters["avg_rtt_s"] = p->avg_rtt;
		state.counters["resend_timeout_s"] = p->resend_timeout;
	}
	bool connected() override
	{
		return m_con.GetPeerID() == con::PEER_ID_SERVER ? m_peer != 0 : m_con.Connected();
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
		ENetEvent event;
		int wait = wait_ms;
		while (enet_host_service(m_host, &event, wait) > 0) {
			wait = 0;
			if (event.type == ENET_EVENT_TYPE_CONNECT) {
				m_peer = event.peer;
				m_connected = true;
			} else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
				m_connected = false;
			} else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
				message.assign(event.packet->data, event.packet->data + event.packet->dataLength);
				enet_packet_destroy(event.packet);
				return true;
			}
		}
		return false;
	}
	void send(u8 channel, const u8 *data, u32 size, bool reliable) override
	{
		ENetPacket *p = enet_packet_create(data, size, reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
		enet_peer_send(m_peer, channel, p);
	}
	void service() override {}
	bool connected() override { return m_connected; }

private:
	ENetHost *m_host = NULL;
	ENetPeer *m_peer = NULL;
	bool m_connected = false;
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

std::unique_ptr<nettest::LossyRelay> makeRelay(unsigned short server_port, bool lossy)
{
	if (!lossy)
		return nullptr;
	return std::unique_ptr<nettest::LossyRelay>(
			new nettest::LossyRelay(server_port, LOSS, 0.0, 0.0, 4242));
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

// The server side of the game pattern: answer every request.
void answerRequests(End &server)
{
	static thread_local std::vector<u8> answer(ANSWER_SIZE, 0x5A);
	std::vector<u8> m;
	if (server.receive(m) && m.size() == REQUEST_SIZE)
		server.send(ANSWER_CHANNEL, answer.data(), answer.size(), true);
	server.service();
}

void gamePattern(benchmark::State &state, End &server, End &client, unsigned short target_port,
		std::function<void(End &, unsigned short)> connect, bool lossy)
{
	std::unique_ptr<nettest::LossyRelay> relay = makeRelay(target_port, lossy);
	std::unique_ptr<Runner> relay_thread;
	if (relay)
		relay_thread.reset(new Runner([&]() { relay->pump(WAIT_MS); }));
	Runner server_thread([&]() { answerRequests(server); });
	connect(client, relay ? relay->port() : target_port);
	if (!waitConnected(client)) {
		state.SkipWithError("no connection");
		return;
	}

	u8 request[REQUEST_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8};
	for (int i = 0; i < REQUESTS_IN_FLIGHT; i++)
		client.send(REQUEST_CHANNEL, request, REQUEST_SIZE, true);
	std::vector<u8> m;
	for (auto _ : state) {
		Clock::time_point start = Clock::now();
		for (;;) {
			bool got = client.receive(m);
			client.service();
			if (got && m.size() == ANSWER_SIZE)
				break;
			if (seconds(start, Clock::now()) > STALL_LIMIT_S) {
				state.SkipWithError("answers stopped coming");
				return;
			}
		}
		client.send(REQUEST_CHANNEL, request, REQUEST_SIZE, true);
	}
	state.SetItemsProcessed(state.iterations());
	state.SetBytesProcessed(state.iterations() * ANSWER_SIZE);
	state.SetLabel("items = answers");
	if (OursEnd *ours = dynamic_cast<OursEnd *>(&server))
		ours->reportTimers(state);
}

// window: 0 sends as fast as the layer takes the messages; otherwise the
// sender itself waits while that many datagrams are unacknowledged.
void bulkPattern(benchmark::State &state, End &receiver, End &sender, unsigned short target_port,
		std::function<void(End &, unsigned short)> connect, bool lossy,
		std::function<u32()> unacknowledged = nullptr, u32 window = 0)
{
	std::unique_ptr<nettest::LossyRelay> relay = makeRelay(target_port, lossy);
	std::unique_ptr<Runner> relay_thread;
	if (relay)
		relay_thread.reset(new Runner([&]() { relay->pump(WAIT_MS); }));
	std::atomic<int> received{0};
	Runner receiver_thread([&]() {
		std::vector<u8> m;
		if (receiver.receive(m) && m.size() == ANSWER_SIZE)
			received++;
		receiver.service();
	});
	connect(sender, relay ? relay->port() : target_port);
	if (!waitConnected(sender)) {
		state.SkipWithError("no connection");
		return;
	}

	std::vector<u8> message(ANSWER_SIZE, 0xA5);
	std::vector<u8> m;
	int target = 0;
	for (auto _ : state) {
		target += BULK_MESSAGES;
		for (int i = 0; i < BULK_MESSAGES; i++) {
			Clock::time_point wait_start = Clock::now();
			while (window && unacknowledged() > window) {
				sender.receive(m);
				sender.service();
				if (seconds(wait_start, Clock::now()) > STALL_LIMIT_S) {
					state.SkipWithError("acknowledgements stopped coming");
					return;
				}
			}
			sender.send(ANSWER_CHANNEL, message.data(), message.size(), true);
			// Whatever has come back (acknowledgements) is taken in between.
			while (sender.receive(m, 0)) {
			}
			sender.service();
		}
		Clock::time_point last_progress = Clock::now();
		Clock::time_point transfer_start = last_progress;
		int seen = received.load();
		while (received.load() < target) {
			if (seconds(transfer_start, Clock::now()) > TRANSFER_LIMIT_S) {
				state.SkipWithError("bulk transfer too slow");
				return;
			}
			sender.receive(m);
			sender.service();
			int now = received.load();
			if (now != seen) {
				seen = now;
				last_progress = Clock::now();
			} else if (seconds(last_progress, Clock::now()) > STALL_LIMIT_S) {
				state.SkipWithError("bulk transfer stalled");
				return;
			}
		}
	}
	state.SetItemsProcessed(state.iterations() * BULK_MESSAGES);
	state.SetBytesProcessed(state.iterations() * BULK_MESSAGES * (int64_t)ANSWER_SIZE);
	state.SetLabel("items = messages");
	if (OursEnd *ours = dynamic_cast<OursEnd *>(&sender))
		ours->reportTimers(state);
}

void connectOurs(End &e, unsigned short port)
{
	static_cast<OursEnd &>(e).connect(port);
}

void BM_Game_Ours(benchmark::State &state, bool lossy)
{
	OursEnd server, client;
	server.serve();
	gamePattern(state, server, client, server.port(), connectOurs, lossy);
}

void BM_Bulk_Ours(benchmark::State &state, bool lossy)
{
	OursEnd receiver, sender;
	receiver.serve();
	bulkPattern(state, receiver, sender, receiver.port(), connectOurs, lossy);
}

// The same with the sender keeping a window of its own: what the layer does
// when the lack of a send window in the format does not overrun a buffer.
void BM_Bulk_Ours_SenderWindow(benchmark::State &state, bool lossy)
{
	OursEnd receiver, sender;
	receiver.serve();
	bulkPattern(state, receiver, sender, receiver.port(), connectOurs, lossy,
			[&]() { return sender.unacknowledged(); }, SENDER_WINDOW);
}

#ifdef HAVE_ENET
void connectEnet(End &e, unsigned short port)
{
	static_cast<EnetEnd &>(e).connect(port);
}

void BM_Game_Enet(benchmark::State &state, bool lossy)
{
	EnetEnd server(true), client(false);
	if (!server.ok() || !client.ok()) {
		state.SkipWithError("enet_host_create failed");
		return;
	}
	gamePattern(state, server, client, server.port(), connectEnet, lossy);
}

void BM_Bulk_Enet(benchmark::State &state, bool lossy)
{
	EnetEnd receiver(true), sender(false);
	if (!receiver.ok() || !sender.ok()) {
		state.SkipWithError("enet_host_create failed");
		return;
	}
	bulkPattern(state, receiver, sender, receiver.port(), connectEnet, lossy);
}
#endif

// The format's own ceiling: plain datagrams between two threads, as many as
// the receiving side takes in. Items are datagrams; divide by 34 for answers.
void BM_Ceiling_RawDatagrams(benchmark::State &state)
{
	UDPSocket receiver, sender;
	receiver.Bind(0);
	Address to = nettest::loopback(nettest::boundPort(receiver.GetHandle()));
	Runner sending([&]() {
		static thread_local u8 d[RAW_DATAGRAM_SIZE] = {0};
		try {
			sender.Send(to, d, sizeof(d));
		} catch (SendFailedException &e) {
			// A full buffer on the way: the next one goes.
		}
	});
	u8 buf[RAW_DATAGRAM_SIZE];
	struct pollfd pfd = {receiver.GetHandle(), POLLIN, 0};
	for (auto _ : state) {
		if (poll(&pfd, 1, 1000) <= 0) {
			state.SkipWithError("no datagrams");
			return;
		}
		benchmark::DoNotOptimize(recvfrom(receiver.GetHandle(), buf, sizeof(buf), 0, NULL, NULL));
	}
	state.SetItemsProcessed(state.iterations());
	state.SetBytesProcessed(state.iterations() * RAW_DATAGRAM_SIZE);
	state.counters["answers_ceiling"] = benchmark::Counter(
			(double)state.iterations() / DATAGRAMS_PER_ANSWER, benchmark::Counter::kIsRate);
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

BENCHMARK(BM_Ceiling_RawDatagrams)->UseRealTime();
BENCHMARK_CAPTURE(BM_Game_Ours, clean, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk_Ours, clean, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_Game_Ours, loss5, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk_Ours, loss5, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk_Ours_SenderWindow, clean, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk_Ours_SenderWindow, loss5, true)->UseRealTime();
#ifdef HAVE_ENET
BENCHMARK_CAPTURE(BM_Game_Enet, clean, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk_Enet, clean, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_Game_Enet, loss5, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk_Enet, loss5, true)->UseRealTime();
#endif

BENCHMARK_MAIN();
