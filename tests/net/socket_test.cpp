#include "net_test_util.h"
#include "socket.h"
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace nettest;

namespace
{

TEST(Socket, RefusedBeforeSocketsAreInitialised)
{
	bool saved = g_sockets_initialized;
	g_sockets_initialized = false;
	try {
		UDPSocket s;
		ADD_FAILURE() << "socket created before sockets_init()";
	} catch (SocketException &e) {
		EXPECT_STREQ(e.what(), "Sockets not initialized");
	}
	g_sockets_initialized = saved;
}

TEST(Socket, SendsToItselfOnLoopback)
{
	UDPSocket s;
	s.Bind(0);
	unsigned short port = boundPort(s.GetHandle());
	const char greeting[] = "Hello World!"; // 12 letters and the zero
	ASSERT_EQ(sizeof(greeting), 13u);
	s.Send(loopback(port), greeting, sizeof(greeting));

	char buf[100];
	Address sender;
	s.setTimeoutMs(50);
	int n = s.Receive(sender, buf, sizeof(buf));
	ASSERT_EQ(n, 13);
	EXPECT_EQ(memcmp(buf, greeting, 13), 0);
	EXPECT_TRUE(sender == Address(127, 0, 0, 1, port));
}

TEST(Socket, ReceiveWithoutWaitOnEmptySocketReturnsMinusOne)
{
	UDPSocket s;
	s.Bind(0);
	char buf[16];
	Address sender;
	EXPECT_EQ(s.Receive(sender, buf, sizeof(buf)), -1);
	EXPECT_FALSE(s.WaitData(0));
}

TEST(Socket, EmptyAndOverlongDatagrams)
{
	UDPSocket s;
	s.Bind(0);
	unsigned short port = boundPort(s.GetHandle());
	char buf[4];
	Address sender;
	s.Send(loopback(port), "", 0);
	EXPECT_EQ(s.Receive(sender, buf, sizeof(buf)), 0);
	// Cut to the buffer; the rest is lost, the next datagram is whole.
	s.Send(loopback(port), "abcdefgh", 8);
	s.Send(loopback(port), "xy", 2);
	EXPECT_EQ(s.Receive(sender, buf, sizeof(buf)), 4);
	EXPECT_EQ(memcmp(buf, "abcd", 4), 0);
	EXPECT_EQ(s.Receive(sender, buf, sizeof(buf)), 2);
	EXPECT_EQ(memcmp(buf, "xy", 2), 0);
}

TEST(Socket, BindingAPortInUseFails)
{
	UDPSocket a, b;
	a.Bind(0);
	try {
		b.Bind(boundPort(a.GetHandle()));
		ADD_FAILURE() << "second bind succeeded";
	} catch (SocketException &e) {
		EXPECT_STREQ(e.what(), "Failed to bind socket");
	}
}

TEST(Address, ConstructionPrintingAndEquality)
{
	Address a(127, 0, 0, 1, 30000);
	EXPECT_EQ(a.getAddress(), 2130706433u);
	EXPECT_TRUE(a == Address(2130706433, 30000));
	EXPECT_FALSE(a == Address(2130706433, 30001));
	EXPECT_FALSE(a == Address(127, 0, 0, 2, 30000));
	std::ostringstream os;
	a.print(&os);
	EXPECT_EQ(os.str(), "127.0.0.1:30000");
	std::ostringstream os2;
	Address(255, 1, 10, 0, 0).print(&os2);
	EXPECT_EQ(os2.str(), "255.1.10.0:0");
	Address d;
	EXPECT_EQ(d.getAddress(), 0u);
	EXPECT_EQ(d.getPort(), 0);
}

TEST(Address, ResolveKeepsThePortAndFailsOnUnknownNames)
{
	Address a(0, 0, 0, 0, 30000);
	a.Resolve("127.0.0.1");
	EXPECT_TRUE(a == Address(127, 0, 0, 1, 30000));
	a.Resolve("localhost");
	EXPECT_EQ(a.getAddress() >> 24, 127u);
	EXPECT_EQ(a.getPort(), 30000);
	Address b(1, 2, 3, 4, 5);
	EXPECT_THROW(b.Resolve("no-such-host.invalid"), ResolveError);
	EXPECT_TRUE(b == Address(1, 2, 3, 4, 5));
}

TEST(Socket, BatchesKeepOrderAndLoseOnlyRefusedDatagrams)
{
	UDPSocket to, from;
	to.Bind(0);
	from.Bind(0);
	Address where = loopback(boundPort(to.GetHandle()));
	// Sizes that vary, then runs of one size ending in a shorter one (what
	// a split message is), which the system may send as one message.
	std::vector<std::vector<u8> > payloads;
	for (u32 i = 0; i < 100; i++)
		payloads.push_back(std::vector<u8>(i < 50 ? 1 + i * 5 : i % 17 == 16 ? 100 : 280, (u8)i));
	std::vector<OutgoingDatagram> out;
	for (std::vector<u8> &p : payloads)
		out.push_back({where, p.data(), (u32)p.size()});
	u32 n = 0;
	from.setSendFailure([&]() { return n++ % 10 == 3; });
	EXPECT_EQ(from.sendBatch(out.data(), out.size()), 10u);

	SocketBatch batch(16, 300);
	std::vector<u32> got;
	while (to.WaitData(100) && to.receiveBatch(batch) > 0) {
		for (u32 i = 0; i < batch.count(); i++) {
			u32 index = batch.data(i)[0];
			got.push_back(index);
			EXPECT_TRUE(batch.address(i) == loopback(boundPort(from.GetHandle())));
			// Longer than the room: cut and flagged.
			EXPECT_EQ(batch.cut(i), payloads[index].size() > 300) << index;
			EXPECT_EQ(batch.size(i), std::min<u32>(payloads[index].size(), 300)) << index;
		}
	}
	std::vector<u32> want;
	for (u32 i = 0; i < 100; i++)
		if (i % 10 != 3)
			want.push_back(i);
	EXPECT_EQ(got, want);
	EXPECT_EQ(to.receiveBatch(batch), 0u);
}

// Runs of one size (split messages) may come from the system in one piece
// when the batch has room for it: they are cut into the very datagrams sent.
TEST(Socket, RunsReadInOnePieceAreTheDatagramsThatWereSent)
{
	UDPSocket to, from;
	to.Bind(0);
	from.Bind(0);
	Address where = loopback(boundPort(to.GetHandle()));
	Address sender = loopback(boundPort(from.GetHandle()));
	// Two runs of 16 x 505 bytes ending in a shorter one, then odd sizes.
	std::vector<std::vector<u8> > payloads;
	for (u32 run = 0; run < 2; run++) {
		for (u32 i = 0; i < 16; i++)
			payloads.push_back(std::vector<u8>(505, (u8)payloads.size()));
		payloads.push_back(std::vector<u8>(run == 0 ? 9 : 1, (u8)payloads.size()));
	}
	for (u32 size : {1000u, 7u, 0u, 8201u})
		payloads.push_back(std::vector<u8>(size, (u8)payloads.size()));
	std::vector<OutgoingDatagram> out;
	for (std::vector<u8> &p : payloads)
		out.push_back({where, p.data(), (u32)p.size()});
	const u32 CAPACITY = 2;
	SocketBatch batch(CAPACITY, 65536);
	EXPECT_EQ(to.receiveBatch(batch), 0u); // asks for the offload before anything comes
	ASSERT_EQ(from.sendBatch(out.data(), out.size()), 0u);

	std::vector<std::vector<u8> > got;
	u32 reads = 0, most = 0;
	while (got.size() < payloads.size() && to.WaitData(1000)) {
		u32 n = to.receiveBatch(batch);
		ASSERT_EQ(n, batch.count());
		reads++;
		most = std::max(most, n);
		for (u32 i = 0; i < n; i++) {
			EXPECT_TRUE(batch.address(i) == sender);
			EXPECT_FALSE(batch.cut(i));
			got.push_back(std::vector<u8>(batch.data(i), batch.data(i) + batch.size(i)));
		}
	}
	EXPECT_EQ(got, payloads);
	// The system took the runs apart on neither side: more datagrams than
	// reads of two.
	EXPECT_GT(most, CAPACITY);
	EXPECT_LT(reads, payloads.size() / CAPACITY);
}

void onSignal(int)
{
}

// Signals at the waiting thread every millisecond while it waits.
class SignalStorm
{
public:
	SignalStorm() : m_target(pthread_self())
	{
		struct sigaction sa = {};
		sa.sa_handler = onSignal;
		sigemptyset(&sa.sa_mask);
		sa.sa_flags = 0; // no restart: every wait is interrupted
		sigaction(SIGUSR1, &sa, &m_saved);
		m_thread = std::thread([this]() {
			while (!m_stop) {
				pthread_kill(m_target, SIGUSR1);
				m_sent++;
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			}
		});
	}
	~SignalStorm()
	{
		m_stop = true;
		m_thread.join();
		sigaction(SIGUSR1, &m_saved, NULL);
	}
	int sent() { return m_sent; }

private:
	pthread_t m_target;
	struct sigaction m_saved;
	std::atomic<bool> m_stop{false};
	std::atomic<int> m_sent{0};
	std::thread m_thread;
};

TEST(Socket, WaitInterruptedBySignalsGoesOnForTheTimeThatRemains)
{
	typedef std::chrono::steady_clock Clock;
	// An address of its own: a stray datagram to a reused port on
	// 127.0.0.1 (another test, another process) would end the wait early.
	const unsigned int own = (127u << 24) | (73u << 16) | ((u32)getpid() & 0xffffu);
	UDPSocket s;
	s.Bind(0, own);
	{
		SignalStorm storm;
		Clock::time_point start = Clock::now();
		bool ready = true;
		EXPECT_NO_THROW(ready = s.WaitData(200));
		double waited = std::chrono::duration<double>(Clock::now() - start).count();
		EXPECT_FALSE(ready);
		EXPECT_GE(waited, 0.195);
		EXPECT_GT(storm.sent(), 10);
	}
	// A datagram that comes during the storm ends the wait.
	UDPSocket other;
	other.Bind(0);
	SignalStorm storm;
	std::thread later([&]() {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		other.Send(Address(own, boundPort(s.GetHandle())), "x", 1);
	});
	bool ready = false;
	EXPECT_NO_THROW(ready = s.WaitData(5000));
	later.join();
	EXPECT_TRUE(ready);
	char buf[4];
	Address sender;
	EXPECT_EQ(s.Receive(sender, buf, sizeof(buf)), 1);
}

} // namespace
