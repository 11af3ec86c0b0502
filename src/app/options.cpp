/*
 * Turns argv into a filled Options record, and later opens the world store and joins the cluster
 * that the record names. CLI11 writes plain values straight into Options, while texts that need
 * converting or cutting wait in a Texts. Ranges and forms are checked option by option during the
 * parse, then checkOptions judges the combinations, and after that parseCommandLine converts the
 * waiting texts. The late conversions ignore their results because the same parsers have already
 * accepted the same text in the checks. The directory functions work without a parse, since main
 * needs their defaults first.
 */
#include "options.h"
#include "clientserver.h"
#include "clusterblocks.h"
#include "gamecontrols.h"
#include "mapnode.h"
#include "timeofday.h"
#include <CLI/CLI.hpp>
#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/auxv.h>
#include <unistd.h>

#ifndef GRAVELMOOR_VERSION
#error "GRAVELMOOR_VERSION comes from the build"
#endif

std::string versionLine()
{
	std::ostringstream s;
	s << "gravelmoor " << GRAVELMOOR_VERSION << " (node format " << (int)SER_FMT_VER_HIGHEST
	  << ")";
	return s.str();
}

// Cuts at the last slash and steps up from what is left. "/opt/g/bin/gravelmoor" with "map" gives
// "/opt/g/bin/../map"; "./gravelmoor" and a bare "gravelmoor" both count as "." and give "../map";
// "/gravelmoor" gives "/../map". The path is put together as text, so nothing here tells whether
// the folder exists.
std::string dirBesideProgram(const std::string &program_path, const char *name)
{
	size_t slash = program_path.rfind('/');
	std::string dir = slash == std::string::npos ? "." : program_path.substr(0, slash);
	if (slash == 0)
		dir = "/";
	if (dir == ".")
		return std::string("../") + name;
	if (dir == "/")
		return std::string("/../") + name;
	return dir + "/../" + name;
}

std::string defaultDirBesideBin(const char *name)
{
	// The path given to exec, as given: not resolved through links, so
	// that a link in another folder finds the folders beside the link.
	const char *started = (const char *)getauxval(AT_EXECFN);
	return dirBesideProgram(started ? started : "./gravelmoor", name);
}

// Used with transform(), so the validator may rewrite the text before CLI11 converts it to the
// field's type. A returned text is the refusal, an empty one accepts. Signs and blanks are refused
// along with letters, so a negative lo would admit nothing below 0.
CLI::Validator decimalIn(long lo, long hi)
{
	std::string desc = std::to_string(lo) + "-" + std::to_string(hi);
	return CLI::Validator(
			[lo, hi](std::string &s) -> std::string {
				// 18 digits at most keep std::stol below from overflowing a 64-bit long, whose
				// largest value has 19 digits. Leading zeros count towards the 18.
				bool digits = !s.empty() && s.size() <= 18;
				for (char c : s)
					digits = digits && c >= '0' && c <= '9';
				if (!digits)
					return "\"" + s + "\" is not a number";
				long v = std::stol(s);
				if (v < lo || v > hi)
					return s + " is out of range " + std::to_string(lo) + "-" + std::to_string(hi);
				// Without leading zeros: the conversion after this would
				// read "010" as octal.
				s = std::to_string(v);
				return std::string();
			},
			desc);
}

