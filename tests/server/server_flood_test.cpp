// A real server under a flood of forged newcomers: a real client beside it
// still connects and finishes its handshake, every time.

#include "net/forger.h"
#include "net/net_test_util.h"
#include "server.h"
#include "tempdir.h"
#include "testclient.h"
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <random>
#include <thread>

namespace
{

using Clock = std::chrono::steady_clock;

// Datagrams the system dropped at a full receive buffer of the UDP socket on
// this port (the last column of /proc/net/udp), or -1.
long socketDrops(u16 port)
{
	std::ifstream f("/proc/net/udp");
	std::string line;
	std::getline(f, line);
	while (std::getline(f, line)) {
		std::istringstream in(line);
		std::string slot, local;
		in >> slot >> local;
		size_t colon = local.find(':');
		if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port)
			continue;
		std::string field, last;
		while (in >> field)
			last = field;
		return std::stol(last);
	}
	return -1;
}

// A server with a world of its own on a free port, stepped as the dedicated
// loop steps it (every 50 ms), its debug lines kept apart; all of it goes
// at the end of the scope.
class SteppedServer
{
public:
	SteppedServer() : m_dir(makeTempDir("gm_flood_test")), m_old_dout(dout_server_ptr)
	{
		dout_server_ptr = &m_debug;
		m_server.reset(new Server(m_dir + "/map"));
		port = startOnFreePort(*m_server);
		m_stepper = std::thread([this]() {
			while (m_running) {
				m_server->step(0.05f);
				std::this_thread::sleep_for(std::chrono::milliseconds(50));
			}
		});
	}
	~SteppedServer()
	{
		m_running = false;
		m_stepper.join();
		m_server.reset();
		dout_server_ptr = m_old_dout;
		removeTree(m_dir);
	}
	u16 port = 0; // 0 when none could be had

private:
	std::string m_dir;
	std::ostringstream m_debug;
	std::ostream *m_old_dout;
	std::unique_ptr<Server> m_server;
	std::atomic<bool> m_running{true};
	std::thread m_stepper;
};

// The lowest port the system gives a socket bound to port 0 (its
// ephemeral range), or 32768.
u16 ephemeralPortLow()
{
	std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
	unsigned low = 0, high = 0;
	if (!(f >> low >> high) || low <= 1024 || low > 65535)
		return 32768;
	return (u16)low;
}

const int FLOOD_PER_S = 10000;
const double FLOOD_S = 30.0;
const double CONNECT_WITHIN_S = 1.0;
// Real connections made during the flood at the least; the flood goes on
// until they are made.
const int FLOOD_ATTEMPTS_MIN = 15;
// A real connection's hang guard (it takes milliseconds on an idle
// machine; a busy one may leave the server's thread unscheduled a while).
const double FLOOD_CONNECT_GUARD_S = 30.0;

// How fast the real client gets in is a figure (printed), not a bound: a
// machine busy with other work decides it more than the server.
TEST(ServerFlood, RealClientConnectsDuringForgedNewcomers)
{
	nettest::Forger forger;
	if (!forger.available())
		GTEST_SKIP() << nettest::Forger::why();
	sockets_init();
	{
		SteppedServer stepped;
		u16 port = stepped.port;
		ASSERT_NE(port, 0);
		std::atomic<bool> running(true);
		// The flood: connect datagrams from random addresses of 127.0.0.0/8
		// (never 127.0.0.1, the real client's), paced per millisecond,
		// bounded in count and time. Their ports are below the system's
		// ephemeral range: every address of 127.0.0.0/8 is this host's, so
		// the server's answer to a forged newcomer at the real client's
		// port reached the real client, which took that newcomer's id as
		// its own when it came before its own.
		const u16 forged_ports_end = ephemeralPortLow();
		std::atomic<long> forged(0);
		std::atomic<int> attempts(0);
		std::atomic<bool> flooding(true);
		const long total = (long)(FLOOD_PER_S * FLOOD_S);
		std::thread flood([&]() {
			std::mt19937 rng(1);
			std::vector<u8> connect = nettest::datagram(con::PEER_ID_NEW, 0,
					nettest::reliablePacket(16, nettest::originalPacket({})));
			Address to(127, 0, 0, 1, port);
			Clock::time_point start = Clock::now();
			for (long n = 0; running && (n < total || attempts < FLOOD_ATTEMPTS_MIN); n++) {
				u32 ip = 0x7f000000 | (1 + rng() % 0xfffffe);
				if (ip == 0x7f000001)
					ip++;
				if (forger.send(Address(ip, 1024 + rng() % (forged_ports_end - 1024)), to,
							connect))
					forged++;
				if (n % (FLOOD_PER_S / 1000) == 0) {
					Clock::time_point due = start
							+ std::chrono::microseconds(n * 1000000LL / FLOOD_PER_S);
					std::this_thread::sleep_until(due);
				}
			}
			flooding = false;
		});

		Clock::time_point flood_start = Clock::now();
		double slowest = 0;
		int over_a_second = 0;
		// Every connection starts while the flood goes on. Each client
		// stays until the end, so that each has a port of its own: one that
		// ends without a word leaves its peer on the server until the
		// time-out, and a later client the system gave its port would get
		// no id before that.
		std::vector<std::unique_ptr<TestClient>> clients;
		while (flooding) {
			std::this_thread::sleep_for(std::chrono::milliseconds(500));
			Clock::time_point t0 = Clock::now();
			clients.emplace_back(new TestClient);
			TestClient &c = *clients.back();
			bool connected = c.connect(port, FLOOD_CONNECT_GUARD_S);
			int deployed = connected ? c.handshake(SER_FMT_VER_HIGHEST, "real", FLOOD_CONNECT_GUARD_S)
									 : -1;
			double took = std::chrono::duration<double>(Clock::now() - t0).count();
			attempts++;
			EXPECT_TRUE(connected) << "attempt " << attempts << ", own id " << c.peerId();
			EXPECT_EQ(deployed, SER_FMT_VER_HIGHEST) << "attempt " << attempts;
			slowest = std::max(slowest, took);
			over_a_second += took >= CONNECT_WITHIN_S;
		}
		long drops = socketDrops(port);
		running = false;
		flood.join();
		double flood_s = std::chrono::duration<double>(Clock::now() - flood_start).count();
		EXPECT_GE(attempts.load(), FLOOD_ATTEMPTS_MIN);
		EXPECT_GT(forged.load(), (long)(total * 0.8));
		std::cout << "[ figures ] " << forged.load() << " forged newcomers in " << flood_s
				  << " s (" << forged.load() / flood_s << "/s); " << attempts
				  << " real connections, slowest " << slowest * 1000 << " ms, "
				  << over_a_second << " over " << CONNECT_WITHIN_S << " s; " << drops
				  << " datagrams dropped at the server's socket" << std::endl;
	}
}

