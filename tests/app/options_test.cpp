// The command line: accepted and refused arguments, in the parser and in
// the real executable (status, streams, nothing started on a refusal).

#include "app/program.h"
#include "filesys.h"
#include "options.h"
#include "tempdir.h"
#include <CLI/CLI.hpp>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Runs tables of arguments through parseCommandLine and checks the Options and texts that come
// back, then starts the built executable for what only a process can show. Nearly all parser tests
// go through parse(), which hands back the status, the filled options and both streams in one
// Parsed value. Each call starts from fresh Options, so no case depends on an earlier one. The
// last fixture builds a temporary folder with a link to the binary and reads the exit status and
// the two output files of each run.
struct Parsed
{
	// -1 means the arguments were accepted and the program may go on; 2 means they were refused,
	// with the reason in err. The options are compared only after -1.
	int status;
	Options o;
	std::string out, err;
};

// Takes the vector by value because it inserts the program's name at the front. The caller's row
// stays as it was, so its args[0] still names the first option in failure messages. An empty list
// is valid and gives the defaults.
Parsed parse(std::vector<const char *> args)
{
	args.insert(args.begin(), "gravelmoor");
	Parsed p;
	// Both folders are set before parsing, as the parser is expected to leave them alone unless
	// --map or --data is given. The tables count on these two values.
	p.o.map_dir = "../map";
	p.o.data_dir = "../data";
	std::ostringstream out, err;
	p.status = parseCommandLine((int)args.size(), args.data(), p.o, out, err);
	p.out = out.str();
	p.err = err.str();
	return p;
}

// One row of arguments with the values expected afterwards. Options a row does not mention are
// expected at their defaults, such as port 30000 and resolution 2, so each row also shows that one
// option leaves the others alone.
struct AcceptedCase
{
	std::vector<const char *> args;
	bool dedicated;
	u16 port;
	// Expected false only with --address; a dedicated server counts as hosting too.
	bool hosting;
	const char *connect_name;
	const char *playername;
	int resolution;
	const char *map_dir;
	u32 bind_address;
};

TEST(Options, AcceptedArguments)
{
	AcceptedCase cases[] = {
		{{"--dedicated"}, true, 30000, true, "127.0.0.1", "", 2, "../map", 0},
		{{"--dedicated", "--port", "1"}, true, 1, true, "127.0.0.1", "", 2, "../map", 0},
		{{"--port=65535"}, false, 65535, true, "127.0.0.1", "", 2, "../map", 0},
		// Decimal only: a leading zero is not octal.
		{{"--port", "010"}, false, 10, true, "127.0.0.1", "", 2, "../map", 0},
		{{"--port", "5", "--port", "6"}, false, 6, true, "127.0.0.1", "", 2, "../map", 0},
		{{"--address", "example.org", "--name", "Ada"}, false, 30000, false, "example.org", "Ada",
				2, "../map", 0},
		// The name is cut to 19 bytes, as the question cuts it.
		{{"--name", "abcdefghijklmnopqrstuvwxyz"}, false, 30000, true, "127.0.0.1",
				"abcdefghijklmnopqrs", 2, "../map", 0},
		{{"--resolution", "1"}, false, 30000, true, "127.0.0.1", "", 1, "../map", 0},
		{{"--resolution", "8"}, false, 30000, true, "127.0.0.1", "", 8, "../map", 0},
		{{"--map", "/srv/world"}, false, 30000, true, "127.0.0.1", "", 2, "/srv/world", 0},
		{{"--dedicated", "--bind", "127.0.0.1"}, true, 30000, true, "127.0.0.1", "", 2, "../map",
				0x7f000001},
		// A hosted game's client goes to the address its server listens on.
		{{"--bind", "127.0.0.2"}, false, 30000, true, "127.0.0.2", "", 2, "../map", 0x7f000002},
		{{"--bind", "0.0.0.0"}, false, 30000, true, "127.0.0.1", "", 2, "../map", 0},
	};
	for (auto &c : cases) {
		Parsed p = parse(c.args);
		// The label joins at most two arguments, so a row with a single option must not read
		// args[1].
		std::string what = c.args[0] + std::string(c.args.size() > 1 ? c.args[1] : "");
		// A refusal ends the whole test here, since comparing options after it would only add
		// misleading failures.
		ASSERT_EQ(p.status, -1) << what << "\n" << p.err;
		EXPECT_TRUE(p.o.from_command_line) << what;
		EXPECT_EQ(p.o.dedicated, c.dedicated) << what;
		EXPECT_EQ(p.o.port, c.port) << what;
		EXPECT_EQ(p.o.hosting, c.hosting) << what;
		EXPECT_STREQ(p.o.connect_name, c.connect_name) << what;
		EXPECT_STREQ(p.o.playername, c.playername) << what;
		EXPECT_EQ(p.o.resolution, c.resolution) << what;
		EXPECT_EQ(p.o.map_dir, c.map_dir) << what;
		EXPECT_EQ(p.o.data_dir, "../data") << what;
		EXPECT_EQ(p.o.bind_address, c.bind_address) << what;
		EXPECT_EQ(p.out, "") << what;
		EXPECT_EQ(p.err, "") << what;
	}
	// Checked apart from the table, whose rows all expect the data folder to stay as parse() set
	// it.
	EXPECT_EQ(parse({"--data", "/usr/share/gm"}).o.data_dir, "/usr/share/gm");
}

