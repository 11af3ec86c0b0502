// The headless clients: their names, their result line, and real bot
// processes against a real dedicated server on loopback.

#include "app/program.h"
#include "bot.h"
#include "filesys.h"
#include "server/testclient.h"
#include "tempdir.h"
#include <gtest/gtest.h>
#include <memory>
#include <chrono>
#include <cmath>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

TEST(BotNames, OneKeepsTheNameMoreAreNumberedAndAllAreCut)
{
	struct Case
	{
		std::string name;
		u32 k;
		std::vector<std::string> names;
	} cases[] = {
		{"bot", 1, {"bot"}},
		{"bot", 3, {"bot1", "bot2", "bot3"}},
		{"abcdefghijklmnopqrs", 1, {"abcdefghijklmnopqrs"}},
		// 19 bytes a name holds: the number goes past the cut.
		{"abcdefghijklmnopq", 12, {"abcdefghijklmnopq1", "abcdefghijklmnopq2",
				"abcdefghijklmnopq3", "abcdefghijklmnopq4", "abcdefghijklmnopq5",
				"abcdefghijklmnopq6", "abcdefghijklmnopq7", "abcdefghijklmnopq8",
				"abcdefghijklmnopq9", "abcdefghijklmnopq10", "abcdefghijklmnopq11",
				"abcdefghijklmnopq12"}},
		{"abcdefghijklmnopqr", 10, {"abcdefghijklmnopqr1", "abcdefghijklmnopqr2",
				"abcdefghijklmnopqr3", "abcdefghijklmnopqr4", "abcdefghijklmnopqr5",
				"abcdefghijklmnopqr6", "abcdefghijklmnopqr7", "abcdefghijklmnopqr8",
				"abcdefghijklmnopqr9", "abcdefghijklmnopqr1"}},
	};
	for (auto &c : cases)
		EXPECT_EQ(botNames(c.name, c.k), c.names) << c.name << " x" << c.k;
	EXPECT_EQ(botNames("b", 1000).back(), "b1000");
}

// Around a column: the center first, every column its own, at least the
// spacing apart, and the spread as small as a square spiral makes it.
TEST(BotPlaces, TheCenterFirstThenRingsTheSpacingApart)
{
	struct Case
	{
		v2s16 center;
		u32 k;
		s32 reach; // the farthest any column may be from the center, per axis
	} cases[] = {
		{v2s16(0, 0), 1, 0},
		{v2s16(500, -300), 9, BOT_SPACING_NODES},
		{v2s16(500, -300), 10, 2 * BOT_SPACING_NODES},
		{v2s16(-32000, 32000), 60, 4 * BOT_SPACING_NODES},
		{v2s16(7, 7), 1000, 16 * BOT_SPACING_NODES},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.k);
		std::vector<v2s16> places = botPlaces(c.center, c.k);
		ASSERT_EQ(places.size(), c.k);
		EXPECT_EQ(places[0], c.center);
		std::set<std::pair<s32, s32>> seen;
		for (const v2s16 &p : places) {
			EXPECT_LE(std::abs(p.X - c.center.X), c.reach);
			EXPECT_LE(std::abs(p.Y - c.center.Y), c.reach);
			EXPECT_EQ((p.X - c.center.X) % BOT_SPACING_NODES, 0);
			EXPECT_EQ((p.Y - c.center.Y) % BOT_SPACING_NODES, 0);
			EXPECT_TRUE(seen.insert({p.X, p.Y}).second) << p.X << "," << p.Y;
		}
	}
}

TEST(BotLine, TimesInSecondsOrADash)
{
	struct Case
	{
		u32 blocks;
		double first125, view;
		const char *line;
	} cases[] = {
		{729, 0.4123, 2.0, "bot Ada: blocks=729 first125=0.41 view=2.00"},
		{130, 0.999, -1, "bot Ada: blocks=130 first125=1.00 view=-"},
		{0, -1, -1, "bot Ada: blocks=0 first125=- view=-"},
		{100000, 19.996, 123.4, "bot Ada: blocks=100000 first125=20.00 view=123.40"},
	};
	for (auto &c : cases)
		EXPECT_EQ(botLine("Ada", c.blocks, c.first125, c.view), c.line);
}

