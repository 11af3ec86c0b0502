// One end of the net benchmark's shared-bottleneck work as a process of its
// own, over real UDP sockets, so that the flows can go through an emulated
// path (bench/wan_flows.sh) instead of the in-process relay:
//
//   net_flow sink  --bind ADDR --port P [--seconds S]
//       takes connections; counts every bulk message (8201 bytes) and
//       answers every probe request (8 bytes) with the same 8 bytes.
//       Prints "recv PEER T" for each bulk message that arrives.
//   net_flow bulk  --address ADDR --port P --seconds S
//       sends reliable 8201-byte messages as fast as the connection takes
//       them for S seconds. Prints "start T" once connected.
//   net_flow probe --address ADDR --port P --seconds S
//       one 8-byte request in flight at a time. Prints "rtt T MS" for each
//       answer: when the request went and its round trip in ms.
//
// T is wall-clock time in s (every process on the machine shares it, in any
// network namespace), so that a script can line the ends' lines up. Ends at
// S seconds, or at SIGTERM/SIGINT; exit status 1 when it never connected.

#include "connection.h"
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>
#include <vector>

namespace
{

const u32 REQUEST_SIZE = 8;
const u32 BULK_SIZE = 8201; // the largest message the game sends
const u8 REQUEST_CHANNEL = 0;
const u8 BULK_CHANNEL = 1;
const u32 MAX_PACKET_SIZE = 512; // as the game uses it
const float PEER_TIMEOUT_S = 20.0;
const int WAIT_MS = 1;
const double TIMEOUTS_INTERVAL_S = 0.01; // how often RunTimeouts runs
const double CONNECT_LIMIT_S = 11.0;     // two of the longest resend times
// Datagrams a bulk sender keeps queued and unacknowledged, topped up as
// they are acknowledged: several round trips of a 10 Mbit/s link (about
// 1 MB), so that the sender never runs dry.
const u32 BULK_BACKLOG_PACKETS = 2000;

std::atomic<bool> g_stop{false};

void onSignal(int)
{
	g_stop = true;
}

double wallS()
{
	struct timespec t;
	clock_gettime(CLOCK_REALTIME, &t);
	return t.tv_sec + t.tv_nsec * 1e-9;
}

double monoS()
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec * 1e-9;
}

int usage()
{
	fprintf(stderr, "usage: net_flow sink --bind ADDR --port P [--seconds S]\n"
			"       net_flow bulk|probe --address ADDR --port P --seconds S\n");
	return 2;
}

// The connection and its regular timers, driven by one thread.
class End
{
public:
	End() : m_con(con::PROTOCOL_ID, MAX_PACKET_SIZE, PEER_TIMEOUT_S), m_buf(BULK_SIZE + 16),
		m_last(monoS())
	{
		m_con.setTimeoutMs(WAIT_MS);
	}
	con::Connection &con() { return m_con; }
	// Waits up to WAIT_MS for one message; true with it in peer/size/data().
	bool poll(u16 &peer, u32 &size)
	{
		bool got = m_con.pollMessage(peer, m_buf.data(), m_buf.size(), size);
		double now = monoS();
		if (now - m_last >= TIMEOUTS_INTERVAL_S) {
			m_con.RunTimeouts(now - m_last);
			m_last = now;
		}
		return got;
	}
	const u8 *data() const { return m_buf.data(); }
	// Sends to peer; false when the peer is gone.
	bool send(u16 peer, u8 channel, const u8 *data, u32 size)
	{
		try {
			m_con.Send(peer, channel, SharedBuffer<u8>(data, size), true);
		} catch (con::PeerNotFoundException &e) {
			return false;
		}
		return true;
	}

private:
	con::Connection m_con;
	std::vector<u8> m_buf;
	double m_last; // monotonic s of the last RunTimeouts
};

