// Console lines from a real pipe: pieces, line ends, end of input.

#include "console.h"
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

TEST(ConsoleInput, SplitsWhatArrivesIntoLines)
{
	struct
	{
		std::vector<const char *> writes; // one takeLines after each
		bool close_after;
		std::vector<std::vector<std::string> > lines;
	} cases[] = {
		{{"status\n"}, false, {{"status"}}},
		{{"sta", "tus\nsave\nki", "ck Ada\r\n"}, false, {{}, {"status", "save"}, {"kick Ada"}}},
		{{"\n\n"}, false, {{"", ""}}},
		// An unterminated last line counts at the end of input.
		{{"stop"}, true, {{"stop"}}},
		{{""}, true, {{}}},
	};
	for (auto &c : cases) {
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		ConsoleInput in(fds[0]);
		for (size_t i = 0; i < c.writes.size(); i++) {
			ASSERT_EQ(write(fds[1], c.writes[i], strlen(c.writes[i])), (ssize_t)strlen(c.writes[i]));
			if (c.close_after && i + 1 == c.writes.size())
				close(fds[1]);
			EXPECT_EQ(in.takeLines(), c.lines[i]) << c.writes[i];
		}
		EXPECT_EQ(in.ended(), c.close_after);
		// Once ended, nothing more and no error.
		EXPECT_TRUE(in.takeLines().empty());
		if (!c.close_after)
			close(fds[1]);
		close(fds[0]);
	}
}

TEST(ConsoleInput, AClosedDescriptorIsTheEndOfInput)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	close(fds[0]);
	close(fds[1]);
	ConsoleInput in(fds[0]);
	EXPECT_TRUE(in.takeLines().empty());
	EXPECT_TRUE(in.ended());
}

} // namespace