namespace
{

// Values that land in fixed-size buffers or need a conversion first.
struct Texts
{
	std::string address;
	std::string name;
	std::string bind;
	// Converted by parseCommandLine even when --store is not given, and a default does not pass
	// through storeKindCheck, so this must stay a word that parseWorldStoreKind accepts.
	std::string store = "dir";
	std::string to_store;
	std::string at;
};

// "X,Z": two decimal integers, each an optional minus and digits.
bool parseColumn(const std::string &s, long &x, long &z)
{
	// Splits at the first comma: "100,-250" gives x = 100 and z = -250. A second comma lands in
	// the Z part and is refused there as a non-digit. x may already be written when Z turns out
	// bad, so use neither after false.
	size_t comma = s.find(',');
	if (comma == std::string::npos)
		return false;
	auto number = [](const std::string &n, long &v) {
		// Index of the first digit, 1 after a minus. A size equal to it means that no digit
		// follows, as in "" or "-".
		size_t digits = !n.empty() && n[0] == '-' ? 1 : 0;
		// Nine digits at most fit even a 32-bit long, so std::stol cannot throw for range.
		if (n.size() == digits || n.size() > digits + 9)
			return false;
		for (size_t i = digits; i < n.size(); i++)
			if (n[i] < '0' || n[i] > '9')
				return false;
		v = std::stol(n);
		return true;
	};
	return number(s.substr(0, comma), x) && number(s.substr(comma + 1), z);
}

CLI::Validator storeKindCheck()
{
	return CLI::Validator(
			[](std::string &s) -> std::string {
				// Filled and dropped: the check leaves the text as it is, and parseCommandLine
				// parses it again into Options.
				WorldStoreKind k;
				if (!parseWorldStoreKind(s, k))
					return "\"" + s + "\" is not dir, sqlite or postgresql";
				return std::string();
			},
			"KIND");
}

// The host's name and the port, as a cluster knows a server that was
// given no --name.
std::string defaultClusterName(u16 port)
{
	// Zero-filled and offered one byte short, so the text stays terminated even if gethostname
	// cuts a long name without ending it.
	char host[256] = "";
	if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0')
		strcpy(host, "localhost");
	return std::string(host) + ":" + std::to_string(port);
}

// Binds the options to fields of o and t by reference, so both must live until the parse is over.
// The defaults set first apply to options added after them, so new options belong below that line.
// An option that is not given leaves its field at the initial value.
void addOptions(CLI::App &app, Options &o, Texts &t)
{
	// As usual for Unix programs: an option given twice takes the last value.
	app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
	app.add_flag("--dedicated", o.dedicated, "run a dedicated server (no window)");
	// The range keeps the number within the u16 field. Port 0 is refused here.
	app.add_option("--port", o.port, "UDP port (default 30000)")
			->type_name("N")
			->transform(decimalIn(1, 65535));
	app.add_option("--address", t.address, "join HOST instead of hosting a game")
			->type_name("HOST");
	// One option for three uses: the player's name, the stem of the bots' names, and with
	// --cluster the server's name. The first two are cut to fit playername; a cluster name is kept
	// whole and checkOptions limits its length.
	app.add_option("--name", t.name, "player name (at most 19 bytes are kept)")
			->type_name("NAME");
	// A row number, not an index: StartupAnswers reads g_resolutions[resolution - 1], so a value
	// outside 1 to RESOLUTION_COUNT would read past the table.
	app.add_option("--resolution", o.resolution,
			   "window resolution row: 1-4 windowed 640x480, 800x600, 1024x768, 1280x1024; "
			   "5-8 the same fullscreen (default 2)")
			->type_name("N")
			->transform(decimalIn(1, RESOLUTION_COUNT));
	app.add_option("--fps", o.fps, "frame rate cap, 0 = no cap (default 60)")
			->type_name("N")
			->transform(decimalIn(0, 1000));
	app.add_flag("--mute", o.mute, "no sound: the game opens no sound device");
	app.add_option("--world-memory", o.world_memory_mb,
			   "megabytes of loaded world blocks before unused parts unload early "
			   "(default 1024)")
			->type_name("MB")
			->transform(decimalIn(1, 1048576));
	// The upper bound is 2^30, which fits the u32 field. The same amount in bytes does not fit 32
	// bits, so widen before multiplying.
	app.add_option("--world-disk", o.world_disk_mb,
			   "a server makes no new area once its world takes MB megabytes on disk "
			   "(default: no limit)")
			->type_name("MB")
			->transform(decimalIn(1, 1073741824));
	app.add_option("--send-memory", o.send_memory_mb,
			   "megabytes of data a server sends and keeps until acknowledged, all "
			   "players together; a player over its share gets no more blocks until "
			   "it acknowledges (default 64)")
			->type_name("MB")
			->transform(decimalIn(1, 1048576));
	app.add_option("--max-players", o.max_players,
			   "a server admits at most N players at once; more are told the server is full "
			   "(default: no limit)")
			->type_name("N")
			->transform(decimalIn(1, 65535));
	app.add_option("--motd", o.motd, "a server sends TEXT to each player's chat as it joins")
			->type_name("TEXT");
	app.add_flag("--accounts", o.accounts,
			"a server keeps accounts: a name belongs to who first joined with it, and every "
			"player logs in with a password");
	// The delimiter splits one argument into several entries: "a,b" becomes two names.
	app.add_option("--operators", o.operators,
			   "with --accounts: these names may use the operators' commands (and no join "
			   "may register them)")
			->type_name("NAME,...")
			->delimiter(',');
	// The parse stores just the path; readPasswordFile opens the file later, so an unreadable file
	// is no command line error.
	app.add_option("--password-file", o.password_file,
			   "the password for a server's login, from the first line of FILE (never on "
			   "the command line; with --bot, every bot's)")
			->type_name("FILE");
	// 0 is below the range, so in the field it can go on meaning that no length was given.
	app.add_option("--day-length", o.day_length_minutes,
			   "a server's day and night last MINUTES, 1-1440 (default: what the world "
			   "keeps, 20 for a new one)")
			->type_name("MINUTES")
			->transform(decimalIn(DAY_LENGTH_MIN_MINUTES, DAY_LENGTH_MAX_MINUTES));
	app.add_option("--map", o.map_dir, "world directory (default: map beside the bin folder)")
			->type_name("DIR");
	app.add_option("--data", o.data_dir, "data directory (default: data beside the bin folder)")
			->type_name("DIR");
	app.add_option("--bind", t.bind, "local IPv4 address to listen on (default: every one)")
			->type_name("ADDR")
			->check(CLI::Validator(
					[](std::string &s) -> std::string {
						// Thrown away after the test; parseCommandLine converts the accepted text
						// again. inet_pton wants all four decimal parts, so "127.1" and host names
						// are refused.
						struct in_addr a;
						if (inet_pton(AF_INET, s.c_str(), &a) != 1)
							return "\"" + s + "\" is not an IPv4 address";
						return std::string();
					},
					"IPv4"));
	app.add_option("--store", t.store, "where the world is kept: dir (files in --map, the "
									   "default), sqlite (world.sqlite in --map) or "
									   "postgresql (--database)")
			->type_name("KIND")
			->check(storeKindCheck());
	app.add_option("--database", o.database,
			   "with --store postgresql: a libpq connection string (a password from "
			   "PGPASSWORD or ~/.pgpass)")
			->type_name("CONNINFO");
	app.add_flag("--cluster", o.cluster,
			"with --dedicated and --store postgresql: join the cluster of the servers whose "
			"--cluster store is that database (with --name the server's name in it, default "
			"HOSTNAME:PORT)");
	app.add_flag("--convert-map", o.convert_map,
			"copy the world of --store (with --map or --database) into --to-store (with "
			"--to-map or --to-database), verify the copy and exit");
	app.add_option("--to-store", t.to_store, "with --convert-map: the kind of the target")
			->type_name("KIND")
			->check(storeKindCheck());
	app.add_option("--to-map", o.to_map, "with --convert-map: the target's directory")
			->type_name("DIR");
	app.add_option("--to-database", o.to_database,
			"with --convert-map: the target's libpq connection string")
			->type_name("CONNINFO");
	app.add_option("--map-image", o.map_image,
			   "write a top-down picture of the world in --map to FILE (PNG) and exit")
			->type_name("FILE");
	app.add_flag("--bot", o.bot, "headless clients join HOST and report how fast the world "
								 "around them filled in");
	app.add_option("--bots", o.bots, "with --bot: clients at once, named NAME1...NAMEK "
								   "(default 1)")
			->type_name("K")
			->transform(decimalIn(1, 1000));
	app.add_option("--seconds", o.bot_seconds, "with --bot: seconds they stay (default 20)")
			->type_name("S")
			->transform(decimalIn(1, 86400));
	app.add_option("--range", o.bot_range, "with --bot: viewing range in nodes (default 64)")
			->type_name("NODES")
			->transform(decimalIn(0, RANGE_MAX_NODES));
	app.add_option("--say", o.bot_say, "with --bot: each says TEXT in the chat once all have joined and "
			"prints what it hears")->type_name("TEXT");
	app.add_option("--at", t.at, "with --bot: they stand around node column X,Z instead of the "
								 "server's spawn")
			->type_name("X,Z")
			->check(CLI::Validator(
					[](std::string &s) -> std::string {
						long x, z;
						if (!parseColumn(s, x, z))
							return "\"" + s + "\" is not X,Z";
						// Both coordinates must pass. The limit of 32000 lies inside the range of
						// s16, up to 32767, which makes the later casts to s16 exact.
						for (long v : {x, z})
							if (v < -BOT_AT_LIMIT_NODES || v > BOT_AT_LIMIT_NODES)
								return std::to_string(v) + " is out of range " +
										std::to_string(-BOT_AT_LIMIT_NODES) + "-" +
										std::to_string(BOT_AT_LIMIT_NODES);
						return std::string();
					},
					"X,Z"));
}

// Refusals that involve more than one option; an empty text accepts.
std::string checkOptions(const CLI::App &app, const Options &o, const Texts &t)
{
	// The first refusal that applies is the one reported, so the order of the tests decides the
	// message: --dedicated with both --bot and --address is told about --address. Tests on
	// app.count() ask whether an option was typed at all, which a field holding its default cannot
	// tell; they need the parse to be finished.
	if (o.dedicated && app.count("--address") > 0)
		return "--address joins a game; it cannot be given with --dedicated";
	if (o.bot && o.dedicated)
		return "--bot joins a game; it cannot be given with --dedicated";
	if (o.bot && app.count("--address") == 0)
		return "--bot needs --address HOST";
	// The count separates --say with an empty text, which is refused, from no --say, which leaves
	// the bots silent.
	if (o.bot_say.size() > CHAT_MESSAGE_MAX || (app.count("--say") > 0 && o.bot_say.empty()))
		return "--say takes 1 to " + std::to_string(CHAT_MESSAGE_MAX) + " bytes";
	if (o.convert_map && app.count("--to-store") == 0)
		return "--convert-map needs --to-store KIND";
	// Refused, not ignored: someone who forgot --convert-map would otherwise start a game instead
	// of a copy.
	if (!o.convert_map)
		for (const char *name : {"--to-store", "--to-map", "--to-database"})
			if (app.count(name) > 0)
				return std::string(name) + " is for --convert-map";
	// Goes by the typed word, because o.store and o.to_store still hold their defaults here:
	// parseCommandLine converts the kinds after this function has accepted.
	if (o.convert_map && app.get_option("--to-store")->as<std::string>() == "postgresql" &&
			app.count("--to-database") == 0)
		return "--to-store postgresql needs --to-database CONNINFO";
	if (o.convert_map && app.get_option("--to-store")->as<std::string>() != "postgresql" &&
			app.count("--to-map") == 0)
		return "--convert-map needs --to-map DIR for that target";
	// Together with the next test this ties the two options to each other: past them, --database
	// was given exactly when the store is postgresql.
	if (app.count("--database") > 0 && app.get_option("--store")->as<std::string>() != "postgresql")
		return "--database is for --store postgresql";
	if (app.get_option("--store")->as<std::string>() == "postgresql" &&
			app.count("--database") == 0)
		return "--store postgresql needs --database CONNINFO";
	if (o.cluster && app.get_option("--store")->as<std::string>() != "postgresql")
		return "--cluster needs --store postgresql --database CONNINFO";
	if (o.cluster && !o.dedicated)
		return "--cluster is for --dedicated";
	if (o.cluster && o.convert_map)
		return "--cluster runs a server; it cannot be given with --convert-map";
	// A cluster name of the wrong length is refused where a player name would be cut: two long
	// names cut alike would become one name. The length counts bytes, not characters.
	if (o.cluster && app.count("--name") > 0 &&
			(t.name.empty() || t.name.size() > CLUSTER_NAME_MAX))
		return "--name takes 1 to " + std::to_string(CLUSTER_NAME_MAX) +
				" bytes for a cluster server";
	if (app.count("--motd") > 0 && (o.motd.empty() || o.motd.size() > CHAT_MESSAGE_MAX))
		return "--motd takes 1 to " + std::to_string(CHAT_MESSAGE_MAX) + " bytes";
	if (app.count("--operators") > 0 && !o.accounts)
		return "--operators is for --accounts";
	if (app.count("--password-file") > 0 && o.dedicated)
		return "--password-file is for a client";
	// These settings belong to whoever runs the server, so both ways of joining someone else's,
	// --bot and --address, refuse them.
	for (const char *name : {"--max-players", "--motd", "--accounts", "--operators",
			 "--day-length"})
		if ((o.bot || app.count("--address") > 0) && app.count(name) > 0)
			return std::string(name) + " is for a server (hosted or --dedicated)";
	for (const char *name : {"--bots", "--seconds", "--range", "--say", "--at"})
		if (!o.bot && app.count(name) > 0)
			return std::string(name) + " is for --bot";
	return std::string();
}

// Zeroes the whole buffer before copying, so the text is terminated and no old bytes stay behind
// it; this matters for playername, which is sent at full length. size must be at least 1, or size
// - 1 wraps around.
void copyCut(char *buf, size_t size, const std::string &s)
{
	memset(buf, 0, size);
	memcpy(buf, s.data(), utf8CutLength(s.data(), s.size(), size - 1));
}

} // namespace