// Wrong ids forged from the address of honest newcomers (random ports, random
// ids, as a broken client or a forger who wants that address kept out
// sends them): a real client from that address, on a port of its own,
// still connects and finishes its handshake, at every rate. An address
// locked out was refused for as long as the forging went on, so every
// connection must complete while it still goes on (the forging lasts until
// they are done; 30 s hang guard each); how fast they get in is a figure,
// printed, since a busy machine decides it more than the server.
TEST(ServerFlood, NewcomerFromAnAddressUnderWrongIdsConnects)
{
	nettest::Forger forger;
	if (!forger.available())
		GTEST_SKIP() << nettest::Forger::why();
	sockets_init();
	const int ATTEMPTS = 12;       // at each rate, at least
	const double FORGING_S = 6.0;  // at each rate, at least
	for (int per_s : {2, 50, 1000}) {
		SCOPED_TRACE(per_s);
		{
			SteppedServer stepped;
			u16 port = stepped.port;
			ASSERT_NE(port, 0);
			std::atomic<bool> running(true);
			std::atomic<long> forged(0);
			std::thread flood([&]() {
				std::mt19937 rng(per_s);
				Address to(127, 0, 0, 1, port);
				Clock::time_point start = Clock::now();
				for (long n = 0; running; n++) {
					std::this_thread::sleep_until(start
							+ std::chrono::microseconds(n * 1000000LL / per_s));
					std::vector<u8> ack = nettest::datagram(2 + rng() % 65534, rng() % 3,
							{0, 0, (u8)rng(), (u8)rng()});
					if (forger.send(Address(127, 0, 0, 1, 1024 + rng() % 64000), to, ack))
						forged++;
				}
			});
			// The forging has begun before the first newcomer, and newcomers
			// keep coming through all of it (a per-address budget of 8 with
			// 0.5/s refill was spent after about 5 s at 2/s).
			std::this_thread::sleep_for(std::chrono::milliseconds(500));
			Clock::time_point forging_start = Clock::now();
			double slowest = 0;
			int over_a_second = 0;
			int attempt = 0;
			while (attempt < ATTEMPTS
					|| Clock::now() - forging_start < std::chrono::duration<double>(FORGING_S)) {
				attempt++;
				Clock::time_point t0 = Clock::now();
				TestClient c;
				bool connected = c.connect(port, FLOOD_CONNECT_GUARD_S);
				int deployed = connected
						? c.handshake(SER_FMT_VER_HIGHEST, "real", FLOOD_CONNECT_GUARD_S)
						: -1;
				double took = std::chrono::duration<double>(Clock::now() - t0).count();
				EXPECT_TRUE(connected) << "attempt " << attempt;
				EXPECT_EQ(deployed, SER_FMT_VER_HIGHEST) << "attempt " << attempt;
				slowest = std::max(slowest, took);
				over_a_second += took >= CONNECT_WITHIN_S;
				std::this_thread::sleep_for(std::chrono::milliseconds(250));
			}
			running = false;
			flood.join();
			std::cout << "[ figures ] " << per_s << " wrong ids/s from 127.0.0.1: " << forged.load()
					  << " forged, " << attempt << " real connections from it, slowest "
					  << slowest * 1000 << " ms, " << over_a_second << " over "
					  << CONNECT_WITHIN_S << " s" << std::endl;
		}
	}
}

} // namespace