TEST(Options, FrameCap)
{
	// An empty row passes just the program's name and so tests the default. 0 is an accepted value
	// here, unlike for --port, and "060" gives 60, not the octal 48.
	struct Case
	{
		std::vector<const char *> args;
		u16 fps;
	} cases[] = {
		{{}, DEFAULT_FPS_CAP},
		{{"--fps", "0"}, 0},
		{{"--fps", "30"}, 30},
		{{"--fps=1000"}, 1000},
		{{"--fps", "060"}, 60},
	};
	for (auto &c : cases) {
		Parsed p = parse(c.args);
		// The label is the expected value, not args[0], because the first row has no arguments to
		// index.
		EXPECT_EQ(p.status, -1) << c.fps;
		EXPECT_EQ(p.o.fps, c.fps);
	}
}

TEST(Options, Mute)
{
	struct Case
	{
		std::vector<const char *> args;
		bool mute;
	} cases[] = {
		{{}, false},
		{{"--mute"}, true},
		{{"--address", "example.org", "--mute"}, true},
	};
	for (auto &c : cases) {
		Parsed p = parse(c.args);
		EXPECT_EQ(p.status, -1) << c.mute;
		EXPECT_EQ(p.o.mute, c.mute);
	}
}

TEST(Options, WorldMemory)
{
	// 1 and 1048576 are the two ends of the accepted range; the table of refused arguments holds
	// the 0 just below it.
	struct Case
	{
		std::vector<const char *> args;
		u32 mb;
	} cases[] = {
		{{}, 1024},
		{{"--world-memory", "1"}, 1},
		{{"--world-memory=4096"}, 4096},
		{{"--world-memory", "1048576"}, 1048576},
	};
	for (auto &c : cases) {
		Parsed p = parse(c.args);
		EXPECT_EQ(p.status, -1) << c.mb;
		EXPECT_EQ(p.o.world_memory_mb, c.mb);
	}
}

TEST(Options, SendMemory)
{
	// Accepted and refused values share this table, so each row carries its own status. In the
	// refused rows mb serves only as a label in the failure message.
	struct Case
	{
		std::vector<const char *> args;
		int status;
		u32 mb;
	} cases[] = {
		{{}, -1, 64},
		{{"--send-memory", "1"}, -1, 1},
		{{"--send-memory=256"}, -1, 256},
		{{"--send-memory", "0"}, 2, 64},
		{{"--send-memory", "1048577"}, 2, 64},
		{{"--send-memory", "many"}, 2, 64},
	};
	for (auto &c : cases) {
		Parsed p = parse(c.args);
		EXPECT_EQ(p.status, c.status) << c.mb;
		// A refused command line promises nothing about the options, so the value is compared only
		// after acceptance.
		if (c.status == -1) {
			EXPECT_EQ(p.o.send_memory_mb, c.mb);
		}
	}
}

TEST(Options, ServerAdmissionAndGreeting)
{
	struct Case
	{
		std::vector<const char *> args;
		u32 max_players;
		std::string motd;
		// The initializer lets rows without --day-length leave this out. 0 can only mean that the
		// option was not given, because the parser refuses 0 and takes 1 to 1440; the same holds
		// for max_players.
		u32 day_length_minutes = 0;
	} cases[] = {
		{{}, 0, ""},
		{{"--dedicated", "--max-players", "8", "--motd", "Welcome to the moor."}, 8,
				"Welcome to the moor."},
		{{"--max-players", "65535"}, 65535, ""},
		{{"--dedicated", "--day-length", "1"}, 0, "", 1},
		{{"--day-length", "1440"}, 0, "", 1440},
	};
	for (auto &c : cases) {
		Parsed p = parse(c.args);
		EXPECT_EQ(p.status, -1) << c.max_players;
		EXPECT_EQ(p.o.max_players, c.max_players);
		EXPECT_EQ(p.o.motd, c.motd);
		EXPECT_EQ(p.o.day_length_minutes, c.day_length_minutes);
	}
}

