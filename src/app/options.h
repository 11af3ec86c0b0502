#ifndef OPTIONS_HEADER
#define OPTIONS_HEADER

// The command line. Without arguments the start-up questions are asked as
// they always were; with any argument nothing is asked and what is not
// given keeps the questions' defaults.
//
// To add an option: a field (with its default) in Options below, and one
// line in addOptions() in options.cpp, e.g.
//   app.add_option("--fps", o.fps, "frame rate cap")->transform(decimalIn(1, 1000));
// Refusals that involve more than one option go in checkOptions() there.

#include "gamecontrols.h"
#include "questions.h"
#include "worldstore.h"
#include "cluster.h"
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace CLI
{
class App;
class Validator;
}

struct Options : StartupAnswers
{
	// True when the program was given arguments: no question is asked.
	bool from_command_line = false;
	// World and data directories; the defaults are found beside the
	// executable's own folder (see defaultDirBesideBin).
	std::string map_dir;
	std::string data_dir;
	// Local IPv4 address the server listens on, host order; 0 is every one.
	u32 bind_address = 0;
	std::string bind_text; // as given, empty when not given
	// Where the world is kept: the directory format in map_dir (default),
	// world.sqlite in map_dir, or a PostgreSQL database (libpq string).
	WorldStoreKind store = WORLD_STORE_DIR;
	std::string database;
	// --convert-map: copy the world above into this store.
	bool convert_map = false;
	WorldStoreKind to_store = WORLD_STORE_DIR;
	std::string to_map;
	std::string to_database;
	// A dedicated server on a PostgreSQL store joins the cluster of every
	// server whose --cluster store is that database, under this name
	// (--name; default HOSTNAME:PORT).
	bool cluster = false;
	std::string cluster_name;

	// Non-empty: write a picture of the world in map_dir there and exit.
	std::string map_image;

	// Headless clients that measure how fast the world fills in (bot.h).
	bool bot = false;
	u32 bots = 1;          // clients at once
	u32 bot_seconds = 20;  // how long they stand at the spawn
	u32 bot_range = 64;    // their viewing range, nodes
	std::string bot_say;   // each says it once joined; "" says nothing
	// Node column the bots stand around instead of the server's spawn
	// (botPlaces in bot.h); only when bot_at_given.
	bool bot_at_given = false;
	s16 bot_at_x = 0, bot_at_z = 0;
	// Frames per second the game holds itself to; 0 draws as fast as it can.
	u16 fps = DEFAULT_FPS_CAP;
	// The game opens no sound device.
	bool mute = false;
	// Megabytes of loaded blocks a hosted server keeps before unloading
	// unused sectors early.
	u32 world_memory_mb = 1024;
	// Megabytes of world on disk beyond which a server makes no new area;
	// 0: no limit.
	u32 world_disk_mb = 0;
	// Megabytes of reliable data a server keeps queued and unacknowledged
	// for all its peers together, shared fairly among them.
	u32 send_memory_mb = 64;
	// Players a server admits at once; 0 admits any number.
	u32 max_players = 0;
	// A server chat line each player gets as it joins; "" sends none.
	std::string motd;
	// A server keeps accounts: names belong to who registered them, every
	// client logs in; operators (--operators) may use the operators' commands.
	bool accounts = false;
	std::vector<std::string> operators;
	// The client's password, from the first line of this file (also every
	// bot's); "" asks in the window.
	std::string password_file;
	// Minutes a server's day lasts; 0 keeps what the world has.
	u32 day_length_minutes = 0;
};

// The first line of the password file, without its line end; false with
// the reason in error when it cannot be read or the line is empty.
bool readPasswordFile(const std::string &path, std::string &password, std::string &error);

// "gravelmoor " followed by the build's version and the highest node
// format version it reads and writes.
std::string versionLine();

// A folder beside the one the executable was started from: "../NAME" when
// started from its own folder as "./gravelmoor", "DIR/../NAME" otherwise.
// The path it was started by is used as given (a symbolic link to the
// executable finds the folders beside the link).
std::string defaultDirBesideBin(const char *name);
// The same for a given path of the executable.
std::string dirBesideProgram(const std::string &program_path, const char *name);

// Fills o from argv. Returns -1 when the program goes on; otherwise the
// exit status, after the help or the version on out (0) or one line naming
// the problem and the usage on err (2).
int parseCommandLine(int argc, const char *const *argv, Options &o, std::ostream &out,
		std::ostream &err);

// The world store the options name, opened; its name for messages in name.
// Throws WorldStoreUnavailable.
std::unique_ptr<WorldStore> openOptionsStore(const Options &o, std::string &name);
// The cluster membership the options ask for (null without --cluster),
// joined; throws WorldStoreUnavailable.
std::unique_ptr<Cluster> joinOptionsCluster(const Options &o);

// The most a --at coordinate may be from 0, nodes: the bots spread around
// it stay within the world's node positions.
const s32 BOT_AT_LIMIT_NODES = 32000;

// Accepts only decimal digits whose value lies in [lo, hi].
CLI::Validator decimalIn(long lo, long hi);

#endif