// CLI11 fills o while it parses, so after status 2 o may hold part of a refused command line. The
// caller must then end with the status and not use o.
int parseCommandLine(int argc, const char *const *argv, Options &o, std::ostream &out,
		std::ostream &err)
{
	CLI::App app("A networked world of cubic nodes: hosts or joins a game, or runs a "
				 "dedicated server.\nWithout options the start-up questions are asked.",
			"gravelmoor");
	app.set_help_flag("--help", "print this help and exit");
	app.set_version_flag("--version", versionLine(), "print the version and exit");
	Texts t;
	addOptions(app, o, t);

	std::string problem;
	// The handlers run from special to general. Help, version and ArgumentMismatch all derive from
	// ParseError, so a ParseError handler placed first would report --help as a mistake and return
	// 2.
	try {
		app.parse(argc, argv);
		problem = checkOptions(app, o, t);
	} catch (const CLI::CallForHelp &) {
		out << app.help();
		return 0;
	} catch (const CLI::CallForVersion &) {
		out << versionLine() << std::endl;
		return 0;
	} catch (const CLI::ArgumentMismatch &e) {
		// The library says "--port: 1 required N:1-65535 missing".
		problem = e.what();
		// The text before the first colon is the option's name, so the library's line becomes
		// "--port: the value is missing". Mismatches that do not end in " missing" keep the
		// library's words.
		size_t colon = problem.find(':');
		if (colon != std::string::npos && problem.size() > 8 &&
				problem.compare(problem.size() - 8, 8, " missing") == 0)
			problem = problem.substr(0, colon) + ": the value is missing";
	} catch (const CLI::ParseError &e) {
		problem = e.what();
	}
	// Refusals by the library and by checkOptions meet here and leave by the same exit.
	if (!problem.empty()) {
		// One line, whatever the library put in it.
		for (char &c : problem)
			if (c == '\n')
				c = ' ';
		err << "gravelmoor: " << problem << std::endl << app.help();
		return 2;
	}

	// From here on the command line is accepted. The flag keeps main from asking the start-up
	// questions.
	o.from_command_line = true;
	o.hosting = t.address.empty();
	copyCut(o.connect_name, sizeof(o.connect_name), o.hosting ? "127.0.0.1" : t.address);
	copyCut(o.playername, sizeof(o.playername), o.bot && t.name.empty() ? "bot" : t.name);
	parseWorldStoreKind(t.store, o.store);
	if (!t.at.empty()) {
		long x, z;
		parseColumn(t.at, x, z);
		o.bot_at_given = true;
		// Exact, since the check on --at holds both values within BOT_AT_LIMIT_NODES.
		o.bot_at_x = (s16)x;
		o.bot_at_z = (s16)z;
	}
	if (o.convert_map)
		parseWorldStoreKind(t.to_store, o.to_store);
	o.bind_text = t.bind;
	// Takes the full text of --name, not the cut copy in playername. The default holds the port,
	// so it is made after the parse has set o.port.
	if (o.cluster)
		o.cluster_name = !t.name.empty() ? t.name : defaultClusterName(o.port);
	if (!t.bind.empty()) {
		struct in_addr a;
		inet_pton(AF_INET, t.bind.c_str(), &a);
		o.bind_address = ntohl(a.s_addr);
		// A hosted game's own client reaches its server where it listens.
		if (o.hosting && o.bind_address != 0)
			copyCut(o.connect_name, sizeof(o.connect_name), t.bind);
	}
	return -1;
}

