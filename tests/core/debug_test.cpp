// Throttled diagnostics: the first lines of a kind, then one count per
// interval, each kind on its own.

#include "debug.h"
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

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

} // namespace
