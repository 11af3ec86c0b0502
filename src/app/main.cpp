#include "bot.h"
#include "consolelines.h"
#include "convertmap.h"
#include "debug.h"
#include "dedicated.h"
#include "game.h"
#include "globals.h"
#include "mapimage.h"
#include "mapnode.h"
#include "options.h"
#include "questions.h"
#include "selfcheck.h"
#include "socket.h"
#include "worldstore.h"
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <unistd.h>

int main(int argc, char **argv)
{
	Options options;
	options.map_dir = defaultDirBesideBin("map");
	options.data_dir = defaultDirBesideBin("data");
	if (argc > 1) {
		// Help, version and refused arguments end here, before anything starts.
		int status = parseCommandLine(argc, argv, options, std::cout, std::cerr);
		if (status >= 0)
			return status;
	}
	g_data_dir = options.data_dir;

	std::cout << "gravelmoor with SER_FMT_VER_HIGHEST=" << (int)SER_FMT_VER_HIGHEST
			<< ", ENABLE_TESTS=" << (int)ENABLE_TESTS << std::endl;

	sockets_init();
	atexit(sockets_cleanup);

	if (ENABLE_TESTS)
		run_tests();

	srand(time(0));

	g_range_mutex.Init();
	ASSERT(g_range_mutex.IsInitialized());

	// Standard output from here on goes out in whole lines from a writer of
	// its own: a console that stops reading holds up no thread of ours.
	ConsoleLines console_lines(std::cout, STDOUT_FILENO);

	if (options.convert_map)
		return convertMap(options, std::cerr);
	if (!options.map_image.empty()) {
		std::unique_ptr<WorldStore> store;
		std::string name;
		try {
			store = openOptionsStore(options, name);
		} catch (std::exception &e) {
			std::cerr << "ERROR: Cannot open the world: " << e.what() << std::endl;
			return 1;
		}
		return writeMapImage(std::move(store), name, options.map_image, std::cerr);
	}

	if (options.bot)
		return runBots(options);
	if (!options.from_command_line) {
		// The answers are read a byte at a time, so that console commands
		// piped after them stay in the descriptor for the server's console.
		setvbuf(stdin, NULL, _IONBF, 0);
		askServerQuestions(std::cin, std::cout, options);
	}
	if (options.dedicated)
		return runDedicatedServer(options);
	if (!options.from_command_line)
		askGameQuestions(std::cin, std::cout, options);
	return runGame(options);
}