// A dedicated server on a database joins its cluster, under --name (the
// player's name elsewhere) or the host's name and the port.
TEST(Options, ClusterMembership)
{
	// The buffer starts zeroed and its last byte is withheld from gethostname, so the text is
	// terminated even if a long host name is cut.
	char host[256] = "";
	ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
	// The longest name a cluster server may have. The rows keep only a pointer to its characters,
	// so the string must outlive the table.
	const std::string hundred(CLUSTER_NAME_MAX, 'n');
	// Without --cluster the name stays empty even on a database. Without --name it is built from
	// host and port, for example the host name followed by ":30007". The longest name must come
	// back whole, although a player's name is cut to 19 bytes.
	struct Case
	{
		std::vector<const char *> args;
		bool cluster;
		std::string name;
	} cases[] = {
		{{"--dedicated", "--store", "postgresql", "--database", "dbname=w"}, false, ""},
		{{"--dedicated", "--store", "postgresql", "--database", "dbname=w", "--cluster"}, true,
				std::string(host) + ":30000"},
		{{"--dedicated", "--port", "30007", "--cluster", "--store", "postgresql", "--database",
				 "dbname=w"},
				true, std::string(host) + ":30007"},
		{{"--dedicated", "--cluster", "--name", "north-1", "--store", "postgresql", "--database",
				 "dbname=w"},
				true, "north-1"},
		{{"--dedicated", "--cluster", "--name", hundred.c_str(), "--store", "postgresql",
				 "--database", "dbname=w"},
				true, hundred},
	};
	for (auto &c : cases) {
		Parsed p = parse(c.args);
		ASSERT_EQ(p.status, -1) << p.err;
		EXPECT_EQ(p.o.cluster, c.cluster);
		EXPECT_EQ(p.o.cluster_name, c.name);
	}
}

// Used by two tables. Both members hold bare pointers, so every argument must be a literal or a
// string that lives as long as the table.
struct RefusedCase
{
	std::vector<const char *> args;
	const char *line; // the first line on standard error
};

