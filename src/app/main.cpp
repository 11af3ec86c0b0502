#include "debug.h"
#include "dedicated.h"
#include "game.h"
#include "globals.h"
#include "mapnode.h"
#include "questions.h"
#include "selfcheck.h"
#include "socket.h"
#include <cstdlib>
#include <ctime>
#include <iostream>

int main()
{
	std::cout << "gravelmoor with SER_FMT_VER_HIGHEST=" << (int)SER_FMT_VER_HIGHEST
			<< ", ENABLE_TESTS=" << (int)ENABLE_TESTS << std::endl;

	sockets_init();
	atexit(sockets_cleanup);

	if (ENABLE_TESTS)
		run_tests();

	srand(time(0));

	g_range_mutex.Init();
	ASSERT(g_range_mutex.IsInitialized());

	StartupAnswers answers;
	askServerQuestions(std::cin, std::cout, answers);
	if (answers.dedicated)
		return runDedicatedServer(answers.port);
	askGameQuestions(std::cin, std::cout, answers);
	return runGame(answers);
}
