/*
 * Feeds typed answers to the start-up questions and checks both the resulting StartupAnswers and
 * the text shown. The first tests call the question functions directly on string streams; the last
 * two pipe answers into the real executable. askServerQuestions reads two lines and
 * askGameQuestions the next three, so on a shared stream they have to run in that order. The
 * executable is run without a display, so it asks everything and then has to stop at the window.
 */
#include "questions.h"
#include "tempdir.h"
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace
{

struct ServerCase
{
	const char *input;
	bool dedicated;
	u16 port;
};

TEST(Questions, DedicatedAndPort)
{
	// Only the first character decides on a dedicated server: "yes" counts, " y" does not. The
	// port is read as a leading number and cut to 16 bits: 70000 - 65536 = 4464, -1 becomes 65535,
	// "+123x" gives 123 and "abc" gives 0.
	ServerCase cases[] = {
		{"y\n\n", true, 30000},
		{"Y\n70000\n", false, 4464},
		{" y\nabc\n", false, 0},
		{"yes\n  +123x\n", true, 123},
		{"n\n-1\n", false, 65535},
		{"", false, 30000}, // end of input counts as empty answers
	};
	for (auto &c : cases) {
		std::istringstream in(c.input);
		std::ostringstream out;
		StartupAnswers a;
		askServerQuestions(in, out, a);
		EXPECT_EQ(a.dedicated, c.dedicated) << c.input;
		EXPECT_EQ(a.port, c.port) << c.input;
	}
}

TEST(Questions, HugePortIsTheLowSixteenBitsOfItsValue)
{
	// Keeping only the low 16 bits after each digit gives the same result as cutting the full
	// value at the end, and the steps cannot overflow: the largest is 65535 * 10 + 9.
	unsigned v = 0;
	for (const char *p = "99999999999999999999"; *p; p++)
		v = (v * 10 + (*p - '0')) & 0xffff;
	EXPECT_EQ(parseU16Truncated("99999999999999999999"), v);
}

TEST(Questions, TranscriptIsExact)
{
	// The input is not echoed by a string stream, so what follows each "->" is the answer as the
	// program understood it.
	std::istringstream in("n\n\nexample.org\nAda\n3\n");
	std::ostringstream out;
	StartupAnswers a;
	askServerQuestions(in, out, a);
	askGameQuestions(in, out, a);
	EXPECT_EQ(out.str(),
			"\n\n"
			"Dedicated server? [y = yes]: -> no\n"
			"Port [empty=30000]: -> 30000\n"
			"Address to connect to [empty = host a game]: -> example.org\n"
			"Name of player: -> \"Ada\"\n"
			"1: 640x480 windowed\n"
			"2: 800x600 windowed\n"
			"3: 1024x768 windowed\n"
			"4: 1280x1024 windowed\n"
			"5: 640x480 fullscreen\n"
			"6: 800x600 fullscreen\n"
			"7: 1024x768 fullscreen\n"
			"8: 1280x1024 fullscreen\n"
			"Select a window resolution number [empty = 2]: -> 3: 1024x768 windowed\n");
	EXPECT_FALSE(a.hosting);
	EXPECT_STREQ(a.connect_name, "example.org");
	EXPECT_EQ(a.screenW(), 1024);
	EXPECT_FALSE(a.fullscreen());
}

struct GameCase
{
	const char *input;
	bool hosting;
	const char *address;
	const char *name;
	int resolution;
};

TEST(Questions, AddressNameAndResolution)
{
	// A resolution outside 1 to 8, or no number, falls back to 2. The cut to 16 bits comes before
	// that check, so 65537 becomes 1 and is accepted.
	GameCase cases[] = {
		{"\nBob\n\n", true, "127.0.0.1", "Bob", 2},
		{"host\nabcdefghijklmnopqrstuvwxyz\n0\n", false, "host", "abcdefghijklmnopqrs", 2},
		{"\n\n9\n", true, "127.0.0.1", "", 2},
		{"\n\nabc\n", true, "127.0.0.1", "", 2},
		{"\n\n8\n", true, "127.0.0.1", "", 8},
		{"\n\n65537\n", true, "127.0.0.1", "", 1}, // truncated to 16 bits first
		{"", true, "127.0.0.1", "", 2},             // closed input
	};
	for (auto &c : cases) {
		std::istringstream in(c.input);
		std::ostringstream out;
		StartupAnswers a;
		askGameQuestions(in, out, a);
		EXPECT_EQ(a.hosting, c.hosting) << c.input;
		EXPECT_STREQ(a.connect_name, c.address) << c.input;
		EXPECT_STREQ(a.playername, c.name) << c.input;
		EXPECT_EQ(a.resolution, c.resolution) << c.input;
	}
}

TEST(Questions, LongLineIsCutAndItsRestDoesNotLeak)
{
	// The address keeps 99 of 150 characters and the name 19 of 40. If the rest of a line stayed
	// in the stream, the 51 left over would be taken as the name and the 4 would never reach the
	// resolution.
	std::string longname(150, 'z');
	std::istringstream in(longname + "\n" + std::string(40, 'q') + "\n4\n");
	std::ostringstream out;
	StartupAnswers a;
	askGameQuestions(in, out, a);
	EXPECT_EQ(std::string(a.connect_name), std::string(99, 'z'));
	EXPECT_EQ(std::string(a.playername), std::string(19, 'q'));
	EXPECT_EQ(a.resolution, 4);
}

// The real program, started from a bin/ folder with piped answers.
std::string runProgram(const std::string &input, int *status)
{
	std::string dir = makeTempDir("gm_app");
	std::system(("mkdir -p '" + dir + "/bin'").c_str());
	// No display: the game modes stop where the window would open.
	std::string cmd = "cd '" + dir + "/bin' && printf '" + input + "' | env -u DISPLAY '" GM_BINARY
			"' 2>&1";
	// The shell's printf turns each backslash and n of the input into a newline, so callers write
	// "\\n". A quote or percent sign in the input would be taken by the shell or printf.
	FILE *p = popen(cmd.c_str(), "r");
	std::string out;
	char buf[4096];
	size_t n;
	// Reads to the end of the output before pclose, so the program is not cut off while still
	// writing.
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	*status = pclose(p);
	removeTree(dir);
	return out;
}

// Without a window a game cannot start: a message and status 1, and no
// server was started (it comes after the window).
void expectNoWindow(int status, const std::string &out)
{
	EXPECT_TRUE(WIFEXITED(status)) << out;
	// The status is the shell's, which takes it from the last command of the pipe. A crash shows
	// up there as a number above 128, not as 1.
	EXPECT_EQ(WEXITSTATUS(status), 1) << out;
	EXPECT_NE(out.find("ERROR: Could not create the game window\n"), std::string::npos) << out;
	EXPECT_EQ(out.find("Creating server and client"), std::string::npos) << out;
}

TEST(Program, AsksEverythingThenNeedsAWindow)
{
	int status = -1;
	std::string out = runProgram("n\\n\\nexample.org\\nAda\\n3\\n", &status);
	EXPECT_EQ(out.rfind("gravelmoor with SER_FMT_VER_HIGHEST=1, ENABLE_TESTS=1\n", 0), 0u) << out;
	EXPECT_NE(out.find("Name of player: -> \"Ada\"\n"), std::string::npos) << out;
	EXPECT_NE(out.find("-> 3: 1024x768 windowed\n"), std::string::npos) << out;
	expectNoWindow(status, out);
}

TEST(Program, ClosedInputNeitherLoopsNorCrashes)
{
	// Every answer empty: host a game on port 30000 in an 800x600 window.
	int status = -1;
	// With nothing to print, the program meets the end of input at its first question. If it asked
	// again forever, the read in runProgram would never finish.
	std::string out = runProgram("", &status);
	EXPECT_NE(out.find("Port [empty=30000]: -> 30000\n"), std::string::npos) << out;
	EXPECT_NE(out.find("-> hosting\n"), std::string::npos) << out;
	EXPECT_NE(out.find("-> 2: 800x600 windowed\n"), std::string::npos) << out;
	expectNoWindow(status, out);
}

} // namespace