// password is overwritten even when the result is false, so use it only after true.
bool readPasswordFile(const std::string &path, std::string &password, std::string &error)
{
	std::ifstream in(path);
	if (!in.good()) {
		error = "cannot read " + path;
		return false;
	}
	// A file without any content leaves password empty, so it gets the same message as an empty
	// first line.
	std::getline(in, password);
	// getline removes the "\n" alone, so a file with "\r\n" line ends would leave "\r" in the
	// password. This runs before the test for empty, so that a line holding just "\r" counts as
	// empty. Blanks are kept as part of the password.
	if (!password.empty() && password.back() == '\r')
		password.pop_back();
	if (password.empty()) {
		error = "the first line of " + path + " is empty";
		return false;
	}
	return true;
}

std::unique_ptr<Cluster> joinOptionsCluster(const Options &o)
{
	if (!o.cluster)
		return nullptr;
	// Expects options that passed checkOptions, which makes sure that a cluster comes with a
	// database and a dedicated server.
	Cluster::Options c;
	c.conninfo = o.database;
	c.name = o.cluster_name;
	// Bound to every address: the cluster finds the one the database sees.
	c.address = o.bind_address != 0 ? o.bind_text : "";
	c.port = o.port;
	return std::unique_ptr<Cluster>(new Cluster(c));
}

std::unique_ptr<WorldStore> openOptionsStore(const Options &o, std::string &name)
{
	std::unique_ptr<WorldStore> store = openWorldStore(o.store, o.map_dir, o.database, o.cluster);
	// The directory names a world kept in files or in sqlite. A PostgreSQL world is not in
	// map_dir, so the store describes itself.
	name = o.store == WORLD_STORE_POSTGRESQL ? store->describe() : o.map_dir;
	if (o.cluster) {
		// Servers that make a new world at once make it from one seed.
		std::random_device device;
		uint64_t seed = 0;
		// Two draws of 32 bits make one 64-bit proposal: 1 and 2 drawn as high and low half give
		// 0x0000000100000002. The cast comes before the shift, since shifting a 32-bit value by 32
		// is undefined. If this throws, the unique_ptr closes the store.
		ClusterBlockStore::agreeTerrainSeed(o.database,
				((uint64_t)device() << 32) ^ device(), seed);
	}
	return store;
}