TEST(Options, RefusedArgumentsNameTheProblemAndShowTheUsage)
{
	// A number just outside the range is reported with the range, but twenty digits, more than 64
	// bits can hold, are reported as not a number, like signs, hex and trailing letters.
	// --dedicated and --address are tried in both orders because the clash must not depend on
	// which comes first. The long cluster name has 101 bytes, one too many.
	RefusedCase cases[] = {
		{{"--frobnicate"}, "gravelmoor: The following argument was not expected: --frobnicate"},
		{{"world"}, "gravelmoor: The following argument was not expected: world"},
		{{"--port"}, "gravelmoor: --port: the value is missing"},
		{{"--name"}, "gravelmoor: --name: the value is missing"},
		{{"--port", "0"}, "gravelmoor: --port: 0 is out of range 1-65535"},
		{{"--port", "65536"}, "gravelmoor: --port: 65536 is out of range 1-65535"},
		{{"--port", "99999999999999999999"}, "gravelmoor: --port: \"99999999999999999999\" is not a number"},
		{{"--port", "abc"}, "gravelmoor: --port: \"abc\" is not a number"},
		{{"--port", "-1"}, "gravelmoor: --port: \"-1\" is not a number"},
		{{"--port", "12x"}, "gravelmoor: --port: \"12x\" is not a number"},
		{{"--port", "0x10"}, "gravelmoor: --port: \"0x10\" is not a number"},
		{{"--resolution", "0"}, "gravelmoor: --resolution: 0 is out of range 1-8"},
		{{"--resolution", "9"}, "gravelmoor: --resolution: 9 is out of range 1-8"},
		{{"--resolution", "two"}, "gravelmoor: --resolution: \"two\" is not a number"},
		{{"--fps", "1001"}, "gravelmoor: --fps: 1001 is out of range 0-1000"},
		{{"--fps", "-1"}, "gravelmoor: --fps: \"-1\" is not a number"},
		{{"--fps"}, "gravelmoor: --fps: the value is missing"},
		{{"--world-memory", "0"}, "gravelmoor: --world-memory: 0 is out of range 1-1048576"},
		{{"--world-memory", "1x"}, "gravelmoor: --world-memory: \"1x\" is not a number"},
		{{"--bind", "localhost"}, "gravelmoor: --bind: \"localhost\" is not an IPv4 address"},
		{{"--bind", "::1"}, "gravelmoor: --bind: \"::1\" is not an IPv4 address"},
		{{"--dedicated", "--address", "example.org"},
				"gravelmoor: --address joins a game; it cannot be given with --dedicated"},
		{{"--address", "example.org", "--dedicated"},
				"gravelmoor: --address joins a game; it cannot be given with --dedicated"},
		{{"--dedicated", "--cluster"},
				"gravelmoor: --cluster needs --store postgresql --database CONNINFO"},
		{{"--dedicated", "--cluster", "--store", "sqlite"},
				"gravelmoor: --cluster needs --store postgresql --database CONNINFO"},
		{{"--cluster", "--store", "postgresql", "--database", "dbname=w"},
				"gravelmoor: --cluster is for --dedicated"},
		{{"--dedicated", "--cluster", "--store", "postgresql", "--database", "dbname=w",
				 "--convert-map", "--to-store", "dir", "--to-map", "x"},
				"gravelmoor: --cluster runs a server; it cannot be given with --convert-map"},
		{{"--dedicated", "--cluster", "--store", "postgresql", "--database", "dbname=w",
				 "--name", "0123456789012345678901234567890123456789012345678901234567890123456789"
						   "0123456789012345678901234567890"},
				"gravelmoor: --name takes 1 to 100 bytes for a cluster server"},
		{{"--dedicated", "--cluster", "--store", "postgresql", "--database", "dbname=w",
				 "--name", ""},
				"gravelmoor: --name takes 1 to 100 bytes for a cluster server"},
	};
	for (auto &c : cases) {
		Parsed p = parse(c.args);
		EXPECT_EQ(p.status, 2) << c.line;
		EXPECT_EQ(p.out, "") << c.line;
		// Takes the text up to the first line break, or all of it if there is none, so the whole
		// line must match and not just its beginning.
		std::string first = p.err.substr(0, p.err.find('\n'));
		EXPECT_EQ(first, c.line);
		// The line break in the searched text makes the usage start on a line of its own after the
		// problem.
		EXPECT_NE(p.err.find("\nUsage: gravelmoor [OPTIONS]"), std::string::npos) << p.err;
	}
}