int runSink(const Address &bind, double seconds)
{
	End end;
	end.con().Serve(bind.getPort(), bind.getAddress());
	double until = monoS() + seconds;
	u16 peer;
	u32 size;
	while (!g_stop && monoS() < until) {
		if (!end.poll(peer, size))
			continue;
		if (size == BULK_SIZE)
			printf("recv %u %.6f\n", peer, wallS());
		else if (size == REQUEST_SIZE)
			end.send(peer, REQUEST_CHANNEL, end.data(), size);
	}
	return 0;
}

bool connect(End &end, const Address &server)
{
	end.con().Connect(server);
	double limit = monoS() + CONNECT_LIMIT_S;
	u16 peer;
	u32 size;
	while (!end.con().Connected()) {
		if (g_stop || monoS() > limit)
			return false;
		end.poll(peer, size);
	}
	return true;
}

int runBulk(const Address &server, double seconds)
{
	End end;
	if (!connect(end, server)) {
		fprintf(stderr, "net_flow: no connection\n");
		return 1;
	}
	printf("start %.6f\n", wallS());
	fflush(stdout);
	std::vector<u8> message(BULK_SIZE, 0xA5);
	double until = monoS() + seconds;
	u16 peer;
	u32 size;
	while (!g_stop && monoS() < until) {
		// Keeps the backlog topped up: what the pacing has not sent yet
		// waits in the channel, so this never outruns memory.
		con::ChannelBacklog backlog;
		while (end.con().channelBacklog(con::PEER_ID_SERVER, BULK_CHANNEL, backlog)
				&& backlog.unacknowledged < BULK_BACKLOG_PACKETS) {
			if (!end.send(con::PEER_ID_SERVER, BULK_CHANNEL, message.data(), message.size()))
				return 1;
		}
		end.poll(peer, size);
	}
	return 0;
}

int runProbe(const Address &server, double seconds)
{
	End end;
	if (!connect(end, server)) {
		fprintf(stderr, "net_flow: no connection\n");
		return 1;
	}
	const u8 request[REQUEST_SIZE] = {9, 9, 9, 9, 9, 9, 9, 9};
	double until = monoS() + seconds;
	u16 peer;
	u32 size;
	while (!g_stop && monoS() < until) {
		double sent_wall = wallS(), sent = monoS();
		if (!end.send(con::PEER_ID_SERVER, REQUEST_CHANNEL, request, REQUEST_SIZE))
			return 1;
		while (!g_stop && monoS() < until) {
			if (end.poll(peer, size) && size == REQUEST_SIZE) {
				printf("rtt %.6f %.3f\n", sent_wall, (monoS() - sent) * 1000);
				break;
			}
		}
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		return usage();
	std::string mode = argv[1];
	std::string address;
	int port = -1;
	double seconds = -1;
	for (int i = 2; i < argc; i += 2) {
		if (i + 1 >= argc)
			return usage();
		std::string opt = argv[i];
		if (opt == "--bind" || opt == "--address")
			address = argv[i + 1];
		else if (opt == "--port")
			port = atoi(argv[i + 1]);
		else if (opt == "--seconds")
			seconds = atof(argv[i + 1]);
		else
			return usage();
	}
	struct in_addr in;
	if (address.empty() || inet_pton(AF_INET, address.c_str(), &in) != 1 || port <= 0
			|| port > 65535)
		return usage();
	Address at(ntohl(in.s_addr), (unsigned short)port);
	if (seconds < 0) {
		if (mode != "sink")
			return usage();
		seconds = 1e9;
	}
	signal(SIGTERM, onSignal);
	signal(SIGINT, onSignal);
	// The lines are read by a script after the run; a full buffer costs the
	// loop nothing per message.
	static char out[1 << 16];
	setvbuf(stdout, out, _IOFBF, sizeof(out));
	sockets_init();
	int status;
	if (mode == "sink")
		status = runSink(at, seconds);
	else if (mode == "bulk")
		status = runBulk(at, seconds);
	else if (mode == "probe")
		status = runProbe(at, seconds);
	else
		return usage();
	fflush(stdout);
	return status;
}
