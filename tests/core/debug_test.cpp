// Throttled diagnostics: the first lines of a kind, then one count per
// interval, each kind on its own.

#include "debug.h"
#include <gtest/gtest.h>
#include <sstream>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace
{

TEST(DiagnosticThrottle, FirstLinesThenOneCountPerInterval)
{
	const double interval = 0.2;
	DiagnosticThrottle throttle(interval);
	std::ostringstream out;
	int printed = 0;
	for (int i = 0; i < 1000; i++)
		printed += throttle.pass(out, "drop A");
	EXPECT_EQ(printed, (int)DiagnosticThrottle::FIRST);
	EXPECT_EQ(out.str(), ""); // nothing counted yet: the interval has not passed
	// Another kind has its own first lines.
	EXPECT_TRUE(throttle.pass(out, "drop B"));

	std::this_thread::sleep_for(std::chrono::duration<double>(interval * 1.5));
	EXPECT_FALSE(throttle.pass(out, "drop A"));
	EXPECT_EQ(out.str().substr(0, 30), "drop A: 996 more in the last 0");
	// Within the next interval: silent again, and counted anew.
	std::string once = out.str();
	for (int i = 0; i < 10; i++)
		EXPECT_FALSE(throttle.pass(out, "drop A"));
	EXPECT_EQ(out.str(), once);
	std::this_thread::sleep_for(std::chrono::duration<double>(interval * 1.5));
	throttle.pass(out, "drop A");
	EXPECT_NE(out.str().find("drop A: 11 more"), std::string::npos) << out.str();
}



// The debug streams are written by every thread at once (the network
// thread, the block pool, the save thread, a client's worker): each write
// arrives whole, and nothing is lost.
TEST(LockedBuf, WritesOfManyThreadsArriveWhole)
{
	std::stringbuf target;
	LockedBuf buf(&target);
	std::ostream out(&buf);
	const int THREADS = 8, LINES = 2000;
	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; t++)
		threads.emplace_back([&out, t]() {
			for (int i = 0; i < LINES; i++)
				out << ("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
			out.flush();
		});
	for (std::thread &t : threads)
		t.join();

	std::istringstream in(target.str());
	std::vector<int> next(THREADS, 0);
	std::string line;
	int lines = 0;
	while (std::getline(in, line)) {
		int t = -1, i = -1;
		char tail;
		ASSERT_EQ(sscanf(line.c_str(), "thread %d line %d%c", &t, &i, &tail), 2) << line;
		ASSERT_TRUE(t >= 0 && t < THREADS) << line;
		// One thread's lines keep their order.
		EXPECT_EQ(i, next[t]) << line;
		next[t] = i + 1;
		lines++;
	}
	EXPECT_EQ(lines, THREADS * LINES);
}

} // namespace