TEST(Options, BotArguments)
{
	// The first row shows the defaults: one bot, 20 seconds, range 64 and the name "bot". The last
	// gives --address before --bot and reads "010" as 10.
	struct Case
	{
		std::vector<const char *> args;
		u32 bots, seconds, range;
		const char *playername;
	} cases[] = {
		{{"--bot", "--address", "h"}, 1, 20, 64, "bot"},
		{{"--bot", "--address", "h", "--bots", "1000", "--seconds", "5", "--range", "100",
				 "--name", "load"},
				1000, 5, 100, "load"},
		{{"--address", "h", "--bot", "--range", "0", "--bots", "010"}, 10, 20, 0, "bot"},
	};
	for (auto &c : cases) {
		Parsed p = parse(c.args);
		ASSERT_EQ(p.status, -1) << p.err;
		EXPECT_TRUE(p.o.bot);
		// A bot joins a game elsewhere, so it must never start a server of its own.
		EXPECT_FALSE(p.o.hosting);
		EXPECT_EQ(p.o.bots, c.bots);
		EXPECT_EQ(p.o.bot_seconds, c.seconds);
		EXPECT_EQ(p.o.bot_range, c.range);
		EXPECT_STREQ(p.o.playername, c.playername);
	}
	// Coordinates may be negative, unlike the other numbers. The second row holds both ends of the
	// range, which fit in s16, and "007" is read as 7.
	struct AtCase
	{
		const char *at;
		s16 x, z;
	} at_cases[] = {{"500,-300", 500, -300}, {"-32000,32000", -32000, 32000}, {"0,007", 0, 7}};
	for (auto &c : at_cases) {
		Parsed p = parse({"--bot", "--address", "h", "--at", c.at});
		ASSERT_EQ(p.status, -1) << p.err;
		EXPECT_TRUE(p.o.bot_at_given);
		EXPECT_EQ(p.o.bot_at_x, c.x);
		EXPECT_EQ(p.o.bot_at_z, c.z);
	}
	// The flag is needed because 0 is a valid coordinate, so the values alone cannot tell whether
	// --at was given.
	EXPECT_FALSE(parse({"--bot", "--address", "h"}).o.bot_at_given);
	// Without --bot the name stays empty, as before.
	EXPECT_STREQ(parse({"--address", "h"}).o.playername, "");

	// One byte over the 400 that --say takes. It is a named string because the table below stores
	// only the pointer to its characters.
	static const std::string say_401(401, 'x');
	const char *LONGEST_SAY_AND_ONE = say_401.c_str();
	// Three kinds of refusal: options that need another one, such as --bots without --bot; values
	// out of range or badly formed; and server options given to a program that joins a game. For
	// --at, 32001 gets the range message, while -99999999999, too large for 32 bits, is refused as
	// not X,Z.
	RefusedCase refused[] = {
		{{"--bot"}, "gravelmoor: --bot needs --address HOST"},
		{{"--bot", "--dedicated"}, "gravelmoor: --bot joins a game; it cannot be given with --dedicated"},
		{{"--bot", "--address", "h", "--bots", "0"}, "gravelmoor: --bots: 0 is out of range 1-1000"},
		{{"--bot", "--address", "h", "--bots", "1001"},
				"gravelmoor: --bots: 1001 is out of range 1-1000"},
		{{"--bot", "--address", "h", "--seconds", "0"},
				"gravelmoor: --seconds: 0 is out of range 1-86400"},
		{{"--bot", "--address", "h", "--range", "105"},
				"gravelmoor: --range: 105 is out of range 0-104"},
		{{"--bot", "--address", "h", "--range", "-8"}, "gravelmoor: --range: \"-8\" is not a number"},
		{{"--address", "h", "--bots", "2"}, "gravelmoor: --bots is for --bot"},
		{{"--seconds", "2"}, "gravelmoor: --seconds is for --bot"},
		{{"--range", "16"}, "gravelmoor: --range is for --bot"},
		{{"--say", "hi"}, "gravelmoor: --say is for --bot"},
		{{"--at", "1,2"}, "gravelmoor: --at is for --bot"},
		{{"--bot", "--address", "h", "--at", "12"}, "gravelmoor: --at: \"12\" is not X,Z"},
		{{"--bot", "--address", "h", "--at", "1,x"}, "gravelmoor: --at: \"1,x\" is not X,Z"},
		{{"--bot", "--address", "h", "--at", "1,-"}, "gravelmoor: --at: \"1,-\" is not X,Z"},
		{{"--bot", "--address", "h", "--at", "1,2,3"}, "gravelmoor: --at: \"1,2,3\" is not X,Z"},
		{{"--bot", "--address", "h", "--at", "32001,0"},
				"gravelmoor: --at: 32001 is out of range -32000-32000"},
		{{"--bot", "--address", "h", "--at", "0,-99999999999"},
				"gravelmoor: --at: \"0,-99999999999\" is not X,Z"},
		{{"--bot", "--address", "h", "--say", ""}, "gravelmoor: --say takes 1 to 400 bytes"},
		{{"--bot", "--address", "h", "--say", LONGEST_SAY_AND_ONE},
				"gravelmoor: --say takes 1 to 400 bytes"},
		{{"--max-players", "0"}, "gravelmoor: --max-players: 0 is out of range 1-65535"},
		{{"--address", "h", "--max-players", "3"},
				"gravelmoor: --max-players is for a server (hosted or --dedicated)"},
		{{"--dedicated", "--motd", ""}, "gravelmoor: --motd takes 1 to 400 bytes"},
		{{"--day-length", "0"}, "gravelmoor: --day-length: 0 is out of range 1-1440"},
		{{"--day-length", "1441"}, "gravelmoor: --day-length: 1441 is out of range 1-1440"},
		{{"--address", "h", "--day-length", "5"},
				"gravelmoor: --day-length is for a server (hosted or --dedicated)"},
		{{"--bot", "--address", "h", "--motd", "hi"},
				"gravelmoor: --motd is for a server (hosted or --dedicated)"},
	};
	for (auto &c : refused) {
		Parsed p = parse(c.args);
		EXPECT_EQ(p.status, 2) << c.line;
		EXPECT_EQ(p.err.substr(0, p.err.find('\n')), c.line);
	}
}

