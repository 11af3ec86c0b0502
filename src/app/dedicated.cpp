#include "dedicated.h"
#include "console.h"
#include "debug.h"
#include "server.h"
#include <cerrno>
#include <csignal>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>

// One pass of the console loop, and the step time it hands the server.
#define DEDICATED_STEP_NS 100000000L
#define DEDICATED_STEP_S 0.1f
// The player list is looked at on the first pass and then every this many.
#define PLAYER_LIST_PASSES 10

int saveAtTheEnd(Server &server, int status)
{
	try {
		server.saveMapFinal();
	} catch (std::exception &e) {
		std::cout << "ERROR: Saving the map failed: " << e.what() << std::endl;
		status = 1;
	}
	std::string lost = server.mapNotSavingReason();
	if (lost.empty() == false) {
		std::cout << "ERROR: This run's changes were not kept: " << lost << "." << std::endl;
		status = 1;
	}
	return status;
}

void applyServerOptions(Server &server, const Options &options)
{
	server.setWorldMemoryBudget((u64)options.world_memory_mb << 20);
	server.setWorldDiskBudget((u64)options.world_disk_mb << 20);
	server.setMaxPlayers(options.max_players);
	server.setMotd(options.motd);
	server.setOperators(options.operators);
	server.setAccounts(options.accounts);
	if (options.day_length_minutes > 0)
		server.setDayLength(options.day_length_minutes);
}

int runDedicatedServer(const Options &options)
{
	u16 port = options.port;
	std::cout << std::endl
			  << "========================" << std::endl
			  << "Running dedicated server" << std::endl
			  << "========================" << std::endl
			  << std::endl;

	dout_server_ptr = &std::cout;

	// The signals are blocked before any thread exists, so every thread
	// inherits the mask: none is interrupted in a system call, and the
	// loop below takes them synchronously while it waits. A signal that
	// arrives while the map is being saved stays pending and changes nothing.
	// SIGHUP (a closed terminal, a service manager) stops in order too.
	// A console that went away must not end the server: SIGPIPE is
	// ignored and a failed write only sets the stream's error state.
	signal(SIGPIPE, SIG_IGN);
	sigset_t stop_signals;
	sigemptyset(&stop_signals);
	sigaddset(&stop_signals, SIGINT);
	sigaddset(&stop_signals, SIGTERM);
	sigaddset(&stop_signals, SIGHUP);
	sigprocmask(SIG_BLOCK, &stop_signals, NULL);

	std::unique_ptr<WorldStore> store;
	std::string world_name;
	try {
		store = openOptionsStore(options, world_name);
	} catch (std::exception &e) {
		std::cout << "ERROR: Cannot open the world: " << e.what() << std::endl;
		return 1;
	}
	Server *server = NULL;
	try {
		server = new Server(std::move(store), world_name);
		applyServerOptions(*server, options);
		server->start(port, options.bind_address);
	} catch (std::exception &e) {
		std::cout << "ERROR: Cannot run the server on port " << port << ": " << e.what()
				  << std::endl;
		delete server;
		return 1;
	}

	ConsoleInput input(0);
	ConsoleContext console{*server, std::cout};
	int counter = 0;
	u32 sum_old = 0;
	while (console.stop_requested == false) {
		struct timespec wait = {0, DEDICATED_STEP_NS};
		int sig = sigtimedwait(&stop_signals, NULL, &wait);
		if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
			std::cout << "Got signal " << sig << ", stopping server and saving the map."
					  << std::endl;
			break;
		}
		// Otherwise the wait timed out (EAGAIN) or another signal cut it
		// short (EINTR); either way this is a pass.

		server->step(DEDICATED_STEP_S);

		for (const std::string &line : input.takeLines())
			if (console.stop_requested == false)
				runConsoleLine(console, line);

		counter--;
		if (counter > 0)
			continue;
		counter = PLAYER_LIST_PASSES;

		core::list<PlayerInfo> list = server->getPlayerInfo();
		u32 sum = PIChecksum(list);
		if (sum != sum_old)
			printPlayerList(std::cout, list);
		sum_old = sum;
	}

	// The final save is made here rather than only in the map's destructor,
	// so that a failure (a full disk, a save directory gone) ends the
	// process with an error status instead of being reported as success.
	server->stop();
	int status = saveAtTheEnd(*server, 0);
	delete server;
	return status;
}
