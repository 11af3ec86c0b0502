#include "dedicated.h"
#include "console.h"
#include "debug.h"
#include "server.h"
#include "stopsignals.h"
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>

// The console loop's step: each hands the server the time since the last;
// typed lines and stop signals end the wait between steps at once.
#define DEDICATED_STEP_NS 100000000L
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
	server.setSendMemoryBudget((u64)options.send_memory_mb << 20);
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

	// The stop signals wait for the loop below: one that arrives while the
	// map is being saved stays pending and changes nothing. SIGHUP (a
	// closed terminal, a service manager) stops in order too; a failed
	// console write only sets the stream's error state.
	blockStopSignals();

	std::unique_ptr<WorldStore> store;
	std::string world_name;
	try {
		store = openOptionsStore(options, world_name);
	} catch (std::exception &e) {
		std::cout << "ERROR: Cannot open the world: " << e.what() << std::endl;
		return 1;
	}
	std::unique_ptr<Cluster> cluster;
	try {
		cluster = joinOptionsCluster(options);
	} catch (std::exception &e) {
		std::cout << "ERROR: Cannot join the cluster: " << e.what() << std::endl;
		return 1;
	}
	if (cluster)
		std::cout << "Joined the cluster as " << cluster->name() << " (slot " << cluster->slot()
				  << ")" << std::endl;
	Server *server = NULL;
	try {
		server = new Server(std::move(store), world_name);
		server->setCluster(std::move(cluster));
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
	typedef std::chrono::steady_clock Clock;
	Clock::time_point last_step = Clock::now();
	Clock::time_point next_step = last_step;
	while (console.stop_requested == false) {
		// A typed line is answered at once; the steps keep their pace.
		long wait_ns = std::max<long>(0,
				std::chrono::duration_cast<std::chrono::nanoseconds>(next_step - Clock::now())
						.count());
		bool typed = false;
		if (int sig = takeStopSignalOrInput(wait_ns, input.waitFd(), typed)) {
			std::cout << "Got signal " << sig << ", stopping server and saving the map."
					  << std::endl;
			break;
		}

		Clock::time_point now = Clock::now();
		bool stepping = now >= next_step;
		if (typed || stepping) {
			for (const std::string &line : input.takeLines())
				if (console.stop_requested == false)
					runConsoleLine(console, line);
		}
		if (stepping == false)
			continue;
		next_step = now + std::chrono::nanoseconds(DEDICATED_STEP_NS);

		// The time that really passed: a pass is longer than its wait by
		// what it does (a console save, a slow terminal), and the world's
		// timers keep to the clock.
		server->step(std::chrono::duration<float>(now - last_step).count());
		last_step = now;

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