class BotProcess : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_root = makeTempDir("gm_bot_test");
		ASSERT_EQ(mkdir((m_root + "/bin").c_str(), 0755), 0);
		ASSERT_EQ(symlink(GM_BINARY, (m_root + "/bin/gravelmoor").c_str()), 0);
	}
	void TearDown() override { removeTree(m_root); }

	// A dedicated server with a new world on a free port.
	std::unique_ptr<Program> startServer(u16 &port, Launch::Input input = Launch::DEV_NULL)
	{
		for (int attempt = 0; attempt < 5; attempt++) {
			removeTree(m_root + "/map");
			port = pickFreeUdpPort();
			Launch l;
			l.args = {"--dedicated", "--port", std::to_string(port), "--map", m_root + "/map"};
			l.stdin_from = input;
			l.outname = "server.txt";
			std::unique_ptr<Program> p(new Program(m_root, l));
			if (p->waitFor("Server started on port " + std::to_string(port), 20) !=
					std::string::npos)
				return p;
		}
		return NULL;
	}
	std::unique_ptr<Program> startBots(std::vector<std::string> args)
	{
		Launch l;
		l.args = {"--bot"};
		l.args.insert(l.args.end(), args.begin(), args.end());
		l.stdin_from = Launch::DEV_NULL;
		l.outname = "bot.txt";
		l.errname = "bot.err";
		return std::unique_ptr<Program>(new Program(m_root, l));
	}
	// The result lines of the output.
	static std::vector<std::smatch> results(const std::string &out, std::vector<std::string> &keep)
	{
		static const std::regex line(
				"^bot ([^:]+): blocks=([0-9]+) first125=([0-9]+\\.[0-9][0-9]|-) "
				"view=([0-9]+\\.[0-9][0-9]|-)$");
		std::vector<std::smatch> found;
		size_t at = 0;
		keep.clear();
		while (at < out.size()) {
			size_t end = out.find('\n', at);
			if (end == std::string::npos)
				end = out.size();
			keep.push_back(out.substr(at, end - at));
			at = end + 1;
		}
		for (auto &l : keep) {
			std::smatch m;
			if (std::regex_match(l, m, line))
				found.push_back(m);
		}
		return found;
	}

	std::string m_root;
};

TEST_F(BotProcess, BotsReachTheirViewAgainstARealServer)
{
	u16 port;
	std::unique_ptr<Program> server = startServer(port);
	ASSERT_NE(server, nullptr);
	// Range 32: the displayed area is the 5 x 5 x 5 blocks around the camera.
	// 20 s of stay: under ThreadSanitizer 6 s did not always see the view made.
	std::unique_ptr<Program> bots = startBots({"--address", "127.0.0.1", "--port",
			std::to_string(port), "--bots", "2", "--name", "tester", "--seconds", "20",
			"--range", "32"});
	ASSERT_EQ(bots->waitExit(60), 0) << bots->output() << bots->errors();
	std::vector<std::string> lines;
	std::vector<std::smatch> got = results(bots->output(), lines);
	ASSERT_EQ(got.size(), 2u) << bots->output();
	for (size_t i = 0; i < got.size(); i++) {
		EXPECT_EQ(got[i][1].str(), "tester" + std::to_string(i + 1));
		EXPECT_GE(std::stoul(got[i][2].str()), 125u) << got[i][0];
		EXPECT_NE(got[i][3].str(), "-") << got[i][0];
		EXPECT_NE(got[i][4].str(), "-") << got[i][0];
		// Both around the eyes' block: at range 32 the first area is the
		// view, whichever block the feet stand in.
		EXPECT_LE(std::stod(got[i][3].str()), 6.0) << got[i][0];
		EXPECT_LE(std::stod(got[i][4].str()), 6.0) << got[i][0];
	}
	// Both joined the server as players.
	EXPECT_NE(server->output().find("\"tester1\""), std::string::npos) << server->output();
	EXPECT_NE(server->output().find("\"tester2\""), std::string::npos) << server->output();
}

// Chat checked from outside without a window: each bot says its text once
// and hears both, its own too; the server prints both.
TEST_F(BotProcess, BotsSayTheirTextAndHearEveryone)
{
	u16 port;
	std::unique_ptr<Program> server = startServer(port);
	ASSERT_NE(server, nullptr);
	std::unique_ptr<Program> bots = startBots({"--address", "127.0.0.1", "--port",
			std::to_string(port), "--bots", "2", "--name", "talker", "--seconds", "3",
			"--range", "16", "--say", "hello \xff"});
	ASSERT_EQ(bots->waitExit(60), 0) << bots->output() << bots->errors();
	std::string out = bots->output();
	for (const char *who : {"talker1", "talker2"}) {
		EXPECT_NE(server->waitFor(std::string(who) + ": hello \xef\xbf\xbd\n", 10), std::string::npos)
				<< server->output();
		// Its own under its name; the other's under a name or, before the
		// server's name list, a number.
		std::regex heard("bot " + std::string(who) + " heard: (talker[12]|#[0-9]+): hello \xef\xbf\xbd");
		std::vector<std::string> lines;
		results(out, lines);
		int n = 0;
		bool own = false;
		for (const std::string &l : lines) {
			std::smatch m;
			if (!std::regex_match(l, m, heard))
				continue;
			n++;
			own |= m[1].str() == who;
		}
		EXPECT_EQ(n, 2) << out;
		EXPECT_TRUE(own) << out;
	}
}

