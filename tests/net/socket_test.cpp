#include "net_test_util.h"
#include "socket.h"
#include <gtest/gtest.h>
#include <cstring>
#include <sstream>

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

} // namespace