TEST(Options, DefaultFoldersAreBesideTheProgramsFolder)
{
	// Everything up to the last slash is kept and "../map" is added, so "bin/gravelmoor" gives
	// "bin/../map" with the ".." left in. A leading "./" alone is dropped, and a bare name counts
	// as started from its own folder.
	struct
	{
		const char *path;
		const char *map;
	} cases[] = {
		{"./gravelmoor", "../map"}, // started from bin/ as always: unchanged
		{"gravelmoor", "../map"},
		{"bin/gravelmoor", "bin/../map"},
		{"/opt/gm/bin/gravelmoor", "/opt/gm/bin/../map"},
		{"../gm/bin/gravelmoor", "../gm/bin/../map"},
	};
	for (auto &c : cases)
		EXPECT_EQ(dirBesideProgram(c.path, "map"), c.map) << c.path;
}

TEST(Options, DecimalValidatorForOtherOptions)
{
	int fps = 0;
	CLI::App app("t", "t");
	// The validator is attached with transform, which may rewrite the text before CLI11 converts
	// it; "0060" has to arrive as 60 and not as octal 48. It works on any CLI::App, without
	// parseCommandLine.
	app.add_option("--fps", fps)->transform(decimalIn(1, 1000));
	const char *ok[] = {"t", "--fps", "0060"};
	EXPECT_NO_THROW(app.parse(3, ok));
	EXPECT_EQ(fps, 60);
	const char *bad[] = {"t", "--fps", "1001"};
	// The same app is parsed a second time; CLI11 clears the earlier results first. 1001 is one
	// above the limit.
	EXPECT_THROW(app.parse(3, bad), CLI::ValidationError);
}

// The real executable: help and version on standard output with status 0,
// refusals on standard error with status 2 before anything starts (no
// banner, no world directory).
class OptionsProgram : public ::testing::Test
{
protected:
	// Lays out root/bin/gravelmoor, where Launch looks by default: it changes to bin and runs
	// ./gravelmoor. If a step fails, the ASSERT keeps the test body from running, and TearDown
	// still removes the folder.
	void SetUp() override
	{
		m_root = makeTempDir("gm_options_test");
		ASSERT_EQ(mkdir((m_root + "/bin").c_str(), 0755), 0);
		ASSERT_EQ(symlink(GM_BINARY, (m_root + "/bin/gravelmoor").c_str()), 0);
	}
	void TearDown() override { removeTree(m_root); }
	std::string m_root;
};

TEST_F(OptionsProgram, StatusesAndStreams)
{
	struct
	{
		std::vector<std::string> args;
		int status;
		// Expected beginnings of the two streams. An empty string matches any text, so it does not
		// demand that the stream be empty.
		const char *out_starts;
		const char *err_starts;
	} cases[] = {
		{{"--version"}, 0, "gravelmoor 0.2.0 (node format 1)\n", ""},
		{{"--help"}, 0, "A networked world", ""},
		{{"--dedicated", "--help"}, 0, "A networked world", ""},
		{{"--port", "70000", "--dedicated"}, 2, "", "gravelmoor: --port: 70000 is out of range"},
		{{"--dedicated", "--address", "h"}, 2, "", "gravelmoor: --address joins a game"},
		{{"--nope"}, 2, "", "gravelmoor: The following argument was not expected: --nope\n"},
	};
	for (auto &c : cases) {
		// commandLine gives standard error its own file, which lets the streams be checked apart.
		// Both files are truncated at each start, so nothing is left over from the case before.
		Program p(m_root, Launch::commandLine(c.args));
		// waitExit returns -1 on a timeout or a death by signal, which equals none of the expected
		// statuses.
		ASSERT_EQ(p.waitExit(20.0), c.status) << c.args[0] << p.output() << p.errors();
		// rfind with position 0 can only match at the very start, so this is a prefix test.
		EXPECT_EQ(p.output().rfind(c.out_starts, 0), 0u) << c.args[0] << p.output();
		EXPECT_EQ(p.errors().rfind(c.err_starts, 0), 0u) << c.args[0] << p.errors();
		if (c.status == 2) {
			EXPECT_NE(p.errors().find("Usage: gravelmoor [OPTIONS]"), std::string::npos);
		}
		// The program runs in root/bin, so its default ../map would appear here. The rows with
		// --dedicated matter most: a server that started before the refusal or the help text would
		// have made its world.
		EXPECT_FALSE(fs::PathExists(m_root + "/map")) << c.args[0];
	}
}

} // namespace