// --at: the server sees each bot on its own column around the point (not at
// its spawn near the world's middle) and serves them their view there.
TEST_F(BotProcess, BotsStandAroundTheColumnTheyAreGiven)
{
	u16 port;
	std::unique_ptr<Program> server = startServer(port, Launch::PIPE);
	ASSERT_NE(server, nullptr);
	const v2s16 center(600, -400);
	const u32 k = 3;
	std::unique_ptr<Program> bots = startBots({"--address", "127.0.0.1", "--port",
			std::to_string(port), "--bots", std::to_string(k), "--name", "placed",
			"--seconds", "20", "--range", "16", "--at", "600,-400"});
	std::set<std::pair<long, long>> wanted;
	for (const v2s16 &p : botPlaces(center, k))
		wanted.insert({(long)(p.X * NODE_SIZE), (long)(p.Y * NODE_SIZE)});
	// Where the server has them, from its status, until all three are there.
	static const std::regex player("^[0-9]+: \"placed[0-9]\" \\(([-0-9.e]+),[-0-9.e]+,([-0-9.e]+)\\) ");
	std::set<std::pair<long, long>> at;
	size_t from = 0;
	for (int look = 0; look < 120 && at != wanted; look++) {
		server->input("status\n");
		size_t end = server->waitFor("world: ", 10, from);
		ASSERT_NE(end, std::string::npos) << server->output();
		std::string out = server->output();
		std::string listing = out.substr(from, end - from);
		from = end + 1;
		at.clear();
		std::vector<std::string> lines;
		results(listing, lines);
		for (const std::string &l : lines) {
			std::smatch m;
			if (std::regex_search(l, m, player))
				at.insert({std::lround(std::stod(m[1].str())), std::lround(std::stod(m[2].str()))});
		}
		if (at != wanted)
			std::this_thread::sleep_for(std::chrono::milliseconds(250));
	}
	EXPECT_EQ(at, wanted) << server->output();
	// Their stay as the other bot tests give theirs, for the view there.
	ASSERT_EQ(bots->waitExit(60), 0) << bots->output() << bots->errors();
	std::vector<std::string> lines;
	std::vector<std::smatch> got = results(bots->output(), lines);
	ASSERT_EQ(got.size(), k) << bots->output();
	for (auto &g : got)
		EXPECT_NE(g[4].str(), "-") << g[0];
}

TEST_F(BotProcess, ABotThatCannotConnectReportsNothingAndEndsWithStatus1)
{
	// Nobody listens on this port.
	u16 port = pickFreeUdpPort();
	std::unique_ptr<Program> bots = startBots(
			{"--address", "127.0.0.1", "--port", std::to_string(port), "--seconds", "1"});
	ASSERT_EQ(bots->waitExit(30), 1) << bots->output() << bots->errors();
	std::vector<std::string> lines;
	std::vector<std::smatch> got = results(bots->output(), lines);
	ASSERT_EQ(got.size(), 1u) << bots->output();
	EXPECT_EQ(got[0][0].str(), "bot bot: blocks=0 first125=- view=-");
}

// A stop signal ends the bots' stay early, in order: each leaves (the
// server removes its player at once, not at its time-out), their lines
// come as at the end, and the status is 0.
TEST_F(BotProcess, StopSignalsMakeTheBotsLeaveInOrderAndPrintTheirLines)
{
	for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
		SCOPED_TRACE(sig);
		u16 port;
		std::unique_ptr<Program> server = startServer(port);
		ASSERT_NE(server, nullptr);
		std::unique_ptr<Program> bots = startBots({"--address", "127.0.0.1", "--port",
				std::to_string(port), "--bots", "2", "--name", "quitter", "--seconds", "600",
				"--range", "16"});
		// Both joined: the server lists them.
		ASSERT_NE(server->waitFor("\"quitter2\"", 30), std::string::npos) << server->output();
		ASSERT_NE(server->waitFor("\"quitter1\"", 30), std::string::npos) << server->output();
		bots->signal(sig);
		ASSERT_EQ(bots->waitExit(30), 0) << bots->output() << bots->errors();
		std::vector<std::string> lines;
		std::vector<std::smatch> got = results(bots->output(), lines);
		ASSERT_EQ(got.size(), 2u) << bots->output();
		EXPECT_EQ(got[0][1].str(), "quitter1");
		EXPECT_EQ(got[1][1].str(), "quitter2");
		size_t left = 0;
		for (int i = 0; i < 2; i++) {
			left = server->waitFor(" left. Removing its player.", 10, left);
			ASSERT_NE(left, std::string::npos) << server->output();
			left++;
		}
	}
}
