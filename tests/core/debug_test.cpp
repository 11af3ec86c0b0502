// Throttled diagnostics: the first lines of a kind, then one count per
// interval, each kind on its own.

#include "consolelines.h"
#include "debug.h"
#include <gtest/gtest.h>
#include <sstream>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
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

namespace
{

// One line of a writer: "thread T line I" and padding, parsed back.
std::string numberedLine(int t, int i, size_t pad)
{
	return "thread " + std::to_string(t) + " line " + std::to_string(i) + " "
			+ std::string(pad, 'x') + "\n";
}

// Each line of out is one writer's whole line, in that writer's order; the
// count of lines per writer. Lines that match none go to other.
void checkLines(const std::string &out, int threads, std::vector<int> &counts,
		std::vector<std::string> &other)
{
	std::istringstream in(out);
	std::vector<int> last(threads, -1);
	counts.assign(threads, 0);
	std::string line;
	while (std::getline(in, line)) {
		int t = -1, i = -1, n = 0;
		if (sscanf(line.c_str(), "thread %d line %d %n", &t, &i, &n) != 2 || n == 0
				|| line.find_first_not_of('x', n) != std::string::npos) {
			other.push_back(line);
			continue;
		}
		ASSERT_TRUE(t >= 0 && t < threads) << line;
		EXPECT_GT(i, last[t]) << line;
		last[t] = i;
		counts[t]++;
	}
}

} // namespace

// Pieces of one line written by several threads at once never cut into
// each other's lines: each thread's line goes out whole at its newline.
TEST(LineBuf, PiecesOfLinesOfManyThreadsStayWhole)
{
	std::stringbuf target;
	LockedBuf buf(&target);
	std::ostream out(&buf);
	const int THREADS = 8, LINES = 2000;
	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; t++)
		threads.emplace_back([&out, t]() {
			for (int i = 0; i < LINES; i++)
				out << "thread " << t << " line " << i << " " << std::string(t + 1, 'x')
					<< std::endl;
		});
	for (std::thread &t : threads)
		t.join();
	std::vector<int> counts;
	std::vector<std::string> other;
	checkLines(target.str(), THREADS, counts, other);
	EXPECT_TRUE(other.empty()) << other.front();
	for (int t = 0; t < THREADS; t++)
		EXPECT_EQ(counts[t], LINES);
}

// A console that stops reading (a full pipe nobody reads) holds up none of
// the threads that write lines: they all finish; what did not fit is
// dropped and counted in a line once the console reads again, and every
// line that arrives is whole.
TEST(ConsoleLines, AConsoleThatStopsReadingHoldsUpNoWriter)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	const int THREADS = 4, LINES = 5000;
	const size_t PAD = 400; // 8 MB in all: far over the pipe and the queue
	std::string got;
	std::thread reader;
	{
		std::ostream out(nullptr);
		ConsoleLines lines(out, fds[1]);
		std::vector<std::thread> threads;
		for (int t = 0; t < THREADS; t++)
			threads.emplace_back([&out, t]() {
				for (int i = 0; i < LINES; i++)
					out << numberedLine(t, i, PAD);
			});
		// Nobody has read anything yet: they end all the same.
		for (std::thread &t : threads)
			t.join();
		reader = std::thread([&]() {
			char buf[65536];
			ssize_t n;
			while ((n = read(fds[0], buf, sizeof(buf))) > 0)
				got.append(buf, n);
		});
		// The end waits while the console, reading again, takes the rest.
	}
	close(fds[1]);
	reader.join();
	close(fds[0]);
	std::vector<int> counts;
	std::vector<std::string> other;
	checkLines(got, THREADS, counts, other);
	int arrived = 0;
	for (int c : counts)
		arrived += c;
	ASSERT_EQ(other.size(), 1u) << (other.empty() ? "" : other.front());
	unsigned long dropped = 0;
	ASSERT_EQ(sscanf(other[0].c_str(), "Console: %lu lines dropped while the console was not reading",
			&dropped), 1) << other[0];
	EXPECT_GT(dropped, 0u);
	EXPECT_EQ(arrived + (long)dropped, (long)THREADS * LINES);
}
